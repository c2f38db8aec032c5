// Confusion counts and the accuracy figures drawn from them.
#include "accuracy.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace elm {
namespace {

// Counts how mapped labels meet reference labels and derives accuracy figures from the counts.
// ConfusionCounter::add gives each new label the next index and tallies pairs in a square matrix;
// result sorts those labels and passes the reordered counts to evaluate_counts, which adds figures
// per class. overall_accuracy needs no labels and works from a ready matrix. Both routes share
// margins_of and figures_of, so their overall figures agree. Matrix rows are reference classes and
// columns mapped ones. summarize_runs averages finished evaluations.
constexpr std::int64_t kSmallLabels = 4096;

// The sums of a k x k matrix of counts held row by row; total over every
// count, in index order.
struct Margins {
  std::vector<double> row, col;
  double diagonal = 0.0, total = 0.0;
};

// counts must hold k * k values: fewer would be read past the end, more would enter total alone.
Margins margins_of(const std::vector<double> &counts, std::size_t k) {
  Margins m;
  for (double c : counts) m.total += c;
  m.row.assign(k, 0.0);
  m.col.assign(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      m.row[i] += counts[i * k + j];
      m.col[j] += counts[i * k + j];
    }
    // "none" is never a reference class: its diagonal is empty.
    m.diagonal += counts[i * k + i];
  }
  return m;
}

// OA .. AD from the sums; NaN where a division has nothing to divide by.
Accuracy figures_of(const Margins &m, const std::vector<double> &counts, std::size_t k) {
  // Rows (0,0,0), (0,4,1), (1,1,3) give OA 0.7, AA 0.7, chance 0.45 and Kappa 0.25 / 0.55 = 0.455;
  // QD is 0.1 and AD 0.2, which together make 1 - OA.
  Accuracy a;
  const double total = m.total;
  a.OA = m.diagonal / total;
  double recall_sum = 0.0, chance = 0.0, quantity = 0.0, allocation = 0.0;
  int with_reference = 0;
  for (std::size_t g = 0; g < k; ++g) {
    const double correct = counts[g * k + g];
    // A class without reference pixels has no recall and is left out of the mean; with none at all
    // AA becomes 0 / 0, a NaN.
    if (m.row[g] > 0.0) {
      recall_sum += correct / m.row[g];
      ++with_reference;
    }
    const double pr = m.row[g] / total, pc = m.col[g] / total, pd = correct / total;
    chance += pr * pc;
    quantity += std::fabs(pr - pc);
    allocation += std::fmin(pr - pd, pc - pd);
  }
  a.AA = recall_sum / with_reference;
  a.Kappa = (a.OA - chance) / (1.0 - chance);
  a.QD = 0.5 * quantity;
  a.AD = allocation;
  return a;
}

}  // namespace

MeanStd mean_std(const std::vector<double> &values) {
  MeanStd r;
  if (values.empty()) return r;
  for (double v : values) r.mean += v;
  r.mean /= static_cast<double>(values.size());
  if (values.size() > 1) {
    double sum = 0.0;
    for (double v : values) sum += (v - r.mean) * (v - r.mean);
    // Divides by n - 1, the sample deviation: 2 and 4 give 1.414. A single value leaves std as it
    // started.
    r.std = std::sqrt(sum / static_cast<double>(values.size() - 1));
  }
  return r;
}

std::size_t ConfusionCounter::index(std::int64_t label) {
  if (label >= 0 && label < kSmallLabels) {
    if (small_.empty()) small_.assign(kSmallLabels, 0);
    // The table holds index + 1, so that 0 can mean a label not seen yet.
    if (small_[label]) return static_cast<std::size_t>(small_[label] - 1);
  } else if (auto it = large_.find(label); it != large_.end()) {
    return it->second;
  }
  const std::size_t i = labels_.size();
  labels_.push_back(label);
  // Every row gains a column before the new full-length row is added, so counts_ stays square.
  for (auto &row : counts_) row.push_back(0);
  counts_.emplace_back(labels_.size(), 0);
  if (label >= 0 && label < kSmallLabels)
    small_[label] = static_cast<int>(i + 1);
  else
    large_[label] = i;
  return i;
}

