// Accuracy figures: counted from label arrays, recomputed from the matrix,
// and the same as the host's summary of the same matrix.
#include "accuracy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "standin.hpp"

namespace {

// Random matrices over "none" and K classes (reference never "none"):
// OA .. AD agree with the host's summary, QD + AD = 1 - OA, and the
// per-class figures follow from the rows and columns.
TEST(Evaluation, FiguresRecomputedFromTheMatrix) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    const std::size_t k = 2 + trial % 9;
    std::vector<std::uint64_t> counts(k * k, 0);
    for (std::size_t i = 1; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) counts[i * k + j] = rng() % (i == j ? 400 : 40);
    counts[k + 1] += 1;  // at least one scored pixel
    std::vector<std::int64_t> categories(k);
    for (std::size_t c = 0; c < k; ++c) categories[c] = static_cast<std::int64_t>(3 * c);
    const elm::Evaluation e = elm::evaluate_counts(categories, counts);

    const result_struct host =
        host::summarize_confusion(std::vector<double>(counts.begin(), counts.end()), k);
    EXPECT_DOUBLE_EQ(e.accuracy.OA, host.OA);
    EXPECT_DOUBLE_EQ(e.accuracy.AA, host.AA);
    EXPECT_DOUBLE_EQ(e.accuracy.Kappa, host.Kappa);
    EXPECT_DOUBLE_EQ(e.accuracy.QD, host.QD);
    EXPECT_DOUBLE_EQ(e.accuracy.AD, host.AD);
    EXPECT_NEAR(e.accuracy.QD + e.accuracy.AD, 1.0 - e.accuracy.OA, 1e-12);

    for (const auto &c : e.classes) {
      const std::size_t g = static_cast<std::size_t>(c.label / 3);
      std::uint64_t row = 0, col = 0;
      for (std::size_t j = 0; j < k; ++j) row += counts[g * k + j], col += counts[j * k + g];
      EXPECT_EQ(c.labelled, row);
      EXPECT_EQ(c.mapped, col);
      EXPECT_EQ(c.correct, counts[g * k + g]);
      if (c.producers && c.users && *c.producers + *c.users > 0) {
        EXPECT_NEAR(*c.f1, 2 * *c.producers * *c.users / (*c.producers + *c.users), 1e-12);
      }
    }
  }
}

// Labels of any value (large, negative) are categories of their own;
// reference 0 is not scored; a mapped 0 is "none" and counts as a miss.
TEST(Evaluation, CountedWindowByWindowFromLabels) {
  const std::vector<std::int64_t> reference = {0, 5, 5, 5, 9000, 9000, -2, 0, 5};
  const std::vector<std::int64_t> mapped = {5, 5, 0, 9000, 9000, 9000, -2, 7, 5};
  elm::ConfusionCounter counter;
  counter.add(4, reference.data(), mapped.data());
  counter.add(5, reference.data() + 4, mapped.data() + 4);
  const elm::Evaluation e = counter.result();
  EXPECT_EQ(e.categories, (std::vector<std::int64_t>{-2, 0, 5, 9000}));
  EXPECT_EQ(e.scored, 7u);
  // rows: reference -2, 0, 5, 9000; columns the same.
  EXPECT_EQ(e.counts, (std::vector<std::uint64_t>{1, 0, 0, 0,  //
                                                  0, 0, 0, 0,  //
                                                  0, 1, 2, 1,  //
                                                  0, 0, 0, 2}));
  EXPECT_DOUBLE_EQ(e.accuracy.OA, 5.0 / 7.0);
  EXPECT_DOUBLE_EQ(e.accuracy.AA, (1.0 + 0.5 + 1.0) / 3.0);
}

TEST(Evaluation, NothingScoredIsAnError) {
  elm::ConfusionCounter counter;
  const std::int64_t zero = 0, five = 5;
  counter.add(1, &zero, &five);
  EXPECT_THROW(counter.result(), std::runtime_error);
}

// The host's summary of an empty matrix has no figures (NaN), where the
// tools refuse it.
TEST(Evaluation, HostSummaryOfNothingCountedIsNotANumber) {
  const result_struct r = host::summarize_confusion(std::vector<double>(9, 0.0), 3);
  for (double v : {r.OA, r.AA, r.Kappa, r.QD, r.AD}) EXPECT_TRUE(std::isnan(v));
}

TEST(Evaluation, MeanAndSampleDeviationOverRuns) {
  std::vector<elm::Evaluation> runs;
  for (std::uint64_t right : {8, 6}) {
    // classes 1 (10 pixels, `right` correct) and 2 (10 pixels, all correct)
    runs.push_back(elm::evaluate_counts({0, 1, 2}, {0, 0, 0, 0, right, 10 - right, 0, 0, 10}));
  }
  const elm::RunsSummary s = elm::summarize_runs(runs);
  EXPECT_DOUBLE_EQ(s.OA.mean, 0.85);
  EXPECT_NEAR(s.OA.std, std::sqrt(0.005), 1e-15);
  EXPECT_DOUBLE_EQ(s.producers.at(1).mean, 0.7);
  EXPECT_NEAR(s.producers.at(1).std, std::sqrt(0.02), 1e-15);
  EXPECT_DOUBLE_EQ(s.producers.at(2).std, 0.0);
}

}  // namespace
