// Sample extraction: the draw within the quotas, the cleared labels, the
// sample log, and the test set of every pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "elm_d.h"
#include "internal.hpp"
#include "scratch.hpp"
#include "standin.hpp"

namespace {

const char kLog[] = "plugins/output/entMCN1.txt";

std::vector<double> read_log(const std::string &path) {
  std::ifstream in(path);
  std::vector<double> values;
  for (double v; in >> v;) values.push_back(v);
  return values;
}

std::vector<std::string> read_lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr int H = 5, V = 4, B = 3, kPixels = H * V;

// A 5 x 4 scene of 3 bands (BV): band k of pixel p holds 100 k + p, so each
// row of P names its pixel. Classes 1 (6 pixels), 2 (3 pixels, one of them
// labelled 2.7) and 3 (2 pixels); the rest unlabelled.
class Sampling : public ::testing::Test {
 protected:
  void SetUp() override {
    nclases = 4;
    labels_ = {1, 1, 0, 2, 0, 1, 3, 0, 0, 2.7, 1, 0, 0, 3, 1, 0, 2, 0, 1, 0};
    for (int k = 0; k < B; ++k)
      for (int p = 0; p < kPixels; ++p) image_.push_back(100.0 * k + p);
  }

  std::vector<std::string> lines_with(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const auto &line : capture_.lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  ScratchDir scratch_;
  host::MessageCapture capture_;
  std::vector<double> labels_, image_;
};

TEST_F(Sampling, DrawsEachQuotaOnceClearsExactlyTheLoggedPixelsAndAppendsTheLog) {
  std::ofstream(kLog) << "7.000000\n";  // an earlier run's line stays
  const std::vector<double> before = labels_;
  // Class 3's quota equals its pixel count: both of its pixels are drawn.
  std::vector<int> quotas = {0, 4, 1, 2};
  const int n = 7;
  std::vector<double> T(n, -9.0), P(n * B, -9.0);
  cargarEntrenamiento(n, quotas.data(), H, V, B, T.data(), P.data(), labels_.data(), image_.data());

  std::vector<double> log = read_log(kLog);
  ASSERT_EQ(log.size(), 1u + n);
  EXPECT_EQ(log[0], 7.0);
  log.erase(log.begin());
  EXPECT_EQ(read_lines(kLog)[1], std::to_string(static_cast<int>(log[0])) + ".000000");

  std::set<int> drawn;
  std::vector<int> per_class(4, 0);
  for (int s = 0; s < n; ++s) {
    const int pos = static_cast<int>(log[s]);
    EXPECT_TRUE(drawn.insert(pos).second) << "position logged twice: " << pos;
    EXPECT_EQ(T[s], std::trunc(before[pos]));
    ++per_class[static_cast<int>(T[s])];
    for (int k = 0; k < B; ++k) EXPECT_EQ(P[s * B + k], 100.0 * k + pos);
  }
  EXPECT_EQ(per_class, (std::vector<int>{0, 4, 1, 2}));
  for (int p = 0; p < kPixels; ++p)
    EXPECT_EQ(labels_[p], drawn.count(p) ? 0.0 : before[p]) << "pixel " << p;

  EXPECT_EQ(lines_with("Training data"),
            (std::vector<std::string>{"Training data[0]=0\n", "Training data[1]=4\n",
                                      "Training data[2]=1\n", "Training data[3]=2\n"}));

  // The test set sees the labels as the draw left them: class 3 has none left.
  std::vector<double> testT(kPixels), testP(kPixels * B);
  cargarTest(H, V, B, testT.data(), testP.data(), labels_.data(), image_.data());
  EXPECT_EQ(lines_with("Test Data"),
            (std::vector<std::string>{"Test Data[0]=16\n", "Test Data[1]=2\n", "Test Data[2]=2\n",
                                      "Test Data[3]=0\n"}));
  for (int p = 0; p < kPixels; ++p) {
    EXPECT_EQ(testT[p], std::trunc(labels_[p]));
    for (int k = 0; k < B; ++k) EXPECT_EQ(testP[p * B + k], 100.0 * k + p);
  }
}

TEST_F(Sampling, FractionalLabelTruncatesToItsClass) {
  // Only pixel 9 (label 2.7) is left in class 2.
  labels_[3] = labels_[16] = 0.0;
  std::vector<int> quotas = {0, 0, 1, 0};
  std::vector<double> T(1), P(B);
  cargarEntrenamiento(1, quotas.data(), H, V, B, T.data(), P.data(), labels_.data(), image_.data());
  EXPECT_EQ(T[0], 2.0);
  EXPECT_EQ(P[0], 9.0);
  EXPECT_EQ(read_log(kLog), std::vector<double>{9.0});
  EXPECT_EQ(labels_[9], 0.0);
}

TEST_F(Sampling, QuotasOfZeroDrawNothingButCreateTheLog) {
  const std::vector<double> before = labels_;
  std::vector<int> quotas = {0, 0, 0, 0};
  cargarEntrenamiento(0, quotas.data(), H, V, B, nullptr, nullptr, labels_.data(), image_.data());
  EXPECT_EQ(labels_, before);
  EXPECT_TRUE(std::ifstream(kLog).good());
  EXPECT_TRUE(read_log(kLog).empty());
  EXPECT_EQ(lines_with("Training data[2]="), std::vector<std::string>{"Training data[2]=0\n"});
}

// Requests the labels cannot meet end at what the classes have: nothing is
// drawn twice, only real draws are logged and the rest of T and P is zero.
struct Unattainable {
  const char *name;
  int n;
  std::vector<int> quotas;
  int width;           // 0: an image of no pixel
  int drawn;           // what the classes can give
  double stray_label;  // written into pixel 2, outside the classes
};

class SamplingUnattainable : public Sampling, public ::testing::WithParamInterface<Unattainable> {};

TEST_P(SamplingUnattainable, EndsWithWhatTheClassesHave) {
  const Unattainable &c = GetParam();
  labels_[2] = c.stray_label;
  const std::vector<double> before = labels_;
  std::vector<double> T(c.n, -9.0), P(c.n * B, -9.0);
  cargarEntrenamiento(c.n, const_cast<int *>(c.quotas.data()), c.width, V, B, T.data(), P.data(),
                      labels_.data(), image_.data());

  const std::vector<double> log = read_log(kLog);
  ASSERT_EQ(static_cast<int>(log.size()), c.drawn);
  EXPECT_EQ(std::set<double>(log.begin(), log.end()).size(), log.size());
  for (int s = c.drawn; s < c.n; ++s) {
    EXPECT_EQ(T[s], 0.0);
    for (int k = 0; k < B; ++k) EXPECT_EQ(P[s * B + k], 0.0);
  }
  // The stray label is never drawn and stays as it was.
  EXPECT_TRUE(std::isnan(c.stray_label) ? std::isnan(labels_[2]) : labels_[2] == c.stray_label);
  int cleared = 0;
  for (int p = 0; p < kPixels; ++p) cleared += labels_[p] != before[p] && p != 2;
  EXPECT_EQ(cleared, c.drawn);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplingUnattainable,
    ::testing::Values(Unattainable{"QuotaAboveTheClass", 9, {0, 2, 5, 2}, H, 7, 0.0},
                      Unattainable{"TotalAboveTheQuotas", 12, {0, 1, 1, 1}, H, 3, 0.0},
                      Unattainable{"NoPixel", 4, {0, 2, 1, 1}, 0, 0, 0.0},
                      Unattainable{"LabelAtTheClassesNumber", 12, {0, 6, 3, 2}, H, 11, 4.0},
                      Unattainable{"NegativeLabel", 12, {0, 6, 3, 2}, H, 11, -1.0},
                      Unattainable{"NaNLabel", 12, {0, 6, 3, 2}, H, 11, kNaN}),
    [](const ::testing::TestParamInfo<Unattainable> &info) { return info.param.name; });

TEST_F(Sampling, TestSetCountsAStrayLabelInNoClass) {
  labels_[2] = 9.0;
  labels_[4] = kNaN;
  std::vector<double> T(kPixels, -9.0), P(kPixels * B);
  cargarTest(H, V, B, T.data(), P.data(), labels_.data(), image_.data());
  EXPECT_EQ(T[2], 0.0);
  EXPECT_EQ(T[4], 0.0);
  EXPECT_EQ(T[9], 2.0);
  EXPECT_EQ(lines_with("Test Data[0]="), std::vector<std::string>{"Test Data[0]=7\n"});
}

TEST(SampleLog, UnopenableLogIsReportedAndTheDrawStands) {
  ScratchDir scratch(false);  // no plugins/output directory
  host::MessageCapture capture;
  nclases = 2;
  std::vector<double> labels = {1, 1, 0, 1};
  std::vector<double> image = {10, 11, 12, 13};
  std::vector<int> quotas = {0, 2};
  std::vector<double> T(2), P(2);
  ::testing::internal::CaptureStderr();
  cargarEntrenamiento(2, quotas.data(), 2, 2, 1, T.data(), P.data(), labels.data(), image.data());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Error: No such file or directory\n");
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines()[0], "(plugins/output/entMCN1.txt)\n");
  EXPECT_EQ(T, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(std::count(labels.begin(), labels.end(), 0.0), 3);
}

TEST(SampleLog, AppendsOneLinePerValue) {
  ScratchDir scratch;
  double first[] = {42.0, 0.0};
  double second[] = {3.5};
  guardarDatos("log.txt", first, 2);
  guardarDatos("log.txt", second, 1);
  guardarDatos("log.txt", second, 0);
  EXPECT_EQ(read_lines("log.txt"), (std::vector<std::string>{"42.000000", "0.000000", "3.500000"}));
}

}  // namespace
