// The progress line.
#include "progress.hpp"

#include <unistd.h>

namespace elm::apps {

// Writes only the steps not yet shown: update compares the new step with steps_, and finish
// switches on_ off, so the destructor's second call prints nothing. The opening update(0) writes
// the "0", or the full scale when rows is 0.
Progress::Progress(std::uint64_t rows, std::uint64_t, bool enabled)
    : rows_(rows), on_(enabled && ::isatty(STDERR_FILENO)) {
  update(0);
}

void Progress::update(std::uint64_t rows_done) {
  if (!on_) return;
  // 40 steps of 2.5 %: the percentage at every 4th, a dot between.
  const int reached =
      rows_ ? static_cast<int>(40 * (rows_done < rows_ ? rows_done : rows_) / rows_) : 40;
  if (reached <= steps_) return;
  for (int s = steps_ + 1; s <= reached; ++s) {
    if (s % 4 == 0)
      std::fprintf(stderr, "%d", s * 10 / 4);
    else
      std::fputs(".", stderr);
  }
  // With 100 rows, 37 done give step 14: "0...10...20...30..".
  steps_ = reached;
  std::fflush(stderr);
}

void Progress::finish() {
  if (!on_) return;
  std::fputs(steps_ == 40 ? " - done.\n" : "\n", stderr);
  std::fflush(stderr);
  on_ = false;
}

}  // namespace elm::apps
