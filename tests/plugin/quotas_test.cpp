// Training quotas: the quota list, its check against the ground truth and
// the even split of one total, with their exact log lines.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "elm_d.h"
#include "internal.hpp"
#include "sanitizer.hpp"
#include "standin.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kGuard = 0x5A5A5A5A;

using Lines = std::vector<std::string>;

// Labels with counts[c - 1] pixels of class c, after a few unlabelled ones.
std::vector<double> labels_for(const std::vector<int> &counts) {
  std::vector<double> labels(3, 0.0);
  for (std::size_t c = 0; c < counts.size(); ++c)
    labels.insert(labels.end(), counts[c], static_cast<double>(c + 1));
  return labels;
}

host::Image ground_truth(const std::vector<double> &labels, guint32 classes) {
  return host::make_ground_truth(static_cast<guint32>(labels.size()), 1, labels, classes);
}

// Runs the two stages as run() does: zero-filled quotas, the text parsed
// into them, then checked against the ground truth.
std::vector<int> quotas_for(const std::string &text, const std::vector<double> &labels,
                            int num_clases) {
  auto gt = ground_truth(labels, static_cast<guint32>(num_clases));
  std::vector<char> parametro(text.begin(), text.end());
  parametro.push_back('\0');
  std::vector<int> ntrain(num_clases, 0);
  parse_muestras_entrenamiento(parametro.data(), ntrain.data(), num_clases);
  verifica_muestras_entrenamiento(ntrain.data(), gt.get(), num_clases);
  return ntrain;
}

// Restores the globals a test sets; optionally gives the stages the shared
// buffer a run would have allocated.
class Globals {
 public:
  explicit Globals(bool shared_buffer = false) {
    if (shared_buffer) mensaje = static_cast<char *>(std::calloc(elm::kMessageSize, 1));
  }
  ~Globals() {
    std::free(mensaje);
    mensaje = nullptr;
    nclases = 0;
  }
};

// ---- parse_muestras_entrenamiento

struct ParseCase {
  const char *text;
  std::vector<int> before;  // num_clases entries
  std::vector<int> after;
};

class ParseQuotas : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseQuotas, StoresTheNonEmptyFieldsAsAtoiReadsThem) {
  const ParseCase &tc = GetParam();
  std::string text = tc.text;
  std::vector<int> ntrain = tc.before;
  ntrain.push_back(kGuard);
  parse_muestras_entrenamiento(text.data(), ntrain.data(), static_cast<int>(tc.before.size()));
  std::vector<int> expected = tc.after;
  expected.push_back(kGuard);
  EXPECT_EQ(ntrain, expected) << "text \"" << tc.text << "\"";
}

const ParseCase kParseCases[] = {
    {"10;;20", {0, 0}, {10, 20}},
    {";;10;20;", {0, 0}, {10, 20}},
    {"100;-5;abc", {0, 0, 0}, {100, 0, 0}},
    {" 12;12abc;+5;\t-3x", {0, 0, 0, 0}, {12, 12, 5, 0}},
    {"1;2;3;4", {0, 0}, {1, 2}},  // extra fields ignored
    // Entries past the last field keep their contents, negatives then 0.
    {"7", {0, 9, -4}, {7, 9, 0}},
    {"", {3, -1}, {3, 0}},
    {"5;6", {}, {}},
    // Out of int: saturated, then a negative becomes 0.
    {"2147483647;-2147483648", {0, 0}, {INT_MAX, 0}},
    {"2147483648;99999999999999999999;-99999999999", {0, 0, 9}, {INT_MAX, INT_MAX, 0}},
};
INSTANTIATE_TEST_SUITE_P(Cases, ParseQuotas, ::testing::ValuesIn(kParseCases));

// ---- verifica_muestras_entrenamiento

