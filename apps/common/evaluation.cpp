// Confusion counts, the accuracy figures drawn from them, and their texts.
#include "evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

namespace elm::apps {
namespace {

using json = nlohmann::ordered_json;

// Turns pairs of reference and mapped labels into a confusion matrix, accuracy figures and
// reports. ConfusionCounter gathers counts in the order labels are first met; result() sorts them
// and hands them to evaluate_counts, which derives the figures. The text and JSON functions only
// format an Evaluation, and summarize_runs condenses several into means and deviations. Label 0
// has a meaning of its own throughout: unlabelled in the reference, "none" in the map.
constexpr std::int64_t kSmallLabels = 4096;

json optional_number(const std::optional<double> &v) { return v ? json(*v) : json(nullptr); }

std::string percent(const std::optional<double> &v) {
  // Seven characters, the width of a formatted figure such as " 87.50%", so that the columns stay
  // aligned.
  if (!v) return "      -";
  char text[16];
  std::snprintf(text, sizeof text, "%6.2f%%", 100.0 * *v);
  return text;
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
    r.std = std::sqrt(sum / static_cast<double>(values.size() - 1));
  }
  return r;
}

std::size_t ConfusionCounter::index(std::int64_t label) {
  if (label >= 0 && label < kSmallLabels) {
    if (small_.empty()) small_.assign(kSmallLabels, 0);
    // The table holds the index plus one, so that 0 can mean a label not met yet. Labels within
    // the table's range avoid the map lookup, which matters as this runs twice per scored pixel.
    if (small_[label]) return static_cast<std::size_t>(small_[label] - 1);
  } else if (auto it = large_.find(label); it != large_.end()) {
    return it->second;
  }
  const std::size_t i = labels_.size();
  labels_.push_back(label);
  // Keeps the matrix square: going from 2 labels to 3, both old rows gain a zero and a new row of
  // three zeros follows. labels_ must already have grown, as its size sets the length of the new
  // row.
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
    // A pixel without a reference label is not scored. A mapped 0 is still counted, as a pixel
    // left without a class, and so weighs against the accuracy.
    if (reference[p] == 0) continue;
    // Both indices are fetched before counts_ is touched, because index() may enlarge the matrix
    // and move its rows.
    const std::size_t r = index(reference[p]);
    const std::size_t m = index(mapped[p]);
    ++counts_[r][m];
  }
}

Evaluation ConfusionCounter::result() const {
  std::vector<std::int64_t> categories = labels_;
  // 0 is added even if it was never met, since evaluate_counts takes the first category to be
  // "none"; unique drops the duplicate when it was met.
  categories.push_back(0);
  std::sort(categories.begin(), categories.end());
  categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
  const std::size_t k = categories.size();
  auto position = [&](std::int64_t label) {
    return static_cast<std::size_t>(std::lower_bound(categories.begin(), categories.end(), label) -
                                    categories.begin());
  };
  std::vector<std::uint64_t> counts(k * k, 0);
  for (std::size_t i = 0; i < labels_.size(); ++i)
    for (std::size_t j = 0; j < labels_.size(); ++j)
      counts[position(labels_[i]) * k + position(labels_[j])] += counts_[i][j];
  return evaluate_counts(std::move(categories), std::move(counts));
}

