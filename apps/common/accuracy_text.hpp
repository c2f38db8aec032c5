// accuracy_text.hpp: the accuracy figures as the tools' summaries and
// reports give them.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "accuracy.hpp"

namespace elm::apps {

// The readable summary: which pixels were scored, the per-class table,
// OA .. AD and the confusion matrix.
std::string evaluation_text(const Evaluation &e, const std::string &scored_pixels);

// A figure of a summary, "%.4f", or "undefined" when it is not a number
// (Kappa with one class scored: the report's null).
std::string figure(double value);

// The report's "accuracy", "classes" and "confusion_matrix".
nlohmann::ordered_json accuracy_json(const Accuracy &a);
nlohmann::ordered_json evaluation_json(const Evaluation &e);

// The summary over several models, as text and as the report's JSON.
std::string runs_text(const RunsSummary &s, std::size_t runs);
nlohmann::ordered_json runs_json(const RunsSummary &s);

}  // namespace elm::apps
