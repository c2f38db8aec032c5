// The helpers every tool shares: no-data labels made unlabelled, the
// image's finiteness check, names made safe for a JSON report.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cmath>
#include <nlohmann/json.hpp>

#include "blas_startup.hpp"
#include "labels.hpp"
#include "options.hpp"
#include "parallel.hpp"
#include "text.hpp"
#include "tool_run.hpp"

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

// Every name goes into a JSON report, and back out unchanged.
TEST(JsonText, EscapesWhatIsNotUtf8AndNothingElse) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"image.npy", "image.npy"},
      {"im\xff"
       "age.npy",
       "im\\xFFage.npy"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},       // valid two-byte sequence kept
      {"\xc3", "\\xC3"},                    // cut short
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate is not UTF-8
      {"\xc0\xaf", "\\xC0\\xAF"},           // over-long form
      {"a\\xFFb", "a\\\\xFFb"},             // a literal backslash stays distinguishable
  };
  for (const auto &c : cases) {
    const std::string escaped = elm::apps::json_text(c.in);
    EXPECT_EQ(escaped, c.out);
    EXPECT_NO_THROW((void)nlohmann::json(escaped).dump()) << c.out;
  }
}

TEST(CommandLine, QuotesWhatTheShellWouldSplit) {
  const char *args[] = {"elm-classify", "a b.mat", "-s", "10;20", "it's", "--map", "m.tif"};
  EXPECT_EQ(elm::apps::command_line(7, const_cast<char **>(args)),
            "elm-classify 'a b.mat' -s '10;20' 'it'\\''s' --map m.tif");
}

// --samples as the plug-in reads it, for every tool that takes it.
TEST(SamplesOption, ReadsAsThePluginDoes) {
  EXPECT_EQ(elm::apps::parse_samples("5;;7"),
            (std::vector<long long>{5, 7}));  // empty fields skipped
  EXPECT_EQ(elm::apps::parse_samples(" 5 ; -1; ;+2"), (std::vector<long long>{5, -1, 0, 2}));
  EXPECT_EQ(elm::apps::parse_samples(""), std::vector<long long>{});
  EXPECT_EQ(elm::apps::parse_samples(";;5;"), std::vector<long long>{5});
  EXPECT_THROW(elm::apps::parse_samples("5;x"), elm::apps::UsageError);
  EXPECT_THROW(elm::apps::parse_samples("5 6"), elm::apps::UsageError);
  EXPECT_THROW(elm::apps::parse_samples("99999999999999999999"), elm::apps::UsageError);
  EXPECT_THROW(elm::apps::parse_samples("2147483648"),
               elm::apps::UsageError);  // the plug-in reads a C int
}

TEST(SeedAndNeuronsOptions, TakeWholeNumbersInRange) {
  EXPECT_EQ(elm::apps::parse_seed("18446744073709551615"), 18446744073709551615ull);
  EXPECT_THROW(elm::apps::parse_seed("18446744073709551616"), elm::apps::UsageError);
  EXPECT_THROW(elm::apps::parse_seed("-1"), elm::apps::UsageError);
  EXPECT_EQ(elm::apps::parse_neurons("0030", 100), 30u);
  for (const char *bad : {"0", "-3", "5x", "", "101"})
    EXPECT_THROW(elm::apps::parse_neurons(bad, 100), elm::apps::UsageError) << bad;
}

}  // namespace

namespace blas_limits {

struct LimitCase {
  const char *name;
  std::uint64_t limit;  // RLIMIT_AS, 0 for none
  int threads;          // expected; -1 for no bound
};
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class BlasThreadsThatFit : public ::testing::TestWithParam<LimitCase> {};

// Run in a child, so that the limit does not bind the test process.
TEST_P(BlasThreadsThatFit, FollowTheAddressSpaceLimit) {
  const LimitCase c = GetParam();
  const pid_t pid = fork();
  if (pid == 0) {
    if (c.limit) {
      const rlimit limit{c.limit, RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(200);
    } else {
      rlimit now{};
      getrlimit(RLIMIT_AS, &now);
      if (now.rlim_cur != RLIM_INFINITY) _exit(201);  // the runner itself is limited
    }
    const std::optional<int> fit = elm::apps::blas_threads_that_fit();
    _exit(fit ? std::min(*fit, 100) : 199);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 201) GTEST_SKIP() << "the tests run under an address-space limit";
  EXPECT_EQ(WEXITSTATUS(status), c.threads < 0 ? 199 : c.threads);
}

constexpr std::uint64_t kMiB = 1 << 20;
INSTANTIATE_TEST_SUITE_P(
    All, BlasThreadsThatFit,
    ::testing::Values(LimitCase{"NoLimit", 0, -1},
                      LimitCase{"BelowOneThread", elm::apps::kBlasBaseBytes - kMiB, 0},
                      LimitCase{"OneThread", elm::apps::kBlasBaseBytes, 1},
                      LimitCase{"FourThreads",
                                elm::apps::kBlasBaseBytes + 3 * elm::apps::kBlasThreadBytes, 4},
                      LimitCase{"TwoGigabytes", 2000000000, 10}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace blas_limits
