// Many runs in one process, as a host session makes them: 50 runs on the
// bundled Salinas-A scene (each on a fresh copy of its ground truth) keep
// the heap and the resident set flat and give a valid map every time; a
// refused run or a failed training leaves nothing behind that spoils the
// next run.
#include <cblas.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <matio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elm_d.h"
#include "internal.hpp"
#include "param_block.hpp"
#include "sanitizer.hpp"
#include "scratch.hpp"
#include "standin.hpp"

#ifdef ELM_UNDER_ASAN
// From the sanitizer runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr guint32 kFailed = 4294967295u;

// Bytes of heap in use now, as the allocator in charge counts them.
std::size_t heap_in_use() {
#ifdef ELM_UNDER_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::size_t>(resident) * 4096;
}

// The one numeric array of a MATLAB file: dimensions and samples in the
// file's column-major order.
struct Array {
  std::vector<std::size_t> dims;
  std::vector<double> values;
};

Array read_mat(const std::string &path) {
  Array out;
  mat_t *mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (!mat) return out;
  while (matvar_t *var = Mat_VarReadNext(mat)) {
    const std::size_t count = var->rank >= 2 ? Mat_VarGetSize(var) / var->data_size : 0;
    if (var->data && !var->isComplex && count > 0 && out.values.empty()) {
      out.dims.assign(var->dims, var->dims + var->rank);
      out.values.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        const auto *bytes = static_cast<const unsigned char *>(var->data) + i * var->data_size;
        switch (var->data_type) {
          case MAT_T_DOUBLE:
            out.values[i] = *reinterpret_cast<const double *>(bytes);
            break;
          case MAT_T_SINGLE:
            out.values[i] = *reinterpret_cast<const float *>(bytes);
            break;
          case MAT_T_UINT8:
            out.values[i] = *bytes;
            break;
          case MAT_T_INT16:
            out.values[i] = *reinterpret_cast<const std::int16_t *>(bytes);
            break;
          case MAT_T_UINT16:
            out.values[i] = *reinterpret_cast<const std::uint16_t *>(bytes);
            break;
          default:
            out.values.clear();
            break;
        }
      }
    }
    Mat_VarFree(var);
  }
  Mat_Close(mat);
  return out;
}

// Salinas-A: image in BV planes, pixels row by row; labels likewise.
struct SalinasA {
  guint32 width = 0, height = 0, bands = 0, classes = 0;
  std::vector<double> samples, labels;

  static const SalinasA &get() {
    static const SalinasA scene = load();
    return scene;
  }

 private:
  static SalinasA load() {
    SalinasA s;
    const std::string dir = std::string(ELM_DATA_DIR) + "/salinasA/";
    const Array image = read_mat(dir + "SalinasA_corrected.mat");
    const Array gt = read_mat(dir + "SalinasA_gt.mat");
    if (image.dims.size() != 3 || gt.dims.size() != 2) return s;
    const std::size_t rows = image.dims[0], cols = image.dims[1], bands = image.dims[2];
    if (gt.dims[0] != rows || gt.dims[1] != cols) return s;
    s.height = static_cast<guint32>(rows), s.width = static_cast<guint32>(cols);
    s.bands = static_cast<guint32>(bands);
    const std::size_t plane = rows * cols;
    s.samples.resize(plane * bands);
    s.labels.resize(plane);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t b = 0; b < bands; ++b)
          s.samples[r * cols + c + plane * b] = image.values[r + rows * c + plane * b];
        const double label = gt.values[r + rows * c];
        s.labels[r * cols + c] = label;
        if (label > s.classes) s.classes = static_cast<guint32>(label);
      }
    return s;
  }
};

// 50 hidden neurons instead of the default 500 keep 50 runs quick under
// the sanitizers; the run's paths are the same.
std::vector<guchar> block(const char *neurons) { return param_block(neurons); }

struct Outcome {
  guint32 result = 0;
  int fail = -1;
  std::size_t drawn = 0;  // labels the run cleared
  bool map_valid = false;
  double oa = 0.0;
};

// One run on image with a fresh copy of labels; the map is checked and freed.
Outcome classify(image_struct *image, const std::vector<double> &labels, guint32 classes,
                 const char *neurons) {
  const guint32 w = get_image_width(image), h = get_image_height(image);
  host::Image gt = host::make_ground_truth(w, h, labels, classes);
  std::vector<guchar> param = block(neurons);
  guint32 *map = nullptr;
  Outcome o;
  {
    host::MessageCapture quiet;
    ::testing::internal::CaptureStderr();
    o.result = run(image, nullptr, gt.get(), &map, nullptr, param.data(), &o.fail);
    ::testing::internal::GetCapturedStderr();
  }
  const double *after = get_image_data(gt.get());
  for (std::size_t p = 0; p < labels.size(); ++p) o.drawn += labels[p] != 0.0 && after[p] == 0.0;
  if (map) {
    o.map_valid = true;
    for (std::size_t p = 0; p < labels.size(); ++p) o.map_valid &= map[p] <= classes;
    result_struct summary{};
    matriz_confusion(gt.get(), map, nullptr, 0, &summary);
    o.oa = summary.OA;
  }
  std::free(map);
  return o;
}

