// Class names and colours: the name shown for a class, and the class table
// (value, name, optional colour) that sets them.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "model.hpp"

namespace elm {
namespace {

// The fields of one CSV line; false when a quote is left open or text
// follows a closing quote.
bool split_fields(std::string_view line, std::vector<std::string> &fields) {
  // Starting from one empty field means there is always a fields[0], which apply_class_table reads
  // without checking the size.
  fields.assign(1, "");
  bool quoted = false, closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        // A doubled quote inside a quoted field stands for one quote, so "a ""b""" is read as a
        // "b"; the extra step of i skips the second of the two.
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
        closed = true;
      }
    } else if (c == ',') {
      fields.emplace_back();
      closed = false;
    } else if (c == '"' && fields.back().find_first_not_of(" \t") == std::string::npos &&
               !closed) {
      // Blanks before an opening quote are dropped. Once a field's quote has closed, only blanks
      // or a comma may follow, and those blanks are dropped too.
      fields.back().clear();
      quoted = true;
    } else if (closed && c != ' ' && c != '\t') {
      return false;
    } else if (!closed) {
      fields.back() += c;
    }
  }
  return !quoted;
}

std::string trimmed(const std::string &s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") + 1 - first);
}

bool integer(const std::string &s, std::int64_t &out) {
  // The longest 64-bit value, -9223372036854775808, has 20 characters, so anything longer is
  // refused before it is converted.
  if (s.empty() || s.size() > 20) return false;
  std::size_t used = 0;
  try {
    out = std::stoll(s, &used);
  } catch (const std::exception &) {
    return false;
  }
  // stoll stops quietly at the first character it can't use and accepts leading blanks or a plus
  // sign. Requiring that all of s was used, and a digit or minus in front, refuses "5x" and "+5".
  return used == s.size() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-');
}

}  // namespace

std::string class_name(const Model &model, std::int64_t label) {
  const auto it = model.class_names.find(label);
  return it != model.class_names.end() ? it->second : "class " + std::to_string(label);
}

void apply_class_table(Model &model, std::string_view text, const std::string &where) {
  // All changes go to a copy that replaces model only at the end, so a throw at any line leaves
  // the caller's model as it was.
  Model out = model;
  std::set<std::int64_t> seen;
  std::size_t number = 0, start = 0;
  std::vector<std::string> fields;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // BOM
    const std::string at = where + ": line " + std::to_string(number) + ": ";
    if (line.find_first_not_of(" \t") == std::string_view::npos || line[0] == '#') continue;
    if (!split_fields(line, fields)) throw ModelError(at + "a quoted field is not closed properly");
    for (std::string &f : fields) f = trimmed(f);
    std::int64_t label = 0;
    if (!integer(fields[0], label)) {
      // Only the very first line may have a first field that isn't an integer; after a leading
      // comment or blank line, a header is refused.
      if (seen.empty() && number == 1) continue;  // a header
      throw ModelError(at + "\"" + fields[0] + "\" is not a class value (an integer)");
    }
    if (fields.size() < 2 || fields.size() > 3 || fields[1].empty())
      throw ModelError(at + "value,name[,colour] expected");
    if (std::find(model.classes.begin(), model.classes.end(), label) == model.classes.end())
      throw ModelError(at + "class " + std::to_string(label) + " is not one of the model's classes");
    if (!seen.insert(label).second)
      throw ModelError(at + "class " + std::to_string(label) + " is given twice");
    out.class_names[label] = fields[1];
    if (fields.size() == 3 && !fields[2].empty()) out.class_colours[label] = fields[2];
    try {
      // Validating after each line ties a bad name or colour to the line that gave it. The
      // message's own prefix, up to its first ": ", is then replaced by that line's position.
      out.validate("class table");
    } catch (const ModelError &e) {
      const std::string what = e.what();
      throw ModelError(at + what.substr(what.find(": ") + 2));
    }
  }
  if (seen.empty()) throw ModelError(where + ": no class is given");
  model = std::move(out);
}

}  // namespace elm
