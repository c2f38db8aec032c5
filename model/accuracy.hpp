// accuracy.hpp: the accuracy of a class map against a ground truth.
//
// Scored pixels are those whose reference label is a class (not 0, not an
// ignored label, not NoData) and that are not excluded (the model's
// training pixels). Categories are "none" (0, a pixel the map gives no
// class) and the labels that occur in the reference or the map among the
// scored pixels. Figures as elm-classify's report gives them: OA, AA (mean
// producer's accuracy over classes with reference pixels), Kappa, and
// quantity and allocation disagreement after Pontius and Millones (2011),
// QD + AD = 1 - OA.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace elm {

// The mean and sample standard deviation of values (std 0 for one value,
// both 0 for none), summed in their order.
struct MeanStd {
  double mean = 0.0;
  double std = 0.0;
};
MeanStd mean_std(const std::vector<double> &values);

struct ClassAccuracy {
  std::int64_t label = 0;
  std::uint64_t labelled = 0;  // scored reference pixels of the class
  std::uint64_t mapped = 0;    // scored pixels the map gives the class
  std::uint64_t correct = 0;
  std::optional<double> producers, users, f1;
};

struct Accuracy {
  double OA = 0, AA = 0, Kappa = 0, QD = 0, AD = 0;
};

struct Evaluation {
  std::vector<std::int64_t> categories;  // 0 first, then labels ascending
  std::vector<std::uint64_t> counts;     // categories^2, row = reference, column = map
  std::uint64_t scored = 0;
  Accuracy accuracy;
  std::vector<ClassAccuracy> classes;  // labels with reference or mapped pixels

  std::uint64_t at(std::size_t reference, std::size_t mapped) const {
    return counts[reference * categories.size() + mapped];
  }
};

// Counts pixels window by window. reference holds the ground truth's
// labels (0 for an unscored pixel), mapped the map's (0 for no class).
class ConfusionCounter {
 public:
  void add(std::size_t n, const std::int64_t *reference, const std::int64_t *mapped);
  // The figures of what was counted. Throws std::runtime_error when no
  // pixel was scored.
  Evaluation result() const;

 private:
  std::size_t index(std::int64_t label);

  // Categories in order of appearance; small labels found by a table.
  std::vector<std::int64_t> labels_;
  std::vector<int> small_;  // label -> index + 1, for labels below its size
  std::map<std::int64_t, std::size_t> large_;
  std::vector<std::vector<std::uint64_t>> counts_;  // [reference][mapped]
};

// OA, AA, Kappa, QD and AD of a k x k confusion matrix held row by row
// (row: reference, column: map; categories as in Evaluation), its sums
// taken in index order. With nothing counted every figure is NaN, and so
// is Kappa when chance agreement is 1 (one class, mapped without error).
Accuracy overall_accuracy(const std::vector<double> &counts, std::size_t k);

// The figures of a confusion matrix (categories as in Evaluation) with the
// per-class ones. Throws std::runtime_error when nothing was counted.
Evaluation evaluate_counts(std::vector<std::int64_t> categories, std::vector<std::uint64_t> counts);

// Mean and sample standard deviation of OA, AA, Kappa and every class's
// producer's accuracy over several evaluations (one per model).
struct RunsSummary {
  MeanStd OA, AA, Kappa;
  std::map<std::int64_t, MeanStd> producers;  // over the runs where the class has reference pixels
};
RunsSummary summarize_runs(const std::vector<Evaluation> &runs);

}  // namespace elm
