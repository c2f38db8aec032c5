// report.hpp: the JSON report and the terminal summary of a classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "labels.hpp"
#include "run_results.hpp"

namespace elm::apps {

// What was classified, and how.
struct Setup {
  std::string image_path, image_format, image_variable;
  std::string gt_path, gt_format, gt_variable;
  std::uint32_t width = 0, height = 0, bands = 0;
  std::string layout;                   // "PV" or "BV", as read
  std::uint32_t classes = 0;            // K, the largest label
  std::vector<std::uint64_t> labelled;  // pixels per class 0 .. K
  std::string plugin_name, plugin_version;
  int neurons = 0;
  std::string samples;  // the quota text, empty for the plug-in's default
  int runs = 1;
  bool smooth = false;
  std::optional<int> threads;
  bool quiet = false;
  std::string command_line;  // as json_text makes it
  std::string version;
  std::vector<double> ignore_labels;
  std::vector<raster::Unlabelled> unlabelled;  // labels made 0 before the runs
  // The --samples value of each class 1 .. K (index c - 1), when given.
  std::vector<std::optional<long long>> asked;
  std::string sample_log;      // --sample-log, empty when not kept
  double read_seconds = 0.0;   // reading both inputs
  double write_seconds = 0.0;  // writing the maps and the sample log
};

// The report: scene, parameters, training-set size per class, times,
// OA, AA, Kappa, QD, AD, per-class accuracies and the confusion matrix of
// the last run, and every run's figures with their mean and deviation.
nlohmann::ordered_json make_report(const Setup &setup, const std::vector<RunResult> &runs);

// The readable summary printed after the plug-in's log.
std::string summary_text(const Setup &setup, const std::vector<RunResult> &runs);

}  // namespace elm::apps
