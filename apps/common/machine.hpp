// machine.hpp: what the machine gives this process: cores, memory, the clock.
#pragma once

#include <cstdint>

namespace elm::apps {

// The processors this process may run on (its affinity mask).
int available_cores();

// Bytes this process can still obtain: the least of the memory the kernel
// reports available, what the address-space limit leaves and what the
// control group's memory limit leaves.
std::uint64_t available_memory();

// Wall-clock seconds since the epoch, to the microsecond.
double now_seconds();

}  // namespace elm::apps
