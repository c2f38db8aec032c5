// What the tools share: names made safe for a JSON report, the command
// line as text, the shared options' readings, the BLAS thread count.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "blas_startup.hpp"
#include "options.hpp"
#include "text.hpp"
#include "tool_run.hpp"

namespace {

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

// The repeatable options take one value per use, as every tool documents:
// the arguments after -m VALUE (or --ignore-label V) stay positional.
TEST(RepeatableOptions, TakeOneValuePerUse) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> maps, positional;
    std::vector<double> ignored;
  };
  const std::vector<Case> cases = {
      {{"-m", "a.npy", "b.npy", "m.npz", "img"}, {"a.npy"}, {"b.npy", "m.npz", "img"}, {}},
      {{"m.npz", "--map", "a.tif", "img", "-m", "a.png"}, {"a.tif", "a.png"}, {"m.npz", "img"}, {}},
      {{"m.npz", "img", "-m", "a.tif", "-m", "a.tif"}, {"a.tif", "a.tif"}, {"m.npz", "img"}, {}},
      {{"--ignore-label", "9", "m.npz", "--ignore-label", "-1", "img"}, {}, {"m.npz", "img"},
       {9, -1}},
  };
  for (const Case &c : cases) {
    CLI::App app;
    std::vector<std::string> maps, positional;
    std::vector<double> ignored;
    elm::apps::add_map_option(app, maps);
    elm::apps::add_ignore_label_option(app, ignored);
    app.add_option("MODEL_AND_IMAGE", positional);
    std::vector<const char *> argv = {"tool"};
    for (const std::string &a : c.args) argv.push_back(a.c_str());
    ASSERT_EQ(elm::apps::parse_command_line(app, static_cast<int>(argv.size()),
                                            const_cast<char **>(argv.data()), "tool"),
              std::nullopt)
        << c.args[0];
    EXPECT_EQ(maps, c.maps) << c.args[0];
    EXPECT_EQ(positional, c.positional) << c.args[0];
    EXPECT_EQ(ignored, c.ignored) << c.args[0];
  }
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
