// The plug-in's parameter block as the host hands it to run: slot 0 holds
// the hidden neurons' text (4 bytes), slot 1 the training quotas' text
// (256 bytes), each cut to its slot and padded with NULs.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

inline std::vector<unsigned char> param_block(const std::string &neurons,
                                              const std::string &quotas = "") {
  std::vector<unsigned char> b(260, 0);
  std::memcpy(b.data(), neurons.data(), std::min<std::size_t>(neurons.size(), 4));
  std::memcpy(b.data() + 4, quotas.data(), std::min<std::size_t>(quotas.size(), 256));
  return b;
}
