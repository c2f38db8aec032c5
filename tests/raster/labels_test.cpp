// Labels and samples as the readers hand them on: no-data labels made
// unlabelled, the labels' and the image's checks, work shared among threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "labels.hpp"
#include "parallel.hpp"

namespace {

elm::raster::Raster truth(std::vector<double> labels, std::optional<double> nodata = {}) {
  elm::raster::Raster r;
  r.width = static_cast<std::uint32_t>(labels.size());
  r.height = 1;
  r.bands = 1;
  r.samples = std::move(labels);
  r.nodata = nodata;
  return r;
}

TEST(Unlabel, NoDataAndIgnoredLabelsBecomeZero) {
  elm::raster::Raster gt = truth({1, 65535, 2, 65535, 7, 0, 7, 3}, 65535.0);
  const auto changes = elm::raster::unlabel(gt, {7, 9, 65535});
  EXPECT_EQ(gt.samples, (std::vector<double>{1, 0, 2, 0, 0, 0, 0, 3}));
  ASSERT_EQ(changes.size(), 2u);  // 9 matched nothing; 65535 is counted once, as NoData
  EXPECT_TRUE(changes[0].nodata);
  EXPECT_EQ(changes[0].pixels, 2u);
  EXPECT_FALSE(changes[1].nodata);
  EXPECT_EQ(changes[1].label, 7.0);
  EXPECT_EQ(changes[1].pixels, 2u);
  EXPECT_EQ(elm::raster::check_labels(gt, "gt"), 3u);
}

TEST(Unlabel, NanNoDataMatchesNanLabels) {
  elm::raster::Raster gt = truth({NAN, 1, NAN}, NAN);
  EXPECT_EQ(elm::raster::unlabel(gt, {}).at(0).pixels, 2u);
  EXPECT_EQ(elm::raster::check_labels(gt, "gt"), 1u);
}

TEST(Unlabel, NegativeLabelIsRefusedWithTheRemedy) {
  elm::raster::Raster gt = truth({1, -1, 2});
  try {
    elm::raster::check_labels(gt, "gt.tif");
    FAIL() << "accepted";
  } catch (const elm::raster::InputError &e) {
    EXPECT_NE(std::string(e.what()).find("--ignore-label -1"), std::string::npos) << e.what();
  }
  elm::raster::unlabel(gt, {-1});
  EXPECT_EQ(elm::raster::check_labels(gt, "gt.tif"), 2u);
}

struct FiniteCase {
  const char *name;
  elm::raster::Layout layout;
  std::size_t bad;  // index of the sample made non-finite
  double value;
  const char *message;
};
void PrintTo(const FiniteCase &c, std::ostream *os) { *os << c.name; }

class CheckFinite : public ::testing::TestWithParam<FiniteCase> {};

// A 2 x 3 image of 4 bands: the first non-finite sample is named by row,
// column and band in either layout.
TEST_P(CheckFinite, NamesThePixelAndBand) {
  elm::raster::Raster image;
  image.width = 3, image.height = 2, image.bands = 4, image.layout = GetParam().layout;
  image.samples.assign(24, 1.0);
  image.samples[GetParam().bad] = GetParam().value;
  image.samples[23] = NAN;             // a later one is not the one named
  for (unsigned threads : {1u, 5u}) {  // the later one is then in a slice of its own
    try {
      elm::raster::check_finite(image, "im.npy", threads);
      ADD_FAILURE() << "accepted with " << threads << " threads";
    } catch (const elm::raster::InputError &e) {
      EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, CheckFinite,
    ::testing::Values(FiniteCase{"PixelMajorNan", elm::raster::Layout::PV, 4 * 4 + 2, NAN,
                                 "row 1, column 1, band 2 (from 0) is nan"},
                      FiniteCase{"BandSequentialInf", elm::raster::Layout::BV, 6 * 2 + 5, INFINITY,
                                 "row 1, column 2, band 2 (from 0) is inf"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every index of [0, n) is handed out once, in contiguous slices, however
// the threads and the length compare; a slice's exception reaches the caller
// once every slice is done.
TEST(InParallel, CoversEveryIndexOnceAndRethrows) {
  struct Case {
    unsigned parts;
    std::size_t n;
  };
  for (const Case c : {Case{1, 0}, Case{4, 0}, Case{1, 9}, Case{4, 3}, Case{7, 100}, Case{3, 1}}) {
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<int> slices{0};
    elm::raster::in_parallel(c.parts, c.n, [&](std::size_t first, std::size_t end) {
      ++slices;
      for (std::size_t i = first; i < end; ++i) ++seen[i];
    });
    for (std::size_t i = 0; i < c.n; ++i)
      EXPECT_EQ(seen[i], 1) << c.parts << " " << c.n << " " << i;
    EXPECT_EQ(slices, std::max<std::size_t>(1, std::min<std::size_t>(c.parts, c.n)));
  }
  std::atomic<int> done{0};
  EXPECT_THROW(elm::raster::in_parallel(4, 8,
                                        [&](std::size_t first, std::size_t) {
                                          if (first == 4) throw elm::raster::InputError("slice 2");
                                          ++done;
                                        }),
               elm::raster::InputError);
  EXPECT_EQ(done, 3);
}

TEST(CheckFinite, AcceptsFiniteSamples) {
  elm::raster::Raster image;
  image.width = 2, image.height = 1, image.bands = 2;
  image.samples = {0.0, -1e308, 1e308, 5e-324};
  EXPECT_NO_THROW(elm::raster::check_finite(image, "im.npy"));
}

}  // namespace
