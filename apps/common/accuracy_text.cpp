// The accuracy figures as text and JSON.
#include "accuracy_text.hpp"

#include <cmath>
#include <cstdio>

namespace elm::apps {
namespace {

using json = nlohmann::ordered_json;

// Renders evaluations and multi-model summaries in two forms, text for the terminal and JSON for
// the report. The text functions format each line into a fixed buffer and append it to the result,
// with percent and figure covering undefined values. The JSON functions keep the numbers unrounded
// and use null for a missing accuracy. Both forms read the same Evaluation or RunsSummary and
// compute no accuracy themselves.
json optional_number(const std::optional<double> &v) { return v ? json(*v) : json(nullptr); }

// The dash is padded to seven characters, the width of "%6.2f%%", so columns line up: 0.8312 gives
// " 83.12%".
std::string percent(const std::optional<double> &v) {
  if (!v) return "      -";
  char text[16];
  std::snprintf(text, sizeof text, "%6.2f%%", 100.0 * *v);
  return text;
}

}  // namespace

// The scored_pixels text is printed as given; the number after it comes from the evaluation. Index
// 0 of the categories stands for no class, which is why the matrix headings and rows below start
// at 1.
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
  for (std::size_t i = 0; i < k; ++i) none += e.at(i, 0);
  out += "Confusion matrix (rows: reference, columns: map)\n";
  std::snprintf(line, sizeof line, "%8s", "");
  out += line;
  for (std::size_t j = 1; j < k; ++j) {
    std::snprintf(line, sizeof line, " %8lld", static_cast<long long>(e.categories[j]));
    out += line;
  }
  // Nine characters wide, like the " %8lld" headings before it.
  if (none) out += "     none";
  out += "\n";
  for (std::size_t i = 1; i < k; ++i) {
    std::uint64_t sum = 0;
    // The sum starts at column 0 so that a class whose pixels all went undecided still gets its
    // row.
    for (std::size_t j = 0; j < k; ++j) sum += e.at(i, j);
    // Only the row is dropped, not the column, since the map may still use the class. With classes
    // 1 to 3 and no reference pixels for 2, two rows of three columns are printed.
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

// The values go in as they are, so an undefined figure is still a NaN here and becomes null when
// the library writes it.
json accuracy_json(const Accuracy &a) {
  return {{"OA", a.OA}, {"AA", a.AA}, {"Kappa", a.Kappa}, {"QD", a.QD}, {"AD", a.AD}};
}

// Unlike the text form, the matrix keeps category 0 and its empty rows. Row and column i of the
// counts therefore belong to entry i of "labels", which need not equal i.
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

// NaN is tested first because printf would print it as "nan" or "-nan", depending on the platform.
std::string figure(double value) {
  if (std::isnan(value)) return "undefined";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

// The count is used for the heading only; the means and deviations in s are already computed.
std::string runs_text(const RunsSummary &s, std::size_t runs) {
  std::string out = "Over " + std::to_string(runs) + " models (mean +- standard deviation):\n";
  char line[160];
  std::snprintf(line, sizeof line, "OA %s +- %s  AA %s +- %s  Kappa %s +- %s\n",
                figure(s.OA.mean).c_str(), figure(s.OA.std).c_str(), figure(s.AA.mean).c_str(),
                figure(s.AA.std).c_str(), figure(s.Kappa.mean).c_str(),
                figure(s.Kappa.std).c_str());
  out += line;
  // Each class gets its own line, so the text grows with the number of classes while the buffer is
  // reused.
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
  for (const auto &[label, m] : s.producers) classes[std::to_string(label)] = entry(m);
  return {{"OA", entry(s.OA)},
          {"AA", entry(s.AA)},
          {"Kappa", entry(s.Kappa)},
          {"producers_accuracy", classes}};
}

}  // namespace elm::apps
