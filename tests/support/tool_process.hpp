// A command-line tool run as a child process, its output captured.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tool {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Starts tool with args in the current directory, stdout and stderr into
// files of the current directory.
inline pid_t start(const std::string &tool, const std::vector<std::string> &args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(".tool-stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(".tool-stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> argv{const_cast<char *>(tool.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Outcome finish(pid_t pid) {
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Outcome o;
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  o.out = slurp(".tool-stdout");
  o.err = slurp(".tool-stderr");
  std::filesystem::remove(".tool-stdout");
  std::filesystem::remove(".tool-stderr");
  return o;
}

inline Outcome run(const std::string &tool, const std::vector<std::string> &args) {
  return finish(start(tool, args));
}

// The names of the files in dir (not recursive).
inline std::set<std::string> files_in(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

}  // namespace tool
