// The training draw of elm-train.
#include "training_set.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "core/rng.hpp"
#include "model.hpp"

namespace elm {

// The sorted map is what puts the quotas in ascending order of label, an order the draws below
// depend on.
std::vector<ClassQuota> quotas_for(const std::vector<double> &labels, const SamplingPlan &plan) {
  std::map<std::int64_t, std::uint64_t> counts;
  for (const double label : labels)
    if (label != 0) ++counts[static_cast<std::int64_t>(label)];
  return quotas_for(counts, plan);
}

std::vector<ClassQuota> quotas_for(const std::map<std::int64_t, std::uint64_t> &counts,
                                   const SamplingPlan &plan) {
  if (plan.protocol == Protocol::Samples) {
    // The requests are walked rather than the classes present, so that a request for an absent
    // class is caught too: samples {5, 3} without any pixel of class 2 fails with "has 0 labelled
    // pixels".
    for (std::size_t k = 0; k < plan.samples.size(); ++k) {
      const auto label = static_cast<std::int64_t>(k + 1);
      const long long asked = plan.samples[k];
      const auto it = counts.find(label);
      const std::uint64_t have = it == counts.end() ? 0 : it->second;
      // The sign is tested first; cast to unsigned, a negative request would look enormous.
      if (asked > 0 && static_cast<unsigned long long>(asked) > have)
        throw elm::ModelError("the sampling asks for " + std::to_string(asked) +
                                  " pixels of class " + std::to_string(label) + ", which has " +
                                  std::to_string(have) + " labelled pixels",
                              elm::Remedy::FewerSamples);
    }
  }
  // An empty map passes this test and yields an empty list of quotas.
  if (counts.size() == 1)
    throw elm::ModelError("only class " + std::to_string(counts.begin()->first) +
                          " is labelled; a classifier needs at least 2 classes");
  std::vector<ClassQuota> out;
  for (const auto &[label, n] : counts) {
    // Half, rounded down but at least 1, is the starting value: 7 pixels give 3, and 1 gives 1.
    // Half keeps it, and Samples falls back on it.
    ClassQuota q{label, n, std::max<std::uint64_t>(1, n / 2), false};
    switch (plan.protocol) {
      case Protocol::Half:
        break;
      case Protocol::Samples:
        // Entry 0 is class 1, hence label - 1, which relies on label 0 being absent from counts. A
        // label past the end of the list, or an entry of 0 or less, keeps the half.
        if (static_cast<std::uint64_t>(label) <= plan.samples.size() && plan.samples[label - 1] > 0)
          q.quota = static_cast<std::uint64_t>(plan.samples[label - 1]);
        break;
      case Protocol::PerClass:
        // With per_class 50, a class of 30 pixels gets a quota of 30 and is flagged as short.
        q.quota = std::min(plan.per_class, n);
        q.short_of_request = n < plan.per_class;
        break;
      case Protocol::Fraction:
        // The cast rounds down: a fraction of 0.25 gives 2 of 10 pixels, and 1 of 3 through the
        // lower limit. The minimum keeps the quota within the class, as draw_ranks needs.
        q.quota = std::max<std::uint64_t>(
            1, std::min(n, static_cast<std::uint64_t>(plan.fraction * static_cast<double>(n))));
        break;
    }
    out.push_back(q);
  }
  return out;
}

namespace {

// A partial Fisher-Yates shuffle of 0 .. n - 1 whose untouched positions
// hold their own index: a dense array when many are drawn, else only the
// positions a swap touched.
class Shuffle {
 public:
  // For 8000 pixels the limit is 1000: 100 draws use the map, 2000 the array. Both forms give the
  // same values for the same swaps, so the choice affects memory and not the result.
  Shuffle(std::uint64_t n, std::uint64_t draws) : sparse_(draws < n / 8) {
    if (!sparse_) {
      dense_.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) dense_[i] = i;
    }
  }
  std::uint64_t get(std::uint64_t i) const {
    if (!sparse_) return dense_[i];
    const auto it = moved_.find(i);
    return it == moved_.end() ? i : it->second;
  }
  void swap(std::uint64_t i, std::uint64_t j) {
    if (!sparse_) return std::swap(dense_[i], dense_[j]);
    // Both values are read before either is written, since the first write may change what get
    // returns for the other position.
    const std::uint64_t a = get(i), b = get(j);
    moved_[i] = b;
    moved_[j] = a;
  }

