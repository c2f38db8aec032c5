// rng.hpp: the toolkit's one random generator. std::mt19937_64 is fully
// specified by the C++ standard; the conversions below are our own, so the
// stream of doubles and integers is the same with every standard library
// (std::uniform_*_distribution is not).
#pragma once

#include <cstdint>
#include <random>

namespace elm::core {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}

  // The next raw 64-bit output of mt19937_64.
  std::uint64_t next() { return engine_(); }

  // A double in [0, 1): the 53 high bits of one output divided by 2^53.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }

  // An integer in [0, n), n > 0, by rejection: an output at or above the
  // largest multiple of n not above 2^64 - 1 is drawn again; the first one
  // below it is taken mod n.
  std::uint64_t below(std::uint64_t n) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;  // multiple of n
    for (;;) {
      const std::uint64_t x = next();
      if (x < limit) return x % n;
    }
  }

 private:
  std::mt19937_64 engine_;
};

// The seed of the training draw's stream for the run seed S: one
// splitmix64 step of S (z = S + 0x9e3779b97f4a7c15, then
// z = (z ^ z >> 30) * 0xbf58476d1ce4e5b9, z = (z ^ z >> 27) * 0x94d049bb133111eb,
// z ^ z >> 31). The input weights and biases come from mt19937_64 seeded
// with S itself, so the draw never advances their stream.
inline std::uint64_t draw_stream_seed(std::uint64_t s) {
  std::uint64_t z = s + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Input weights W (L x d) uniform in [-1, 1) as 2u - 1, then biases (L)
// uniform in [0, 1), in that order from rng: the plug-in's distribution.
void draw_hidden_layer(Rng &rng, int L, int d, double *W, double *bias);

// Input weights and biases scaled to standardised inputs, in the same
// order from rng: uniform, weights (2u - 1) a / sqrt(d) and biases
// (2u - 1) a; normal (normal = true), weights a / sqrt(d) z and biases a z
// with z standard normal by Box-Muller from two uniforms, both of its
// values used in turn.
void draw_scaled_hidden_layer(Rng &rng, int L, int d, double a, bool normal, double *W,
                              double *bias);

}  // namespace elm::core
