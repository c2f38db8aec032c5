// What every tool does the same way.
#include "common.hpp"

#include "output_file.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>

namespace elm::apps {

// Shared plumbing for the command-line tools: quiet-aware output, exit statuses, thread counts
// settled before real work, memory probes and report texts. A tool's body runs inside run_tool,
// which turns exceptions into messages and statuses. The thread functions cooperate through the
// environment: a first process sets variables and executes itself again, and the second recognises
// them and carries on, so they belong before any output or work that must not happen twice. The
// quiet flag is the state shared by the output functions.
const char *tool_version() { return ELM_VERSION; }

namespace {
bool quiet_run = false;
}  // namespace

void set_quiet(bool quiet) { quiet_run = quiet; }
bool quiet() { return quiet_run; }

void say(const char *format, ...) {
  if (quiet_run) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

// Written with fputs, not as a format, so a percent sign in a file name is printed as it stands.
void say_text(const std::string &text) {
  if (!quiet_run) std::fputs(text.c_str(), stdout);
}

// The handlers run from specific to general: UsageError and bad_alloc derive from std::exception,
// so placed after it they would lose their own status or message. Those that do not return 2 fall
// through to the final return 1.
int run_tool(const char *tool, const std::function<int()> &body) {
  try {
    return body();
  } catch (const raster::OutputClash &e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return 2;
  } catch (const UsageError &e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return 2;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: out of memory\n", tool);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: an unknown failure\n", tool);
  }
  return 1;
}

int available_cores() {
  cpu_set_t set;
  // The call fails when the kernel's mask is larger than cpu_set_t; the count of online processors
  // then stands in, and 1 if that is unknown too.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int bound_threads(int requested, const char *tool) {
  const int cores = available_cores();
  // Anything up to the core count passes unchanged, zero and negative values included; 16 asked
  // for on 8 cores gives 8 and a warning.
  if (requested <= cores) return requested;
  std::fprintf(stderr,
               "%s: warning: %d threads asked for, this process may use %d cores: using %d\n", tool,
               requested, cores, cores);
  return cores;
}

void exec_with_blas_threads(int threads, char **argv) {
  const std::string n = std::to_string(threads);
  const char *now = std::getenv("OPENBLAS_NUM_THREADS");
  // This ends the cycle: the process executed again finds the value it was given and returns. The
  // texts are compared, so "08" does not match 8 and leads to one more execution.
  if (now && n == now) return;
  for (const char *name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "GOTO_NUM_THREADS"})
    setenv(name, n.c_str(), 1);
  // execv discards the buffers of stdio, so text not yet written would be lost.
  std::fflush(nullptr);
  // /proc/self/exe names the running binary whatever argv[0] or PATH say, and execv passes on the
  // environment just changed.
  execv("/proc/self/exe", argv);
}

int start_blas_threads(int requested, const char *tool, char **argv) {
  // This comes before the warning: if the execution succeeds, the line below is reached only in
  // the new process.
  exec_with_blas_threads(std::min(requested, available_cores()), argv);
  return bound_threads(requested, tool);
}

std::optional<int> blas_threads_that_fit() {
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // From the limit, not from what is mapped now: the BLAS has started its
  // threads (as many as it was told or cores) before main.
  if (as.rlim_cur < kBlasBaseBytes) return 0;
  // The first thread is covered by the base, hence the 1. A limit of 1 GiB leaves 512 MiB, which
  // holds 3 further threads of 144 MiB, so the result is 4. The cap of 4096 also keeps a huge
  // limit within int.
  return static_cast<int>(
      std::min<std::uint64_t>(1 + (as.rlim_cur - kBlasBaseBytes) / kBlasThreadBytes, 4096));
}

std::optional<int> start_blas_threads(std::optional<int> requested, const char *tool,
                                      char **argv) {
  const std::optional<int> fit = blas_threads_that_fit();
  if (!fit) return requested ? std::optional<int>(start_blas_threads(*requested, tool, argv))
                             : std::nullopt;
  if (*fit < 1) {
    rlimit as{};
    getrlimit(RLIMIT_AS, &as);
    std::fprintf(stderr,
                 "%s: the address-space limit (ulimit -v) of %s is below the %s a run with "
                 "one BLAS thread takes: raise the limit\n",
                 tool, readable_bytes(static_cast<double>(as.rlim_cur)).c_str(),
                 readable_bytes(static_cast<double>(kBlasBaseBytes)).c_str());
    end_process(1);
  }
  const int cores = available_cores();
  // Without -t the starting point is every available core, since that is what the BLAS would take
  // by itself.
  const int wanted = std::min(requested.value_or(cores), cores);
  int threads = std::min(wanted, *fit);
  // Once only: the process executed again sees another address space (its
  // BLAS started fewer threads) and keeps the count it was given; it says
  // the warnings, as the process that carries on.
  constexpr const char *kMark = "ELM_BLAS_THREADS_FITTED";
  if (const char *given = std::getenv(kMark)) {
    // atoi gives 0 for text that is no number; the floor of 1 keeps the count usable.
    threads = std::max(1, std::atoi(given));
  } else {
    // Set before the execution so that the new process inherits it and takes the branch above. If
    // execv fails, control comes back here and the tool goes on with the same count.
    setenv(kMark, std::to_string(threads).c_str(), 1);
    exec_with_blas_threads(threads, argv);
  }
  if (requested) bound_threads(*requested, tool);
  // wanted is worked out afresh in the new process from the same arguments, so the comparison
  // still shows the reduction: 8 wanted with room for 4 warns and returns 4.
  if (threads < wanted)
    std::fprintf(stderr,
                 "%s: warning: the address-space limit (ulimit -v) leaves room for %d BLAS "
                 "thread%s: using %d\n",
                 tool, threads, threads == 1 ? "" : "s", threads);
  return threads;
}

