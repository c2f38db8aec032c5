// The JSON report.
#include "report.hpp"

#include "accuracy.hpp"
#include "report_keys.hpp"
#include "text.hpp"

#include <map>

namespace elm::apps {
namespace {

using json = nlohmann::ordered_json;

// Builds one ordered JSON object from the setup and the finished runs, with keys in insertion
// order. make_report takes the top-level figures from the last run, so runs must hold at least one
// element. It then adds an array with the figures of each run and the statistics over all of them.
// The helpers turn counts, scores and confusion matrices into JSON values, and a missing value
// becomes null instead of 0. The smoothed sections depend on whether the last run has a smoothed
// result.
json optional_number(const std::optional<double> &v) { return v ? json(*v) : json(nullptr); }

// An undefined Kappa stays a NaN in this object; the JSON library writes NaN as null when the
// report is dumped.
json accuracy(const result_struct &r) {
  return {{"OA", r.OA}, {"AA", r.AA}, {"Kappa", r.Kappa}, {"QD", r.QD}, {"AD", r.AD}};
}

// Index 0 (no class) and classes without pixels are left out, so counts {5, 0, 3} give {"2": 3}.
// The explicit object makes an empty result {} and not null.
json per_class(const std::vector<std::uint64_t> &counts) {
  json out = json::object();
  for (std::size_t c = 1; c < counts.size(); ++c)
    if (counts[c] > 0) out[std::to_string(c)] = counts[c];
  return out;
}

// Keeps the order of scores, which class_scores gives by ascending label. Starting from an array
// makes an empty table [] and not null.
json class_table(const std::vector<ClassScore> &scores) {
  json classes = json::array();
  for (const auto &s : scores) {
    classes.push_back({{"class", s.label},
                       {"reference_pixels", s.reference},
                       {"mapped_pixels", s.mapped},
                       {"correct", s.correct},
                       {"producers_accuracy", optional_number(s.producers)},
                       {"users_accuracy", optional_number(s.users)}});
  }
  return classes;
}

// The scores must come from the same confusion matrix, as nothing here compares the two. Unlike
// the class table, the matrix is complete: K = 2 gives labels 0, 1, 2 and three rows of three
// counts, rows of zeros included.
json evaluation(const Confusion &confusion, const std::vector<ClassScore> &scores) {
  const json classes = class_table(scores);
  const std::uint32_t n = confusion.classes + 1;
  json rows = json::array();
  for (std::uint32_t i = 0; i < n; ++i) {
    json row = json::array();
    for (std::uint32_t j = 0; j < n; ++j) row.push_back(confusion.at(i, j));
    rows.push_back(row);
  }
  json labels = json::array();
  for (std::uint32_t c = 0; c < n; ++c) labels.push_back(c);
  return {{"accuracy", accuracy(confusion.summary)},
          {"classes", classes},
          {"confusion_matrix",
           {{"labels", labels}, {"rows", "reference"}, {"columns", "map"}, {"counts", rows}}}};
}

// With smoothed set, every run must hold a smoothed result, because accuracy_stats dereferences it
// without a test.
json statistics(const std::vector<RunResult> &runs, bool smoothed) {
  const AccuracyStats s = accuracy_stats(runs, smoothed);
  auto entry = [](const MeanStd &m) { return json{{"mean", m.mean}, {"std", m.std}}; };
  // Per class, over the runs in which its accuracy is defined.
  std::map<std::uint32_t, std::vector<double>> producers, users;
  for (const auto &r : runs)
    for (const auto &c : smoothed ? r.smoothed_classes : r.classes) {
      // An undefined accuracy adds no value, so it cannot pull the mean down as a 0 would. A class
      // with 0.8, 0.9 and undefined over three runs has the mean 0.85 and "runs" 2.
      if (c.producers) producers[c.label].push_back(*c.producers);
      if (c.users) users[c.label].push_back(*c.users);
    }
  json classes = json::array();
  // The map yields ascending labels. The two "runs" counts of a class can differ, since one
  // accuracy may be defined in a run where the other is not.
  for (const auto &[label, values] : producers) {
    json item = {{"class", label}, {"producers_accuracy", entry(mean_std(values))}};
    item["producers_accuracy"]["runs"] = values.size();
    // Tested first because users[label] would insert an empty vector for a missing label.
    if (users.count(label)) {
      item["users_accuracy"] = entry(mean_std(users[label]));
      item["users_accuracy"]["runs"] = users[label].size();
    }
    classes.push_back(item);
  }
  return {
      {"OA", entry(s.oa)}, {"AA", entry(s.aa)}, {"Kappa", entry(s.kappa)}, {"classes", classes}};
}

}  // namespace

json make_report(const Setup &setup, const std::vector<RunResult> &runs) {
  const RunResult &last = runs.back();
  // Index 0 is skipped so that the total covers real classes only, in line with per_class.
  std::uint64_t drawn = 0;
  for (std::size_t c = 1; c < last.training.size(); ++c) drawn += last.training[c];

  // The command line already went through json_text, so it is passed on as it is, while paths and
  // variable names are converted below.
  json report = report_header("elm-classify", setup.command_line);
  report["plugin"] = {{"name", setup.plugin_name}, {"version", setup.plugin_version}};
  auto variable = [](const std::string &v) {
    return v.empty() ? json(nullptr) : json(json_text(v));
  };
  report["scene"] = {{"image",
                      {{"path", json_text(setup.image_path)},
                       {"format", setup.image_format},
                       {"variable", variable(setup.image_variable)},
                       {"layout", setup.layout}}},
                     {"ground_truth",
                      {{"path", json_text(setup.gt_path)},
                       {"format", setup.gt_format},
                       {"variable", variable(setup.gt_variable)}}},
                     {"width", setup.width},
                     {"height", setup.height},
                     {"bands", setup.bands},
                     {"classes", setup.classes},
                     {"labelled_pixels_per_class", per_class(setup.labelled)}};
  // Added after the scene object is built, so it comes last among the scene's keys.
  report["scene"]["unlabelled"] = unlabelled_json(setup.unlabelled);
  // Index c stands for class c + 1. The test is on the optional and not on its value, so an
  // explicit 0 is kept: {20, unset, 0} gives {"1": 20, "3": 0}.
  json asked = json::object();
  for (std::size_t c = 0; c < setup.asked.size(); ++c)
    if (setup.asked[c]) asked[std::to_string(c + 1)] = *setup.asked[c];
  report["parameters"] = {
      {"neurons", setup.neurons},
      {"samples", setup.samples},
      {"runs", setup.runs},
      {"smooth", setup.smooth},
      {"samples_per_class", asked},
      {"ignore_labels", setup.ignore_labels},
      {"threads", setup.threads ? json(*setup.threads) : json(nullptr)},
      {"sample_log", setup.sample_log.empty() ? json(nullptr) : json(json_text(setup.sample_log))}};
  report["training_samples"] = drawn;
  report["training_samples_per_class"] = per_class(last.training);
  report["test_samples_per_class"] = per_class(last.test);
  report["training_pixels"] = last.training_pixels;
  // Reading and writing are timed once for the whole tool, the other three for the last run.
  // write_seconds must therefore be set before the report is made.
  report["times"] = {{"read_seconds", setup.read_seconds},
                     {"training_seconds", last.training_seconds},
                     {"classification_seconds", last.classification_seconds},
                     {"run_seconds", last.run_seconds},
                     {"write_seconds", setup.write_seconds}};
  // The raw evaluation is spread over the top level, while the smoothed one stays nested under its
  // own key. As raw is const, its operator[] cannot create a key, so the names in this list must
  // match those evaluation returns.
  const json raw = evaluation(last.raw, last.classes);
  for (const auto &key : {"accuracy", "classes", "confusion_matrix"}) report[key] = raw[key];
  if (last.smoothed) report["smoothed"] = evaluation(*last.smoothed, last.smoothed_classes);

  json each = json::array();
  // Takes the summary and the stored class scores but never the counts, because earlier runs no
  // longer hold their full matrices.
  for (const auto &r : runs) {
    json item = accuracy(r.raw.summary);
    item["training_seconds"] = r.training_seconds;
    item["classification_seconds"] = r.classification_seconds;
    item["run_seconds"] = r.run_seconds;
    item["training_samples_per_class"] = per_class(r.training);
    item["training_pixels"] = r.training_pixels;
    item["classes"] = class_table(r.classes);
    if (r.smoothed) {
      item["smoothed"] = accuracy(r.smoothed->summary);
      item["smoothed"]["classes"] = class_table(r.smoothed_classes);
    }
    each.push_back(item);
  }
  report["runs"] = each;
  report["statistics"] = statistics(runs, false);
  if (last.smoothed) report["statistics_smoothed"] = statistics(runs, true);
  return report;
}

}  // namespace elm::apps
