// The terminal summary: the scene, a per-class table, the accuracy line,
// the confusion matrix and, over several runs, the mean and deviation.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "accuracy_text.hpp"
#include "report.hpp"

namespace elm::apps {
namespace {

// Builds the summary by appending printf-style pieces to one string, each piece holding at most
// 511 characters. summary_text writes the scene, parameters and times first, then the class table,
// the accuracy lines and the matrix, and last the statistics when there are several runs. The
// single-run figures come from the last run, so runs must not be empty. The format attribute lets
// the compiler check the arguments against the format string.
__attribute__((format(printf, 2, 3))) void add(std::string &out, const char *fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  out += line;
}

// A dash marks an undefined accuracy, which keeps it apart from a real 0.0000.
std::string fraction(const std::optional<double> &v) {
  if (!v) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", *v);
  return text;
}

// The strings from figure are temporaries that live until the add call ends, so their c_str()
// pointers stay valid.
void accuracy_line(std::string &out, const char *title, const result_struct &r) {
  add(out, "%-14sOA %s  AA %s  Kappa %s  QD %s  AD %s\n", title, figure(r.OA).c_str(),
      figure(r.AA).c_str(), figure(r.Kappa).c_str(), figure(r.QD).c_str(), figure(r.AD).c_str());
}

// Reads the full counts, so it needs a run whose matrix was kept, such as the last. With K = 5 and
// only classes 2 and 5 in use it prints two rows and two columns.
void matrix(std::string &out, const Confusion &c) {
  const auto shown = shown_classes(c);
  bool none = false;
  // The "none" column appears only if a shown class has pixels in column 0. Header and rows test
  // the same flag to stay aligned.
  for (auto i : shown) none = none || c.at(i, 0) > 0;
  add(out,
      "confusion matrix of the test pixels (rows: reference class, columns: class in the map)\n");
  add(out, "%7s", "");
  for (auto j : shown) add(out, " %7u", j);
  if (none) add(out, " %7s", "none");
  add(out, "\n");
  for (auto i : shown) {
    add(out, "%7u", i);
    for (auto j : shown) add(out, " %7llu", static_cast<unsigned long long>(c.at(i, j)));
    if (none) add(out, " %7llu", static_cast<unsigned long long>(c.at(i, 0)));
    add(out, "\n");
  }
}

// Gives for example "a.mat (MAT, variable x)", or "a.mat (MAT)" when there is no variable name.
std::string described(const std::string &path, const std::string &format,
                      const std::string &variable) {
  return path + " (" + format + (variable.empty() ? "" : ", variable " + variable) + ")";
}

}  // namespace

std::string summary_text(const Setup &setup, const std::vector<RunResult> &runs) {
  const RunResult &last = runs.back();
  std::string out;
  std::uint32_t present = 0;
  // Adds 1 for each class with pixels, not the pixels: counts {10, 4, 0, 7} give 2, while the
  // largest label is 3.
  for (std::size_t c = 1; c < setup.labelled.size(); ++c) present += setup.labelled[c] > 0;

  add(out, "\n==== elm-classify summary ====\n");
  add(out, "image:        %s: %u rows x %u columns x %u bands, %s layout\n",
      described(setup.image_path, setup.image_format, setup.image_variable).c_str(), setup.height,
      setup.width, setup.bands, setup.layout.c_str());
  add(out, "ground truth: %s: %u classes with pixels, labels 1 to %u\n",
      described(setup.gt_path, setup.gt_format, setup.gt_variable).c_str(), present, setup.classes);
  // The concatenated string is a temporary that lasts until add returns. Keeping its c_str() in a
  // variable first would leave a dangling pointer.
  add(out, "parameters:   %d hidden neurons; training samples per class: %s\n", setup.neurons,
      setup.samples.empty() ? "half of each class"
                            : ("asked \"" + setup.samples + "\" (drawn: see the table)").c_str());
  // Appended directly, so this text is not bound by the line buffer of add.
  out += raster::describe_unlabelled(setup.unlabelled);
  add(out, "run %zu of %zu:   training %.3f s, classification %.3f s, whole run %.3f s\n",
      runs.size(), runs.size(), last.training_seconds, last.classification_seconds,
      last.run_seconds);
  add(out, "inputs read:  %.3f s\n", setup.read_seconds);
  if (!setup.quiet) {
    std::uint64_t drawn = 0, tested = 0;
    for (std::size_t c = 1; c < last.training.size(); ++c) drawn += last.training[c];
    for (std::size_t c = 1; c < last.test.size(); ++c) tested += last.test[c];
    add(out,
        "the plug-in's log above: its first accuracy block is the training set (%llu pixels), "
        "its second the test set (%llu labelled pixels not drawn)\n",
        static_cast<unsigned long long>(drawn), static_cast<unsigned long long>(tested));
  }
  add(out, "\n");

  // Decides on the extra column for the header and for each row alike.
  const bool asked = !setup.asked.empty();
  add(out, "%7s %9s", "class", "labelled");
  if (asked) add(out, " %9s", "asked");
  add(out, " %9s %9s %9s %11s %9s\n", "training", "test", "correct", "producer's", "user's");
  for (const auto &s : last.classes) {
    // A label beyond the end of either vector shows 0 and is not read out of range.
    const auto labelled = s.label < setup.labelled.size() ? setup.labelled[s.label] : 0;
    const auto drawn = s.label < last.training.size() ? last.training[s.label] : 0;
    add(out, "%7u %9llu", s.label, static_cast<unsigned long long>(labelled));
    if (asked) {
      // Labels start at 1, so label - 1 cannot wrap. A class past the end of asked counts as
      // unset.
      const auto &a = s.label <= setup.asked.size() ? setup.asked[s.label - 1] : std::nullopt;
      // An unset, zero or negative request prints "half"; a request of 20 prints "20".
      add(out, " %9s", a && *a > 0 ? std::to_string(*a).c_str() : "half");
    }
    add(out, " %9llu %9llu %9llu %11s %9s\n", static_cast<unsigned long long>(drawn),
        static_cast<unsigned long long>(s.reference), static_cast<unsigned long long>(s.correct),
        fraction(s.producers).c_str(), fraction(s.users).c_str());
  }
  add(out, "\n");
  accuracy_line(out, "test set:", last.raw.summary);
  if (last.smoothed) accuracy_line(out, "smoothed:", last.smoothed->summary);
  add(out, "\n");
  matrix(out, last.raw);

  // A deviation over a single run would say nothing, so the block needs at least two.
  if (runs.size() > 1) {
    auto stats = [&](const char *title, bool smoothed) {
      const AccuracyStats st = accuracy_stats(runs, smoothed);
      const MeanStd &o = st.oa, &a = st.aa, &k = st.kappa;
      add(out, "%-14sOA %s +- %s  AA %s +- %s  Kappa %s +- %s\n", title, figure(o.mean).c_str(),
          figure(o.std).c_str(), figure(a.mean).c_str(), figure(a.std).c_str(),
          figure(k.mean).c_str(), figure(k.std).c_str());
    };
    add(out, "\nover %zu runs (mean +- standard deviation):\n", runs.size());
    stats("test set:", false);
    if (last.smoothed) stats("smoothed:", true);
  }
  return out;
}

}  // namespace elm::apps