Evaluation evaluate_counts(std::vector<std::int64_t> categories,
                           std::vector<std::uint64_t> counts) {
  Evaluation e;
  e.categories = std::move(categories);
  e.counts = std::move(counts);
  const std::size_t k = e.categories.size();
  std::vector<double> row(k, 0.0), col(k, 0.0);
  double diagonal = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      row[i] += static_cast<double>(e.at(i, j));
      col[j] += static_cast<double>(e.at(i, j));
    }
    // "none" is never a reference class: its diagonal is empty.
    diagonal += static_cast<double>(e.at(i, i));
  }
  const double total = std::accumulate(row.begin(), row.end(), 0.0);
  // Stops here because each share below is divided by total. It also ensures that at least one
  // class has reference pixels, so the average over with_reference is defined.
  if (total == 0.0)
    throw std::runtime_error(
        "no pixel to score: the ground truth labels none of the mapped pixels");
  e.scored = static_cast<std::uint64_t>(total);

  Accuracy &a = e.accuracy;
  a.OA = diagonal / total;
  double recall_sum = 0.0, chance = 0.0, quantity = 0.0, allocation = 0.0;
  int with_reference = 0;
  for (std::size_t g = 0; g < k; ++g) {
    // Classes without reference pixels have no recall and are left out of the average instead of
    // counting as 0.
    if (row[g] > 0.0) {
      recall_sum += static_cast<double>(e.at(g, g)) / row[g];
      ++with_reference;
    }
    const double pr = row[g] / total, pc = col[g] / total;
    const double pd = static_cast<double>(e.at(g, g)) / total;
    chance += pr * pc;
    quantity += std::fabs(pr - pc);
    // For each class the smaller of what was missed and what was wrongly added. For rows 5 1 and 2
    // 2 (total 10) the allocation is min(0.1, 0.2) + min(0.2, 0.1) = 0.2 and QD is 0.1; together
    // they make 0.3, which is 1 - OA.
    allocation += std::fmin(pr - pd, pc - pd);
  }
  a.AA = recall_sum / with_reference;
  // With the same rows, chance is 0.6 * 0.7 + 0.4 * 0.3 = 0.54 and Kappa is 0.16 / 0.46, about
  // 0.35. If reference and map hold one and the same class, this is 0 / 0, a NaN that figure()
  // prints as "undefined".
  a.Kappa = (a.OA - chance) / (1.0 - chance);
  a.QD = 0.5 * quantity;
  a.AD = allocation;

  // Starts at 1 to pass over "none", which must therefore be the first category.
  for (std::size_t g = 1; g < k; ++g) {
    // Besides dropping empty lines from the report, this keeps the divisor of F1 above zero.
    if (row[g] == 0.0 && col[g] == 0.0) continue;
    ClassAccuracy c;
    c.label = e.categories[g];
    c.labelled = static_cast<std::uint64_t>(row[g]);
    c.mapped = static_cast<std::uint64_t>(col[g]);
    c.correct = e.at(g, g);
    // Left unset without reference pixels, so that reports show "-" or null and not a misleading
    // 0; the user's accuracy below does the same for a class never mapped.
    if (c.labelled) c.producers = static_cast<double>(c.correct) / row[g];
    if (c.mapped) c.users = static_cast<double>(c.correct) / col[g];
    // F1 = 2 TP / (2 TP + FP + FN): 0 for a class mapped or labelled but never right.
    c.f1 = 2.0 * static_cast<double>(c.correct) / (row[g] + col[g]);
    e.classes.push_back(c);
  }
  return e;
}

std::string evaluation_text(const Evaluation &e, const std::string &scored_pixels) {
  std::string out = "Scored pixels: " + scored_pixels + ", " + std::to_string(e.scored) + "\n";
  char line[200];
  std::snprintf(line, sizeof line, "%8s %10s %10s %10s %10s %8s %8s\n", "class", "labelled",
                "mapped", "correct", "producer's", "user's", "F1");
  out += line;
  for (const auto &c : e.classes) {
    std::snprintf(line, sizeof line, "%8lld %10llu %10llu %10llu %10s %8s %8s\n",
                  static_cast<long long>(c.label), static_cast<unsigned long long>(c.labelled),
                  static_cast<unsigned long long>(c.mapped),
                  static_cast<unsigned long long>(c.correct), percent(c.producers).c_str(),
                  percent(c.users).c_str(), percent(c.f1).c_str());
    out += line;
  }
  const Accuracy &a = e.accuracy;
  std::snprintf(line, sizeof line, "OA %s  AA %s  Kappa %s  QD %s  AD %s\n", figure(a.OA).c_str(),
                figure(a.AA).c_str(), figure(a.Kappa).c_str(), figure(a.QD).c_str(),
                figure(a.AD).c_str());
  out += line;
  // Columns: the classes, then "none" when some scored pixel got no class.
  const std::size_t k = e.categories.size();
  std::uint64_t none = 0;
  // Adds up the first column, the scored pixels that got no class; it decides whether the extra
  // column is printed.
  for (std::size_t i = 0; i < k; ++i) none += e.at(i, 0);
  out += "Confusion matrix (rows: reference, columns: map)\n";
  std::snprintf(line, sizeof line, "%8s", "");
  out += line;
  for (std::size_t j = 1; j < k; ++j) {
    std::snprintf(line, sizeof line, " %8lld", static_cast<long long>(e.categories[j]));
    out += line;
  }
  if (none) out += "     none";
  out += "\n";
  for (std::size_t i = 1; i < k; ++i) {
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < k; ++j) sum += e.at(i, j);
    // A class that occurs only in the map has no reference row to show, but keeps its column and
    // its line in the class table.
    if (!sum) continue;
    std::snprintf(line, sizeof line, "%8lld", static_cast<long long>(e.categories[i]));
    out += line;
    for (std::size_t j = 1; j < k; ++j) {
      std::snprintf(line, sizeof line, " %8llu", static_cast<unsigned long long>(e.at(i, j)));
      out += line;
    }
    if (none) {
      std::snprintf(line, sizeof line, " %8llu", static_cast<unsigned long long>(e.at(i, 0)));
      out += line;
    }
    out += "\n";
  }
  return out;
}

