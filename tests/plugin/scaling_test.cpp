// Feature scaling and target coding: the searches' start values, min-max
// scaling and the +1/-1 coding, one row per output neuron.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "internal.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kMaxStart = 2.2250738585072014e-308;
const double kMinStart = 1.7976931348623157e+308;

struct Range {
  std::vector<double> values;
  double max, min;
};

class Searches : public ::testing::TestWithParam<Range> {};

// Both entry points of each search give the same answer.
TEST_P(Searches, StartValuesBoundTheResult) {
  std::vector<double> v = GetParam().values;
  const int n = static_cast<int>(v.size());
  EXPECT_EQ(buscaMaximoELM(v.data(), n), GetParam().max);
  EXPECT_EQ(buscaMaximo2(v.data(), n), GetParam().max);
  EXPECT_EQ(buscaMinimoELM(v.data(), n), GetParam().min);
  EXPECT_EQ(buscaMinimo2(v.data(), n), GetParam().min);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Searches,
    ::testing::Values(Range{{-5.0, -1.0}, kMaxStart, -5.0}, Range{{0.0, 3.5, 2.0}, 3.5, 0.0},
                      Range{{}, kMaxStart, kMinStart}, Range{{4.0, kNaN, 2.0}, 4.0, 2.0},
                      Range{{kInf, kNaN}, kInf, kMinStart}, Range{{kNaN}, kMaxStart, kMinStart}));

TEST(Scaling, MapsTheRangeOntoZeroToOneAndFollowsIEEEOnAZeroRange) {
  std::vector<double> m = {2.0, 6.0, 10.0};
  escalarMatriz(m.data(), 3, 10.0, 2.0);
  EXPECT_EQ(m, (std::vector<double>{0.0, 0.5, 1.0}));

  m = {2.0, 6.0, 10.0};
  escalarMatriz(m.data(), 3, 2.0, 10.0);  // swapped arguments
  EXPECT_EQ(m[0], 1.0);
  EXPECT_EQ(m[1], 0.5);
  EXPECT_EQ(m[2], 0.0);
  EXPECT_TRUE(std::signbit(m[2]));

  m = {3.0, 3.0};
  escalarMatriz(m.data(), 2, 3.0, 3.0);
  EXPECT_TRUE(std::isnan(m[0]) && std::isnan(m[1]));

  m = {1.0, 7.0};
  escalarMatriz(m.data(), 1, 3.0, 1.0);  // size bounds the pass
  EXPECT_EQ(m, (std::vector<double>{0.0, 7.0}));
}

TEST(TargetCoding, OneRowPerNeuronPlusOneAtTheFirstMatchingTag) {
  std::vector<double> tags = {1.0, 2.0, 3.0};
  std::vector<double> labels = {2.0, 0.0, 3.0};
  std::vector<double> t(9, 0.0);
  procesarTargets(labels.data(), t.data(), tags.data(), 3, 3);
  EXPECT_EQ(t, (std::vector<double>{-1, -1, -1, 1, -1, -1, -1, -1, 1}));

  // No match (fractional or NaN label): -1 throughout; two equal tags: the first.
  std::vector<double> equal_tags = {2.0, 2.0};
  labels = {2.5, kNaN, 2.0};
  t.assign(6, 0.0);
  procesarTargets(labels.data(), t.data(), equal_tags.data(), 3, 2);
  EXPECT_EQ(t, (std::vector<double>{-1, -1, 1, -1, -1, -1}));

  // The zero filling is part of the contract: any other entry ends as 2v - 1.
  t = {0.5};
  labels = {7.0};
  procesarTargets(labels.data(), t.data(), tags.data(), 1, 1);
  EXPECT_EQ(t[0], 0.0);

  t = {5.0};
  procesarTargets(labels.data(), t.data(), tags.data(), 0, 1);
  procesarTargets(labels.data(), t.data(), tags.data(), 1, 0);
  EXPECT_EQ(t[0], 5.0);
}

}  // namespace