void ConfusionCounter::add(std::size_t n, const std::int64_t *reference,
                           const std::int64_t *mapped) {
  for (std::size_t p = 0; p < n; ++p) {
    // A reference of 0 is unlabelled and skipped, but a mapped 0 still counts, as a miss.
    if (reference[p] == 0) continue;
    // Both indices are fetched before counts_ is touched, since index() can grow it and move its
    // rows.
    const std::size_t r = index(reference[p]);
    const std::size_t m = index(mapped[p]);
    ++counts_[r][m];
  }
}

Evaluation ConfusionCounter::result() const {
  std::vector<std::int64_t> categories = labels_;
  categories.push_back(0);
  std::sort(categories.begin(), categories.end());
  categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
  const std::size_t k = categories.size();
  auto position = [&](std::int64_t label) {
    return static_cast<std::size_t>(std::lower_bound(categories.begin(), categories.end(), label) -
                                    categories.begin());
  };
  std::vector<std::uint64_t> counts(k * k, 0);
  // Moves counts from first-seen to sorted order: with 5 seen before 2, the categories are 0, 2, 5
  // and counts_[0][1] lands at 2 * 3 + 1 = 7.
  for (std::size_t i = 0; i < labels_.size(); ++i)
    for (std::size_t j = 0; j < labels_.size(); ++j)
      counts[position(labels_[i]) * k + position(labels_[j])] += counts_[i][j];
  return evaluate_counts(std::move(categories), std::move(counts));
}

Accuracy overall_accuracy(const std::vector<double> &counts, std::size_t k) {
  const Margins m = margins_of(counts, k);
  return figures_of(m, counts, k);
}

Evaluation evaluate_counts(std::vector<std::int64_t> categories,
                           std::vector<std::uint64_t> counts) {
  Evaluation e;
  e.categories = std::move(categories);
  e.counts = std::move(counts);
  const std::size_t k = e.categories.size();
  const std::vector<double> as_double(e.counts.begin(), e.counts.end());
  const Margins m = margins_of(as_double, k);
  if (m.total == 0.0)
    throw std::runtime_error(
        "no pixel to score: the ground truth labels none of the mapped pixels");
  e.scored = static_cast<std::uint64_t>(m.total);
  e.accuracy = figures_of(m, as_double, k);

  const std::vector<double> &row = m.row, &col = m.col;
  for (std::size_t g = 1; g < k; ++g) {
    // Skips classes found in neither, which also keeps F1's divisor above 0.
    if (row[g] == 0.0 && col[g] == 0.0) continue;
    ClassAccuracy c;
    c.label = e.categories[g];
    c.labelled = static_cast<std::uint64_t>(row[g]);
    c.mapped = static_cast<std::uint64_t>(col[g]);
    c.correct = e.at(g, g);
    if (c.labelled) c.producers = static_cast<double>(c.correct) / row[g];
    if (c.mapped) c.users = static_cast<double>(c.correct) / col[g];
    // F1 = 2 TP / (2 TP + FP + FN): 0 for a class mapped or labelled but never right.
    c.f1 = 2.0 * static_cast<double>(c.correct) / (row[g] + col[g]);
    e.classes.push_back(c);
  }
  return e;
}

RunsSummary summarize_runs(const std::vector<Evaluation> &runs) {
  std::vector<double> oa, aa, kappa;
  std::map<std::int64_t, std::vector<double>> producers;
  for (const auto &e : runs) {
    oa.push_back(e.accuracy.OA);
    aa.push_back(e.accuracy.AA);
    kappa.push_back(e.accuracy.Kappa);
    // A class without reference pixels in a run adds nothing there, so its mean may rest on fewer
    // values than there are runs.
    for (const auto &c : e.classes)
      if (c.producers) producers[c.label].push_back(*c.producers);
  }
  RunsSummary s;
  s.OA = mean_std(oa);
  s.AA = mean_std(aa);
  s.Kappa = mean_std(kappa);
  for (const auto &[label, values] : producers) s.producers[label] = mean_std(values);
  return s;
}

}  // namespace elm
