// Per-class accuracies and run statistics.
#include "run_results.hpp"

#include <cmath>

namespace elm::apps {

// Derives per-class accuracies from a confusion matrix and gathers overall figures across runs;
// shown_classes reuses class_scores so that table and matrix list the same classes.
std::vector<ClassScore> class_scores(const Confusion &confusion) {
  const std::uint32_t k = confusion.classes;
  std::vector<ClassScore> scores;
  for (std::uint32_t c = 1; c <= k; ++c) {
    ClassScore s;
    s.label = c;
    // Column 0 counts here, so pixels left without a class lower the producer's accuracy: 8
    // correct, 2 undecided gives 0.8.
    for (std::uint32_t j = 0; j <= k; ++j) s.reference += confusion.at(c, j);
    for (std::uint32_t i = 1; i <= k; ++i) s.mapped += confusion.at(i, c);
    s.correct = confusion.at(c, c);
    // Skipping absent classes also means positions in the result are not labels.
    if (s.reference == 0 && s.mapped == 0) continue;
    if (s.reference > 0) s.producers = static_cast<double>(s.correct) / s.reference;
    if (s.mapped > 0) s.users = static_cast<double>(s.correct) / s.mapped;
    scores.push_back(s);
  }
  return scores;
}

std::vector<std::uint32_t> shown_classes(const Confusion &confusion) {
  std::vector<std::uint32_t> labels;
  for (const auto &s : class_scores(confusion)) labels.push_back(s.label);
  return labels;
}

AccuracyStats accuracy_stats(const std::vector<RunResult> &runs, bool smoothed) {
  std::vector<double> oa, aa, kappa;
  for (const auto &r : runs) {
    // The smoothed result must exist in every run when smoothed is set.
    const result_struct &s = smoothed ? r.smoothed->summary : r.raw.summary;
    oa.push_back(s.OA);
    aa.push_back(s.AA);
    kappa.push_back(s.Kappa);
  }
  return {mean_std(oa), mean_std(aa), mean_std(kappa)};
}

}  // namespace elm::apps
