// common.hpp: what every command-line tool of the project does the same
// way: options shared by the tools, the BLAS thread count, the process's
// end, and texts for reports.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace elm::apps {

// A command line that cannot be carried out as given (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The project's version, e.g. "1.0".
const char *tool_version();

// What a tool says on standard output, all of it left out under -q (which
// set_quiet(true) records); warnings and errors go to standard error.
void set_quiet(bool quiet);
bool quiet();
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...);
void say_text(const std::string &text);

// Runs a tool's body and returns its status; a failure that escapes it is
// said on standard error as "TOOL: what" with status 1 (a UsageError with
// status 2, running out of memory as "TOOL: out of memory").
int run_tool(const char *tool, const std::function<int()> &body);

// The processors this process may run on (its affinity mask).
int available_cores();

// requested bounded by available_cores(), with a warning on standard
// error (prefixed "TOOL: warning: ") when it was larger.
int bound_threads(int requested, const char *tool);

// OpenBLAS starts a thread per core when it is loaded, before main (GDAL
// brings it in too, so it cannot be loaded later): a count set afterwards
// leaves those threads running, and under a memory limit a thread whose
// buffer cannot be mapped retries for ever. Unless OPENBLAS_NUM_THREADS
// already says threads, this sets it (and OMP_NUM_THREADS,
// GOTO_NUM_THREADS) and executes the tool again with the same arguments,
// so that the BLAS starts with that count. Returns only when nothing was
// to be done or the execution failed (the caller then sets the count
// through the BLAS's own call).
void exec_with_blas_threads(int threads, char **argv);

// What a tool does with -t N right after parsing: executes itself again
// with min(N, available_cores()) BLAS threads (exec_with_blas_threads),
// then returns bound_threads(N, tool), so that the warning is said once,
// by the process that carries on.
int start_blas_threads(int requested, const char *tool, char **argv);

// The same with the address-space limit (ulimit -v, prlimit --as) taken
// into account, -t given or not: each BLAS thread maps a buffer and a
// stack (kBlasThreadBytes), and a BLAS thread whose mapping failed waits
// for ever. Under a limit the count is bounded by what the limit has room
// for (a warning says so) and the tool executes itself again with it; a
// limit below kBlasBaseBytes ends the process with status 1 and a message
// saying why. Returns the count to use, or
// nullopt (no -t, no limit) for the BLAS's own choice.
std::optional<int> start_blas_threads(std::optional<int> requested, const char *tool,
                                      char **argv);

// Address space a run takes with one BLAS thread (the libraries, the
// BLAS's buffer, the tool's work on a small scene), and each further BLAS
// thread (OpenBLAS's 128 MiB buffer, an 8 MiB stack, a margin).
constexpr std::uint64_t kBlasBaseBytes = std::uint64_t{512} << 20;
constexpr std::uint64_t kBlasThreadBytes = std::uint64_t{144} << 20;

// The BLAS threads the address-space limit has room for (0 when it is
// below kBlasBaseBytes); nullopt without a limit.
std::optional<int> blas_threads_that_fit();

// Ends the process with status after flushing standard output and error,
// without running the exit-time handlers of the loaded libraries (a BLAS
// thread stuck under a memory limit would keep exit from returning).
// Under a sanitizer build it exits normally, so that leak checks run.
[[noreturn]] void end_process(int status);

// Wall-clock seconds since the epoch, to the microsecond.
double now_seconds();

// Bytes this process can still obtain: the least of the memory the kernel
// reports available, what the address-space limit leaves and what the
// control group's memory limit leaves.
std::uint64_t available_memory();

// The mean and sample standard deviation of values (std 0 for one value,
// both 0 for none), summed in their order.
struct MeanStd {
  double mean = 0.0;
  double std = 0.0;
};
MeanStd mean_std(const std::vector<double> &values);

// A byte count for a message: "512 MiB", "8.7 GiB".
std::string readable_bytes(double bytes);

// The bytes of a file, read in blocks; "" when it cannot be read.
std::string read_whole_file(const std::string &path);

// The command line as one text, each argument quoted for a POSIX shell
// when it needs it; invalid UTF-8 bytes escaped as in json_text().
std::string command_line(int argc, char **argv);

// text with every byte that is not part of valid UTF-8 written as \xHH
// and every backslash as \\, so that any file name goes into a JSON report
// and can be recovered from it exactly.
std::string json_text(const std::string &text);

}  // namespace elm::apps
