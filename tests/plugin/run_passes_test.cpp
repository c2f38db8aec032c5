// The run's passes over the image against the exported operations they
// stand for, bit for bit: the value range in one pass, the test set scaled
// block by block as it is classified, and the sample log's formatting.
#include <cblas.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "elm_d.h"
#include "internal.hpp"
#include "scratch.hpp"
#include "standin.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kMax = std::numeric_limits<double>::max();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::size_t differing(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return a.size() + b.size();
  std::size_t bad = 0;
  for (std::size_t i = 0; i < a.size(); ++i) bad += !same_bits(a[i], b[i]);
  return bad;
}

// A case's name as a test name: letters and digits, the rest '_'.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  std::string name = info.param.name;
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

struct RangeCase {
  const char *name;
  std::vector<double> values;
};

// Lengths around the eight values a step of the one-pass search takes; the
// signed zeros, where equal values differ in their bits, at every place.
const RangeCase kRangeCases[] = {
    {"empty", {}},
    {"negatives only", {-5.0, -1.0}},
    {"NaN passed over", {4.0, kNaN, 2.0}},
    {"only NaN and +inf", {kNaN, kInf, kNaN, kInf, kNaN, kInf, kNaN, kInf, kNaN}},
    // The first zero sits in a later lane than a zero of the other sign.
    {"plus zero first", {3, 0.0, 3, 3, 3, 3, 3, 3, -0.0, 3, 3, 3, 3, 3, 3, 3}},
    {"minus zero first", {3, -0.0, 3, 3, 3, 3, 3, 3, 0.0, 3, 3, 3, 3, 3, 3, 3}},
    {"zeros of both signs everywhere", {3.0, -0.0, 0.0, 5.0, 0.0, -0.0, 1.0, 2.0, 0.0, 7.0}},
    {"zero in the tail only", {3, 4, 5, 6, 7, 8, 9, 10, -0.0}},
    {"zero in the second lane pair", {3, 4, 5, -0.0, 7, 8, 9, 10, 0.0, 4}},
    {"zeros and a smaller value", {0.0, -0.0, -1e-300, 0.0}},
    {"infinities", {1, -kInf, 2, kInf, 3, 4, 5, 6, 7, 8, 9}},
    {"the start values themselves", {kMax, 2.2250738585072014e-308, kMax}},
    {"denormals", {4.9e-324, -4.9e-324, 1e-310, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
};

class ValueRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ValueRange, EqualsTheTwoSearchesBitForBit) {
  std::vector<double> v = GetParam().values;
  double max = 1.0, min = 1.0;
  elm::value_range(v.data(), static_cast<std::int64_t>(v.size()), &max, &min);
  const int n = static_cast<int>(v.size());
  EXPECT_TRUE(same_bits(max, buscaMaximoELM(v.data(), n))) << max;
  EXPECT_TRUE(same_bits(min, buscaMinimoELM(v.data(), n))) << min;
}

INSTANTIATE_TEST_SUITE_P(Arrays, ValueRange, ::testing::ValuesIn(kRangeCases),
                         case_name<RangeCase>);

TEST(ValueRange, EqualsTheTwoSearchesOnLongRandomArrays) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-1e4, 1e4);
  for (int n : {1001, 4096, 4099}) {
    std::vector<double> v(n);
    for (double &x : v) x = u(gen);
    v[n / 3] = kNaN;
    v[n - 1] = u(gen) > 0 ? -2e4 : 2e4;  // the extreme in the scalar tail or a lane
    double max = 0.0, min = 0.0;
    elm::value_range(v.data(), n, &max, &min);
    EXPECT_TRUE(same_bits(max, buscaMaximoELM(v.data(), n))) << n;
    EXPECT_TRUE(same_bits(min, buscaMinimoELM(v.data(), n))) << n;
  }
}

struct TestSetCase {
  const char *name;
  int h, v, b;
  double lo, hi;  // the value range handed to the scaling
  int L;          // hidden neurons: 2048 make classification blocks of 128 pixels
};

// Pixel counts below, at and across the blocks of the scaled copy and of
// the classification; odd and even band counts (bands go in pairs); a zero
// range, where the scaling gives NaN and infinities.
const TestSetCase kTestSetCases[] = {
    {"one pixel one band", 1, 1, 1, 0.0, 10.0, 7},
    {"partial block", 7, 5, 3, 0.0, 10.0, 2048},
    {"several blocks", 37, 29, 8, -3.0, 250.0, 2048},
    {"blocks and a partial one", 41, 30, 103, 1.0, 500.0, 2048},
    {"one block of many copy runs", 41, 30, 103, 1.0, 500.0, 50},
    {"zero range", 9, 13, 5, 4.0, 4.0, 2048},
    {"swapped range", 11, 3, 2, 10.0, 2.0, 9},
};

