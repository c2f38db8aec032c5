// The host stand-in: image accessors, the message sink, the layout
// conversion and the confusion-matrix summary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "standin.hpp"

namespace {

// Scores class maps against ground truths, builds and reorders images, and collects messages, all
// through the host functions the plugin calls. For the scores, scene_from turns a table of pixel
// counts into parallel label and map arrays, and summary runs matriz_confusion on them. The image
// tests build an image with the host factories, convert it with exchange_pv_bv and read it back
// through the accessors. Each test makes its own data, so the order of the tests does not matter.
// Scores are compared within kTol, samples exactly.
constexpr double kTol = 1e-12;

// A ground truth and a map holding counts[i][j] pixels of reference class
// i + 1 mapped to map[j] (by default class j + 1), after `unlabelled`
// pixels of label 0 that must not be scored.
struct Scene {
  // One entry per pixel in both arrays: labels[p] is the reference class, 0 for none, and map[p]
  // the class given to the same pixel.
  std::vector<double> labels;
  std::vector<guint32> map;
};

Scene scene_from(const std::vector<std::vector<int>> &counts, std::vector<guint32> columns = {},
                 int unlabelled = 7) {
  Scene s;
  for (int u = 0; u < unlabelled; ++u) {
    s.labels.push_back(0.0);
    // Cycles through 0, 1 and 2, so scoring these pixels by mistake would leave counts in row 0 of
    // the matrix.
    s.map.push_back(static_cast<guint32>(u % 3));
  }
  for (std::size_t i = 0; i < counts.size(); ++i)
    for (std::size_t j = 0; j < counts[i].size(); ++j)
      for (int n = 0; n < counts[i][j]; ++n) {
        s.labels.push_back(static_cast<double>(i + 1));
        // When columns is given it needs one entry for each column of counts, since j indexes it
        // unchecked.
        s.map.push_back(columns.empty() ? static_cast<guint32>(j + 1) : columns[j]);
      }
  return s;
}

// Scores the scene as an image one pixel high. The matrix, if wanted, has (classes + 1) x (classes
// + 1) counts, with reference classes as rows, map classes as columns and index 0 included in
// both.
result_struct summary(Scene &s, guint32 classes, std::vector<guint32> *matrix = nullptr) {
  auto gt = host::make_ground_truth(static_cast<guint32>(s.labels.size()), 1, s.labels, classes);
  result_struct r{};
  const guint32 *counts = matriz_confusion(gt.get(), s.map.data(), nullptr, 0, &r);
  EXPECT_NE(counts, nullptr);
  // EXPECT_NE does not stop the function, so a null result must be kept from the copy.
  if (matrix && counts) matrix->assign(counts, counts + (classes + 1) * (classes + 1));
  return r;
}

TEST(ConfusionSummary, WorkedExample) {
  Scene s = scene_from({{50, 3, 2}, {5, 40, 5}, {0, 10, 35}});
  std::vector<guint32> matrix;
  const result_struct r = summary(s, 3, &matrix);
  EXPECT_EQ(matrix, (std::vector<guint32>{0, 0, 0, 0,   //
                                          0, 50, 3, 2,  //
                                          0, 5, 40, 5,  //
                                          0, 0, 10, 35}));
  // 50 + 40 + 35 = 125 hits among 150 labelled pixels.
  EXPECT_NEAR(r.OA, 5.0 / 6.0, kTol);
  // The mean of the hit rates by row: (50/55 + 40/50 + 35/45) / 3.
  EXPECT_NEAR(r.AA, 1231.0 / 1485.0, kTol);
  // Row totals 55, 50, 45 and column totals 55, 53, 42 give a chance agreement of 7565/22500, and
  // (18750 - 7565) / (22500 - 7565) = 2237/2987.
  EXPECT_NEAR(r.Kappa, 2237.0 / 2987.0, kTol);
  // Half the summed differences between row and column totals: (0 + 3 + 3) / 2 = 3 of 150 pixels.
  EXPECT_NEAR(r.QD, 1.0 / 50.0, kTol);
  // What is left of the 25 errors after those 3: 22/150.
  EXPECT_NEAR(r.AD, 11.0 / 75.0, kTol);
}

TEST(ConfusionSummary, MapValuesZeroOrAboveTheClassesAreMisses) {
  // Class 1: one hit, one 0; class 2: one hit, one 7 (no such class).
  Scene s = scene_from({{1, 1, 0, 0}, {0, 0, 1, 1}}, {1, 0, 2, 7});
  std::vector<guint32> matrix;
  const result_struct r = summary(s, 2, &matrix);
  // The 7 is counted in column 0 together with the 0, so each row still adds up to its two pixels.
  EXPECT_EQ(matrix, (std::vector<guint32>{0, 0, 0, 1, 1, 0, 1, 0, 1}));
  EXPECT_NEAR(r.OA, 0.5, kTol);
  EXPECT_NEAR(r.AA, 0.5, kTol);
  // Columns 1 and 2 hold one pixel each: chance agreement is (2 * 1 + 2 * 1) / 16 = 1/4, and (1/2
  // - 1/4) / (3/4) = 1/3.
  EXPECT_NEAR(r.Kappa, 1.0 / 3.0, kTol);
  // Column 0 takes part as well: (2 + 1 + 1) / 2 = 2 of 4 pixels, which is the whole error and
  // leaves nothing for AD.
  EXPECT_NEAR(r.QD, 0.5, kTol);
  EXPECT_NEAR(r.AD, 0.0, kTol);
}

TEST(ConfusionSummary, DisagreementsAddUpToTheErrorForEveryMap) {
  unsigned state = 12345;
  // A linear congruential generator with a fixed start, so each run sees the same 50 scenes. It
  // returns the upper bits because the low ones repeat after short periods.
  auto next = [&state](unsigned n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  for (int trial = 0; trial < 50; ++trial) {
    const guint32 classes = 2 + next(5);
    Scene s;
    for (int p = 0; p < 200; ++p) {
      s.labels.push_back(next(classes + 1));           // 0 .. classes
      s.map.push_back(next(classes + 2));              // 0 .. classes + 1
      if (trial % 2 == 0 && p < 30) s.map.back() = 0;  // many 0s
    }
    const result_struct r = summary(s, classes);
    EXPECT_NEAR(r.QD + r.AD, 1.0 - r.OA, kTol) << "trial " << trial;
    EXPECT_GE(r.QD, -kTol);
    EXPECT_GE(r.AD, -kTol);
  }
}

TEST(HostImages, AccessorsAnswerTheShapeTheyWereMadeWith) {
  auto image = host::make_image(3, 2, 4, std::vector<double>(24, 1.0), PV);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(get_image_width(image.get()), 3u);
  EXPECT_EQ(get_image_height(image.get()), 2u);
  EXPECT_EQ(get_image_bands(image.get()), 4u);
  EXPECT_EQ(get_image_data_type(image.get()), PV);
  auto gt = host::make_ground_truth(3, 2, std::vector<double>(6, 0.0), 5);
  ASSERT_NE(gt, nullptr);
  EXPECT_EQ(image_classes_number(gt.get()), 5u);
  // 23 samples cannot fill 3 x 2 x 4 = 24, nor do 7 labels match 3 x 2 = 6: a wrong count gives
  // null, not an image.
  EXPECT_EQ(host::make_image(3, 2, 4, std::vector<double>(23), BV), nullptr);
  EXPECT_EQ(host::make_ground_truth(3, 2, std::vector<double>(7), 1), nullptr);
}

TEST(HostImages, ExchangeReordersPixelInterleavedToBandSequential) {
  const guint32 w = 3, h = 2, b = 4, pixels = w * h;
  std::vector<double> pv(pixels * b);
  // With fewer than 10 bands, 10 * p + k differs for each sample, so a misplaced one cannot go
  // unnoticed.
  for (guint32 p = 0; p < pixels; ++p)
    for (guint32 k = 0; k < b; ++k) pv[p * b + k] = 10.0 * p + k;
  auto image = host::make_image(w, h, b, pv, PV);
  ASSERT_NE(image, nullptr);

  char error[300] = {};
  EXPECT_EQ(exchange_pv_bv(image.get(), error), 1);
  EXPECT_EQ(get_image_data_type(image.get()), BV);
  EXPECT_EQ(host::conversions(image.get()), 1);
  const double *bv = get_image_data(image.get());
  for (guint32 p = 0; p < pixels; ++p)
    for (guint32 k = 0; k < b; ++k)
      EXPECT_EQ(bv[p + pixels * k], 10.0 * p + k) << "pixel " << p << " band " << k;

  // Now BV: a second call leaves it alone and says so.
  const std::vector<double> before(bv, bv + pixels * b);
  EXPECT_EQ(exchange_pv_bv(image.get(), error), 0);
  EXPECT_GT(std::strlen(error), 0u);
  EXPECT_EQ(host::conversions(image.get()), 1);
  EXPECT_EQ(std::vector<double>(bv, bv + pixels * b), before);
}

struct Shape {
  guint32 w, h, b;
};

// The conversion goes by blocks of pixels: sizes below, at and across a
// block, one band and many.
class Exchange : public ::testing::TestWithParam<Shape> {};

TEST_P(Exchange, EverySampleLandsInItsPlane) {
  const Shape s = GetParam();
  const std::size_t pixels = static_cast<std::size_t>(s.w) * s.h;
  std::vector<double> pv(pixels * s.b);
  for (std::size_t i = 0; i < pv.size(); ++i) pv[i] = static_cast<double>(i);
  auto image = host::make_image(s.w, s.h, s.b, pv, PV);
  char error[300] = {};
  ASSERT_EQ(exchange_pv_bv(image.get(), error), 1);
  const double *bv = get_image_data(image.get());
  // Mismatches are counted and checked once, since the largest case has 37 * 15 * 103 = 57165
  // samples.
  std::size_t bad = 0;
  for (std::size_t p = 0; p < pixels; ++p)
    for (std::size_t k = 0; k < s.b; ++k) bad += bv[p + pixels * k] != pv[p * s.b + k];
  EXPECT_EQ(bad, 0u);
}

// The pixel counts are 1, 511, 512, 555, 1800 and 2074.
INSTANTIATE_TEST_SUITE_P(Sizes, Exchange,
                         ::testing::Values(Shape{1, 1, 1}, Shape{511, 1, 3}, Shape{32, 16, 2},
                                           Shape{37, 15, 103}, Shape{600, 3, 1}, Shape{61, 34, 7}));

TEST(HostImages, BandSequentialImageIsLeftAlone) {
  std::vector<double> samples(24);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<double>(i);
  auto image = host::make_image(3, 2, 4, samples, BV);
  char error[300] = {};
  EXPECT_EQ(exchange_pv_bv(image.get(), error), 0);
  EXPECT_EQ(get_image_data_type(image.get()), BV);
  EXPECT_EQ(host::conversions(image.get()), 0);
  const double *data = get_image_data(image.get());
  EXPECT_EQ(std::vector<double>(data, data + samples.size()), samples);
}

TEST(HostMessages, CaptureKeepsACopyOfEveryTextInOrder) {
  host::MessageCapture log;
  char buf[300];
  std::strcpy(buf, "first\n");
  imprimir_mensaje(buf);
  std::strcpy(buf, "second\n");  // the caller reuses its buffer at once
  imprimir_mensaje(buf);
  // A capture that kept the pointer instead of the text would hold "second" twice.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"first\n", "second\n"}));
  EXPECT_EQ(log.text(), "first\nsecond\n");
}

}  // namespace