class Repeated : public ::testing::Test {
 protected:
  void SetUp() override {
    // One BLAS thread: the suite runs its tests side by side.
    openblas_set_num_threads(1);
    const SalinasA &s = SalinasA::get();
    ASSERT_EQ(s.width, 86u);
    ASSERT_EQ(s.height, 83u);
    ASSERT_EQ(s.bands, 204u);
    ASSERT_EQ(s.classes, 14u);
    image_ = host::make_image(s.width, s.height, s.bands, s.samples, BV);
    ASSERT_TRUE(image_);
    for (double label : s.labels) labelled_ += label != 0.0;
  }
  Outcome classify_salinas(const char *neurons = "50") {
    const SalinasA &s = SalinasA::get();
    return classify(image_.get(), s.labels, s.classes, neurons);
  }
  void expect_good(const Outcome &o, int run) {
    EXPECT_EQ(o.result, 1u) << "run " << run;
    EXPECT_EQ(o.fail, 0) << "run " << run;
    EXPECT_TRUE(o.map_valid) << "run " << run;
    // Half of each class is drawn: 1, 10, ..., 14 have odd and even counts.
    EXPECT_NEAR(static_cast<double>(o.drawn), labelled_ / 2.0, 4.0) << "run " << run;
    EXPECT_GT(o.oa, 0.85) << "run " << run;
  }

  ScratchDir scratch_;
  host::Image image_;
  std::size_t labelled_ = 0;
};

TEST_F(Repeated, FiftyRunsKeepMemoryFlatAndEveryResultValid) {
  // The first runs may grow the BLAS's and the C library's own pools.
  for (int run = 1; run <= 3; ++run) expect_good(classify_salinas(), run);
  const std::size_t heap_before = heap_in_use();
  const std::size_t resident_before = resident_bytes();
  for (int run = 4; run <= 50; ++run) expect_good(classify_salinas(), run);
  const std::size_t heap_after = heap_in_use();
  const std::size_t resident_after = resident_bytes();
  // A map (7138 x 4 bytes) or any buffer lost per run would add up to
  // far more than this over 47 runs.
  std::printf("heap in use %zu -> %zu bytes, resident %zu -> %zu bytes over runs 4 to 50\n",
              heap_before, heap_after, resident_before, resident_after);
  EXPECT_LT(static_cast<double>(heap_after) - static_cast<double>(heap_before), 16.0 * 1024)
      << "heap in use " << heap_before << " -> " << heap_after << " bytes";
#ifndef ELM_UNDER_ASAN  // the sanitizer's quarantine holds freed memory resident
  EXPECT_LT(static_cast<double>(resident_after) - static_cast<double>(resident_before),
            8.0 * 1024 * 1024)
      << "resident " << resident_before << " -> " << resident_after << " bytes";
#else
  (void)resident_before, (void)resident_after;
#endif
  EXPECT_EQ(mensaje, nullptr);
}

TEST_F(Repeated, RefusedRunThenGoodRun) {
  const Outcome refused = classify_salinas("0");
  EXPECT_EQ(refused.result, kFailed);
  EXPECT_EQ(refused.fail, 1);
  EXPECT_EQ(refused.drawn, 0u);
  EXPECT_EQ(mensaje, nullptr);
  expect_good(classify_salinas(), 2);
}

TEST_F(Repeated, FailedTrainingThenGoodRun) {
  // A constant positive image scales to not-a-number: the pseudo-inverse
  // fails after the training pixels were drawn.
  const SalinasA &s = SalinasA::get();
  host::Image flat =
      host::make_image(s.width, s.height, s.bands, std::vector<double>(s.samples.size(), 3.0), BV);
  const Outcome failed = classify(flat.get(), s.labels, s.classes, "50");
  EXPECT_EQ(failed.result, kFailed);
  EXPECT_EQ(failed.fail, 1);
  EXPECT_FALSE(failed.map_valid) << "a failed training handed back a map";
  EXPECT_EQ(mensaje, nullptr);
  expect_good(classify_salinas(), 2);
}

}  // namespace
