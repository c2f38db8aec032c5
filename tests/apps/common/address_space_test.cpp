// The tools under an address-space limit (prlimit --as, ulimit -v): with
// the BLAS's own thread count or more threads asked for than fit, a run
// ends (fewer threads, a warning), never hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "model.hpp"
#include "process.hpp"
#include "sanitizer.hpp"
#include "scenes.hpp"
#include "scratch.hpp"

namespace {

// Each case is one command line, run as a child process against a small striped scene and a model
// fitted on the spot. The test body prepares those files, starts the tool with its memory capped,
// then judges the exit status, where 128 plus a signal number stands for death by that signal.
struct LimitedRun {
  const char *name;
  const char *tool;
  std::vector<std::string> args;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const LimitedRun &r, std::ostream *os) { *os << r.name; }

class UnderAnAddressSpaceLimit : public ::testing::TestWithParam<LimitedRun> {};

TEST_P(UnderAnAddressSpaceLimit, EndsWithoutHanging) {
#ifdef ELM_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory defeats an address-space limit";
#endif
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  elm::TrainOptions options;
  options.neurons = 20;
  const std::vector<double> scene = fixture::pixel_major(fixture::stripe_scene());
  // Skips row 0: 12 pixels of 6 values each, 72 doubles. The remaining 11 rows give 132 samples,
  // and the loops below must push their labels in the same row-by-row order.
  std::vector<double> X(scene.begin() + 12 * 6, scene.end());  // the labelled rows 1 to 11
  std::vector<std::int64_t> y;
  for (std::uint32_t r = 1; r < 12; ++r)
    for (std::uint32_t c = 0; c < 12; ++c) y.push_back(fixture::stripe_label(r, c, 12));
  // Fitted in the test process, without the limit set below, so the predict cases don't depend on
  // elm-train succeeding. The file name must match the one in their arguments.
  elm::save_npz(elm::fit(X.data(), y.data(), y.size(), 6, options), dir.file("m.npz"));

  tool::Setup limited;
  limited.memory_limit = 2000000000;  // RLIMIT_AS; a hang ends as SIGALRM (tool::kHangSeconds)
  const ProcessOutcome o =
      tool::run(std::string(ELM_TOOLS_DIR "/") + GetParam().tool, GetParam().args, limited);
  // Both conditions are needed: a SIGINT death without OpenBLAS's own message still fails the
  // status check below.
  if (o.status == 128 + SIGINT && o.err.find("OpenBLAS blas_thread_init") != std::string::npos)
    GTEST_SKIP() << "OpenBLAS could not start its threads when loaded, before the tool runs "
                    "(more cores than 2 GB hold): "
                 << o.err;
  // Non-fatal, so a hang is reported as such before the general status check fails too.
  EXPECT_NE(o.status, 128 + SIGALRM) << "still running after " << tool::kHangSeconds
                                     << " s: hung\n"
                                     << o.out << o.err;
  EXPECT_EQ(o.status, 0) << o.out << o.err;
}

// Each tool runs once without -t and once with 64 threads. The names become test-name suffixes, so
// they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Tools, UnderAnAddressSpaceLimit,
    ::testing::Values(
        LimitedRun{"PredictBlasDefault", "elm-predict", {"m.npz", "image.npy", "--map", "m.npy"}},
        LimitedRun{"PredictManyThreads",
                   "elm-predict",
                   {"m.npz", "image.npy", "--map", "m.npy", "-t", "64"}},
        LimitedRun{"TrainBlasDefault",
                   "elm-train",
                   {"image.npy", "gt.npy", "--model", "t.npz", "-n", "20", "--seed", "1"}},
        LimitedRun{"TrainManyThreads",
                   "elm-train",
                   {"image.npy", "gt.npy", "--model", "t.npz", "-n", "20", "--seed", "1", "-t",
                    "64"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
