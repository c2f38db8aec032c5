// elm_features_bench: the cost of forming a model's spectral-spatial
// features against the cost of classifying them.
//
//   elm_features_bench MODEL.npz IMAGE [THREADS [REPEATS]]
//       reads IMAGE whole, forms the model's features of every pixel
//       (model/features, one call for the whole scene) and classifies
//       them (the forward pass, THREADS BLAS threads); prints the best of
//       REPEATS (default 5) of each and their ratio as one JSON line.
//   elm_features_bench stream MODEL.npz IMAGE [THREADS [REPEATS]]
//       forms the features of IMAGE window by window as elm-predict does
//       (its default window rows, apps/predict/feature_scene), once with
//       one reader for the whole pass (each window keeping the rows the one
//       before read) and once with a reader per window (each reading its
//       halo rows again); prints, as one JSON line, the input rows each
//       asks of the scene per row formed, the best of REPEATS times of
//       each pass, and whether both give the same bits.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "feature_scene.hpp"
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

// A scene read through another (not owned), counting the rows asked of it.
class CountedRows final : public elm::raster::SceneReader {
 public:
  explicit CountedRows(elm::raster::SceneReader &inner) : inner_(inner) {
    width_ = inner.width();
    height_ = inner.height();
    bands_ = inner.bands();
  }
  void read_rows(std::uint32_t first, std::uint32_t count, double *out) override {
    rows_ += count;
    inner_.read_rows(first, count, out);
  }
  std::uint64_t rows_ = 0;

 private:
  elm::raster::SceneReader &inner_;
};

// FNV-1a over the bytes of n doubles, continuing from h.
std::uint64_t fnv(std::uint64_t h, const double *x, std::size_t n) {
  const auto *b = reinterpret_cast<const unsigned char *>(x);
  for (std::size_t i = 0; i < n * sizeof(double); ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

int stream(const std::string &model_path, const std::string &image, int threads, int repeats) {
  const elm::Model model = elm::load_npz(model_path);
  auto scene = elm::raster::open_scene(image, "");
  const std::uint32_t W = scene->width(), H = scene->height();
  const std::size_t F = model.features.output_bands();
  const std::uint32_t block = elm::raster::default_block_rows(
      W, H, static_cast<std::uint32_t>(F), model.neurons(), model.classes.size());
  std::vector<double> out(static_cast<std::size_t>(block) * W * F);
  const auto T = static_cast<unsigned>(std::max(1, threads));
  struct Pass {
    double seconds = std::numeric_limits<double>::infinity();
    std::uint64_t rows = 0, hash = 0;
  } kept, again;
  for (int r = 0; r < repeats; ++r) {
    for (const bool per_window : {false, true}) {
      Pass &p = per_window ? again : kept;
      auto counted = std::make_unique<CountedRows>(*scene);
      CountedRows *count = counted.get();
      std::unique_ptr<elm::raster::SceneReader> reader =
          per_window ? nullptr : elm::apps::feature_scene(std::move(counted), model.features, T, 0, H);
      std::uint64_t hash = 1469598103934665603ull, rows = 0;
      const double start = now();
      for (std::uint32_t at = 0; at < H; at += block) {
        const std::uint32_t n = std::min(block, H - at);
        if (per_window) {
          auto one = std::make_unique<CountedRows>(*scene);
          CountedRows *c = one.get();
          elm::apps::feature_scene(std::move(one), model.features, T, 0, H)
              ->read_rows(at, n, out.data());
          rows += c->rows_;
        } else {
          reader->read_rows(at, n, out.data());
        }
        hash = fnv(hash, out.data(), static_cast<std::size_t>(n) * W * F);
      }
      p.seconds = std::min(p.seconds, now() - start);
      p.rows = per_window ? rows : count->rows_;
      p.hash = hash;
    }
  }
  std::printf(
      "{\"rows\": %u, \"cols\": %u, \"bands\": %u, \"spatial\": \"%s\", \"pca\": \"%s\", "
      "\"halo\": %d, "
      "\"window_rows\": %u, \"threads\": %d, \"kept_rows_read_per_row\": %.3f, "
      "\"again_rows_read_per_row\": %.3f, \"kept_seconds\": %.4f, \"again_seconds\": %.4f, "
      "\"same_bits\": %s}\n",
      H, W, scene->bands(), model.features.spatial_text().c_str(),
      model.features.pca_mean.empty()
          ? ""
          : (" --pca " + std::to_string(model.features.components())).c_str(),
      model.features.halo(), block,
      threads, static_cast<double>(kept.rows) / H, static_cast<double>(again.rows) / H,
      kept.seconds, again.seconds, kept.hash == again.hash ? "true" : "false");
  return kept.hash == again.hash ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const bool streamed = argc > 1 && std::string(argv[1]) == "stream";
  if (streamed) ++argv, --argc;
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: elm_features_bench [stream] MODEL.npz IMAGE [THREADS [REPEATS]]\n");
    return 2;
  }
  try {
    if (streamed)
      return stream(argv[1], argv[2], argc > 3 ? std::atoi(argv[3]) : 1,
                    argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
    return run(argv[1], argv[2], argc > 3 ? std::atoi(argv[3]) : 1,
               argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "elm_features_bench: %s\n", e.what());
    return 1;
  }
}
