#include "core/rng.hpp"

#include <cstdint>

namespace elm::core {

void draw_hidden_layer(Rng &rng, int L, int d, double *W, double *bias) {
  const std::int64_t weights = static_cast<std::int64_t>(L) * d;
  for (std::int64_t i = 0; i < weights; ++i) W[i] = 2.0 * rng.uniform() - 1.0;
  for (int h = 0; h < L; ++h) bias[h] = rng.uniform();
}

}  // namespace elm::core
