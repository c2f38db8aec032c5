// elm-train reading its training set by row windows (--stream, or by
// itself when the whole read would not fit): the model of the whole read,
// for windows down to one row, and a scene larger than the process may hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model.hpp"
#include "process.hpp"
#include "readers.hpp"
#include "sanitizer.hpp"
#include "scenes.hpp"
#include "scratch.hpp"

namespace {

// ELM_TOOLS_DIR has to be a string literal defined by the build: it is joined to "/elm-train" at
// compile time.
const std::string kTool = ELM_TOOLS_DIR "/elm-train";

// The file names in args are relative to the scratch directory, so a test makes its ScratchDir
// before the first call.
ProcessOutcome train(const std::vector<std::string> &args) { return run_program(kTool, args); }

// The stripes, and a GeoTIFF pair with NoData: band 1 of the image holds
// -1 (its NoData) at every seventh pixel, the ground truth 9 (its NoData)
// in row 6; mask.npy leaves out column 0.
void write_scenes(const ScratchDir &dir) {
  fixture::write_stripes(dir);
  fixture::Cube image = fixture::stripe_scene();
  // The init-capture copies the old function before image.value is replaced; a capture by
  // reference would make the new function call itself without end. Only band 0 changes: at row 1,
  // column 5, (12 + 5) % 7 is 3, so band 0 reads -1 while the other five bands keep their values.
  image.value = [inner = image.value](std::uint32_t r, std::uint32_t c, std::uint32_t b) {
    return b == 0 && (r * 12 + c) % 7 == 3 ? -1.0 : inner(r, c, b);
  };
  // write_gdal takes the NoData values by address, so they need names of their own. 9 is outside
  // the stripes' classes 1 to 3.
  const double image_nodata = -1, gt_nodata = 9;
  fixture::write_gdal(dir.file("nodata.tif"), image, "GTiff", GDT_Float64, nullptr, nullptr,
                      nullptr, &image_nodata);
  fixture::Cube gt = fixture::stripe_truth();
  gt.value = [](std::uint32_t r, std::uint32_t c, std::uint32_t) {
    return r == 6 ? 9.0 : static_cast<double>(fixture::stripe_label(r, c, 12));
  };
  fixture::write_gdal(dir.file("gt.tif"), gt, "GTiff", GDT_Byte, nullptr, nullptr, nullptr,
                      &gt_nodata);
  fixture::Cube mask = fixture::stripe_truth();
  mask.value = [](std::uint32_t, std::uint32_t c, std::uint32_t) { return c == 0 ? 0.0 : 1.0; };
  fixture::write_npy<std::uint8_t>(dir.file("mask.npy"), mask, "|u1", false);
}

// The network's outputs over every pixel of the stripes.
std::vector<double> outputs(const elm::Model &m) {
  const std::vector<double> scene = fixture::pixel_major(fixture::stripe_scene());
  // X must hold exactly m.bands values per pixel, in band order. A five-band model is taken to be
  // one trained with --bad-bands 2, so index 1 is left out: band index 3 of pixel 2 comes from
  // scene[15] and lands at X[12].
  std::vector<double> X;
  for (std::size_t p = 0; p < 144; ++p)
    for (const std::uint32_t b : std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5})
      if (m.bands == 6 || b != 1) X.push_back(scene[p * 6 + b]);
  std::vector<double> Y(144 * m.outputs());
  // The spectra go in without a feature step, which suits only models trained with --spatial none.
  // The call gets the number of pixels, not the buffers' lengths, so X and Y must have their full
  // size by now.
  elm::decision_function(m, X.data(), 144, Y.data());
  return Y;
}

// The label is 18 characters long, so 24 characters keep it and the first six of the figure.
// Output without the label gives an empty string.
std::string accuracy_of(const std::string &out) {
  const std::size_t at = out.find("training accuracy ");
  return at == std::string::npos ? "" : out.substr(at, 24);
}

struct StreamCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  std::vector<std::string> args;  // image, ground truth and options
};
// GoogleTest finds this by argument-dependent lookup, so it stays in StreamCase's namespace;
// without it a failing case would be shown as raw bytes.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class Streamed : public ::testing::TestWithParam<StreamCase> {};

