// The options several tools take, and the parsing of the command line.
#include "options.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "tool_run.hpp"

namespace elm::apps {

// Binds shared options to the caller's variables and later turns the text ones into numbers. The
// add functions only register: CLI11 fills the bound variables while parse_command_line runs
// app.parse, so they must be called first and the variables must still be alive then. Samples,
// seed and neurons arrive as text, and the parse functions convert them afterwards. Errors take
// two routes: CLI::ParseError is caught here and becomes a status, while the converters throw
// UsageError to their own caller.
std::optional<int> parse_command_line(CLI::App &app, int argc, char **argv, const char *tool) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Help and version requests arrive as exceptions too, with exit code 0; app.exit prints the
    // help text where that was asked for and returns the 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool, e.what(), tool);
    return 2;
  }
  return std::nullopt;
}

void add_version_flag(CLI::App &app, const std::string &tool) {
  // The name is captured by value because the callback runs during the later parse, when the
  // reference passed in may no longer be valid.
  app.add_flag_callback(
      "--version",
      [tool] {
        std::printf("%s %s\n", tool.c_str(), tool_version());
        // CLI::Success is a ParseError with exit code 0, so throwing it stops the parse and makes
        // parse_command_line return 0.
        throw CLI::Success();
      },
      "print the version and exit");
}

CLI::Option *add_quiet_flag(CLI::App &app, bool &quiet) {
  return app.add_flag("-q,--quiet", quiet,
                      "print nothing but warnings and errors (on standard error)");
}

// threads stays nullopt when the option is left out, which keeps "no choice made" apart from a
// number. Range refuses 0 or 1025 during the parse itself.
CLI::Option *add_threads_option(CLI::App &app, std::optional<int> &threads) {
  return app
      .add_option("-t,--threads", threads,
                  "BLAS threads, at most the cores (default: the BLAS's own choice)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
}

// TakeAll keeps the value of each use: "-m a.tif -m b.png" leaves two entries, in that order.
CLI::Option *add_map_option(CLI::App &app, std::vector<std::string> &maps) {
  return app
      .add_option("-m,--map", maps,
                  "write the class map: .tif .png .npy .ppm .pgm .txt (repeatable)")
      ->type_name("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option *add_report_option(CLI::App &app, std::string &path) {
  return app.add_option("-r,--report", path, "write a JSON report")->type_name("FILE.json");
}

void add_variable_options(CLI::App &app, std::string &image_var, std::string &gt_var) {
  app.add_option("--image-var", image_var, "the variable to read from a MATLAB image file")
      ->type_name("NAME");
  app.add_option("--gt-var", gt_var, "the variable to read from a MATLAB ground truth")
      ->type_name("NAME");
}

CLI::Option *add_ignore_label_option(CLI::App &app, std::vector<double> &labels) {
  return app
      .add_option("--ignore-label", labels,
                  "treat pixels with label V as unlabelled (repeatable); the ground\n"
                  "truth's GDAL NoData value is always treated so")
      ->type_name("V")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option *add_neurons_option(CLI::App &app, std::string &neurons, const std::string &range,
                                const std::string &default_text) {
  return app.add_option("-n,--neurons", neurons,
                        "hidden neurons, " + range + " (default " + default_text + ")")
      ->type_name("N");
}

CLI::Option *add_samples_option(CLI::App &app, std::string &samples) {
  return app
      .add_option("-s,--samples", samples,
                  "training pixels per class 1, 2, 3, ...; 0, negative or missing\n"
                  "values take half of the class (default: half of every class)")
      ->type_name("\"a;b;c\"");
}

CLI::Option *add_seed_option(CLI::App &app, std::string &seed) {
  return app.add_option("--seed", seed, "the generator's seed (default: drawn and printed)")
      ->type_name("S")
      ->check(CLI::Validator(
          [](std::string &s) {
            // Empty is no seed: a draw only when --seed is left out.
            return s.empty() ? std::string("an empty value; give a whole number from 0 to "
                                           "18446744073709551615, or leave --seed out to draw one")
                             : std::string();
          },
          ""));
}

std::vector<long long> parse_samples(const std::string &text) {
  std::vector<long long> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further ';' find gives npos, which min turns into the end of the text. start then
    // becomes size + 1 and ends the loop; for "5;" the last round sees an empty field and adds
    // nothing.
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string field = text.substr(start, end - start);
    start = end + 1;
    if (field.empty()) continue;  // the plug-in's tokenizer skips empty fields
    const auto first = field.find_first_not_of(" \t");
    if (first == std::string::npos) {
      values.push_back(0);
      continue;
    }
    const std::string number = field.substr(first, field.find_last_not_of(" \t") - first + 1);
    // A single sign is allowed, but a sign alone is refused: "-" has size 1, equal to sign.
    const std::size_t sign = number[0] == '-' || number[0] == '+' ? 1 : 0;
    if (number.size() == sign || number.find_first_not_of("0123456789", sign) != std::string::npos)
      throw UsageError("--samples " + text + ": '" + number +
                       "' is not a whole number (values are separated by ';')");
    // strtoll reports overflow only through errno and never resets it, so it must be cleared
    // first.
    errno = 0;
    const long long v = std::strtoll(number.c_str(), nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
      throw UsageError("--samples " + text + ": " + number + " is out of range");
    values.push_back(v);
  }
  return values;
}

std::uint64_t parse_seed(const std::string &text) {
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  // The digit test is needed because strtoull would accept "-1" and wrap it. The largest seed has
  // 20 digits, so longer text is refused even when it is padded with zeros; a 20-digit number that
  // is too large sets ERANGE.
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos || errno == ERANGE)
    throw UsageError("--seed " + text + ": a whole number from 0 to 18446744073709551615 expected");
  return v;
}

std::uint64_t parse_neurons(const std::string &text, std::uint64_t largest) {
  // Tells "-5", a number that is too small, from text such as "-" or "-x", which gets the
  // whole-number message below.
  const bool negative = text.size() > 1 && text[0] == '-' &&
                        text.find_first_not_of("0123456789", 1) == std::string::npos;
  if (negative) throw UsageError("--neurons " + text + ": at least 1 hidden neuron is needed");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError("--neurons " + text + ": a whole number of hidden neurons is expected");
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value < 1) throw UsageError("--neurons " + text + ": at least 1 hidden neuron is needed");
  // On overflow strtoull returns the largest 64-bit value, which would pass the comparison if
  // largest were that value too; ERANGE catches this.
  if (errno == ERANGE || value > largest)
    throw UsageError("--neurons " + text + ": at most " + std::to_string(largest) +
                     " hidden neurons");
  return value;
}

}  // namespace elm::apps
