// A fresh temporary directory made the working directory for one test,
// with the plugins/output folder the sample log is written to.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

class ScratchDir {
 public:
  explicit ScratchDir(bool with_log_dir = true) {
    char pattern[] = "/tmp/elm-test-XXXXXX";
    path_ = mkdtemp(pattern);
    char old[PATH_MAX];
    old_ = getcwd(old, sizeof old) ? old : "/";
    if (with_log_dir) std::filesystem::create_directories(path_ + "/plugins/output");
    if (chdir(path_.c_str()) != 0) path_.clear();
  }
  ~ScratchDir() {
    if (chdir(old_.c_str()) != 0) return;
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string old_;
};
