// The classification run: a whole run on a small synthetic scene checked
// line by line, a run whose training fails, and every input run() refuses.
#include <cblas.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "elm_d.h"
#include "internal.hpp"
#include "param_block.hpp"
#include "sanitizer.hpp"
#include "scratch.hpp"
#include "standin.hpp"

namespace {

constexpr guint32 kFailed = 4294967295u;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const char kLog[] = "plugins/output/entMCN1.txt";
const char kEdge[] = "####################################### \n";
const char kName[] = "###              ELM                ### \n";
const char kRule[] = "+--------------------------------------------+\n";

using Lines = std::vector<std::string>;

std::string format(const char *fmt, double value) {
  char buf[400];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

Lines read_lines(const std::string &path) {
  std::ifstream in(path);
  Lines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True when text is digits, a point and exactly `decimals` digits.
bool is_decimal(const std::string &text, std::size_t decimals) {
  const std::size_t point = text.find('.');
  if (point == 0 || point == std::string::npos || text.size() != point + 1 + decimals) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != point && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// The "%f" value of a "\n<label>: <value> seconds\n" line, or "" when the
// line has another shape.
std::string seconds_of(const std::string &line, const std::string &label) {
  const std::string head = "\n" + label + ": ", tail = " seconds\n";
  if (line.size() <= head.size() + tail.size() || line.rfind(head, 0) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return "";
  const std::string value = line.substr(head.size(), line.size() - head.size() - tail.size());
  return is_decimal(value, 6) ? value : "";
}

// The host's conversion, unless a test asks for a host that leaves the
// image as it is (and so still PV after the call).
bool convert_nothing = false;

}  // namespace

extern "C" gint exchange_pv_bv(image_struct *image, gchar *error) {
  using Exchange = gint (*)(image_struct *, gchar *);
  static const auto real = reinterpret_cast<Exchange>(dlsym(RTLD_NEXT, "exchange_pv_bv"));
  return convert_nothing ? 0 : real(image, error);
}

namespace {

// An image, its ground truth and the parameter block of one run.
struct Scene {
  guint32 width = 8, height = 6, bands = 12;
  data_type_enum layout = BV;
  std::vector<double> samples;  // in `layout`
  std::vector<double> labels;
  guint32 classes = 3;
  std::string neurons = "8", quotas;
  guint32 gt_width = 8;  // the ground truth's own width
  int gt_height = -1;    // the ground truth's own height; -1: the image's

  // Three classes of 12, 12 and 10 pixels with well-separated spectra, and
  // 14 unlabelled pixels, spread over the scene; a little deterministic
  // noise keeps pixels apart. Fewer hidden neurons than training samples
  // keep the hidden layer's Gram matrix well conditioned.
  static Scene separated() {
    Scene s;
    const int pixels = 48;
    s.labels.assign(pixels, 0.0);
    for (int i = 0; i < 34; ++i) s.labels[(i * 17) % pixels] = i < 12 ? 1 : i < 24 ? 2 : 3;
    s.samples = s.spectra();
    return s;
  }

  // Band k of pixel p: a class-specific shape plus noise; BV or PV.
  std::vector<double> spectra() const {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    std::vector<double> out(pixels * bands);
    for (std::size_t p = 0; p < pixels; ++p) {
      const int c = labels.empty() ? 0 : static_cast<int>(labels[p]);
      for (std::size_t k = 0; k < bands; ++k) {
        const double shape = c == 0   ? 50.0
                             : c == 1 ? 10.0 * k
                             : c == 2 ? 100.0 - 10.0 * k
                                      : (k % 2 ? 90.0 : 5.0);
        const double noise = static_cast<double>((p * 7919 + k * 104729) % 97) / 97.0;
        out[layout == PV ? p * bands + k : p + pixels * k] = shape + 3.0 * noise;
      }
    }
    return out;
  }

  std::vector<guchar> block() const { return param_block(neurons, quotas); }
};

int count(const std::vector<double> &labels, double value) {
  return static_cast<int>(std::count(labels.begin(), labels.end(), value));
}

// One run of a scene, with everything a test looks at afterwards.
struct Outcome {
  guint32 result = 0;
  int fail = -1;
  Lines lines;
  std::string err;
  guint32 *map = nullptr;
};

class Run : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(kLog) << "3.000000\n"; }  // an earlier run's line
  void TearDown() override { convert_nothing = false; }

  Outcome classify(Scene &s, guint32 *old_map = nullptr) {
    image_ = host::make_image(s.width, s.height, s.bands, s.samples, s.layout);
    gt_ = host::make_ground_truth(s.gt_width,
                                  s.gt_height < 0 ? s.height : static_cast<guint32>(s.gt_height),
                                  s.labels, s.classes);
    if (!image_ || !gt_) ADD_FAILURE() << "scene does not match its sizes";
    const std::vector<guchar> block = s.block();
    const std::vector<guchar> block_before = block;
    Outcome o;
    o.map = old_map;
    host::MessageCapture capture;
    ::testing::internal::CaptureStderr();
    o.result = run(image_.get(), nullptr, gt_.get(), &o.map, nullptr,
                   const_cast<guchar *>(block.data()), &o.fail);
    o.err = ::testing::internal::GetCapturedStderr();
    o.lines = capture.lines();
    EXPECT_EQ(block, block_before) << "the parameter block was written";
    EXPECT_EQ(mensaje, nullptr) << "the shared buffer outlived the run";
    return o;
  }

  std::vector<double> labels_after() const {
    const std::size_t n =
        static_cast<std::size_t>(get_image_width(gt_.get())) * get_image_height(gt_.get());
    const double *data = get_image_data(gt_.get());
    return data ? std::vector<double>(data, data + n) : std::vector<double>();
  }

  ScratchDir scratch_;
  host::Image image_, gt_;
};

class WholeRun : public Run, public ::testing::WithParamInterface<data_type_enum> {};

// Bytes mmapped by malloc: a block this large always is, and leaves when freed.
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

TEST_P(WholeRun, FollowsTheLogOrderAndHandsBackTheMap) {
  Scene s = Scene::separated();
  s.layout = GetParam();
  s.samples = s.spectra();
  const std::vector<double> before = s.labels;
  const int unlabelled = count(before, 0.0);
  const int n1 = count(before, 1.0), n2 = count(before, 2.0), n3 = count(before, 3.0);
  const int filas = n1 / 2 + n2 / 2 + n3 / 2;

  // The old map comes from malloc and must be released by the run.
  const std::size_t old_size = 64u << 20;
  const std::size_t mapped0 = mapped_bytes();
  auto *old_map = static_cast<guint32 *>(std::malloc(old_size));
  ASSERT_NE(old_map, nullptr);
  old_map[0] = 7;
  const bool can_see_free = mapped_bytes() >= mapped0 + old_size;
  Outcome o = classify(s, old_map);

  ASSERT_EQ(o.result, 1u) << o.err;
  EXPECT_EQ(o.fail, 0);
  ASSERT_NE(o.map, nullptr);
  EXPECT_NE(o.map, old_map);
  if (can_see_free) {
    EXPECT_LT(mapped_bytes(), mapped0 + old_size) << "old map not freed";
  }
  EXPECT_EQ(host::conversions(image_.get()), s.layout == PV ? 1 : 0);
  EXPECT_EQ(get_image_data_type(image_.get()), BV);

  // Ground truth cleared at exactly the logged positions; the log appended.
  Lines log = read_lines(kLog);
  ASSERT_EQ(log.size(), 1u + filas);
  EXPECT_EQ(log[0], "3.000000");
  std::set<int> drawn;
  for (std::size_t i = 1; i < log.size(); ++i) {
    ASSERT_TRUE(is_decimal(log[i], 6) && log[i].find(".000000") != std::string::npos) << log[i];
    drawn.insert(std::stoi(log[i]));
  }
  EXPECT_EQ(static_cast<int>(drawn.size()), filas);
  const std::vector<double> after = labels_after();
  for (int p = 0; p < 48; ++p) {
    EXPECT_EQ(after[p], drawn.count(p) ? 0.0 : before[p]) << "pixel " << p;
    if (drawn.count(p)) {
      EXPECT_NE(before[p], 0.0) << "unlabelled pixel drawn";
    }
  }

  // The map: one class per pixel, each 0 .. 3; the test block scores it
  // against the labels left after the draw.
  int fails = 0, scored = 0;
  for (int p = 0; p < 48; ++p) {
    EXPECT_LE(o.map[p], 3u);
    if (after[p] != 0.0) {
      ++scored;
      fails += o.map[p] != static_cast<guint32>(after[p]);
    }
  }
  EXPECT_EQ(fails, 0) << "the classes are far apart; the map should be right";
  result_struct summary{};
  matriz_confusion(gt_.get(), o.map, nullptr, 0, &summary);
  char summary_line[300];
  std::snprintf(summary_line, sizeof summary_line, "OA:%G-AA:%G-Kappa:%G-QD:%G-AD:%G\n", summary.OA,
                summary.AA, summary.Kappa, summary.QD, summary.AD);

  const Lines &l = o.lines;
  ASSERT_EQ(l.size(), 44u) << ::testing::PrintToString(l);
  const Lines fixed_head = {kEdge,
                            kName,
                            kEdge,
                            "Total training data in class 1 = " + std::to_string(n1) +
                                " \t Selected = " + std::to_string(n1 / 2) + " - \n",
                            "Total training data in class 2 = " + std::to_string(n2) +
                                " \t Selected = " + std::to_string(n2 / 2) + " - \n",
                            "Total training data in class 3 = " + std::to_string(n3) +
                                " \t Selected = " + std::to_string(n3 / 2) + " - \n",
                            "",  // the value range, below
                            "Training data[0]=0\n",
                            "Training data[1]=" + std::to_string(n1 / 2) + "\n",
                            "Training data[2]=" + std::to_string(n2 / 2) + "\n",
                            "Training data[3]=" + std::to_string(n3 / 2) + "\n",
                            "Test Data[0]=" + std::to_string(unlabelled + filas) + "\n",
                            "Test Data[1]=" + std::to_string(n1 - n1 / 2) + "\n",
                            "Test Data[2]=" + std::to_string(n2 - n2 / 2) + "\n",
                            "Test Data[3]=" + std::to_string(n3 - n3 / 2) + "\n",
                            "Preprocessing of the classification data\n",
                            "Tags:\n",
                            " 1 \n",
                            " 2 \n",
                            " 3 \n",
                            "\n",
                            "Number of tags:: 3\n",
                            "Number of output-neuron: 3\n",
                            "\n",
                            "start training time\n",
                            "sigmoide\n"};
  for (std::size_t i = 0; i < fixed_head.size(); ++i)
    if (i != 6) {
      EXPECT_EQ(l[i], fixed_head[i]) << "line " << i;
    }
  const double max = *std::max_element(s.samples.begin(), s.samples.end());
  const double min = *std::min_element(s.samples.begin(), s.samples.end());
  char range[300];
  std::snprintf(range, sizeof range, "Max: %f, Min: %f\n", max, min);
  EXPECT_EQ(l[6], range);

  const std::string t_train = seconds_of(l[26], "Training time ELM");
  const std::string t_test = seconds_of(l[28], "Classification time ELM");
  ASSERT_FALSE(t_train.empty()) << l[26];
  EXPECT_EQ(l[27], "sigmoide\n");
  ASSERT_FALSE(t_test.empty()) << l[28];

  // Training block: every training sample is scored, and the classes are
  // far enough apart for the network to get them all right.
  const Lines train_block = {kRule,
                             "test FAILS: 0.000000\n",
                             "FINAL ACCURACY OA: 1.000000\n",
                             "FINAL ACCURACY AA: 1.000000\n",
                             "Unchecked: 0.000000\n",
                             kRule};
  EXPECT_EQ(Lines(l.begin() + 29, l.begin() + 35), train_block);
  EXPECT_EQ(l[35], kRule);
  EXPECT_EQ(l[36], format("test FAILS: %f\n", fails));
  EXPECT_EQ(l[37], format("FINAL ACCURACY OA: %f\n", 1.0 - static_cast<double>(fails) / scored));
  EXPECT_EQ(l[39], format("Unchecked: %f\n", unlabelled + filas));
  EXPECT_EQ(l[40], kRule);
  EXPECT_EQ(l[41], summary_line);
  EXPECT_EQ(l[42], "\nTotal time Training: " + t_train + " seconds\n");
  EXPECT_EQ(l[43], "\nTotal time Test: " + t_test + " seconds\n");
  std::free(o.map);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WholeRun, ::testing::Values(BV, PV),
                         [](const ::testing::TestParamInfo<data_type_enum> &info) {
                           return info.param == PV ? "PV" : "BV";
                         });

TEST_F(Run, FailedTrainingStopsAfterTrainingsOwnLines) {
  // A constant positive image scales to NaN everywhere: the pseudo-inverse fails.
  Scene s = Scene::separated();
  s.samples.assign(s.samples.size(), 5.0);
  auto *old_map = static_cast<guint32 *>(std::malloc(48 * sizeof(guint32)));
  for (int p = 0; p < 48; ++p) old_map[p] = 9;
  Outcome o = classify(s, old_map);

  EXPECT_EQ(o.result, kFailed);
  EXPECT_EQ(o.fail, 1);
  ASSERT_EQ(o.map, old_map);
  for (int p = 0; p < 48; ++p) EXPECT_EQ(old_map[p], 9u);
  const auto start = std::find(o.lines.begin(), o.lines.end(), "start training time\n");
  ASSERT_NE(start, o.lines.end());
  EXPECT_EQ(Lines(start + 1, o.lines.end()),
            (Lines{"sigmoide\n", "\tDPOTRF INFO=-4 \n", "********** ERROR ***********\n\n",
                   "Modify the parameters and try it again.\n",
                   "There is a problem with the pseudoinverse computation.\nI can not continue.\n",
                   "\n\n\n********** ERROR ***********\n"}));
  EXPECT_NE(o.err.find(" ERROR lapack dpotrf"), std::string::npos);
  // The draw stands, as in a completed run.
  EXPECT_EQ(read_lines(kLog).size(), 1u + 17u);
  std::free(old_map);
}

TEST_F(Run, ValueRangeOfHugeSamplesIsCutToTheBuffer) {
  Scene s = Scene::separated();
  s.samples[0] = 1e300;
  s.samples[1] = -1e300;
  Outcome o = classify(s);
  ASSERT_GT(o.lines.size(), 6u);
  const std::string &range = o.lines[6];
  EXPECT_EQ(range.rfind("Max: 1000000", 0), 0u) << range;
  EXPECT_EQ(range.size(), elm::kMessageSize - 1);
  EXPECT_EQ(range.back(), '\n');
  std::free(o.map);
}

// Inputs run() refuses: one line after the banner (and the quota lines
// when the check needs them), the failed result, and nothing changed.
struct Refusal {
  const char *name;
  void (*change)(Scene &);
  int quota_lines;   // printed before the refusal
  const char *says;  // text the refusal line holds
};

void with_label(Scene &s, double label) { s.labels[5] = label; }

const Refusal kRefusals[] = {
    // Ground truths that do not match the image.
    {"TruthNarrower", [](Scene &s) { s.gt_width = 6, s.labels.resize(36); }, 0, "ground truth"},
    {"TruthWider", [](Scene &s) { s.gt_width = 9, s.labels.resize(54, 1.0); }, 0, "ground truth"},
    {"TruthShorter", [](Scene &s) { s.gt_height = 5, s.labels.resize(40); }, 0, "ground truth"},
    {"TruthTaller", [](Scene &s) { s.gt_height = 7, s.labels.resize(56, 2.0); }, 0, "ground truth"},
    {"TruthTransposed", [](Scene &s) { s.gt_width = 6, s.gt_height = 8; }, 0, "ground truth"},
    {"TruthEmpty", [](Scene &s) { s.gt_width = 0, s.gt_height = 0, s.labels.clear(); }, 0,
     "ground truth is 0 x 0"},
    {"NoBand", [](Scene &s) { s.bands = 0, s.samples.clear(); }, 0, "no band"},
    // No pixel at all: every class halves to nothing.
    {"NoPixel",
     [](Scene &s) {
       s.width = s.gt_width = s.height = 0, s.gt_height = 0;
       s.labels.clear(), s.samples.clear();
     },
     3, "sum to 0"},
    // Labels: truncation toward zero decides, out-of-range ones are refused.
    {"NoLabelledClass", [](Scene &s) { s.classes = 0, s.labels.assign(48, 0.0); }, 0,
     "no labelled"},
    {"LabelAtTheClassesNumber", [](Scene &s) { with_label(s, 4.0); }, 0, "label 4"},
    // The first and the last pixel are checked too.
    {"LabelFarAboveAtTheLastPixel", [](Scene &s) { s.labels[47] = 1e300; }, 0,
     "pixel 47 has the label 1e+300"},
    {"NegativeLabel", [](Scene &s) { with_label(s, -1.0); }, 0, "label -1"},
    {"NaNLabelAtTheFirstPixel", [](Scene &s) { s.labels[0] = kNaN; }, 0,
     "pixel 0 has the label nan"},
    {"InfiniteLabel", [](Scene &s) { with_label(s, kInf); }, 0, "label inf"},
    {"MinusInfiniteLabel", [](Scene &s) { with_label(s, -kInf); }, 0, "label -inf"},
    // The hidden layer: slot 0 as atoi reads it.
    {"NoNeuron", [](Scene &s) { s.neurons = "0"; }, 0, "neuron"},
    {"EmptyNeurons", [](Scene &s) { s.neurons = ""; }, 0, "neuron"},
    {"NegativeNeurons", [](Scene &s) { s.neurons = "-5"; }, 0, "neuron"},
    {"NeuronsNotANumber", [](Scene &s) { s.neurons = "abc"; }, 0, "neuron"},
    {"NotBVAfterTheConversion", [](Scene &s) { s.layout = PV, convert_nothing = true; }, 0, "BV"},
    // Quotas: one pixel per class halves to nothing; one pixel in all too.
    {"QuotasSumToZero",
     [](Scene &s) {
       s.labels.assign(48, 0.0);
       s.labels[0] = 1, s.labels[1] = 2;  // one pixel each: half of it is 0
     },
     3, "sum to 0"},
    {"OnePixelHalvesToNothing",
     [](Scene &s) {
       s.width = s.gt_width = s.height = 1, s.classes = 1;
       s.labels = {1.0}, s.samples.assign(s.bands, 1.0);
     },
     1, "sum to 0"},
    // Sizes past the 32-bit counts.
    {"ClassesNumberPastInt", [](Scene &s) { s.classes = 4294967295u; }, 0, "classes"},
    // 48 pixels x 44739243 classes > 2^31 - 1 outputs.
    {"PixelsTimesClasses", [](Scene &s) { s.classes = 44739243; }, 0, "outputs"},
    // 9999 neurons x 300000 classes > 2^31 - 1 output weights.
    {"NeuronsTimesClasses", [](Scene &s) { s.neurons = "9999", s.classes = 300000; }, 0, "weights"},
    // 9999 neurons x 214800 bands > 2^31 - 1 input weights (one pixel).
    {"NeuronsTimesBands",
     [](Scene &s) {
       s.width = s.gt_width = s.height = 1, s.bands = 214800, s.labels = {1.0};
       s.samples.assign(214800, 1.0), s.neurons = "9999";
     },
     0, "weights"},
    // 9999 neurons x 214800 pixels > 2^31 - 1 hidden values in classification.
    {"NeuronsTimesPixels",
     [](Scene &s) {
       s.width = s.gt_width = 537, s.height = 400, s.bands = 1;
       s.labels.assign(214800, 1.0), s.samples.assign(214800, 1.0), s.neurons = "9999";
     },
     0, "9999 hidden neurons over"},  // four digits filling slot 0, no NUL
};

class Refused : public Run, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, LeavesEverythingAsItWas) {
  Scene s = Scene::separated();
  GetParam().change(s);
  const std::vector<double> before = s.labels;
  guint32 old_map[1] = {5};
  guint32 *map = old_map;
  Outcome o = classify(s, map);

  EXPECT_EQ(o.result, kFailed);
  EXPECT_EQ(o.fail, 1);
  EXPECT_EQ(o.map, old_map);
  EXPECT_EQ(old_map[0], 5u);
  const std::vector<double> after = labels_after();
  ASSERT_EQ(after.size(), before.size());
  if (!before.empty()) {  // bit for bit: a NaN label stays that NaN
    EXPECT_EQ(std::memcmp(after.data(), before.data(), before.size() * sizeof(double)), 0);
  }
  EXPECT_EQ(read_lines(kLog), Lines{"3.000000"});
  EXPECT_EQ(host::conversions(image_.get()), 0);

  const std::size_t expected = 3 + GetParam().quota_lines + 1;
  ASSERT_EQ(o.lines.size(), expected) << ::testing::PrintToString(o.lines);
  EXPECT_EQ(o.lines[0], kEdge);
  for (int q = 0; q < GetParam().quota_lines; ++q)
    EXPECT_EQ(o.lines[3 + q].rfind("Total training data in class", 0), 0u);
  const std::string &why = o.lines.back();
  EXPECT_EQ(why.rfind("Cannot classify: ", 0), 0u) << why;
  EXPECT_NE(why.find(GetParam().says), std::string::npos) << why;
  EXPECT_EQ(why.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Inputs, Refused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) {
                           return info.param.name;
                         });

#ifndef ELM_UNDER_ASAN
// In a child process: limits the address space to what the process holds
// plus 40 MB, runs, and exits 0 when the run refused with nothing changed.
[[noreturn]] void run_without_memory(const Scene &s) {
  bool ok = false;
  {  // the scratch folder is removed before the child exits
    ScratchDir scratch;
    std::ofstream(kLog) << "3.000000\n";
    host::Image image = host::make_image(s.width, s.height, s.bands, s.samples, s.layout);
    host::Image gt = host::make_ground_truth(s.width, s.height, s.labels, s.classes);
    std::vector<guchar> block = s.block();
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (40u << 20);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    guint32 *map = nullptr;
    int fail = 0;
    host::MessageCapture capture;
    const guint32 result = run(image.get(), nullptr, gt.get(), &map, nullptr, block.data(), &fail);
    const Lines &l = capture.lines();
    const double *labels = get_image_data(gt.get());
    ok = result == kFailed && fail == 1 && map == nullptr && l.size() == 7 &&
         l[6].find("not enough memory") != std::string::npos &&
         std::vector<double>(labels, labels + s.labels.size()) == s.labels &&
         read_lines(kLog) == Lines{"3.000000"} && mensaje == nullptr &&
         openblas_get_num_threads() == 1;
    if (!ok)
      std::fprintf(stderr, "result %u fail %d lines %zu: %s", result, fail, l.size(),
                   l.empty() ? "" : l.back().c_str());
  }
  std::exit(ok ? 0 : 1);
}
#endif

// Memory that cannot be obtained is refused after the quota lines, before
// any label is cleared. The address-space limit is set in a child process.
TEST(RunWithoutMemory, IsRefusedWithNothingChanged) {
#ifdef ELM_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory defeats an address-space limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scene s;
  s.width = s.gt_width = 1000, s.height = 1000, s.bands = 1, s.neurons = "2000";
  s.labels.assign(1000000, 0.0);
  for (int p = 0; p < 1000000; p += 2) s.labels[p] = 1 + (p / 2) % 3;
  s.samples.assign(1000000, 1.0);
  // The child is this program started again: with one BLAS thread from its
  // start, no OpenBLAS worker is left to spin on a refused mmap at exit.
  struct OneBlasThread {
    OneBlasThread() {
      for (const char *v : kVars) {
        const char *old = std::getenv(v);
        saved.emplace_back(old ? old : "", old != nullptr);
        setenv(v, "1", 1);
      }
    }
    ~OneBlasThread() {
      for (std::size_t i = 0; i < 2; ++i) {
        if (saved[i].second)
          setenv(kVars[i], saved[i].first.c_str(), 1);
        else
          unsetenv(kVars[i]);
      }
    }
    const char *kVars[2] = {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"};
    std::vector<std::pair<std::string, bool> > saved;
  } one_thread;
  EXPECT_EXIT(run_without_memory(s), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
