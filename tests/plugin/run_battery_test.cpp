// Awkward inputs that run() accepts: a table of scenes with what each must
// end in. A completed run hands back a valid map and releases everything
// else (the sanitizer build checks the leaks); a training failure keeps
// the map. None may crash or hang (ctest's timeout). The inputs run()
// refuses are one table in run_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "elm_d.h"
#include "internal.hpp"
#include "param_block.hpp"
#include "scratch.hpp"
#include "standin.hpp"

namespace {

constexpr guint32 kFailed = 4294967295u;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const char kLog[] = "plugins/output/entMCN1.txt";

// An image, its ground truth and the two parameter texts.
struct Scene {
  guint32 width = 8, height = 6, bands = 12;
  guint32 gt_width = 8, gt_height = 6;
  data_type_enum layout = BV;
  guint32 classes = 3;
  std::vector<double> labels;   // gt_width x gt_height
  std::vector<double> samples;  // BV; converted to PV by make() when asked
  std::string neurons = "10", quotas;

  // Three classes of 12, 12 and 10 pixels, well apart in every band, and
  // 14 unlabelled pixels, spread over the scene.
  static Scene separated() {
    Scene s;
    s.labels.assign(48, 0.0);
    for (int i = 0; i < 34; ++i) s.labels[(i * 17) % 48] = i < 12 ? 1 : i < 24 ? 2 : 3;
    s.fill_spectra();
    return s;
  }

  std::size_t pixels() const { return static_cast<std::size_t>(width) * height; }

  void fill_spectra() {
    samples.assign(pixels() * bands, 0.0);
    for (std::size_t p = 0; p < pixels(); ++p)
      for (std::size_t k = 0; k < bands; ++k) {
        const double label = p < labels.size() ? labels[p] : 0.0;
        const int c = std::isfinite(label) ? static_cast<int>(label) : 0;
        const double noise = 20.0 * static_cast<double>((p * 7919 + k * 104729) % 97) / 97.0;
        samples[p + pixels() * k] = 40.0 * (c % 4) + (c % 2 ? 3.0 * k : 30.0 - 2.0 * k) + noise;
      }
  }

  // Reshapes to w x h pixels and b bands: labels cycle over the scene's.
  void resize(guint32 w, guint32 h, guint32 b) {
    std::vector<double> old = labels;
    width = gt_width = w, height = gt_height = h, bands = b;
    labels.assign(pixels(), 0.0);
    for (std::size_t p = 0; p < labels.size(); ++p) labels[p] = old[p % old.size()];
    fill_spectra();
  }

  std::vector<double> in_layout() const {
    if (layout == BV) return samples;
    std::vector<double> pv(samples.size());
    for (std::size_t p = 0; p < pixels(); ++p)
      for (std::size_t k = 0; k < bands; ++k) pv[p * bands + k] = samples[p + pixels() * k];
    return pv;
  }

