// tool_run.hpp: how every tool runs: its version, what it says (nothing
// under -q), the status a failure ends it with, and the process's end.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace elm::apps {

// A command line that cannot be carried out as given (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The project's version, e.g. "1.0".
const char *tool_version();

// What a tool says on standard output, all of it left out under -q (which
// set_quiet(true) records); warnings and errors go to standard error.
void set_quiet(bool quiet);
bool quiet();
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...);
void say_text(const std::string &text);

// Runs a tool's body and returns its status; a failure that escapes it is
// said on standard error as "TOOL: what" with status 1 (a UsageError with
// status 2, running out of memory as "TOOL: out of memory").
int run_tool(const char *tool, const std::function<int()> &body);

// Ends the process with status after flushing standard output and error,
// without running the exit-time handlers of the loaded libraries (a BLAS
// thread stuck under a memory limit would keep exit from returning).
// Under a sanitizer build it exits normally, so that leak checks run.
[[noreturn]] void end_process(int status);

}  // namespace elm::apps