TEST(VerifyQuotas, EmptyTextGivesHalfOfEachClassWithOneLinePerClass) {
  const Lines expected = {
      "Total training data in class 1 = 10 \t Selected = 5 - \n",
      "Total training data in class 2 = 7 \t Selected = 3 - \n",
      "Total training data in class 3 = 1 \t Selected = 0 - \n",
  };
  for (bool shared_buffer : {false, true}) {
    Globals globals(shared_buffer);
    host::MessageCapture log;
    EXPECT_EQ(quotas_for("", labels_for({10, 7, 1}), 3), (std::vector<int>{5, 3, 0}));
    EXPECT_EQ(log.lines(), expected) << "shared buffer " << shared_buffer;
    if (shared_buffer) {
      EXPECT_STREQ(mensaje, expected.back().c_str());
    }
  }
}

struct VerifyCase {
  const char *text;
  std::vector<int> counts;  // pixels of classes 1, 2, ...
  std::vector<int> quotas;
};

class VerifyQuotasTable : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyQuotasTable, KeepsRequestsFromOneToTheCountElseHalf) {
  const VerifyCase &tc = GetParam();
  host::MessageCapture log;
  const int classes = static_cast<int>(tc.counts.size());
  EXPECT_EQ(quotas_for(tc.text, labels_for(tc.counts), classes), tc.quotas)
      << "text \"" << tc.text << "\"";
  EXPECT_EQ(log.lines().size(), tc.counts.size());
}

const VerifyCase kVerifyCases[] = {
    {"100;-5;abc", {150, 40, 9}, {100, 20, 4}},
    {"100", {80}, {40}},  // unattainable
    {"80", {80}, {80}},   // every pixel of the class
    {"1", {1}, {1}},
    {"", {1}, {0}},
    {"5", {0}, {0}},  // a class with no pixels
    {"1;2;3;4;5", {10, 10}, {1, 2}},
    {"3", {10, 7, 4}, {3, 3, 2}},
    {"2147483648", {10}, {5}},  // saturated request, too large
};
INSTANTIATE_TEST_SUITE_P(Cases, VerifyQuotasTable, ::testing::ValuesIn(kVerifyCases));

TEST(VerifyQuotas, LabelsOutsideTheClassesCountInNoClassAndNegativesAreReplaced) {
  // Two classes: only 0 .. 2 are class numbers (-0.5 truncates to 0).
  const std::vector<double> labels = {1, 1.9, 2.5, -0.5, 0, -1, 3, 7, 1e300, -kInf, kInf, kNaN};
  host::MessageCapture log;
  // A negative request reaching the check compares as a huge count.
  std::vector<int> ntrain = {-3, 0, kGuard};
  auto gt = ground_truth(labels, 2);
  verifica_muestras_entrenamiento(ntrain.data(), gt.get(), 2);
  EXPECT_EQ(ntrain, (std::vector<int>{1, 0, kGuard}));
  EXPECT_EQ(log.lines(), (Lines{"Total training data in class 1 = 2 \t Selected = 1 - \n",
                                "Total training data in class 2 = 1 \t Selected = 0 - \n"}));
}

TEST(VerifyQuotas, CountersThatCannotBeAllocatedAreReportedAndChangeNothing) {
#ifdef ELM_UNDER_ASAN
  GTEST_SKIP() << "allocation failure cannot be provoked under AddressSanitizer";
#else
  // Cap the address space a little above what the process uses, so that a
  // table of 2^28 counters (1 GiB) cannot be obtained.
  long pages = 0;
  if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  ASSERT_GT(pages, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit capped = saved;
  capped.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64 << 20);
  if (saved.rlim_max != RLIM_INFINITY && capped.rlim_cur > saved.rlim_max) GTEST_SKIP();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);

  const int classes = 1 << 28;
  void *probe = std::calloc(static_cast<std::size_t>(classes) + 1, sizeof(guint32));
  std::vector<int> ntrain = {7, 0, -3};
  Lines lines;
  if (!probe) {
    auto gt = ground_truth(labels_for({4, 4, 4}), 3);
    host::MessageCapture log;
    verifica_muestras_entrenamiento(ntrain.data(), gt.get(), classes);
    lines = log.lines();
  }
  std::free(probe);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  if (probe) GTEST_SKIP() << "the address-space cap did not take effect";

  EXPECT_EQ(ntrain, (std::vector<int>{7, 0, -3}));
  EXPECT_EQ(lines, Lines{"Not enough memory to count the training data of 268435456 classes\n"});