 private:
  bool sparse_;
  std::vector<std::uint64_t> dense_;
  std::unordered_map<std::uint64_t, std::uint64_t> moved_;
};

}  // namespace

std::vector<std::vector<std::uint64_t>> draw_ranks(const std::vector<ClassQuota> &quotas,
                                                   elm::core::Rng &rng) {
  std::vector<std::vector<std::uint64_t>> ranks;
  for (const ClassQuota &q : quotas) {
    Shuffle of(q.labelled, q.quota);
    std::vector<std::uint64_t> drawn;
    drawn.reserve(q.quota);
    // Position i is swapped with one from i to the end, so earlier picks stay put. Of 5 pixels,
    // below(5) = 3 draws rank 3 and leaves 0 in its place; then below(4) = 2 also points to
    // position 3 and draws 0. The quota must not exceed labelled, or the range would run empty.
    for (std::uint64_t i = 0; i < q.quota; ++i) {
      of.swap(i, i + rng.below(q.labelled - i));
      drawn.push_back(of.get(i));
    }
    // RankLocator walks the ranks with a cursor that only moves forward, so they must ascend.
    std::sort(drawn.begin(), drawn.end());
    ranks.push_back(std::move(drawn));
  }
  return ranks;
}

// ranks[k] must belong to quotas[k], so both have to come from the same list in the same order.
RankLocator::RankLocator(const std::vector<ClassQuota> &quotas,
                         std::vector<std::vector<std::uint64_t>> ranks)
    : ranks_(std::move(ranks)), seen_(quotas.size(), 0), next_(quotas.size(), 0) {
  for (std::size_t k = 0; k < quotas.size(); ++k) index_.emplace(quotas[k].label, k);
}

// Each call advances the class's counter, so every pixel must be passed exactly once, in raster
// order. With ranks {0, 3}, the first and fourth pixels of the class return true.
bool RankLocator::drawn(std::int64_t label) {
  const auto it = index_.find(label);
  if (label == 0 || it == index_.end()) return false;
  const std::size_t k = it->second;
  const std::uint64_t rank = seen_[k]++;
  // The end of the list is tested first, so that a class whose ranks are used up reads nothing
  // beyond them.
  if (next_[k] == ranks_[k].size() || ranks_[k][next_[k]] != rank) return false;
  ++next_[k];
  return true;
}

std::vector<std::int64_t> draw_training(const std::vector<double> &labels,
                                        const std::vector<ClassQuota> &quotas,
                                        elm::core::Rng &rng) {
  RankLocator locate(quotas, draw_ranks(quotas, rng));
  std::vector<std::int64_t> drawn;
  for (std::size_t p = 0; p < labels.size(); ++p)
    if (locate.drawn(static_cast<std::int64_t>(labels[p])))
      drawn.push_back(static_cast<std::int64_t>(p));
  return drawn;
}