double now_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6;
}

void end_process(int status) {
  // _exit does not flush stdio, so this must come first.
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

// The number after key in a file of "key value" lines (/proc/meminfo,
// /proc/self/status), in the file's unit; nullopt when absent.
std::optional<std::uint64_t> field(const char *file, const std::string &key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size(), key) == 0)
      return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  // placeholder
  return std::nullopt;
}

std::optional<std::uint64_t> number_in(const std::string &file) {
  std::ifstream in(file);
  std::string text;
  // A missing file fails the extraction and "max" is the kernel's word for no limit; both mean
  // that there is nothing to subtract from.
  if (!(in >> text) || text == "max") return std::nullopt;
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

std::uint64_t available_memory() {
  // Each source can only lower this value; if none can be read, UINT64_MAX is returned.
  std::uint64_t best = UINT64_MAX;
  if (const auto kb = field("/proc/meminfo", "MemAvailable:")) best = std::min(best, *kb * 1024);
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t used = field("/proc/self/status", "VmSize:").value_or(0) * 1024;
    // The subtraction is unsigned: without the comparison, usage above the limit would wrap to an
    // enormous figure instead of 0.
    best = std::min<std::uint64_t>(best, as.rlim_cur > used ? as.rlim_cur - used : 0);
  }
  // cgroup v2: "0::/path" names this process's group.
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.compare(0, 3, "0::") != 0) continue;
    const std::string dir = "/sys/fs/cgroup" + line.substr(3);
    const auto max = number_in(dir + "/memory.max");
    const auto current = number_in(dir + "/memory.current");
    // Both numbers are needed. The root group has no memory.max, so there the result stays as it
    // was.
    if (max && current) best = std::min(best, *max > *current ? *max - *current : 0);
  }
  return best;
}

std::string read_whole_file(const std::string &path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st;
  // The size is just a hint for the allocation: files under /proc report 0 yet have content, so
  // the loop reads until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

MeanStd mean_std(const std::vector<double> &values) {
  MeanStd r;
  if (values.empty()) return r;
  for (double v : values) r.mean += v;
  r.mean /= static_cast<double>(values.size());
  if (values.size() > 1) {
    double sum = 0.0;
    for (double v : values) sum += (v - r.mean) * (v - r.mean);
    // Divides by n - 1, hence the guard for a single value. For 1, 2, 3, 4 the mean is 2.5, the
    // squares sum to 5 and the result is sqrt(5/3), about 1.29.
    r.std = std::sqrt(sum / static_cast<double>(values.size() - 1));
  }
  return r;
}

std::string readable_bytes(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  else
    std::snprintf(text, sizeof text, "%.0f MiB", bytes / (1024.0 * 1024));
  return text;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(const std::string &s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  unsigned min;
  if (c < 0x80) return 1;
  // Lead bytes 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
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
  // The shift leaves the payload bits of the lead byte: 0x1f for n = 2, 0x0f for 3, 0x07 for 4.
  // For the bytes c3 a9 this gives 3, and the loop makes 3 << 6 | 0x29 = 0xe9.
  unsigned code = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    code = code << 6 | (b(i + k) & 0x3f);
  }
  // Rejects overlong forms (e0 80 80 decodes to 0, below 0x800), values past the end of Unicode
  // and the surrogates.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string json_text(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Doubling the backslash keeps the escapes unambiguous: a lone byte ff becomes \xFF, while a
    // name that contains those four characters becomes \\xFF.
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
      // Advances by one byte only, so that a valid character right after a broken sequence is
      // still recognised.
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
    // An empty argument is not plain: it must appear as '' or it would vanish from the line.
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyz"
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789-_./=:,+@%") == std::string::npos;
    if (plain) {
      out += arg;
      continue;
    }
    out += '\'';
    // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char ch : arg) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    out += '\'';
  }
  return out;
}

}  // namespace elm::apps
