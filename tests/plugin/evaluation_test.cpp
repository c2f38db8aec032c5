// Winner decision and accuracy report: the reference and decided classes,
// and the six-line block with its counts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "internal.hpp"
#include "standin.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One sample per case: its target column and outputs over K = 3 neurons.
struct Decision {
  const char *name;
  std::vector<double> target;  // neuron 0 .. 2
  std::vector<double> output;
  int realidad, clasificacion;
};

class Winner : public ::testing::TestWithParam<Decision> {};

TEST_P(Winner, DecodesTheReferenceAndDecidesTheClass) {
  const Decision &d = GetParam();
  // Two samples: the case and a fixed neighbour, so that T's row stride
  // (N) and Y's row stride (K) both matter.
  std::vector<double> T = {d.target[0], 1.0, d.target[1], -1.0, d.target[2], -1.0};
  std::vector<double> Y = d.output;
  Y.insert(Y.end(), {9.0, 0.0, 0.0});
  std::vector<int> realidad(2, 77), clasificacion(2, 77);
  calculaPrecision(2, 3, T.data(), Y.data(), realidad.data(), clasificacion.data());
  EXPECT_EQ(realidad[0], d.realidad);
  EXPECT_EQ(clasificacion[0], d.clasificacion);
  EXPECT_EQ(realidad[1], 1);
  EXPECT_EQ(clasificacion[1], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Winner,
    ::testing::Values(Decision{"OwnClass", {-1, 1, -1}, {0.1, 0.2, 0.9}, 2, 3},
                      Decision{"NoClass", {-1, -1, -1}, {0.5, 0.5, 0.1}, -1, 1},
                      Decision{"PositiveButNotOne", {0.5, -1, -1}, {-2, -1, 0}, -1, 3},
                      Decision{"TwoOnes", {-1, 1, 1}, {0, 0, 0}, 2, 1},
                      Decision{"AllAtTheFloor", {1, -1, -1}, {-1000, -1e9, -1000}, 1, 0},
                      Decision{"AllNaN", {1, -1, -1}, {kNaN, kNaN, kNaN}, 1, 0},
                      Decision{"NaNNeverWins", {1, -1, -1}, {kNaN, -5, kNaN}, 1, 2}),
    [](const ::testing::TestParamInfo<Decision> &info) { return info.param.name; });

TEST(Winner, NoNeuronGivesNoReferenceAndNoDecision) {
  std::vector<int> realidad(2, 5), clasificacion(2, 5);
  calculaPrecision(2, 0, nullptr, nullptr, realidad.data(), clasificacion.data());
  EXPECT_EQ(realidad, (std::vector<int>{-1, -1}));
  EXPECT_EQ(clasificacion, (std::vector<int>{0, 0}));
}

std::vector<std::string> report(std::vector<int> realidad, std::vector<int> clasificacion, int k) {
  host::MessageCapture capture;
  imprimePrecision(realidad.data(), clasificacion.data(), static_cast<int>(realidad.size()), k);
  return capture.lines();
}

const char kRule[] = "+--------------------------------------------+\n";

TEST(Report, PrintsTheSixLineBlock) {
  // Class 1: three scored, one failed (decided 0); class 2: two, both right;
  // class 3: only unscored samples, so it drops out of AA. The -1 samples
  // never fail, whatever was decided for them.
  const auto lines = report({1, 1, 1, 2, 2, -1, -1}, {1, 0, 1, 2, 2, 3, 1}, 3);
  const double aa = ((1.0 - 1.0 / 3.0) + 1.0) / 2.0;
  char oa_line[64], aa_line[64];
  std::snprintf(oa_line, sizeof oa_line, "FINAL ACCURACY OA: %f\n", 1.0 - 1.0 / 5.0);
  std::snprintf(aa_line, sizeof aa_line, "FINAL ACCURACY AA: %f\n", aa);
  EXPECT_EQ(lines, (std::vector<std::string>{kRule, "test FAILS: 1.000000\n", oa_line, aa_line,
                                             "Unchecked: 2.000000\n", kRule}));
}

bool is_nan_text(const std::string &line, const std::string &label) {
  return line == label + ": nan\n" || line == label + ": -nan\n";
}

TEST(Report, NoReferenceClassPrintsNaNWithoutFailing) {
  for (const auto &lines : {report({-1, -1}, {1, 2}, 2), report({}, {}, 2)}) {
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "test FAILS: 0.000000\n");
    EXPECT_TRUE(is_nan_text(lines[2], "FINAL ACCURACY OA")) << lines[2];
    EXPECT_TRUE(is_nan_text(lines[3], "FINAL ACCURACY AA")) << lines[3];
  }
}

TEST(Report, ReferenceClassWithoutACounterIsUnchecked) {
  // 0, K + 1 and -7 have no counter: they are left out like -1.
  const auto lines = report({0, 4, -7, 2}, {1, 1, 1, 2}, 3);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "test FAILS: 0.000000\n");
  EXPECT_EQ(lines[2], "FINAL ACCURACY OA: 1.000000\n");
  EXPECT_EQ(lines[3], "FINAL ACCURACY AA: 1.000000\n");
  EXPECT_EQ(lines[4], "Unchecked: 3.000000\n");
}

}  // namespace
