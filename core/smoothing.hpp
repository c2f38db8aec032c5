// smoothing.hpp: spatial smoothing of a class map by neighbourhood
// majority, shared by the plug-in's smoothing functions and the toolkit.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/buffer.hpp"

namespace elm::core {

// Smooths map (width x height values, row by row: value (column c, row r)
// at r * width + c) in place, sweeping column by column (all rows of
// column 0, then column 1, ...) until a sweep changes nothing. A class k
// in [0, classes) wins pixel p when more than ceil(T / 2.0) of its T
// neighbours (the 8-neighbourhood, clipped to the map) hold k and
// allowed(p, k) is true. Changes take effect at once, so a pixel changed
// earlier in a sweep votes with its new value for the pixels after it.
//
// A neighbour whose value has no counter (below 0 or at or above classes)
// casts no vote but still counts in T. Returns false, leaving the map as
// it is, when the counters cannot be obtained.
template <class Allowed>
bool majority_smooth(int *map, int width, int height, int classes, Allowed allowed) {
  CBuffer<int> votes_buffer = zeroed<int>(classes);
  if (!votes_buffer) return false;
  int *votes = votes_buffer.get();

  bool again = true;
  while (again) {
    again = false;
    for (int i = 0; i < width; ++i) {
      for (int j = 0; j < height; ++j) {
        for (int k = 0; k < classes; ++k) votes[k] = 0;
        int T = 0;
        for (int dj = -1; dj <= 1; ++dj) {
          for (int di = -1; di <= 1; ++di) {
            const int ni = i + di;
            const int nj = j + dj;
            if ((di == 0 && dj == 0) || ni < 0 || ni >= width || nj < 0 || nj >= height) continue;
            ++T;
            const int value = map[static_cast<std::int64_t>(nj) * width + ni];
            if (value >= 0 && value < classes) ++votes[value];
          }
        }
        const double threshold = std::ceil(T / 2.0);
        const std::int64_t p = static_cast<std::int64_t>(j) * width + i;
        for (int k = 0; k < classes; ++k) {
          if (static_cast<double>(votes[k]) > threshold && map[p] != k && allowed(p, k)) {
            map[p] = k;
            again = true;
          }
        }
      }
    }
  }
  return true;
}

}  // namespace elm::core
