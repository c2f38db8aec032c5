// A scene read as a model's features, window by window with halo rows.
#include "feature_scene.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace elm::apps {
namespace {

class FeatureScene : public raster::SceneReader {
 public:
  FeatureScene(std::unique_ptr<raster::SceneReader> inner, const elm::FeatureRecipe &recipe,
               unsigned threads, std::uint32_t first, std::uint32_t last)
      : inner_(std::move(inner)), recipe_(recipe), threads_(threads), own_first_(first),
        own_last_(last) {
    width_ = inner_->width();
    height_ = inner_->height();
    bands_ = static_cast<std::uint32_t>(recipe_.output_bands());
    georef_ = inner_->georef();
    format_ = inner_->format();
    streamed_ = inner_->streamed();
  }

  void read_rows(std::uint32_t first, std::uint32_t count, double *out) override {
    const auto [in_first, in_count] = elm::input_rows(recipe_, first, count, height_);
    const std::uint32_t in_end = in_first + in_count;
    // The rows held from the window before that this one needs move to
    // their place; only the others are read and projected.
    const std::uint32_t keep_lo = std::max(in_first, held_first_);
    const std::uint32_t keep_hi = std::min(in_end, held_first_ + held_count_);
    const std::size_t W = width_, N = recipe_.components();
    z_.resize(std::max(z_.size(), in_count * W * N));
    valid_.resize(std::max(valid_.size(), in_count * W));
    if (keep_lo < keep_hi) {
      std::memmove(z_.data() + (keep_lo - in_first) * W * N,
                   z_.data() + (keep_lo - held_first_) * W * N,
                   (keep_hi - keep_lo) * W * N * sizeof(double));
      std::memmove(valid_.data() + (keep_lo - in_first) * W,
                   valid_.data() + (keep_lo - held_first_) * W, (keep_hi - keep_lo) * W);
      read_span(in_first, keep_lo, in_first);
      read_span(keep_hi, in_end, in_first);
    } else {
      read_span(in_first, in_end, in_first);
    }
    held_first_ = in_first;
    held_count_ = in_count;
    elm::form_projected_features(recipe_, z_.data(), valid_.data(), in_first, width_, height_,
                                 first, count, out, threads_);
  }

 private:
  // Reads scene rows [a, b) and projects them into z_ and valid_ (whose
  // row 0 is scene row base): the rows the caller asks for as such, the
  // others as halo rows (not counted).
  void read_span(std::uint32_t a, std::uint32_t b, std::uint32_t base) {
    const std::size_t W = width_, N = recipe_.components(), d = inner_->bands();
    const bool pca = !recipe_.pca_mean.empty();
    const std::uint32_t cuts[] = {a, std::clamp(own_first_, a, b), std::clamp(own_last_, a, b), b};
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t rows = cuts[i + 1] - cuts[i];
      if (!rows) continue;
      // Without components the spectra are the projected rows.
      double *z = z_.data() + (cuts[i] - base) * W * N;
      if (pca) raw_.resize(rows * W * d);
      double *into = pca ? raw_.data() : z;
      if (i == 1)
        inner_->read_rows(cuts[i], rows, into);
      else
        inner_->read_halo_rows(cuts[i], rows, into);
      elm::project_pixels(recipe_, into, rows * W, valid_.data() + (cuts[i] - base) * W, z,
                          threads_);
    }
  }

  std::unique_ptr<raster::SceneReader> inner_;
  elm::FeatureRecipe recipe_;
  unsigned threads_;
  std::uint32_t own_first_, own_last_;  // the rows the caller asks for
  // Input rows [held_first_, + held_count_): their components (the spectra
  // without components) and validity; raw_ the spectra of rows being read.
  std::vector<double> z_, raw_;
  std::vector<unsigned char> valid_;
  std::uint32_t held_first_ = 0, held_count_ = 0;
};

}  // namespace

std::unique_ptr<raster::SceneReader> feature_scene(std::unique_ptr<raster::SceneReader> scene,
                                                   const elm::FeatureRecipe &recipe,
                                                   unsigned threads, std::uint32_t first,
                                                   std::uint32_t last) {
  return std::make_unique<FeatureScene>(std::move(scene), recipe, threads, first, last);
}

}  // namespace elm::apps
