// The keys every tool's report shares.
#include "report_keys.hpp"

#include "text.hpp"
#include "tool_run.hpp"

namespace elm::apps {

using json = nlohmann::ordered_json;

// Builds JSON fragments for the tools' reports; ordered_json keeps the keys in the order written
// here.
json report_header(const std::string &tool, const std::string &command_line) {
  return {{"tool", tool}, {"version", tool_version()}, {"command_line", command_line}};
}

json input_json(const std::string &path, const std::string &format, const std::string &variable) {
  // json_text makes any path valid UTF-8; by default the library's dump throws on bytes that are
  // not.
  return {{"path", json_text(path)},
          {"format", format},
          {"variable", variable.empty() ? json(nullptr) : json(json_text(variable))}};
}

void put_seed(json &j, const std::string &key, std::uint64_t seed) {
  j[key] = seed;
  j[key + "_text"] = std::to_string(seed);
}

}  // namespace elm::apps
