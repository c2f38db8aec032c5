// blas_startup.hpp: the BLAS thread count a tool starts with, from -t,
// the cores this process may use and the address-space limit.
#pragma once

#include <cstdint>
#include <optional>

namespace elm::apps {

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
std::optional<int> start_blas_threads(std::optional<int> requested, const char *tool, char **argv);

// Address space a run takes with one BLAS thread (the libraries, the
// BLAS's buffer, the tool's work on a small scene), and each further BLAS
// thread (OpenBLAS's 128 MiB buffer, an 8 MiB stack, a margin).
constexpr std::uint64_t kBlasBaseBytes = std::uint64_t{512} << 20;
constexpr std::uint64_t kBlasThreadBytes = std::uint64_t{144} << 20;

// The BLAS threads the address-space limit has room for (0 when it is
// below kBlasBaseBytes); nullopt without a limit.
std::optional<int> blas_threads_that_fit();

}  // namespace elm::apps
