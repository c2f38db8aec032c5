// Runs a program as a child process in the current directory and collects
// its exit status and its two output streams.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_bytes.hpp"

struct ProcessOutcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

inline ProcessOutcome run_program(const std::string &program,
                                  const std::vector<std::string> &args) {
  const std::string out_file = ".process-stdout", err_file = ".process-stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ProcessOutcome o;
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  o.out = read_all(out_file);
  o.err = read_all(err_file);
  unlink(out_file.c_str());
  unlink(err_file.c_str());
  return o;
}
