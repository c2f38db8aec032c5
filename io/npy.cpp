// The .npy header: its dict literal parsed in the forms NumPy writes.
#include "npy.hpp"

#include <cstdint>

namespace elm::npy {
namespace {

// Turns the start of a .npy file into a Header and builds such a start for writing. parse_header
// checks the preamble (magic, version, header length), passes exactly the header's text to
// DictParser, then splits the descr it gets back into byte order, kind and size. DictParser moves
// one cursor from left to right: its readers of strings, booleans, numbers and tuples start at the
// cursor, leave it just past what they accepted and throw on anything else, so there is no
// backtracking. make_header writes version 1.0 only.
constexpr char kMagic[] = "\x93NUMPY";

// The header's dict literal, read as Python's literal syntax reads it and
// only in the forms NumPy writes: string keys, a string descr, True or
// False, a tuple of non-negative whole numbers.
class DictParser {
 public:
  explicit DictParser(std::string_view text) : t_(text) {}

  Header parse() {
    Header h;
    bool have_descr = false, have_order = false, have_shape = false;
    space();
    expect('{');
    for (;;) {
      space();
      // Tested at the start of each round, so a comma before the closing brace is accepted, as in
      // {'shape': (3,), }.
      if (peek() == '}') break;
      const std::string key = string_literal();
      space();
      expect(':');
      space();
      if (key == "descr") {
        once(have_descr, key);
        // A structured type is a list such as [('x', '<f4')]; its raw text goes into the message,
        // and unsupported() does not return.
        if (peek() != '\'' && peek() != '"') unsupported(take_value());
        // Stored in single quotes whichever kind was read; parse_header relies on one quote at
        // each end.
        h.descr = "'" + string_literal() + "'";
      } else if (key == "fortran_order") {
        once(have_order, key);
        h.fortran_order = boolean();
      } else if (key == "shape") {
        once(have_shape, key);
        h.shape = tuple();
      } else {
        throw Error("unreadable NumPy header: unknown key '" + key + "'");
      }
      space();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      space();
      if (peek() != '}') bad("',' or '}' expected");
    }
    ++at_;
    // NumPy pads the header with spaces and ends it with a newline.
    while (at_ < t_.size() && t_[at_] == ' ') ++at_;
    // The length test comes first, so t_ is not read past its end; the newline must be the very
    // last byte.
    if (at_ + 1 != t_.size() || t_[at_] != '\n') bad("the header does not end with a newline");
    if (!have_descr || !have_order || !have_shape)
      bad(std::string("the key '") +
          (!have_descr   ? "descr"
           : !have_order ? "fortran_order"
                         : "shape") +
          "' is missing");
    return h;
  }

 private:
  // The NUL returned at the end matches no character the parser looks for, so callers need no
  // bounds test.
  char peek() const { return at_ < t_.size() ? t_[at_] : '\0'; }
  void space() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t')) ++at_;
  }
  [[noreturn]] void bad(const std::string &what, const char *part = "header") const {
    throw Error("unreadable NumPy " + std::string(part) + " (" + what + "): " + std::string(t_));
  }
  void expect(char c) {
    if (peek() != c) bad(std::string("'") + c + "' expected at byte " + std::to_string(at_));
    ++at_;
  }
  void once(bool &seen, const std::string &key) {
    if (seen) bad("the key '" + key + "' appears twice");
    seen = true;
  }
  // The raw text of a value that is not a string, for a message.
  std::string take_value() {
    const std::size_t start = at_;
    int depth = 0;
    // A comma or '}' inside brackets belongs to the value; outside them it ends the value.
    while (at_ < t_.size() && (depth > 0 || (t_[at_] != ',' && t_[at_] != '}'))) {
      if (t_[at_] == '[' || t_[at_] == '(') ++depth;
      if (t_[at_] == ']' || t_[at_] == ')') --depth;
      ++at_;
    }
    return std::string(t_.substr(start, at_ - start));
  }
  [[noreturn]] void unsupported(const std::string &descr) const {
    throw Error("NumPy sample type " + descr + " is not supported");
  }
  std::string string_literal() {
    const char quote = peek();
    if (quote != '\'' && quote != '"')
      bad("a quoted string expected at byte " + std::to_string(at_));
    const std::size_t end = t_.find(quote, at_ + 1);
    if (end == std::string_view::npos) bad("an unterminated string");
    std::string s(t_.substr(at_ + 1, end - at_ - 1));
    // Escapes are refused, not decoded: the search above would already have stopped at an escaped
    // quote.
    if (s.find('\\') != std::string::npos) bad("an escape in a string");
    at_ = end + 1;
    return s;
  }
  bool boolean() {
    // Matches a prefix only; in Truex the leftover x fails parse()'s test for ',' or '}'.
    if (t_.substr(at_, 4) == "True") {
      at_ += 4;
      return true;
    }
    if (t_.substr(at_, 5) == "False") {
      at_ += 5;
      return false;
    }
    bad("fortran_order must be True or False, not " + take_value());
  }
  std::uint64_t whole_number() {
    const std::size_t start = at_;
    std::uint64_t v = 0;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') {
      const unsigned digit = static_cast<unsigned>(t_[at_] - '0');
      // Tested before multiplying, so v cannot wrap: from 1844674407370955161 a digit 5 gives
      // exactly UINT64_MAX and passes, a digit 6 is refused.
      if (v > (UINT64_MAX - digit) / 10) bad("a dimension out of range", "shape");
      v = v * 10 + digit;
      ++at_;
    }
    if (at_ == start)
      bad("a whole number expected in the shape at byte " + std::to_string(at_), "shape");
    if (at_ - start > 1 && t_[start] == '0') bad("a dimension with a leading zero", "shape");
    return v;
  }
  // (), (n,), (n, m), (n, m, k,) ...; (n) is a number, not a tuple.
  std::vector<std::uint64_t> tuple() {
    std::vector<std::uint64_t> dims;
    expect('(');
    space();
    if (peek() == ')') {
      ++at_;
      return dims;
    }
    bool comma = false;
    for (;;) {
      dims.push_back(whole_number());
      space();
      // Remembers whether the last number had a comma after it: (5,) is one dimension, while (5)
      // is refused below.
      comma = peek() == ',';
      if (comma) {
        ++at_;
        space();
      }
      if (peek() == ')') break;
      if (!comma) bad("',' or ')' expected in the shape at byte " + std::to_string(at_), "shape");
    }
    ++at_;
    if (dims.size() == 1 && !comma) bad("the shape is not a tuple", "shape");
    return dims;
  }

