// progress.hpp: a progress line for long work, on a terminal only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace cli {

// Shows rows done, pixels per second and the time left on one line of
// standard error, redrawn about once a second; silent when standard error
// is not a terminal (or when disabled).
class Progress {
 public:
  Progress(std::uint64_t rows, std::uint64_t width, bool enabled = true);
  ~Progress() { finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  void update(std::uint64_t rows_done);
  // Clears the line (before other output); later updates show nothing.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::uint64_t rows_, width_;
  bool on_;
  Clock::time_point start_, last_;
};

}  // namespace cli
