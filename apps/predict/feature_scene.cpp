// A scene read as a model's features, window by window with halo rows.
#include "feature_scene.hpp"

#include <vector>

namespace elm::apps {
namespace {

class FeatureScene : public raster::SceneReader {
 public:
  FeatureScene(std::unique_ptr<raster::SceneReader> inner, const elm::FeatureRecipe &recipe,
               unsigned threads)
      : inner_(std::move(inner)), recipe_(recipe), threads_(threads) {
    width_ = inner_->width();
    height_ = inner_->height();
    bands_ = static_cast<std::uint32_t>(recipe_.output_bands());
    georef_ = inner_->georef();
    format_ = inner_->format();
    streamed_ = inner_->streamed();
  }

  void read_rows(std::uint32_t first, std::uint32_t count, double *out) override {
    const auto [in_first, in_count] = elm::input_rows(recipe_, first, count, height_);
    const std::size_t row = static_cast<std::size_t>(width_) * inner_->bands();
    raw_.resize(in_count * row);
    // The window's own rows once, the halo's as such (not counted again).
    const std::uint32_t above = first - in_first, below = in_first + in_count - (first + count);
    if (above) inner_->read_halo_rows(in_first, above, raw_.data());
    inner_->read_rows(first, count, raw_.data() + above * row);
    if (below) inner_->read_halo_rows(first + count, below, raw_.data() + (above + count) * row);
    elm::form_features(recipe_, raw_.data(), in_first, in_count, width_, height_, first, count,
                       out, threads_);
  }

 private:
  std::unique_ptr<raster::SceneReader> inner_;
  elm::FeatureRecipe recipe_;
  unsigned threads_;
  std::vector<double> raw_;  // the window's input rows with their halo
};

}  // namespace

std::unique_ptr<raster::SceneReader> feature_scene(std::unique_ptr<raster::SceneReader> scene,
                                                   const elm::FeatureRecipe &recipe,
                                                   unsigned threads) {
  return std::make_unique<FeatureScene>(std::move(scene), recipe, threads);
}

}  // namespace elm::apps