class OnePassTestSet : public ::testing::TestWithParam<TestSetCase> {
 protected:
  void SetUp() override { openblas_set_num_threads(1); }
  host::MessageCapture capture_;
};

// The test set through cargarTest, escalarMatriz, procesarTargets,
// clasificacionELM and calculaPrecision in turn, then as the run takes it
// (reference classes from the labels, patterns scaled block by block as
// they are classified, the decision alone): same lines, same outputs, same
// reference and decided classes.
TEST_P(OnePassTestSet, EqualsCopyScalingCodingAndClassificationInTurn) {
  const TestSetCase &c = GetParam();
  const int pixels = c.h * c.v, K = 4;
  nclases = K + 1;
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0.0, 255.0), w(-1.0, 1.0);
  std::vector<double> image(static_cast<std::size_t>(pixels) * c.b), labels(pixels);
  for (double &x : image) x = std::round(u(gen) * 4) / 4;  // repeated values, zeros included
  // Every class, unlabelled pixels, a fractional label, and labels that
  // fall outside the classes (counted nowhere, coded -1 everywhere).
  const double kinds[] = {0, 1, 2, 3, 4, 2.7, -0.5, 5, kNaN, 4.999};
  for (int p = 0; p < pixels; ++p) labels[p] = kinds[(p * 7 + p / 3) % 10];
  std::vector<double> W(static_cast<std::size_t>(c.L) * c.b), bias(c.L),
      beta(static_cast<std::size_t>(c.L) * K);
  for (double &x : W) x = w(gen);
  for (double &x : bias) x = w(gen);
  for (double &x : beta) x = w(gen) * 0.01;

  std::vector<double> T(pixels), P(image.size()), coded(static_cast<std::size_t>(K) * pixels);
  std::vector<double> tags = {1.0, 2.0, 3.0, 4.0}, Y(coded.size());
  std::vector<int> reference(pixels), decided(pixels);
  cargarTest(c.h, c.v, c.b, T.data(), P.data(), labels.data(), image.data());
  escalarMatriz(P.data(), static_cast<int>(P.size()), c.hi, c.lo);
  procesarTargets(T.data(), coded.data(), tags.data(), pixels, K);
  clasificacionELM(Y.data(), pixels, c.L, K, c.b, P.data(), W.data(), beta.data(), bias.data(), 1);
  calculaPrecision(pixels, K, coded.data(), Y.data(), reference.data(), decided.data());
  const std::vector<std::string> plain_lines = capture_.lines();
  capture_.clear();

  std::vector<double> fastY(Y.size(), -7.0);
  std::vector<int> fast_reference(pixels, 7), fast_decided(pixels, 7);
  elm::ImageWork work;
  ASSERT_TRUE(work.allocate(pixels, c.b, c.L));
  elm::load_test_labels(c.h, c.v, labels.data(), K, fast_reference.data());
  elm::classify_image(image.data(), pixels, c.b, c.hi, c.lo, c.L, K, W.data(), beta.data(),
                      bias.data(), fastY.data(), work);
  elm::decide_classes(pixels, K, fastY.data(), fast_decided.data());
  EXPECT_EQ(capture_.lines(), plain_lines);
  EXPECT_EQ(differing(fastY, Y), 0u);
  EXPECT_EQ(fast_reference, reference);
  EXPECT_EQ(fast_decided, decided);
}

INSTANTIATE_TEST_SUITE_P(Scenes, OnePassTestSet, ::testing::ValuesIn(kTestSetCases),
                         case_name<TestSetCase>);

// The log's lines against "%f\n" itself: whole numbers (the positions) on
// the digit path, everything else through the C library.
TEST(SampleLog, LinesEqualPrintfOfEveryValue) {
  ScratchDir scratch;
  std::vector<double> values = {
      0.0,   -0.0, 1.0,   9.0,  10.0,  207399.0, 999999999999999.0, 1e15,        2.5,         -3.0,
      1e300, kNaN, -kNaN, kInf, -kInf, 0.1,      4.9e-324,          123456789.0, 2147483647.0};
  for (int i = 0; i < 3000; ++i) values.push_back((i * 7919) % 207400);  // more than a block
  guardarDatos("log.txt", values.data(), static_cast<int>(values.size()));

  std::string expected;
  char line[400];
  for (double x : values) {
    std::snprintf(line, sizeof line, "%f\n", x);
    expected += line;
  }
  std::ifstream in("log.txt");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), expected);
}

}  // namespace