#endif
}

// ---- determinarNumeroEntrenamiento

// The quota array a caller hands in, with a guard entry on each side.
struct GuardedQuotas {
  explicit GuardedQuotas(std::size_t n) : cells(n + 2, kGuard) {}
  int *data() { return cells.data() + 1; }
  std::vector<int> entries() const { return {cells.begin() + 1, cells.end() - 1}; }
  bool guards_intact() const { return cells.front() == kGuard && cells.back() == kGuard; }
  std::vector<int> cells;
};

int split(int total, guint32 classes, std::vector<double> labels, GuardedQuotas &quotas) {
  nclases = classes;
  return determinarNumeroEntrenamiento(total, quotas.data(), static_cast<int>(labels.size()), 1,
                                       labels.data());
}

TEST(EvenSplit, SpreadsTheTotalEvenlyAndHalvesSmallClasses) {
  const Lines expected = {
      "Data available in class[0]=0\n",
      "Data available in class[1]=40\n",
      "Data available in class[2]=25\n",
      "Data available in class[3]=24\n",
      "Data available in class[4]=0\n",
      "==============>25\n",
      "Training data[0]=0\n",
      "Training data[1]=25\n",
      "Training data[2]=25\n",
      "Training data[3]=12\n",
      "Training data[4]=0\n",
      "==============>62\n",
  };
  for (bool shared_buffer : {false, true}) {
    Globals globals(shared_buffer);
    host::MessageCapture log;
    GuardedQuotas quotas(5);
    EXPECT_EQ(split(100, 5, labels_for({40, 25, 24, 0}), quotas), 62);
    EXPECT_EQ(quotas.entries(), (std::vector<int>{0, 25, 25, 12, 0}));
    EXPECT_TRUE(quotas.guards_intact());
    EXPECT_EQ(log.lines(), expected) << "shared buffer " << shared_buffer;
  }
}

struct SplitCase {
  const char *name;
  int total;
  guint32 classes;  // nclases
  std::vector<double> labels;
  std::vector<int> quotas;  // nclases entries
  int sum;
  std::size_t lines;
};

class EvenSplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(EvenSplitTable, WritesOnlyTheGivenEntries) {
  const SplitCase &tc = GetParam();
  Globals globals;
  host::MessageCapture log;
  GuardedQuotas quotas(tc.classes);
  EXPECT_EQ(split(tc.total, tc.classes, tc.labels, quotas), tc.sum);
  EXPECT_EQ(quotas.entries(), tc.quotas);
  EXPECT_TRUE(quotas.guards_intact());
  EXPECT_EQ(log.lines().size(), tc.lines);
}

const SplitCase kSplitCases[] = {
    {"TotalBelowClassCount", 3, 5, labels_for({40, 25, 24, 1}), {0, 0, 0, 0, 0}, 0, 12},
    // Taken as an unsigned count, -1 is a share no class reaches.
    {"NegativeTotal", -1, 2, labels_for({40}), {0, 20}, 20, 6},
    {"LabelsOutsideTheClasses",
     4,
     3,
     {1, 1, 2, 2.7, 0, -1, 3, 5, 1e300, -kInf, kNaN},
     {0, 2, 2},
     4,
     8},
    // No labelled class: nothing to share, nothing past the given entries.
    {"OnlyClassZero", 100, 1, {0, 1, 2}, {0}, 0, 0},
    {"NoClassesAtAll", 100, 0, {0, 1, 2}, {}, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, EvenSplitTable, ::testing::ValuesIn(kSplitCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
