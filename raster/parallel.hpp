// parallel.hpp: a pass over a large array shared out among threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace elm::raster {

// Calls f(begin, end) on `parts` consecutive slices of [0, n) (fewer when n
// is smaller) at once: the first on the calling thread, each other on a
// thread of its own, or on the calling thread when no thread can be
// started. Returns when all are done, rethrowing the first slice's
// exception, if any.
template <class F>
void in_parallel(unsigned parts, std::size_t n, const F &f) {
  const std::size_t k = std::max<std::size_t>(1, std::min<std::size_t>(parts, n));
  std::vector<std::exception_ptr> errors(k);
  const auto slice = [&](std::size_t i) {
    try {
      f(n * i / k, n * (i + 1) / k);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(k - 1);
  for (std::size_t i = 1; i < k; ++i) {
    try {
      threads.emplace_back(slice, i);
    } catch (const std::system_error &) {
      slice(i);
    }
  }
  slice(0);
  for (auto &t : threads) t.join();
  for (const auto &e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace elm::raster
