// buffer.hpp: owning arrays from the C heap for the numerics. Allocation
// failure is a null pointer, never an exception.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace elm::core {

// Owning pointer to memory from the C heap, released with free().
struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
template <class T>
using CBuffer = std::unique_ptr<T[], FreeDeleter>;

// Buffers from this size on are asked to live on huge pages: the BLAS
// threads that first write a matrix then take a page fault every 2 MiB
// instead of every 4 KiB. Only the memory's mapping changes.
constexpr std::size_t kHugePagesFrom = std::size_t{8} << 20;
inline void advise_huge_pages(void *p, std::size_t bytes) noexcept {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t page = (start + 4095) & ~std::uintptr_t{4095};
  if (page - start < bytes)
    madvise(reinterpret_cast<void *>(page), bytes - (page - start), MADV_HUGEPAGE);
}

// Zero-filled array of n elements from the C heap, or null when it cannot
// be obtained (or n is negative).
template <class T>
CBuffer<T> zeroed(std::int64_t n) noexcept {
  if (n < 0) return CBuffer<T>();
  const std::size_t count = n == 0 ? 1 : static_cast<std::size_t>(n);
  if (count > SIZE_MAX / sizeof(T)) return CBuffer<T>();
  T *p = static_cast<T *>(std::calloc(count, sizeof(T)));
  if (p && count * sizeof(T) >= kHugePagesFrom) advise_huge_pages(p, count * sizeof(T));
  return CBuffer<T>(p);
}

}  // namespace elm::core
