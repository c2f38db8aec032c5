// options.hpp: the options several tools take, defined and documented once,
// and the parsing of the command line.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elm::apps {

// Parses the command line into app's options. Returns nullopt to carry on,
// or the status to end with: 0 after --help or --version (printed), 2 after
// "TOOL: problem" and "Try 'TOOL --help'." on standard error.
std::optional<int> parse_command_line(CLI::App &app, int argc, char **argv, const char *tool);

// --version: prints "TOOL VERSION" and ends with status 0.
void add_version_flag(CLI::App &app, const std::string &tool);

// -q,--quiet: nothing on standard output; warnings and errors still go to
// standard error.
CLI::Option *add_quiet_flag(CLI::App &app, bool &quiet);

// -t,--threads N: the BLAS threads, 1 to 1024 (at most the cores are used).
CLI::Option *add_threads_option(CLI::App &app, std::optional<int> &threads);

// -m,--map FILE: the class map; one file per -m, repeatable. Each use takes
// exactly one value, so the positional arguments after it stay positional
// (as for every repeatable option here).
CLI::Option *add_map_option(CLI::App &app, std::vector<std::string> &maps);

// -r,--report FILE: the JSON report (its keys: docs/report.md).
CLI::Option *add_report_option(CLI::App &app, std::string &path);

// --image-var NAME and --gt-var NAME: the variables of MATLAB inputs.
void add_variable_options(CLI::App &app, std::string &image_var, std::string &gt_var);

// --ignore-label V, repeatable: labels made unlabelled (see unlabel()).
CLI::Option *add_ignore_label_option(CLI::App &app, std::vector<double> &labels);

// -n,--neurons N: hidden neurons; default_text says the default.
CLI::Option *add_neurons_option(CLI::App &app, std::string &neurons, const std::string &range,
                                const std::string &default_text = "500");

// -s,--samples "a;b;c": training pixels per class 1, 2, 3, ...
CLI::Option *add_samples_option(CLI::App &app, std::string &samples);

// --seed S: the generator's seed, a whole number from 0 to 2^64 - 1; an
// empty value is refused (leave the option out to draw a seed).
CLI::Option *add_seed_option(CLI::App &app, std::string &seed);

// --samples read as the plug-in reads its quota text: fields separated by
// ';', empty fields skipped (so "5;;7" is two values, 5 and 7), a field of
// blanks 0, each value a whole number within a C int. Throws UsageError
// ("--samples TEXT: ...").
std::vector<long long> parse_samples(const std::string &text);

// --seed as an unsigned 64-bit decimal number, nothing wrapped or clipped.
// Throws UsageError.
std::uint64_t parse_seed(const std::string &text);

// --neurons as a whole number from 1 to largest. Throws UsageError.
std::uint64_t parse_neurons(const std::string &text, std::uint64_t largest);

}  // namespace elm::apps
