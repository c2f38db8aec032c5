// The progress line.
#include "progress.hpp"

#include <unistd.h>

namespace cli {

Progress::Progress(std::uint64_t rows, std::uint64_t width, bool enabled)
    : rows_(rows), width_(width), on_(enabled && ::isatty(STDERR_FILENO)) {
  start_ = last_ = Clock::now();
}

void Progress::finish() {
  if (on_) std::fputs("\r\033[K", stderr);
  on_ = false;
}

void Progress::update(std::uint64_t rows_done) {
  if (!on_) return;
  const auto now = Clock::now();
  if (now - last_ < std::chrono::seconds(1)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(rows_done) * width_ / seconds : 0.0;
  const double left =
      rows_done ? seconds * static_cast<double>(rows_ - rows_done) / static_cast<double>(rows_done)
                : 0.0;
  std::fprintf(stderr, "\r\033[Krows %llu/%llu  %.2f Mpixel/s  %.0f s left",
               static_cast<unsigned long long>(rows_done), static_cast<unsigned long long>(rows_),
               rate / 1e6, left);
  std::fflush(stderr);
}

}  // namespace cli
