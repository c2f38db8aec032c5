/*
 * Fills caller-provided weight and bias arrays straight from the generator's stream, so the values
 * depend on its seed and on every earlier draw.
 */
#include "core/rng.hpp"

#include <cmath>
#include <cstdint>

namespace elm::core {

void draw_hidden_layer(Rng &rng, int L, int d, double *W, double *bias) {
  const std::int64_t weights = static_cast<std::int64_t>(L) * d;
  for (std::int64_t i = 0; i < weights; ++i) W[i] = 2.0 * rng.uniform() - 1.0;
  for (int h = 0; h < L; ++h) bias[h] = rng.uniform();
}

void draw_scaled_hidden_layer(Rng &rng, int L, int d, double a, bool normal, double *W,
                              double *bias) {
  // The spare value outlives the weight loop: with L * d odd, the first bias takes the sine
  // partner of the last weight.
  bool have = false;
  double kept = 0.0;
  auto next = [&]() {
    if (!normal) return 2.0 * rng.uniform() - 1.0;
    if (have) {
      have = false;
      return kept;
    }
    // uniform() can return 0 but never 1, so the logarithm's argument stays above zero.
    const double radius = std::sqrt(-2.0 * std::log(1.0 - rng.uniform()));
    const double angle = 6.283185307179586 * rng.uniform();
    kept = radius * std::sin(angle);
    have = true;
    return radius * std::cos(angle);
  };
  const double wa = a / std::sqrt(static_cast<double>(d));
  const std::int64_t weights = static_cast<std::int64_t>(L) * d;
  for (std::int64_t i = 0; i < weights; ++i) W[i] = wa * next();
  for (int h = 0; h < L; ++h) bias[h] = a * next();
}

}  // namespace elm::core