  std::vector<guchar> block() const { return param_block(neurons, quotas); }
};

enum class Ends {
  Completes,         // result 1 and a new map
  TrainingFails,     // the pseudo-inverse fails: result -1, the map kept
  CompletesOrFails,  // degenerate features: either, but never anything else
};

struct Case {
  const char *name;
  std::function<void(Scene &)> change;
  Ends ends;
  int drawn = -1;  // training samples a completed run draws, when known
};

std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

std::vector<std::string> read_lines(const char *path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The last lines of a log, for a failure's message.
std::string tail(const std::vector<std::string> &lines) {
  std::string out;
  for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
    out += lines[i];
  return out;
}

void set_label(Scene &s, std::size_t pixel, double label) { s.labels[pixel] = label; }

const Case kCases[] = {
    // Labels truncate toward zero (the labels refused are in run_test.cpp).
    {"LabelMinusHalfIsUnlabelled", [](Scene &s) { set_label(s, 5, -0.5); }, Ends::Completes},
    {"LabelFractional", [](Scene &s) { set_label(s, 5, 2.7); }, Ends::Completes},
    {"LabelJustBelowClassesNumber", [](Scene &s) { set_label(s, 5, 3.999); }, Ends::Completes},
    // Classes with few pixels or none.
    {"ClassWithoutPixel",
     [](Scene &s) { std::replace(s.labels.begin(), s.labels.end(), 2.0, 3.0); }, Ends::Completes,
     6 + 11},
    {"ClassesNumberAboveLabels", [](Scene &s) { s.classes = 5; }, Ends::Completes, 6 + 6 + 5},
    {"OnePixelPerClassAllDrawn",
     [](Scene &s) {
       s.labels.assign(48, 0.0);
       s.labels[3] = 1, s.labels[20] = 2, s.labels[41] = 3;
       s.fill_spectra();
       s.quotas = "1;1;1";
     },
     Ends::Completes, 3},
    {"QuotasAboveTheClasses", [](Scene &s) { s.quotas = "1000;13;11"; }, Ends::Completes,
     6 + 6 + 5},
    {"QuotasEqualToTheClasses", [](Scene &s) { s.quotas = "12;12;10"; }, Ends::Completes, 34},
    {"QuotasAllZero", [](Scene &s) { s.quotas = "0;0;0"; }, Ends::Completes, 6 + 6 + 5},
    // Samples that are not numbers, infinite or all equal.
    {"NaNSampleUnlabelledPixel",
     [](Scene &s) {
       const auto p = static_cast<std::size_t>(std::find(s.labels.begin(), s.labels.end(), 0.0) -
                                               s.labels.begin());
       s.samples[p + 48 * 4] = kNaN;
     },
     Ends::Completes},
    {"NaNSamplesEveryLabelledPixel",
     [](Scene &s) {
       for (std::size_t p = 0; p < 48; ++p)
         if (s.labels[p] != 0.0) s.samples[p] = kNaN;
     },
     Ends::TrainingFails},
    {"InfiniteSample", [](Scene &s) { s.samples[100] = kInf; }, Ends::CompletesOrFails},
    {"MinusInfiniteSample", [](Scene &s) { s.samples[100] = -kInf; }, Ends::TrainingFails},
    {"HugeSamples",
     [](Scene &s) {
       for (double &x : s.samples) x *= 1e300;
     },
     Ends::CompletesOrFails},
    {"ConstantPositiveImage", [](Scene &s) { s.samples.assign(s.samples.size(), 7.0); },
     Ends::TrainingFails},
    {"ConstantZeroImage", [](Scene &s) { s.samples.assign(s.samples.size(), 0.0); },
     Ends::CompletesOrFails},
    // Hidden layers.
    {"OneHiddenNeuron", [](Scene &s) { s.neurons = "1"; }, Ends::Completes, 17},
    // Three samples far apart: the Gram matrix of 9999 features stays
    // well conditioned (half of each class would leave near-twins in it).
    {"HiddenNeurons9999", [](Scene &s) { s.neurons = "9999", s.quotas = "1;1;1"; }, Ends::Completes,
     3},
    // Shapes.
    {"OnePixelDrawn",
     [](Scene &s) {
       s.resize(1, 1, 12);
       s.labels = {1.0}, s.classes = 1, s.fill_spectra(), s.quotas = "1";
     },
     Ends::Completes, 1},
    // One band: one hidden neuron keeps the 1 x 1 Gram matrix positive (more
    // sigmoids of a single input are nearly collinear and may fail).
    {"OneBand",
     [](Scene &s) {
       s.resize(8, 6, 1);
       s.neurons = "1";
     },
     Ends::Completes, 17},
    {"MoreBandsThanTrainingSamples",
     [](Scene &s) {
       s.resize(8, 6, 40);
       s.quotas = "2;2;2";
     },
     Ends::Completes, 6},
    {"OneRow", [](Scene &s) { s.resize(48, 1, 12); }, Ends::Completes, 17},
    {"OneColumn", [](Scene &s) { s.resize(1, 48, 12); }, Ends::Completes, 17},
    // Layouts: a PV image is converted once, a BV one never.
    {"PixelInterleaved", [](Scene &s) { s.layout = PV; }, Ends::Completes, 17},
    {"BandSequential", [](Scene &) {}, Ends::Completes, 17},
};

class Battery : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { std::ofstream(kLog) << "7.000000\n"; }  // an earlier run's line
  ScratchDir scratch_;
};

TEST_P(Battery, EndsAsSpecified) {
  const Case &c = GetParam();
  Scene s = Scene::separated();
  c.change(s);
  host::Image image = host::make_image(s.width, s.height, s.bands, s.in_layout(), s.layout);
  host::Image gt = host::make_ground_truth(s.gt_width, s.gt_height, s.labels, s.classes);
  ASSERT_TRUE(image && gt) << "the scene does not match its sizes";

  const std::vector<double> labels_before = s.labels;
  const std::vector<std::string> log_before = read_lines(kLog);
  const std::vector<guchar> block = s.block();
  std::vector<guchar> param = block;
  // The old map the host left in its slot: freed by a completed run only.
  auto *old_map = static_cast<guint32 *>(std::malloc(4 * sizeof(guint32)));
  std::fill(old_map, old_map + 4, 77u);
  guint32 *map = old_map;
  struct MapSlot {
    guint32 *&map;
    ~MapSlot() { std::free(map); }
  } slot{map};
  int fail = -1;

  host::MessageCapture capture;
  ::testing::internal::CaptureStderr();
  const guint32 result = run(image.get(), nullptr, gt.get(), &map, nullptr, param.data(), &fail);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> &lines = capture.lines();

  EXPECT_EQ(param, block) << "the parameter block was written";
  EXPECT_EQ(mensaje, nullptr) << "the shared buffer outlived the run";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "####################################### \n");
  for (const std::string &line : lines)
    EXPECT_TRUE(!line.empty() && line.back() == '\n') << "unterminated line: " << line;

