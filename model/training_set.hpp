// training_set.hpp: elm-train's training draw. Classes are the label
// values of a ground truth (0 and ignored values are unlabelled); each
// gets a quota by one protocol, and the pixels are drawn without
// repetition from one generator stream.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace elm::core {
class Rng;
}

namespace elm {

enum class Protocol {
  Half,      // half of each class (at least 1 pixel)
  Samples,   // "a;b;c": a pixels of class 1, b of class 2, ...; 0, negative or missing: half
  PerClass,  // N pixels of every class; a smaller class gives what it has
  Fraction,  // floor(F * pixels) of each class, at least 1
};

struct SamplingPlan {
  Protocol protocol = Protocol::Half;
  std::vector<long long> samples;  // Samples: the value for class 1, 2, ...
  std::uint64_t per_class = 0;     // PerClass
  double fraction = 0.5;           // Fraction, in (0, 1]
};

struct ClassQuota {
  std::int64_t label = 0;
  std::uint64_t labelled = 0;     // pixels of the class
  std::uint64_t quota = 0;        // pixels to draw
  bool short_of_request = false;  // PerClass: the class has fewer pixels than asked
};

// The classes present in labels (whole numbers >= 0, one per pixel, 0
// unlabelled), ascending, with their quotas. Throws elm::ModelError for a
// Samples value that asks for more pixels than its class has (remedy
// FewerSamples), or for a single class.
std::vector<ClassQuota> quotas_for(const std::vector<double> &labels, const SamplingPlan &plan);
// The same from the labelled pixels of each class (label 0 absent).
std::vector<ClassQuota> quotas_for(const std::map<std::int64_t, std::uint64_t> &counts,
                                   const SamplingPlan &plan);

// draw_training's choice without the labels: for each quota in order, the
// ranks (from 0, in raster order among the class's labelled pixels) of the
// pixels drawn, ascending. The generator is advanced as draw_training
// advances it; memory is the quota's ranks (or the class's, when most of
// it is drawn).
std::vector<std::vector<std::uint64_t>> draw_ranks(const std::vector<ClassQuota> &quotas,
                                                   elm::core::Rng &rng);

// Turns ranks into pixels: fed every pixel's label in raster order, says
// whether that pixel is drawn.
class RankLocator {
 public:
  RankLocator(const std::vector<ClassQuota> &quotas,
              std::vector<std::vector<std::uint64_t>> ranks);
  bool drawn(std::int64_t label);

 private:
  std::vector<std::vector<std::uint64_t>> ranks_;
  std::vector<std::uint64_t> seen_, next_;
  std::map<std::int64_t, std::size_t> index_;
};

// Draws each class's quota from its pixels (in raster order) by a partial
// Fisher-Yates shuffle with rng.below, classes in ascending order; returns
// the drawn pixels' indices in ascending order.
std::vector<std::int64_t> draw_training(const std::vector<double> &labels,
                                        const std::vector<ClassQuota> &quotas, elm::core::Rng &rng);

// The by-polygon draw: whole features (polygons) rather than pixels, so
// that no feature gives pixels to both training and test. Per class, in
// ascending order, the class's features are shuffled (Fisher-Yates with
// rng.below, features in order of their first pixel) and taken while the
// pixels taken are fewer than the class's quota; at least one feature is
// taken, and one is left for testing when the class has two or more.
// feature holds each pixel's feature id (-1 none; labelled pixels have
// one). Returns every pixel of the taken features, ascending.
std::vector<std::int64_t> draw_by_feature(const std::vector<double> &labels,
                                          const std::vector<std::int64_t> &feature,
                                          const std::vector<ClassQuota> &quotas,
                                          elm::core::Rng &rng);

// "Balanced" class weights for the n labels y: each row of class k gets
// n / (K * n_k), K the number of classes and n_k the rows of class k, so
// that every class weighs the same in the weighted normal equations.
std::vector<double> balanced_weights(const std::int64_t *y, std::size_t n);

// The same quotas drawn in whole blocks: the scene (width columns) cut into
// size x size blocks from its top-left corner, the blocks taken in an
// order shuffled with rng.below (Fisher-Yates over all of them); a block is
// taken whole (every labelled pixel of a class of quotas) while it holds a
// pixel of a class still short of its quota, so a class may get more than
// its quota. Returns the drawn pixels' indices in ascending order; every
// other labelled pixel is a test pixel, none of them in a training block.
std::vector<std::int64_t> draw_training_blocks(const std::vector<double> &labels,
                                               std::uint32_t width,
                                               const std::vector<ClassQuota> &quotas,
                                               std::uint32_t size, elm::core::Rng &rng);

}  // namespace elm
