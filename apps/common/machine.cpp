// Cores, memory and the clock, as the kernel reports them.
#include "machine.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace elm::apps {

// Asks the kernel what this process may use: processors, wall-clock time and memory. The functions
// keep no state and read afresh on each call, so results can differ between calls. Where a source
// cannot be read, available_cores falls back to another count and at last to 1, while
// available_memory leaves that source out.
int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

double now_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6;
}

namespace {

// The number after key in a file of "key value" lines (/proc/meminfo,
// /proc/self/status), in the file's unit; nullopt when absent.
std::optional<std::uint64_t> field(const char *file, const std::string &key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size(), key) == 0)
      return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return std::nullopt;
}

std::optional<std::uint64_t> number_in(const std::string &file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text == "max") return std::nullopt;
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

std::uint64_t available_memory() {
  // The starting value means no known bound, and is what the caller gets if no source can be read.
  std::uint64_t best = UINT64_MAX;
  if (const auto kb = field("/proc/meminfo", "MemAvailable:")) best = std::min(best, *kb * 1024);
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t used = field("/proc/self/status", "VmSize:").value_or(0) * 1024;
    // With a limit of 8 GiB and 3 GiB mapped this gives 5 GiB; usage above the limit gives 0, not
    // an unsigned wrap.
    best = std::min<std::uint64_t>(best, as.rlim_cur > used ? as.rlim_cur - used : 0);
  }
  // cgroup v2: "0::/path" names this process's group.
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.compare(0, 3, "0::") != 0) continue;
    const std::string dir = "/sys/fs/cgroup" + line.substr(3);
    const auto max = number_in(dir + "/memory.max");
    const auto current = number_in(dir + "/memory.current");
    if (max && current) best = std::min(best, *max > *current ? *max - *current : 0);
  }
  return best;
}

}  // namespace elm::apps