// The same seed and options read whole and by windows: the same training
// pixels, network and summary; outputs within 1e-7 (band scaling's
// statistics merged window by window differ by rounding).
TEST_P(Streamed, GivesTheModelOfTheWholeRead) {
  ScratchDir dir(false);
  write_scenes(dir);
  std::vector<std::string> args = GetParam().args;
  // A fixed seed lets the runs be compared at all, and one thread keeps differences of BLAS
  // threading out of the tolerances. --spatial none is needed because --stream refuses spatial
  // features.
  args.insert(args.end(), {"--neurons", "20", "--seed", "11", "--threads", "1", "--spatial",
                           "none"});
  // The shared arguments go in front, so the image and the ground truth stay the first two; more
  // is a copy, and args is unchanged for the next run.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), args.begin(), args.end());
    return train(more);
  };
  const ProcessOutcome whole = with({"--model", "whole.npz", "--report", "whole.json"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  // One row is the smallest window. Five does not divide the scene's 12 rows, so the last window
  // is a short one of two rows.
  for (const char *rows : {"1", "5"}) {
    const ProcessOutcome streamed = with({"--model", "s.npz", "--report", "s.json", "--stream",
                                          "--block-rows", rows});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    // Shows that the windows were really used; otherwise two whole reads would be compared. The
    // text stops at "row" so that it fits both "1 row" and "5 rows".
    EXPECT_NE(streamed.out.find(std::string("read by windows of ") + rows + " row"),
              std::string::npos)
        << streamed.out;
    EXPECT_EQ(accuracy_of(streamed.out), accuracy_of(whole.out)) << streamed.out;
    const elm::Model a = elm::load_npz("whole.npz"), b = elm::load_npz("s.npz");
    // What follows from the seed and the labels must match exactly: which pixels were drawn, the
    // classes, the random weights and the chosen ridge. Only the scaling and the outputs get a
    // tolerance.
    EXPECT_EQ(b.training_pixels, a.training_pixels) << rows;
    EXPECT_EQ(b.classes, a.classes);
    EXPECT_EQ(b.input_weights, a.input_weights);
    EXPECT_EQ(b.ridge, a.ridge);
    // An ASSERT, because the loop below indexes b's vectors by the length of a's.
    ASSERT_EQ(b.scale_offset.size(), a.scale_offset.size());
    for (std::size_t i = 0; i < a.scale_offset.size(); ++i) {
      // The tolerance is relative: an offset of 500 may differ by 5e-10, and an offset of 0 must
      // be matched exactly.
      EXPECT_NEAR(b.scale_offset[i], a.scale_offset[i], 1e-12 * std::abs(a.scale_offset[i]));
      EXPECT_NEAR(b.scale_factor[i], a.scale_factor[i], 1e-12 * std::abs(a.scale_factor[i]));
    }
    const std::vector<double> ya = outputs(a), yb = outputs(b);
    // ASSERT stops at the first difference; with three outputs a bad model could otherwise print
    // 432 failures.
    for (std::size_t i = 0; i < ya.size(); ++i) ASSERT_NEAR(yb[i], ya[i], 1e-7) << i;
    const auto ra = nlohmann::json::parse(read_all("whole.json"));
    const auto rb = nlohmann::json::parse(read_all("s.json"));
    for (const char *key : {"labelled_pixels_per_class", "unlabelled", "skipped_pixels"})
      EXPECT_EQ(rb["scene"][key], ra["scene"][key]) << key;
    EXPECT_EQ(rb["training_samples_per_class"], ra["training_samples_per_class"]);
  }
}

// The ridge is a number or chosen by folds in these cases, since leave-one-out cannot be streamed.
// The other options vary what must be gathered across windows: class weights, a dropped band,
// quotas, NoData, a mask and ignored labels.
INSTANTIATE_TEST_SUITE_P(
    ElmTrain, Streamed,
    ::testing::ValuesIn(std::vector<StreamCase>{
        {"BandScaling", {"image.npy", "gt.npy", "--ridge", "1e-6"}},
        {"ImageRangeAndKFoldRidge",
         {"image.npy", "gt.npy", "--scaling", "global", "--ridge", "auto", "--folds", "3",
          "--fraction", "0.8"}},
        {"BalancedWithoutABand",
         {"image.npy", "gt.npy", "--class-weight", "balanced", "--bad-bands", "2", "--ridge",
          "1e-6", "--per-class", "20"}},
        {"NoDataMaskAndIgnoredLabels",
         {"nodata.tif", "gt.tif", "--mask", "mask.npy", "--ignore-label", "3", "--ridge", "1e-6",
          "--fraction", "1"}},
    }),
    [](const auto &info) { return std::string(info.param.name); });

// What the windows cannot do is refused with the option to change.
TEST(StreamedRefusal, NamesWhatNeedsTheWholeRead) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  // Each case leaves one obstacle. The first fixes the ridge so that only the spatial features
  // stand in the way; the second gives no --ridge and so meets the default, leave-one-out.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--spatial", "gauss:1", "--ridge", "1e-3"}, "--stream: spatial features and --pca"},
      {{"--spatial", "none"}, "--stream: --ridge auto by leave-one-out needs the whole hidden"},
      {{"--spatial", "none", "--solver", "chain"}, "--stream: --solver chain"},
  };
  for (const auto &[extra, message] : cases) {
    std::vector<std::string> args = {"image.npy", "gt.npy", "--model", "m.npz", "--stream"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessOutcome o = train(args);
    EXPECT_EQ(o.status, 2) << message;
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
  }
  const ProcessOutcome rows = train({"image.npy", "gt.npy", "--model", "m.npz", "--block-rows", "2"});
  EXPECT_EQ(rows.status, 2);
  EXPECT_NE(rows.err.find("--block-rows: for --stream only"), std::string::npos) << rows.err;
  // All four refused commands name m.npz, so one check at the end covers them.
  EXPECT_FALSE(std::filesystem::exists("m.npz"));
}

