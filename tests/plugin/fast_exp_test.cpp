// The vector exp and sigmoid against the C library, bit for bit: the edge
// cases one by one in every lane, then 10^8 arguments over the ranges that
// matter, spread over all cores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/fast_exp.hpp"

namespace {

namespace fx = elm::core::fast_exp_detail;

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

double sigmoid_plain(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double gaussian_plain(double x) { return std::exp(-(x * x)); }

// The bits of a Gaussian, but one sign for every NaN: clang may fold
// -(x * x) into x * -x, which gives a NaN argument's result the other sign,
// so the plain form itself has no fixed NaN sign there.
std::uint64_t gaussian_bits(double y) {
#ifdef __clang__
  if (std::isnan(y)) return 0x7ff8000000000000ULL;
#endif
  return bits(y);
}

std::uint64_t splitmix(std::uint64_t &s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double unit(std::uint64_t &s) { return static_cast<double>(splitmix(s) >> 11) * 0x1p-53; }

class FastExp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fx::vector_exp_supported()) GTEST_SKIP() << "no AVX2/FMA: the scalar loops run";
  }
};

TEST_F(FastExp, SelfCheckPassesAndSelectsTheVectorForm) {
  EXPECT_TRUE(fx::self_check());
  EXPECT_TRUE(elm::core::fast_exp_active());
}

const double kInf = std::numeric_limits<double>::infinity();
const double kMin = std::numeric_limits<double>::min();
const double kDenorm = std::numeric_limits<double>::denorm_min();

std::vector<double> edge_values() {
  std::vector<double> v = {0.0,
                           -0.0,
                           kDenorm,
                           -kDenorm,
                           from_bits(0x000fffffffffffffULL),
                           -from_bits(0x000fffffffffffffULL),
                           from_bits(0x0000000123456789ULL),
                           kMin,
                           -kMin,
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           from_bits(0x7ff8000000abcdefULL),
                           from_bits(0xfff4000000000001ULL),
                           kInf,
                           -kInf,
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           1000.0,
                           -1000.0,
                           999.9999999,
                           -999.9999999,
                           709.782712893384,
                           709.7827128933841,
                           -708.3964185322641,
                           -745.1332191019411,
                           -745.1332191019412,
                           -746.0,
                           1024.0,
                           -1024.0,
                           1e-300,
                           -1e-300,
                           1.0,
                           -1.0,
                           36.7368005696771,
                           -36.7368005696771,
                           37.5,
                           -37.5};
  // The ends of the main path, 2^-54 <= |x| < 512, and a few ulps around.
  for (double e : {0x1p-54, 512.0}) {
    for (double s : {1.0, -1.0}) {
      double up = s * e;
      double down = s * e;
      for (int k = 0; k < 4; ++k) {
        v.push_back(up);
        v.push_back(down);
        up = std::nextafter(up, s * kInf);
        down = std::nextafter(down, 0.0);
      }
    }
  }
  return v;
}

// Each edge value in every lane of the widest step (two chains of eight)
// and in the scalar tail, with ordinary arguments around it.
TEST_F(FastExp, EdgeCasesInEveryLaneMatchTheCLibrary) {
  for (double e : edge_values()) {
    for (std::size_t lane = 0; lane < 17; ++lane) {
      std::vector<double> x(17, 0.8125);
      x[lane] = e;
      std::vector<double> y(x.size()), s(x.size()), g(x.size());
      fx::exp_vector(x.data(), y.data(), x.size());
      fx::sigmoid_vector(x.data(), 0.0, s.data(), x.size());
      fx::gaussian_vector(x.data(), g.data(), x.size());
      std::vector<double> s4(x.size());
      fx::sigmoid_vector4(x.data(), 0.0, s4.data(), x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(bits(s4[i]), bits(s[i])) << "four lanes, lane " << i;
        const std::string where = "x=" + std::to_string(x[i]) + " bits " +
                                  std::to_string(bits(x[i])) + " lane " + std::to_string(i);
        EXPECT_EQ(bits(y[i]), bits(std::exp(x[i]))) << "exp " << where;
        EXPECT_EQ(bits(s[i]), bits(sigmoid_plain(x[i]))) << "sigmoid " << where;
        EXPECT_EQ(gaussian_bits(g[i]), gaussian_bits(gaussian_plain(x[i]))) << "gaussian " << where;
      }
    }
  }
  // The sigmoid saturates as the plain form does: 0 at -1000, 1 at +1000.
  const double x[4] = {-1000.0, 1000.0, 0.0, -0.0};
  double s[4];
  fx::sigmoid_vector(x, 0.0, s, 4);
  EXPECT_EQ(s[0], 0.0);
  EXPECT_EQ(s[1], 1.0);
  EXPECT_EQ(s[2], 0.5);
  EXPECT_EQ(s[3], 0.5);
}

// Fills x with arguments of one range from the chunk's own seed.
using Filler = std::function<void(std::uint64_t seed, std::vector<double> &x)>;

