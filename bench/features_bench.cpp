// elm_features_bench: the cost of forming a model's spectral-spatial
// features against the cost of classifying them.
//
//   elm_features_bench MODEL.npz IMAGE [THREADS [REPEATS]]
//       reads IMAGE whole, forms the model's features of every pixel
//       (model/features, one call for the whole scene) and classifies
//       them (the forward pass, THREADS BLAS threads); prints the best of
//       REPEATS (default 5) of each and their ratio as one JSON line.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "features.hpp"
#include "model.hpp"
#include "scene_windows.hpp"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int run(const std::string &model_path, const std::string &image, int threads, int repeats) {
  if (threads > 0) openblas_set_num_threads(threads);
  const elm::Model model = elm::load_npz(model_path);
  auto scene = elm::raster::open_scene(image, "");
  const std::uint32_t W = scene->width(), H = scene->height();
  const std::size_t n = static_cast<std::size_t>(W) * H;
  std::vector<double> X(n * scene->bands());
  scene->read_rows(0, H, X.data());
  std::vector<double> F(n * model.features.output_bands());
  std::vector<std::int64_t> index(n);
  double features = std::numeric_limits<double>::infinity(), classify = features;
  elm::ForwardWork work;
  for (int r = 0; r < repeats; ++r) {
    double start = now();
    elm::form_features(model.features, X.data(), 0, H, W, H, 0, H, F.data(),
                       static_cast<unsigned>(std::max(1, threads)));
    features = std::min(features, now() - start);
    start = now();
    elm::predict_index(model, F.data(), n, index.data(), nullptr, &work);
    classify = std::min(classify, now() - start);
  }
  std::printf(
      "{\"pixels\": %zu, \"bands\": %u, \"features\": %zu, \"spatial\": \"%s\", "
      "\"neurons\": %zu, \"threads\": %d, \"features_seconds\": %.5f, "
      "\"classification_seconds\": %.5f, \"ratio\": %.4f}\n",
      n, scene->bands(), model.features.output_bands(), model.features.spatial_text().c_str(),
      model.neurons(), threads, features, classify, features / classify);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: elm_features_bench MODEL.npz IMAGE [THREADS [REPEATS]]\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2], argc > 3 ? std::atoi(argv[3]) : 1,
               argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "elm_features_bench: %s\n", e.what());
    return 1;
  }
}