  const double *labels_after = get_image_data(gt.get());
  const std::size_t truth_pixels = labels_before.size();
  const std::vector<std::string> log_after = read_lines(kLog);
  auto has_line = [&](const std::string &start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.rfind(start, 0) == 0; });
  };

  // The sample log gained one line per drawn pixel, and the labels were
  // cleared at exactly those positions.
  auto check_drawn = [&] {
    ASSERT_GE(log_after.size(), log_before.size());
    std::vector<bool> logged(truth_pixels, false);
    for (std::size_t i = log_before.size(); i < log_after.size(); ++i) {
      const auto p = static_cast<std::size_t>(std::atof(log_after[i].c_str()));
      ASSERT_LT(p, truth_pixels);
      EXPECT_FALSE(logged[p]) << "pixel " << p << " logged twice";
      logged[p] = true;
    }
    for (std::size_t p = 0; p < truth_pixels; ++p) {
      if (logged[p]) {
        EXPECT_GE(static_cast<int>(labels_before[p]), 1) << "drew unlabelled pixel " << p;
        EXPECT_EQ(labels_after[p], 0.0);
      } else {
        EXPECT_EQ(labels_after[p], labels_before[p]) << "pixel " << p;
      }
    }
  };

  Ends ends = c.ends;
  if (ends == Ends::CompletesOrFails) ends = result == 1 ? Ends::Completes : Ends::TrainingFails;
  switch (ends) {
    case Ends::TrainingFails: {
      EXPECT_EQ(result, kFailed);
      EXPECT_EQ(fail, 1);
      EXPECT_EQ(map, old_map) << "a failed training replaced the map";
      EXPECT_EQ(old_map[0], 77u);
      EXPECT_TRUE(has_line("start training time"));
      EXPECT_FALSE(has_line("OA:"));
      EXPECT_FALSE(has_line("\nTotal time"));
      check_drawn();
      break;
    }
    case Ends::Completes: {
      ASSERT_EQ(result, 1u) << tail(lines);
      EXPECT_EQ(fail, 0);
      ASSERT_NE(map, nullptr);
      EXPECT_NE(map, old_map);  // the old one was freed (a double free would show)
      for (std::size_t p = 0; p < s.pixels(); ++p) EXPECT_LE(map[p], s.classes) << "pixel " << p;
      EXPECT_TRUE(has_line("OA:"));
      EXPECT_EQ(host::conversions(image.get()), s.layout == PV ? 1 : 0);
      EXPECT_EQ(get_image_data_type(image.get()), BV);
      check_drawn();
      if (c.drawn >= 0) {
        EXPECT_EQ(log_after.size() - log_before.size(), std::size_t(c.drawn));
      }
      break;
    }
    case Ends::CompletesOrFails:
      break;
  }
  if (!err.empty()) SUCCEED() << "stderr: " << err;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Battery, ::testing::ValuesIn(kCases), case_name);

// A pixel whose samples are not numbers gets no class (0) in the map, and
// the other pixels are classified as usual.
TEST(BatteryMap, PixelWithoutNumbersIsLeftUnclassified) {
  ScratchDir scratch;
  Scene s = Scene::separated();
  const auto p =
      static_cast<std::size_t>(std::find(s.labels.begin(), s.labels.end(), 0.0) - s.labels.begin());
  for (std::size_t k = 0; k < s.bands; ++k) s.samples[p + s.pixels() * k] = kNaN;
  host::Image image = host::make_image(s.width, s.height, s.bands, s.samples, BV);
  host::Image gt = host::make_ground_truth(s.width, s.height, s.labels, s.classes);
  std::vector<guchar> param = s.block();
  guint32 *map = nullptr;
  int fail = -1;
  host::MessageCapture capture;
  ASSERT_EQ(run(image.get(), nullptr, gt.get(), &map, nullptr, param.data(), &fail), 1u);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map[p], 0u);
  std::size_t classified = 0;
  for (std::size_t q = 0; q < s.pixels(); ++q) classified += map[q] >= 1 && map[q] <= 3;
  EXPECT_EQ(classified, s.pixels() - 1);
  std::free(map);
}

}  // namespace
