// A command-line tool run as a child process in the current directory, its
// exit status and both output streams captured; and the files a run left.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file_bytes.hpp"

namespace tool {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// How long a child under a memory limit may run before SIGALRM ends it as
// hung. A run that ends takes well under a second on an idle machine, but a
// machine running the suite in parallel (and again under a sanitizer) can be
// slower by a factor of a hundred: the bound is set for a process that never
// ends, not for a slow one, and stays below ctest's 600 s so a hang is
// reported as one. A passing run never waits for it.
inline constexpr unsigned kHangSeconds = 300;

// How the child is started besides its arguments.
struct Setup {
  std::optional<rlim_t> file_limit;    // RLIMIT_FSIZE
  std::optional<rlim_t> memory_limit;  // RLIMIT_AS; SIGALRM then ends a hang (kHangSeconds)
  std::function<void()> in_child;      // runs last in the child (exit 77 there: "cannot")
};

// Starts tool with args, stdout and stderr into files of the current
// directory.
inline pid_t start(const std::string &tool, const std::vector<std::string> &args,
                   const Setup &setup = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(".tool-stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(".tool-stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (setup.file_limit) {
      const rlimit limit{*setup.file_limit, *setup.file_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (setup.memory_limit) {
      const rlimit limit{*setup.memory_limit, *setup.memory_limit};
      setrlimit(RLIMIT_AS, &limit);
      alarm(kHangSeconds);
    }
    if (setup.in_child) setup.in_child();
    std::vector<char *> argv{const_cast<char *>(tool.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

inline std::string slurp(const std::string &path) { return read_all(path); }

inline Outcome finish(pid_t pid) {
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Outcome o;
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  o.out = read_all(".tool-stdout");
  o.err = read_all(".tool-stderr");
  std::filesystem::remove(".tool-stdout");
  std::filesystem::remove(".tool-stderr");
  return o;
}

inline Outcome run(const std::string &tool, const std::vector<std::string> &args,
                   const Setup &setup = {}) {
  return finish(start(tool, args, setup));
}

// The names of the files in dir (not recursive).
inline std::set<std::string> files_in(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// Every file and folder under dir, relative to it.
inline std::set<std::string> files_under(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
    names.insert(e.path().lexically_relative(dir).string());
  return names;
}

// Lines of a tool's standard error that are its own messages ("TOOL: ...").
inline int messages(const std::string &err, const std::string &tool) {
  int n = 0;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = err.find('\n', at);
    n += err.compare(at, tool.size() + 2, tool + ": ") == 0;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

}  // namespace tool