// A --statistics pass over rows reads them by windows: its range is the
// rows' own, so that the passes' ranges joined are the image's.
TEST(StreamedStatistics, TakeTheRangeOfTheirRows) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  const fixture::Cube scene = fixture::stripe_scene();
  std::vector<std::pair<double, double>> ranges;
  // The shares are half open, FIRST:LAST, and together cover rows 0 to 11 once. With --block-rows
  // 3 neither divides evenly: 4 is 3 + 1, and 8 is 3 + 3 + 2.
  for (const auto &[first, last] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 4}, {4, 12}}) {
    const std::string rows = std::to_string(first) + ":" + std::to_string(last);
    const ProcessOutcome o = train({"image.npy", "gt.npy", "--statistics", "s.json", "--rows", rows,
                                    "--spatial", "none", "--fraction", "1", "--seed", "1",
                                    "--block-rows", "3", "--stream"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto stats = nlohmann::json::parse(read_all("s.json"));
    // The expected range takes in every pixel and band of the share, labelled or not. The
    // infinities give way to the first value.
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (std::uint32_t r = first; r < last; ++r)
      for (std::uint32_t c = 0; c < scene.cols; ++c)
        for (std::uint32_t b = 0; b < scene.bands; ++b)
          lo = std::min(lo, scene.value(r, c, b)), hi = std::max(hi, scene.value(r, c, b));
    // Exact equality also requires the JSON text to carry the doubles without loss.
    EXPECT_EQ(stats["range"][0].get<double>(), lo) << rows;
    EXPECT_EQ(stats["range"][1].get<double>(), hi) << rows;
    ranges.emplace_back(lo, hi);
  }
  // If both shares had the same range, a pass that wrongly gave the whole image's range would go
  // unnoticed.
  EXPECT_NE(ranges[0], ranges[1]);
}

// A scene of 4000 x 1000 pixels x 100 bands (an ENVI file, sparse on disk
// but for its labelled rows) needs about 3 GB read whole: under a 2 GB
// address-space limit elm-train reads it by windows by itself, and refuses
// with the figures what the windows cannot do.
TEST(StreamedByItself, WhenTheWholeReadWouldNotFit) {
#ifdef ELM_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory defeats an address-space limit";
#endif
  ScratchDir dir(false);
  // That is 4e8 samples: 8e8 bytes in the file at two bytes each, but 3.2e9 bytes as doubles, well
  // above the limit of 2e9.
  const std::uint32_t rows = 4000, cols = 1000, bands = 100;
  // The figures repeat rows, cols and bands and must change with them. Type 2 is a signed 16-bit
  // integer, bip puts a pixel's bands side by side, and byte order 0 is little-endian, as the host
  // writes them below.
  write_all(dir.file("big.hdr"),
            "ENVI\nsamples = 1000\nlines = 4000\nbands = 100\nheader offset = 0\n"
            "file type = ENVI Standard\ndata type = 2\ninterleave = bip\nbyte order = 0\n");
  fixture::Cube gt = {rows, cols, 1, [](std::uint32_t r, std::uint32_t c, std::uint32_t) {
                        return r >= 1 && r < 12 ? 1.0 + c % 3 : 0.0;
                      }};
  fixture::write_npy<std::uint8_t>(dir.file("gt.npy"), gt, "|u1", false);
  {
    // The block closes the stream, and so flushes it, before the file is resized.
    std::ofstream img(dir.file("big.img"), std::ios::binary);
    std::vector<std::int16_t> row(static_cast<std::size_t>(cols) * bands);
    // Rows 1 to 11 carry the labels. The first term sets the class's spectrum and the second a
    // small variation: row 1, column 2, band 1 gives 300 + 8 = 308. The largest possible value is
    // 912, far inside 16 bits.
    for (std::uint32_t r = 0; r < 12; ++r) {
      for (std::uint32_t c = 0; c < cols; ++c)
        for (std::uint32_t b = 0; b < bands; ++b)
          row[static_cast<std::size_t>(c) * bands + b] =
              static_cast<std::int16_t>(100 * (1 + c % 3) * (1 + (b + c % 3) % 3) + (r * 7 + b) % 13);
      img.write(reinterpret_cast<const char *>(row.data()),
                static_cast<std::streamsize>(row.size() * 2));
    }
  }
  // Growing the file adds zeros without writing them, so the unlabelled rows need hardly any disk
  // where the file system keeps holes.
  std::filesystem::resize_file(dir.file("big.img"),
                               std::uintmax_t{rows} * cols * bands * sizeof(std::int16_t));
  tool::Setup limited;
  limited.memory_limit = 2000000000;
  const std::vector<std::string> common = {"big.hdr", "gt.npy", "--neurons", "20", "--seed", "4",
                                           "--threads", "1", "--spatial", "none", "--per-class",
                                           "200"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), common.begin(), common.end());
    return tool::run(kTool, more, limited);
  };
  // No --stream here: the tool has to choose the windows itself, and the fixed ridge makes that
  // possible.
  const ProcessOutcome o = with({"--model", "m.npz", "--ridge", "1e-6"});
  // 128 + SIGINT is how the outcome shows a process ended by that signal. Both the status and
  // OpenBLAS's own message are required, so that another failure under the limit still fails the
  // test.
  if (o.status == 128 + SIGINT && o.err.find("OpenBLAS blas_thread_init") != std::string::npos)
    GTEST_SKIP() << "OpenBLAS could not start its threads under the limit: " << o.err;
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("this process can obtain: read by row windows instead"), std::string::npos)
      << o.out;
  // Three classes at 200 pixels each; the smallest class has 333 columns times 11 rows, 3663
  // pixels, so no quota falls short.
  EXPECT_EQ(elm::load_npz("m.npz").training_pixels.size(), 600u);
  // Without --ridge the default is leave-one-out, which needs the whole hidden layer, so neither
  // way of reading is open. The status is 1, not the 2 of a wrong command line, because the
  // refusal depends on the memory at hand.
  const ProcessOutcome loo = with({"--model", "n.npz"});
  EXPECT_EQ(loo.status, 1);
  EXPECT_NE(loo.err.find("and it cannot be read by row windows: --ridge auto by leave-one-out"),
            std::string::npos)
      << loo.err;
  EXPECT_FALSE(std::filesystem::exists("n.npz"));
}

}  // namespace
