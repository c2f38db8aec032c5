// What is made of the network's outputs besides the class: probabilities
// (softmax), confidence, and the smoothed class map.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "core/smoothing.hpp"
#include "model.hpp"

namespace elm {

void softmax(const double *Y, std::size_t n, std::size_t K, double *P) {
  for (std::size_t i = 0; i < n; ++i) {
    const double *y = Y + i * K;
    double *p = P + i * K;
    std::size_t win = 0;
    bool nan = false;
    for (std::size_t k = 0; k < K; ++k) {
      nan |= std::isnan(y[k]);
      if (y[k] > y[win]) win = k;
    }
    if (nan) {
      std::fill(p, p + K, NAN);
      continue;
    }
    const double top = y[win];
    double sum = 0;
    for (std::size_t k = 0; k < K; ++k) sum += p[k] = std::exp(y[k] - top);
    for (std::size_t k = 0; k < K; ++k) p[k] /= sum;
    // exp and the division may round a close second up to the winner's
    // value; the winner stays the first maximum.
    for (std::size_t k = 0; k < K; ++k)
      if (k != win && p[k] >= p[win]) p[k] = std::nextafter(p[win], 0.0);
  }
}

void confidence(const double *P, std::size_t n, std::size_t K, double *C) {
  for (std::size_t i = 0; i < n; ++i) {
    const double *p = P + i * K;
    double first = -INFINITY, second = K > 1 ? -INFINITY : 0.0;
    bool nan = false;
    for (std::size_t k = 0; k < K; ++k) {
      nan |= std::isnan(p[k]);
      if (p[k] > first) {
        second = first;
        first = p[k];
      } else if (p[k] > second) {
        second = p[k];
      }
    }
    C[i] = nan ? NAN : std::clamp(first - second, 0.0, 1.0);
  }
}

void smooth_index_map(std::int64_t *index, std::size_t width, std::size_t height, std::size_t K) {
  if (width > INT_MAX || height > INT_MAX || K > INT_MAX)
    throw ModelError("smoothing: the map of " + std::to_string(height) + " x " +
                     std::to_string(width) + " pixels is too large");
  const std::size_t pixels = width * height;
  std::vector<int> map(pixels);
  for (std::size_t p = 0; p < pixels; ++p) map[p] = static_cast<int>(index[p]);
  // A pixel without a class (-1, no counter) keeps none.
  const bool ok = core::majority_smooth(map.data(), static_cast<int>(width), static_cast<int>(height),
                                        static_cast<int>(K),
                                        [&map](std::int64_t p, int) { return map[p] >= 0; });
  if (!ok) throw ModelError("smoothing: not enough memory for the vote counters");
  for (std::size_t p = 0; p < pixels; ++p) index[p] = map[p];
}

}  // namespace elm
