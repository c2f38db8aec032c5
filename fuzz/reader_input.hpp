// Puts a fuzz input in a named file of a scratch folder of this process,
// so that the command-line host's readers see it as they see a user's file.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzz {

// The folder, removed with what it holds when the process ends.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/elm-fuzz-XXXXXX";
    const char *made = mkdtemp(pattern);
    dir_ = made ? made : "";
  }
  ~Scratch() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

inline const std::string &scratch() {
  static const Scratch folder;
  return folder.dir();
}

// Writes size bytes to scratch()/name and returns the path.
inline std::string put(const std::string &name, const std::uint8_t *data, std::size_t size) {
  const std::string path = scratch() + "/" + name;
  if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}

}  // namespace fuzz