  std::string_view t_;
  std::size_t at_ = 0;
};

// Bytes of a sample of the types decode() converts, or 0.
int supported_size(char order, char kind, std::string_view digits) {
  // Stays 0 when with_sample_type does not know the type and so never calls the lambda. '<f8'
  // gives 8, '|u1' gives 1, '|f8' gives 0.
  int size = 0;
  with_sample_type(std::string(1, kind) + std::string(digits),
                   [&](auto sample) { size = static_cast<int>(sizeof sample); });
  // A byte order is given for every multi-byte type; '|' means none.
  return order == '|' && size > 1 ? 0 : size;
}

}  // namespace

Header parse_header(std::string_view file) {
  // Ten bytes cover magic, version and the 2-byte length, so the reads of file[6] to file[9] below
  // are in range.
  if (file.size() < 10 || file.compare(0, 6, kMagic) != 0) throw Error("not a NumPy .npy file");
  const int major = static_cast<unsigned char>(file[6]);
  const int minor = static_cast<unsigned char>(file[7]);
  std::size_t header_len = 0, start = 0;
  if (major == 1) {
    header_len = static_cast<unsigned char>(file[8]) | static_cast<unsigned char>(file[9]) << 8;
    start = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) throw Error("truncated NumPy header");
    for (int i = 3; i >= 0; --i)
      header_len = header_len << 8 | static_cast<unsigned char>(file[8 + i]);
    start = 12;
  } else {
    throw Error("NumPy format version " + std::to_string(major) + " is not supported");
  }
  if (minor != 0)
    throw Error("NumPy format version " + std::to_string(major) + "." + std::to_string(minor) +
                " is not supported");
  if (file.size() - start < header_len) throw Error("truncated NumPy header");
  Header h = DictParser(file.substr(start, header_len)).parse();

  const std::string type = h.descr.substr(1, h.descr.size() - 2);
  // <f8 splits into '<', 'f' and 8. A shorter text such as f8 has no byte order and is refused
  // just below.
  const char order = type.size() > 2 ? type[0] : '\0';
  if (order != '<' && order != '>' && order != '|' && order != '=')
    throw Error("NumPy sample type " + h.descr + " is not supported");
  h.kind = type[1];
  h.size = supported_size(order, h.kind, std::string_view(type).substr(2));
  if (h.size == 0) throw Error("NumPy sample type " + h.descr + " is not supported");
  h.big_endian = order == '>' || (order == '=' && !detail::kLittleEndian);
  h.data_offset = start + header_len;
  return h;
}

std::string make_header(std::string_view descr, const std::vector<std::uint64_t> &shape) {
  // "(3,)" for one dimension, "(3, 4)" otherwise, as Python writes tuples.
  std::string tuple;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    tuple += std::to_string(shape[i]);
    if (shape.size() == 1)
      tuple += ",";
    else if (i + 1 < shape.size())
      tuple += ", ";
  }
  std::string dict =
      "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (" + tuple + "), }";
  const std::size_t unpadded = 10 + dict.size() + 1;  // preamble, dict, newline
  // A dict of 60 bytes makes 71 with preamble and newline; 57 spaces bring it to 128. The outer
  // remainder turns a padding of 64 into 0.
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict += '\n';
  if (dict.size() > 65535) throw Error("NumPy header too long for format version 1.0");
  std::string out(kMagic, 6);
  out += '\x01';
  out += '\x00';
  // Low byte first: a length of 118 is written as 0x76, 0x00. The check above keeps it within two
  // bytes.
  out += static_cast<char>(dict.size() & 0xff);
  out += static_cast<char>(dict.size() >> 8);
  return out + dict;
}

}  // namespace elm::npy
