// progress.hpp: a progress line for long work, on a terminal only.
#pragma once

#include <cstdint>
#include <cstdio>

namespace elm::apps {

// GDAL's progress line on standard error: "0...10...20...30...40...50...
// 60...70...80...90...100 - done." written as the work goes, a dot every
// 2.5 % and the percentage every 10 %, nothing redrawn (so that a reader of
// a pipe or pseudo terminal can parse it); silent when standard error is
// not a terminal (or when disabled).
class Progress {
 public:
  Progress(std::uint64_t rows, std::uint64_t width, bool enabled = true);
  ~Progress() { finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  void update(std::uint64_t rows_done);
  // Ends the line (" - done." when every row was done) before other
  // output; later updates show nothing.
  void finish();

 private:
  std::uint64_t rows_;
  bool on_;
  int steps_ = -1;  // 2.5 % steps written, -1 before the "0"
};

}  // namespace elm::apps
