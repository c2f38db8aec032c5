// elm_predict_bench: the pieces of elm-predict's benchmark.
//
//   elm_predict_bench tile SCENE TX TY OUT.hdr
//       writes SCENE (salinasA, indian, pavia) tiled TX times across and TY
//       times down as an ENVI file (pixel-interleaved; int16 when every
//       sample is a whole number that fits, else float32)
//   elm_predict_bench export SCENE DIR
//       writes DIR/image.npy (rows x columns x bands, float64) and
//       DIR/labels.npy (rows x columns, int64) for the peers and the tools
//   elm_predict_bench inmemory MODEL.npz IMAGE [THREADS]
//       reads IMAGE whole into memory and classifies every pixel in one
//       call; prints the read and classification seconds and the peak
//       resident memory
#include <cblas.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "model.hpp"
#include "npy.hpp"
#include "scene.hpp"
#include "scene_windows.hpp"

namespace {

double now() {
  // The steady clock never jumps when the system time is set, but its epoch is arbitrary, so only
  // the difference of two calls means anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes the kernel's high-water mark of resident memory, in KiB, from the VmHWM line of the
// process status. It covers the whole process up to the call, and -1 means that no such line could
// be read.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Streams the tiled image one output line at a time, so memory holds a single line however large
// tx and ty are. The scene stores whole band planes while the file wants the bands of a pixel
// together: with width 100 and 3 bands, tile x = 1, column 2, band 1 lands at (100 + 2) * 3 + 1 =
// 307.
template <class T>
void write_tiles(std::ofstream &out, const bench::Scene &s, int tx, int ty) {
  std::vector<T> row(static_cast<std::size_t>(s.width) * tx * s.bands);
  const std::size_t plane = s.pixels();
  for (int y = 0; y < ty; ++y) {
    for (unsigned r = 0; r < s.height; ++r) {
      for (int x = 0; x < tx; ++x)
        for (unsigned c = 0; c < s.width; ++c)
          for (unsigned b = 0; b < s.bands; ++b)
            row[(static_cast<std::size_t>(x) * s.width + c) * s.bands + b] =
                static_cast<T>(s.samples[r * s.width + c + plane * b]);
      out.write(reinterpret_cast<const char *>(row.data()),
                static_cast<std::streamsize>(row.size() * sizeof(T)));
    }
  }
}

int tile(const std::string &name, int tx, int ty, const std::string &hdr) {
  const bench::Scene s = bench::make_scene(name, ELM_DATA_DIR);
  bool whole = true;
  // One fractional or NaN sample, or one beyond 32767 in magnitude, turns the whole file to
  // float32; -32768 does too, as the test is on the absolute value.
  for (double v : s.samples)
    whole = whole && v == std::floor(v) && std::fabs(v) <= std::numeric_limits<std::int16_t>::max();
  // Drops the last four characters whatever they are, so "big.hdr" puts the data in "big".
  const std::string data = hdr.substr(0, hdr.size() - 4);
  std::ofstream out(data, std::ios::binary);
  if (whole)
    write_tiles<std::int16_t>(out, s, tx, ty);
  else
    write_tiles<float>(out, s, tx, ty);
  // Flushing first brings out errors still held in the buffer, and a failed open shows here too;
  // the header is then not written.
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", data.c_str());
    return 1;
  }
  std::ofstream h(hdr);
  // ENVI data type 2 is int16 and 4 is float32, so this choice must match the write_tiles instance
  // used above.
  h << "ENVI\nsamples = " << s.width * tx << "\nlines = " << s.height * ty
    << "\nbands = " << s.bands << "\nheader offset = 0\nfile type = ENVI Standard\n"
    << "data type = " << (whole ? 2 : 4) << "\ninterleave = bip\nbyte order = 0\n";
  const double doubles = static_cast<double>(s.pixels()) * tx * ty * s.bands * 8.0;
  std::printf("%s: %u x %u x %u, %.2f GB as doubles\n", data.c_str(), s.height * ty, s.width * tx,
              s.bands, doubles / 1e9);
  return 0;
}

int export_scene(const std::string &name, const std::string &dir) {
  const bench::Scene s = bench::make_scene(name, ELM_DATA_DIR);
  std::vector<double> image(s.samples.size());
  const std::size_t plane = s.pixels();
  // Reorders band planes into rows x columns x bands, the C order in which the header's shape is
  // given.
  for (std::size_t p = 0; p < plane; ++p)
    for (unsigned b = 0; b < s.bands; ++b) image[p * s.bands + b] = s.samples[p + plane * b];
  std::ofstream im(dir + "/image.npy", std::ios::binary);
  im << elm::npy::make_header("<f8", {s.height, s.width, s.bands});
  im.write(reinterpret_cast<const char *>(image.data()),
           static_cast<std::streamsize>(image.size() * sizeof(double)));
  std::vector<std::int64_t> labels(s.labels.begin(), s.labels.end());
  std::ofstream gt(dir + "/labels.npy", std::ios::binary);
  gt << elm::npy::make_header("<i8", {s.height, s.width});
  gt.write(reinterpret_cast<const char *>(labels.data()),
           static_cast<std::streamsize>(labels.size() * sizeof(std::int64_t)));
  return im && gt ? 0 : 1;
}

int inmemory(const std::string &model_path, const std::string &image, int threads) {
  // With 0, the default from main, OpenBLAS keeps its own thread count.
  if (threads > 0) openblas_set_num_threads(threads);
  const elm::Model model = elm::load_npz(model_path);
  // The model is already loaded, so the read time covers only opening the image and filling X.
  double start = now();
  auto scene = elm::raster::open_scene(image, "");
  const std::size_t n = static_cast<std::size_t>(scene->width()) * scene->height();
  std::vector<double> X(n * scene->bands());
  scene->read_rows(0, scene->height(), X.data());
  const double read = now() - start;
  // Allocated before the clock restarts, which keeps its zero fill out of the classification time.
  std::vector<std::int64_t> index(n);
  start = now();
  elm::predict_index(model, X.data(), n, index.data());
  const double classification = now() - start;
  std::printf(
      "{\"pixels\": %zu, \"read_seconds\": %.4f, \"classification_seconds\": %.4f, "
      "\"peak_rss_kib\": %ld}\n",
      n, read, classification, peak_rss_kib());
  return 0;
}

}  // namespace

// Exit status is 0 on success, 1 when a mode fails or throws, and 2 when the mode or its argument
// count matches nothing and the usage is printed.
int main(int argc, char **argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "tile" && argc == 6)
      return tile(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if (mode == "export" && argc == 4) return export_scene(argv[2], argv[3]);
    if (mode == "inmemory" && (argc == 4 || argc == 5))
      return inmemory(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 0);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "elm_predict_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: elm_predict_bench tile SCENE TX TY OUT.hdr | export SCENE DIR |\n"
               "       inmemory MODEL.npz IMAGE [THREADS]\n");
  return 2;
}