std::vector<std::int64_t> draw_by_feature(const std::vector<double> &labels,
                                          const std::vector<std::int64_t> &feature,
                                          const std::vector<ClassQuota> &quotas,
                                          elm::core::Rng &rng) {
  // Per class, its features in order of first pixel and their pixels.
  struct Features {
    // Kept beside the map because the map sorts by feature id, while the shuffle must start from
    // the order of first pixels. Renumbering the features thus leaves the draw unchanged.
    std::vector<std::int64_t> order;
    std::map<std::int64_t, std::vector<std::int64_t>> pixels;
  };
  std::map<std::int64_t, Features> of;
  // Creates an entry for each class with a quota, so that the lookup below passes over pixels of
  // other classes.
  for (const ClassQuota &q : quotas) of[q.label];
  for (std::size_t p = 0; p < labels.size(); ++p) {
    if (labels[p] == 0) continue;
    const auto it = of.find(static_cast<std::int64_t>(labels[p]));
    if (it == of.end()) continue;
    auto &[list, pixels] = it->second;
    const auto [at, added] = pixels.try_emplace(feature[p]);
    if (added) list.push_back(feature[p]);
    at->second.push_back(static_cast<std::int64_t>(p));
  }
  std::vector<std::int64_t> drawn;
  for (const ClassQuota &q : quotas) {
    Features &f = of[q.label];
    const std::size_t count = f.order.size();
    // Of three features at most two are taken; a class with a single feature gives it to training
    // and keeps none for testing.
    const std::size_t most = count > 1 ? count - 1 : count;
    std::uint64_t taken = 0;
    // The first feature is taken whatever the quota. With a quota of 10 and shuffled features of
    // 6, 7 and 5 pixels, the second brings the total to 13 and the loop ends.
    for (std::size_t i = 0; i < most && (i == 0 || taken < q.quota); ++i) {
      const std::size_t j = i + static_cast<std::size_t>(rng.below(count - i));
      std::swap(f.order[i], f.order[j]);
      const std::vector<std::int64_t> &pixels = f.pixels[f.order[i]];
      drawn.insert(drawn.end(), pixels.begin(), pixels.end());
      taken += pixels.size();
    }
  }
  std::sort(drawn.begin(), drawn.end());
  return drawn;
}

std::vector<std::int64_t> draw_training_blocks(const std::vector<double> &labels,
                                               std::uint32_t width,
                                               const std::vector<ClassQuota> &quotas,
                                               std::uint32_t size, elm::core::Rng &rng) {
  const std::size_t height = width ? labels.size() / width : 0;
  // Rounded up, so that a remainder forms narrower blocks at the right and bottom edges: 10
  // columns in blocks of 4 give 3 across, the last 2 columns wide.
  const std::size_t across = (width + size - 1) / size, down = (height + size - 1) / size;
  std::map<std::int64_t, std::uint64_t> wanted;
  for (const ClassQuota &q : quotas) wanted[q.label] = q.quota;
  std::vector<std::size_t> order(across * down);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Written as i + 1 < size because size - 1 would wrap around for an empty scene. The last
  // position has nothing left to swap with.
  for (std::size_t i = 0; i + 1 < order.size(); ++i)
    std::swap(order[i], order[i + rng.below(order.size() - i)]);
  std::vector<std::int64_t> drawn, block;
  for (const std::size_t b : order) {
    // With 3 blocks across and size 4, block 5 starts at row 4, column 8.
    const std::size_t r0 = b / across * size, c0 = b % across * size;
    bool short_of = false;
    block.clear();
    for (std::size_t r = r0; r < std::min(height, r0 + size); ++r)
      for (std::size_t c = c0; c < std::min<std::size_t>(width, c0 + size); ++c) {
        const std::size_t p = r * width + c;
        const auto it = wanted.find(static_cast<std::int64_t>(labels[p]));
        if (labels[p] == 0 || it == wanted.end()) continue;
        block.push_back(static_cast<std::int64_t>(p));
        // The whole block is collected before deciding, as one pixel of a class still short is
        // enough to take the others with it.
        short_of |= it->second > 0;
      }
    if (!short_of) continue;
    for (const std::int64_t p : block) {
      std::uint64_t &left = wanted[static_cast<std::int64_t>(labels[static_cast<std::size_t>(p)])];
      // The count is unsigned and stops at 0; pixels beyond the quota are still drawn, which keeps
      // the block whole.
      if (left) --left;
      drawn.push_back(p);
    }
  }
  std::sort(drawn.begin(), drawn.end());
  return drawn;
}

// For labels 1, 1, 1, 2 the weights are 4 / (2 * 3), about 0.67, for class 1 and 4 / (2 * 1) = 2
// for class 2, so the rows of each class add up to 2.
std::vector<double> balanced_weights(const std::int64_t *y, std::size_t n) {
  std::map<std::int64_t, std::uint64_t> counts;
  for (std::size_t i = 0; i < n; ++i) ++counts[y[i]];
  std::vector<double> w(n);
  const double classes = static_cast<double>(counts.size());
  for (std::size_t i = 0; i < n; ++i)
    w[i] = static_cast<double>(n) / (classes * static_cast<double>(counts[y[i]]));
  return w;
}

}  // namespace elm
