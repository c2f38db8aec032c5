// report_keys.hpp: the keys every tool's JSON report shares, written in one
// place so that the same thing has the same key everywhere (docs/report.md).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace elm::apps {

// "tool", "version" and "command_line", the first keys of every report.
nlohmann::ordered_json report_header(const std::string &tool, const std::string &command_line);

// A file read: "path" (as json_text), "format" and, for a MATLAB file,
// "variable" (null otherwise).
nlohmann::ordered_json input_json(const std::string &path, const std::string &format,
                                  const std::string &variable = "");

// A seed under key and key + "_text": the integer, and the same number as a
// decimal string for readers whose numbers are doubles (seeds reach 2^64 - 1,
// beyond the 2^53 a double holds exactly).
void put_seed(nlohmann::ordered_json &j, const std::string &key, std::uint64_t seed);

// The labels made unlabelled (raster's Unlabelled: label, pixels, nodata),
// each as "label", "pixels" and "source" ("nodata" or "ignore_label").
template <class List>
nlohmann::ordered_json unlabelled_json(const List &list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto &u : list)
    out.push_back(
        {{"label", u.label}, {"pixels", u.pixels}, {"source", u.nodata ? "nodata" : "ignore_label"}});
  return out;
}

}  // namespace elm::apps
