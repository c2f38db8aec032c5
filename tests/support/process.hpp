// Runs a program as a child process in the current directory and collects
// its exit status and its two output streams (see tool_process.hpp).
#pragma once

#include "tool_process.hpp"

using ProcessOutcome = tool::Outcome;

inline ProcessOutcome run_program(const std::string &program,
                                  const std::vector<std::string> &args) {
  return tool::run(program, args);
}