json accuracy_json(const Accuracy &a) {
  return {{"OA", a.OA}, {"AA", a.AA}, {"Kappa", a.Kappa}, {"QD", a.QD}, {"AD", a.AD}};
}

json evaluation_json(const Evaluation &e) {
  json classes = json::array();
  for (const auto &c : e.classes) {
    classes.push_back({{"class", c.label},
                       {"reference_pixels", c.labelled},
                       {"mapped_pixels", c.mapped},
                       {"correct", c.correct},
                       {"producers_accuracy", optional_number(c.producers)},
                       {"users_accuracy", optional_number(c.users)},
                       {"f1", optional_number(c.f1)}});
  }
  const std::size_t k = e.categories.size();
  json rows = json::array();
  // Unlike the text, the matrix here is complete, with row and column 0 included, so that the
  // counts match the list of labels position by position.
  for (std::size_t i = 0; i < k; ++i) {
    json row = json::array();
    for (std::size_t j = 0; j < k; ++j) row.push_back(e.at(i, j));
    rows.push_back(row);
  }
  return {
      {"accuracy", accuracy_json(e.accuracy)},
      {"classes", classes},
      {"confusion_matrix",
       {{"labels", e.categories}, {"rows", "reference"}, {"columns", "map"}, {"counts", rows}}}};
}

RunsSummary summarize_runs(const std::vector<Evaluation> &runs) {
  std::vector<double> oa, aa, kappa;
  std::map<std::int64_t, std::vector<double>> producers;
  for (const auto &e : runs) {
    oa.push_back(e.accuracy.OA);
    aa.push_back(e.accuracy.AA);
    kappa.push_back(e.accuracy.Kappa);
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

std::string figure(double value) {
  // A single undefined Kappa makes the mean over the runs NaN as well, and this check then covers
  // the summary too.
  if (std::isnan(value)) return "undefined";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

std::string runs_text(const RunsSummary &s, std::size_t runs) {
  std::string out = "Over " + std::to_string(runs) + " models (mean +- standard deviation):\n";
  char line[160];
  std::snprintf(line, sizeof line, "OA %s +- %s  AA %s +- %s  Kappa %s +- %s\n",
                figure(s.OA.mean).c_str(), figure(s.OA.std).c_str(), figure(s.AA.mean).c_str(),
                figure(s.AA.std).c_str(), figure(s.Kappa.mean).c_str(),
                figure(s.Kappa.std).c_str());
  out += line;
  for (const auto &[label, m] : s.producers) {
    std::snprintf(line, sizeof line, "class %lld: producer's accuracy %.4f +- %.4f\n",
                  static_cast<long long>(label), m.mean, m.std);
    out += line;
  }
  return out;
}

json runs_json(const RunsSummary &s) {
  auto entry = [](const MeanStd &m) { return json{{"mean", m.mean}, {"std", m.std}}; };
  json classes = json::object();
  // Object keys in JSON are strings, hence the conversion. The map is ordered by number and
  // ordered_json keeps insertion order, so class 2 comes before class 10.
  for (const auto &[label, m] : s.producers) classes[std::to_string(label)] = entry(m);
  return {{"OA", entry(s.OA)},
          {"AA", entry(s.AA)},
          {"Kappa", entry(s.Kappa)},
          {"producers_accuracy", classes}};
}

}  // namespace elm::apps