struct Sweep {
  const char *name;
  std::size_t count;
  Filler fill;
};

// Runs a sweep over all cores; returns the number of arguments where the
// vector exp or sigmoid differs from the C library, and one of them.
std::size_t mismatches(const Sweep &sweep, double *example) {
  constexpr std::size_t kChunk = 1 << 16;
  const std::size_t chunks = (sweep.count + kChunk - 1) / kChunk;
  std::atomic<std::size_t> next{0}, bad{0};
  std::atomic<std::uint64_t> bad_bits{0};
  auto work = [&] {
    std::vector<double> x(kChunk), y(kChunk), s(kChunk), s4(kChunk);
    for (std::size_t c; (c = next++) < chunks;) {
      const std::size_t n = std::min(kChunk, sweep.count - c * kChunk);
      x.resize(n);
      sweep.fill(0x5eed0000ULL + c, x);
      fx::exp_vector(x.data(), y.data(), n);
      fx::sigmoid_vector(x.data(), 0.0, s.data(), n);
      fx::sigmoid_vector4(x.data(), 0.0, s4.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        if (bits(y[i]) != bits(std::exp(x[i])) || bits(s[i]) != bits(sigmoid_plain(x[i])) ||
            bits(s4[i]) != bits(s[i])) {
          ++bad;
          bad_bits = bits(x[i]);
        }
      }
    }
  };
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto &t : pool) t.join();
  *example = from_bits(bad_bits);
  return bad;
}

Filler uniform(double lo, double hi) {
  return [lo, hi](std::uint64_t seed, std::vector<double> &x) {
    for (double &v : x) v = lo + (hi - lo) * unit(seed);
  };
}

// Random sign, mantissa and binade with |x| in [2^-60, 2^10): every binade
// of the main path and both of its ends.
void any_binade(std::uint64_t seed, std::vector<double> &x) {
  for (double &v : x) {
    const std::uint64_t r = splitmix(seed);
    const std::uint64_t exponent = 1023 - 60 + (r >> 58) % 70;
    v = from_bits((r & 0x800fffffffffffffULL) | (exponent << 52));
  }
}

// Arguments within a few ulps of (k + 1/2) ln2/128, where the rounding of
// x * 128/ln2 to an integer changes the table entry.
void rounding_ties(std::uint64_t seed, std::vector<double> &x) {
  const double step = 0x1.62e42fefa39efp-8;
  for (double &v : x) {
    const std::uint64_t r = splitmix(seed);
    const double k = static_cast<double>(static_cast<std::int64_t>(r % 131072) - 65536);
    double t = (k + 0.5) * step;
    for (int j = static_cast<int>((r >> 20) % 9); j > 0; --j) t = std::nextafter(t, -kInf);
    for (int j = static_cast<int>((r >> 24) % 9); j > 0; --j) t = std::nextafter(t, kInf);
    v = t;
  }
}

void PrintTo(const Sweep &sweep, std::ostream *os) { *os << sweep.name; }

class FastExpSweep : public FastExp, public ::testing::WithParamInterface<Sweep> {};

TEST_P(FastExpSweep, BitIdenticalToTheCLibrary) {
  double example = 0.0;
  const std::size_t bad = mismatches(GetParam(), &example);
  EXPECT_EQ(bad, 0u) << GetParam().name << ": e.g. x = " << example << " (bits " << bits(example)
                     << ")";
}

// 10^8 arguments in all.
const Sweep kSweeps[] = {
    {"hidden_layer", 40'000'000, uniform(-40.0, 40.0)},
    {"finite_results", 30'000'000, uniform(-745.2, 709.8)},
    {"binades", 20'000'000, any_binade},
    {"rounding_ties", 10'000'000, rounding_ties},
};

INSTANTIATE_TEST_SUITE_P(Ranges, FastExpSweep, ::testing::ValuesIn(kSweeps),
                         [](const auto &info) { return std::string(info.param.name); });

// The selected entry points, whichever form they run, give the plain
// results; the biased sigmoid is the sigmoid of x + bias.
TEST(FastExpEntryPoints, MatchThePlainLoops) {
  std::uint64_t seed = 42;
  std::vector<double> x(1003);
  for (double &v : x) v = -50.0 + 100.0 * unit(seed);
  x[5] = 800.0;
  x[6] = -800.0;
  x[7] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> y(x.size()), in_place = x;
  elm::core::exp_n(x.data(), y.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(y[i]), bits(std::exp(x[i]))) << i;
  elm::core::sigmoid_n(in_place.data(), in_place.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(bits(in_place[i]), bits(sigmoid_plain(x[i]))) << i;
  elm::core::gaussian_n(x.data(), y.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(gaussian_bits(y[i]), gaussian_bits(gaussian_plain(x[i]))) << i;
  for (double bias : {0.0, 0.731, -3.5}) {
    elm::core::sigmoid_bias_n(x.data(), bias, y.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(bits(y[i]), bits(sigmoid_plain(x[i] + bias))) << i << " bias " << bias;
  }
}

}  // namespace
