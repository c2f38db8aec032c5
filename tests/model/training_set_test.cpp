// elm-train's training draw: quotas by protocol, and the draw itself.
#include "training_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/rng.hpp"
#include "model.hpp"

namespace {

using elm::ClassQuota;
using elm::Protocol;
using elm::SamplingPlan;

// Class 1: 9 pixels, class 3: 4, class 7: 1, unlabelled: 6.
std::vector<double> labels() {
  // Pixels 0 to 8 are class 1, 9 to 14 unlabelled (0), 15 to 18 class 3 and 19 class 7. The gap in
  // the middle makes a pixel's index differ from its rank among the labelled ones.
  std::vector<double> l;
  for (int i = 0; i < 9; ++i) l.push_back(1);
  for (int i = 0; i < 6; ++i) l.push_back(0);
  for (int i = 0; i < 4; ++i) l.push_back(3);
  l.push_back(7);
  return l;
}

// A plan and what it must give for labels(); both vectors follow ascending class value.
struct QuotaCase {
  const char *name;
  SamplingPlan plan;
  std::vector<std::uint64_t> quotas;  // of classes 1, 3, 7
  std::vector<bool> short_of_request;
};

// Fills in a plan; a case passes only the fields its protocol is tested with.
SamplingPlan plan(Protocol p, std::vector<long long> samples = {}, std::uint64_t per_class = 0,
                  double fraction = 0.5) {
  SamplingPlan s;
  s.protocol = p;
  s.samples = samples;
  s.per_class = per_class;
  s.fraction = fraction;
  return s;
}

class Quotas : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(Quotas, FollowTheProtocol) {
  const std::vector<ClassQuota> q = elm::quotas_for(labels(), GetParam().plan);
  // Three entries: the unlabelled value 0 gets no quota, nor do class numbers without pixels such
  // as 2. The size is asserted before q is indexed.
  ASSERT_EQ(q.size(), 3u);
  const std::int64_t classes[] = {1, 3, 7};
  const std::uint64_t labelled[] = {9, 4, 1};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(q[k].label, classes[k]);
    EXPECT_EQ(q[k].labelled, labelled[k]);
    EXPECT_EQ(q[k].quota, GetParam().quotas[k]) << "class " << classes[k];
    EXPECT_EQ(q[k].short_of_request, GetParam().short_of_request[k]);
  }
}

// Half rounds down but gives at least one: 9, 4 and 1 pixels give 4, 2 and 1. Samples are indexed
// by class number minus one, so {5, 0, 3} asks 5 of class 1 and 3 of class 3, and class 7, past
// the end, takes half. PerClass caps at what the class holds and sets the flag: 3 of class 7
// becomes 1. A fraction of 0.3 gives 2.7, 1.2 and 0.3, floored to 2 and 1 and raised to 1; that
// raise is not flagged.
INSTANTIATE_TEST_SUITE_P(
    Protocols, Quotas,
    ::testing::ValuesIn(std::vector<QuotaCase>{
        {"HalfAtLeastOne", plan(Protocol::Half), {4, 2, 1}, {false, false, false}},
        {"SamplesPerClassNumber", plan(Protocol::Samples, {5, 0, 3}), {5, 3, 1}, {0, 0, 0}},
        {"SamplesZeroNegativeMissingTakeHalf",
         plan(Protocol::Samples, {0, 0, -2}),
         {4, 2, 1},
         {0, 0, 0}},
        {"SamplesForClassSeven",
         plan(Protocol::Samples, {9, 0, 0, 0, 0, 0, 1}),
         {9, 2, 1},
         {0, 0, 0}},
        {"PerClassCapsSmallClasses", plan(Protocol::PerClass, {}, 3), {3, 3, 1}, {0, 0, 1}},
        {"PerClassAll", plan(Protocol::PerClass, {}, 4), {4, 4, 1}, {0, 0, 1}},
        {"FractionFloorsAtLeastOne", plan(Protocol::Fraction, {}, 0, 0.3), {2, 1, 1}, {0, 0, 0}},
        {"FractionWhole", plan(Protocol::Fraction, {}, 0, 1.0), {9, 4, 1}, {0, 0, 0}},
    }),
    [](const auto &info) { return std::string(info.param.name); });

