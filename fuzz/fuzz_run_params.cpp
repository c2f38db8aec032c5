// Fuzzes the parameter block handed to run: both slots arbitrary bytes,
// terminated or not, on a tiny two-class scene. A run either completes
// with a valid map or refuses with the failure result, the map untouched.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "elm_d.h"
#include "standin.hpp"

namespace {

constexpr guint32 kWidth = 6, kHeight = 5, kBands = 3;

std::vector<double> scene() {
  std::vector<double> samples(kWidth * kHeight * kBands);
  for (guint32 p = 0; p < kWidth * kHeight; ++p)
    for (guint32 k = 0; k < kBands; ++k)
      samples[p + kWidth * kHeight * k] = (p % 2 ? 10.0 : 40.0) + 3.0 * k + 0.37 * (p % 7);
  return samples;
}

std::vector<double> labels() {
  std::vector<double> gt(kWidth * kHeight);
  for (guint32 p = 0; p < kWidth * kHeight; ++p) gt[p] = p % 5 == 4 ? 0.0 : (p % 2 ? 1.0 : 2.0);
  return gt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The plug-in writes its sample log under the working directory: a
  // scratch folder, removed with what it holds when the process ends.
  struct Scratch {
    std::string path;
    Scratch() {
      char pattern[] = "/tmp/elm-fuzz-XXXXXX";
      if (!mkdtemp(pattern) || chdir(pattern) != 0) return;
      path = pattern;
      std::filesystem::create_directories("plugins/output");
    }
    ~Scratch() {
      std::error_code ignored;
      if (!path.empty() && chdir("/") == 0) std::filesystem::remove_all(path, ignored);
    }
  };
  static Scratch scratch;
  host::set_message_sink([](const char *) {});

  guchar block[260] = {0};
  std::memcpy(block, data, size < sizeof block ? size : sizeof block);
  // Keep the hidden layer small enough for a fuzzing pace: slot 0's
  // digits are fuzzed, but counts above 2000 are folded down.
  char neurons[5] = {0};
  std::memcpy(neurons, block, 4);
  if (std::atoi(neurons) > 2000) block[0] = '2';

  host::Image image = host::make_image(kWidth, kHeight, kBands, scene(), BV);
  host::Image gt = host::make_ground_truth(kWidth, kHeight, labels(), 2);
  guint32 *map = nullptr;
  int fail = -7;
  const guint32 result = run(image.get(), nullptr, gt.get(), &map, nullptr, block, &fail);
  if (result == 1) {
    if (fail != 0 || !map) std::abort();
    for (guint32 p = 0; p < kWidth * kHeight; ++p)
      if (map[p] > 2) std::abort();
  } else {
    if (result != 4294967295u || fail != 1 || map) std::abort();
  }
  if (mensaje) std::abort();
  std::free(map);
  host::reset_message_sink();
  return 0;
}
