// What every tool does the same way.
#include "common.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

// Small services the command-line tools share: common options, a thread bound taken from the cores
// the process may use, restart and exit of the process, and text made printable. The functions
// keep no state of their own. command_line sends each argument through json_text, which asks
// utf8_length which bytes may stand as they are. exec_with_blas_threads hands its setting to the
// restarted program through the environment.
const char *tool_version() { return ELM_VERSION; }

CLI::Option *add_ignore_label_option(CLI::App &app, std::vector<double> &labels) {
  return app
      .add_option("--ignore-label", labels,
                  "treat pixels with label V as unlabelled (repeatable); the ground\n"
                  "truth's GDAL NoData value is always treated so")
      ->type_name("V")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_version_flag(CLI::App &app, const std::string &tool) {
  app.add_flag_callback(
      "--version",
      [tool] {
        std::printf("%s %s\n", tool.c_str(), tool_version());
        throw CLI::Success();
      },
      "print the version and exit");
}

// Counts the CPUs in the affinity mask, so a process pinned to 2 of 16 cores gets 2. The online
// count is the fallback, and the result is at least 1.
int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int bound_threads(int requested, const char *tool) {
  const int cores = available_cores();
  if (requested <= cores) return requested;
  std::fprintf(stderr,
               "%s: warning: %d threads asked for, this process may use %d cores: using %d\n", tool,
               requested, cores, cores);
  return cores;
}

void exec_with_blas_threads(int threads, char **argv) {
  const std::string n = std::to_string(threads);
  const char *now = std::getenv("OPENBLAS_NUM_THREADS");
  // The restarted program finds the value already set and returns here; without this test it would
  // restart itself forever.
  if (now && n == now) return;
  setenv("OPENBLAS_NUM_THREADS", n.c_str(), 1);
  setenv("OMP_NUM_THREADS", n.c_str(), 1);
  setenv("GOTO_NUM_THREADS", n.c_str(), 1);
  // execv discards the process's memory, and buffered output with it. If execv fails, control
  // returns to the caller with the variables set.
  std::fflush(nullptr);
  execv("/proc/self/exe", argv);
}

void end_process(int status) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  std::exit(status);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  std::exit(status);
#endif
#endif
  _exit(status);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(const std::string &s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  unsigned min;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1f for n = 2, 0x0f for 3 and 0x07 for
  // 4.
  unsigned code = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    code = code << 6 | (b(i + k) & 0x3f);
  }
  // Refuses overlong forms, such as E0 80 80, which decodes to 0 although three bytes start at
  // 0x800, and surrogates.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string json_text(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Doubling the backslash keeps the escapes unambiguous: a stray byte E9 becomes \xE9, while
    // those four characters typed as text become \\xE9.
    if (text[i] == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += hex;
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string command_line(int argc, char **argv) {
  std::string out;
  for (int a = 0; a < argc; ++a) {
    const std::string arg = json_text(argv[a]);
    if (!out.empty()) out += ' ';
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyz"
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789-_./=:,+@%") == std::string::npos;
    if (plain) {
      out += arg;
      continue;
    }
    out += '\'';
    // A quote cannot be escaped inside single quotes, so it closes the string, adds \' and reopens
    // it: it's becomes 'it'\''s'.
    for (char ch : arg) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    out += '\'';
  }
  return out;
}

}  // namespace cli
