// The generator: mt19937_64's fixed outputs, and the conversions to doubles
// and bounded integers, which must not depend on the standard library.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/rng.hpp"

namespace {

using elm::core::Rng;

TEST(Rng, RawStreamIsTheStandardMt19937_64) {
  Rng rng(5489);  // the standard's default seed
  EXPECT_EQ(rng.next(), 14514284786278117030ULL);
  for (int i = 2; i < 10000; ++i) rng.next();
  EXPECT_EQ(rng.next(), 9981545732273789042ULL);  // the 10000th, fixed by the standard
}

TEST(Rng, UniformIsTheHigh53BitsOverTwoTo53) {
  Rng rng(5489);
  EXPECT_EQ(rng.uniform(), 0.7868209548678019);  // 14514284786278117030 >> 11, / 2^53
  Rng zero(0), check(0);
  for (int i = 0; i < 1000; ++i) {
    const double u = zero.uniform();
    EXPECT_EQ(u, static_cast<double>(check.next() >> 11) / 9007199254740992.0);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

// For each bound, below(n) must take the first raw output under the largest
// multiple of n and reduce it: for 2^63 + 1 about half the outputs are
// rejected, so a modulo without rejection would disagree at once.
class RngBelow : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RngBelow, RejectsOutputsAboveTheLastWholeMultiple) {
  const std::uint64_t n = GetParam();
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  Rng rng(42);
  std::mt19937_64 raw(42);
  int rejected = 0;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t x = raw();
    while (x >= limit) {
      x = raw();
      ++rejected;
    }
    const std::uint64_t v = rng.below(n);
    ASSERT_LT(v, n);
    ASSERT_EQ(v, x % n) << "draw " << i;
  }
  if (n == (std::uint64_t{1} << 63) + 1) {
    EXPECT_GT(rejected, 500);
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, RngBelow,
                         ::testing::Values(1, 2, 3, 7, 1000, (std::uint64_t{1} << 63) + 1,
                                           UINT64_MAX));

TEST(Rng, HiddenLayerIsWeightsThenBiasesFromOneStream) {
  const int L = 5, d = 3;
  std::vector<double> W(L * d), b(L);
  Rng rng(7), check(7);
  elm::core::draw_hidden_layer(rng, L, d, W.data(), b.data());
  for (double w : W) EXPECT_EQ(w, 2.0 * check.uniform() - 1.0);
  for (double x : b) EXPECT_EQ(x, check.uniform());
  EXPECT_EQ(rng.next(), check.next());  // nothing else drawn
}

}  // namespace
