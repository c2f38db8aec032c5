// Puts a fuzz input in a named file of a scratch folder of this process,
// so that the command-line host's readers see it as they see a user's file.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzz {

inline const std::string &scratch() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/elm-fuzz-XXXXXX";
    const char *made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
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
