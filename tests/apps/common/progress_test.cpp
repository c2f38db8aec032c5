// The progress line as a terminal receives it: GDAL's form, written
// forward, never redrawn; nothing when standard error is not a terminal.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "progress.hpp"

namespace {

// What stderr received while run() ran with stderr on a pseudo terminal
// (or on a pipe when terminal is false).
template <class Run>
std::string stderr_of(bool terminal, Run run) {
  int reader = -1, writer = -1;
  if (terminal) {
    EXPECT_EQ(openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
  } else {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    reader = fds[0];
    writer = fds[1];
  }
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(writer, STDERR_FILENO);
  run();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(writer);
  fcntl(reader, F_SETFL, O_NONBLOCK);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(reader);
  // A terminal turns "\n" into "\r\n".
  std::string plain;
  for (char c : out)
    if (c != '\r') plain += c;
  return plain;
}

TEST(Progress, WritesGdalsLineForwardOnATerminal) {
  struct Case {
    std::vector<std::uint64_t> updates;
    std::uint64_t rows;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, 4, "0...10...20...30...40...50...60...70...80...90...100 - done.\n"},
      {{10, 10, 30}, 100, "0...10...20...30\n"},  // stopped early: a line break only
      {{}, 7, "0\n"},
      {{0}, 0, "0...10...20...30...40...50...60...70...80...90...100 - done.\n"},
  };
  for (const Case &c : cases) {
    const std::string got = stderr_of(true, [&] {
      elm::apps::Progress p(c.rows, 10);
      for (const std::uint64_t u : c.updates) p.update(u);
    });
    EXPECT_EQ(got, c.expected) << c.rows;
  }
}

TEST(Progress, SilentOffATerminalOrDisabled) {
  EXPECT_EQ(stderr_of(false, [] { elm::apps::Progress(4, 10).update(4); }), "");
  EXPECT_EQ(stderr_of(true, [] { elm::apps::Progress(4, 10, false).update(4); }), "");
}

}  // namespace
