// run_results.hpp: what one classification run leaves for the report and the
// summary, and the per-class figures drawn from its confusion matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accuracy.hpp"
#include "global_data.h"

namespace elm::apps {

// Confusion counts over the categories 0 .. K as matriz_confusion returns
// them: rows are reference classes, columns the map's classes (column 0
// holds the pixels decided as no class), row-major.
struct Confusion {
  std::uint32_t classes = 0;          // K
  std::vector<std::uint64_t> counts;  // (K + 1) x (K + 1)
  result_struct summary{};

  std::uint64_t at(std::uint32_t reference, std::uint32_t decided) const {
    return counts[static_cast<std::size_t>(reference) * (classes + 1) + decided];
  }
};

struct ClassScore {
  std::uint32_t label = 0;
  std::uint64_t reference = 0;  // scored pixels of this class
  std::uint64_t mapped = 0;     // scored pixels the map gives this class
  std::uint64_t correct = 0;
  std::optional<double> producers;  // correct / reference
  std::optional<double> users;      // correct / mapped
};

// One line per class that has reference pixels or that the map uses
// among the scored pixels, in class order.
std::vector<ClassScore> class_scores(const Confusion &confusion);

// The classes that the table and the matrix show: those of class_scores.
std::vector<std::uint32_t> shown_classes(const Confusion &confusion);

struct RunResult {
  Confusion raw;
  std::optional<Confusion> smoothed;    // with --smooth
  std::vector<std::uint64_t> training;  // drawn pixels per class 0 .. K
  std::vector<std::uint64_t> test;      // scored pixels per class 0 .. K
  double training_seconds = 0.0;        // as the plug-in's log reports them
  double classification_seconds = 0.0;
  double run_seconds = 0.0;  // the whole run call, measured by the tool
  // The drawn pixels, as linear indices p = row * width + column, ascending.
  std::vector<std::uint64_t> training_pixels;
  // class_scores of raw and smoothed: kept for every run, while the full
  // confusion matrices are kept for the last run only.
  std::vector<ClassScore> classes, smoothed_classes;
};

// Mean and standard deviation of OA, AA and Kappa over runs, of the raw
// maps or of the smoothed ones.
struct AccuracyStats {
  MeanStd oa, aa, kappa;
};
AccuracyStats accuracy_stats(const std::vector<RunResult> &runs, bool smoothed);

}  // namespace elm::apps