// An explicit request per class is refused when it cannot be met, unlike PerClass, which lowers
// it. Asking for a class without pixels is refused the same way.
TEST(Quotas, RefuseMoreThanAClassHolds) {
  // Class 3 has 4 pixels; class 2 none.
  for (const std::vector<long long> &asked : {std::vector<long long>{0, 0, 5}, {0, 1}}) {
    try {
      elm::quotas_for(labels(), plan(Protocol::Samples, asked));
      FAIL() << "accepted";
    } catch (const elm::ModelError &e) {
      EXPECT_NE(std::string(e.what()).find("pixels of class"), std::string::npos) << e.what();
      // The remedy is a field of its own, so a caller need not read it out of the message.
      EXPECT_EQ(e.remedy, elm::Remedy::FewerSamples);
    }
  }
}

TEST(Draw, TakesEachQuotaFromItsClassOnceAndRepeatsWithTheSeed) {
  const std::vector<double> l = labels();
  const auto q = elm::quotas_for(l, plan(Protocol::PerClass, {}, 3));
  // a and b start from the same seed and must draw alike; c starts from another.
  elm::core::Rng a(99), b(99), c(100);
  const std::vector<std::int64_t> drawn = elm::draw_training(l, q, a);
  // Quotas of 3, 3 and 1 for classes 1, 3 and 7.
  ASSERT_EQ(drawn.size(), 7u);
  std::map<double, int> per_class;
  for (const std::int64_t p : drawn) ++per_class[l[static_cast<std::size_t>(p)]];
  EXPECT_EQ(per_class, (std::map<double, int>{{1, 3}, {3, 3}, {7, 1}}));
  EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end()));
  // A sorted list may still hold repeats; the set shows that no pixel is drawn twice.
  EXPECT_EQ(std::set<std::int64_t>(drawn.begin(), drawn.end()).size(), drawn.size());
  EXPECT_EQ(elm::draw_training(l, q, b), drawn);
  // There are 84 * 4 = 336 possible draws, so two seeds can coincide by chance. A change to the
  // generator or the draw order may call for another seed here.
  EXPECT_NE(elm::draw_training(l, q, c), drawn);
}

}  // namespace

namespace {

// The by-polygon draw takes whole features, leaves one per class for
// testing, stops at the quota, and repeats with the seed.
TEST(DrawByFeature, WholeFeaturesOnlyAndOneLeftForTesting) {
  // Class 1: features 10 (3 pixels), 11 (2), 12 (4); class 2: feature 20
  // alone (2 pixels); unlabelled pixels have no feature.
  const std::vector<double> labels = {1, 1, 1, 0, 1, 1, 2, 2, 1, 1, 1, 1, 0};
  // Parallel to labels: the feature each pixel lies in, or -1 for none.
  const std::vector<std::int64_t> feature = {10, 10, 10, -1, 11, 11, 20, 20, 12, 12, 12, 12, -1};
  // A quota below any feature's size, one that needs two features, and one beyond the class's 9
  // pixels.
  for (const std::uint64_t quota : {1u, 5u, 100u}) {
    const std::vector<ClassQuota> quotas = {{1, 9, quota, false}, {2, 2, 1, false}};
    // Several seeds, so that the features are tried in different orders.
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
      elm::core::Rng rng(seed), again(seed);
      const std::vector<std::int64_t> drawn = elm::draw_by_feature(labels, feature, quotas, rng);
      EXPECT_EQ(drawn, elm::draw_by_feature(labels, feature, quotas, again));
      std::map<std::int64_t, int> per_feature;
      for (const std::int64_t p : drawn) ++per_feature[feature[static_cast<std::size_t>(p)]];
      const std::map<std::int64_t, int> size = {{10, 3}, {11, 2}, {12, 4}, {20, 2}};
      int class1 = 0, features1 = 0;
      for (const auto &[f, n] : per_feature) {
        // Each feature drawn from must be there with all its pixels. A drawn pixel without a
        // feature would look up -1, and at() would throw.
        EXPECT_EQ(n, size.at(f)) << "feature " << f << " split";
        if (f < 20) class1 += n, ++features1;
      }
      // Class 2 has no second feature to leave for testing, so its only one is taken whole: 2
      // pixels for a quota of 1.
      EXPECT_EQ(per_feature.count(20), 1u);  // a lone feature trains
      EXPECT_GE(features1, 1);
      EXPECT_LE(features1, 2);  // one left for testing
      // Quota 1: the first feature reaches it; 100: all but one taken.
      EXPECT_EQ(features1, quota == 1 ? 1 : quota == 100 ? 2 : features1);
      EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end()));
    }
  }
}

}  // namespace
