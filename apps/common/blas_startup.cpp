// The BLAS thread count, set before the BLAS starts its threads.
#include "blas_startup.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "machine.hpp"
#include "text.hpp"
#include "tool_run.hpp"

namespace elm::apps {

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
  if (now && n == now) return;
  for (const char *name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "GOTO_NUM_THREADS"})
    setenv(name, n.c_str(), 1);
  std::fflush(nullptr);
  execv("/proc/self/exe", argv);
}

int start_blas_threads(int requested, const char *tool, char **argv) {
  exec_with_blas_threads(std::min(requested, available_cores()), argv);
  return bound_threads(requested, tool);
}

std::optional<int> blas_threads_that_fit() {
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // From the limit, not from what is mapped now: the BLAS has started its
  // threads (as many as it was told or cores) before main.
  if (as.rlim_cur < kBlasBaseBytes) return 0;
  return static_cast<int>(
      std::min<std::uint64_t>(1 + (as.rlim_cur - kBlasBaseBytes) / kBlasThreadBytes, 4096));
}

std::optional<int> start_blas_threads(std::optional<int> requested, const char *tool, char **argv) {
  const std::optional<int> fit = blas_threads_that_fit();
  if (!fit)
    return requested ? std::optional<int>(start_blas_threads(*requested, tool, argv))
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
  const int wanted = std::min(requested.value_or(cores), cores);
  int threads = std::min(wanted, *fit);
  // Once only: the process executed again sees another address space (its
  // BLAS started fewer threads) and keeps the count it was given; it says
  // the warnings, as the process that carries on.
  constexpr const char *kMark = "ELM_BLAS_THREADS_FITTED";
  if (const char *given = std::getenv(kMark)) {
    threads = std::max(1, std::atoi(given));
  } else {
    setenv(kMark, std::to_string(threads).c_str(), 1);
    exec_with_blas_threads(threads, argv);
  }
  if (requested) bound_threads(*requested, tool);
  if (threads < wanted)
    std::fprintf(stderr,
                 "%s: warning: the address-space limit (ulimit -v) leaves room for %d BLAS "
                 "thread%s: using %d\n",
                 tool, threads, threads == 1 ? "" : "s", threads);
  return threads;
}

}  // namespace elm::apps
