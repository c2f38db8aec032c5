// The .npy header: a Python dict literal read by looking up its three keys.
#include "npy.hpp"

#include <cstdlib>
#include <sstream>

namespace elm::npy {
namespace {

constexpr char kMagic[] = "\x93NUMPY";

// The text of key's value in the dict literal: a quoted string (quotes
// kept), a tuple (parentheses kept) or a bare word; "" when absent.
std::string dict_value(const std::string &header, const std::string &key) {
  const auto k = header.find("'" + key + "'");
  if (k == std::string::npos) return "";
  auto colon = header.find(':', k);
  if (colon == std::string::npos) return "";
  auto v = header.find_first_not_of(" ", colon + 1);
  if (v == std::string::npos) return "";
  if (header[v] == '\'' || header[v] == '"') {
    const auto end = header.find(header[v], v + 1);
    return end == std::string::npos ? "" : header.substr(v, end - v + 1);
  }
  if (header[v] == '(') {
    const auto end = header.find(')', v);
    return end == std::string::npos ? "" : header.substr(v, end - v + 1);
  }
  const auto end = header.find_first_of(",}", v);
  return header.substr(v, end == std::string::npos ? std::string::npos : end - v);
}

}  // namespace

Header parse_header(std::string_view file) {
  if (file.size() < 10 || file.compare(0, 6, kMagic) != 0) throw Error("not a NumPy .npy file");
  const int major = static_cast<unsigned char>(file[6]);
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
  if (file.size() < start + header_len) throw Error("truncated NumPy header");
  const std::string header(file.substr(start, header_len));
  Header h;
  h.descr = dict_value(header, "descr");
  const std::string order = dict_value(header, "fortran_order");
  const std::string shape = dict_value(header, "shape");
  if (h.descr.size() < 4 || order.empty() || shape.empty())
    throw Error("unreadable NumPy header: " + header);

  const char endian = h.descr[1];
  if (endian != '<' && endian != '>' && endian != '|' && endian != '=')
    throw Error("NumPy sample type " + h.descr + " is not supported");
  h.big_endian = endian == '>' || (endian == '=' && !detail::kLittleEndian);
  h.kind = h.descr[2];
  h.size = std::atoi(h.descr.c_str() + 3);
  h.fortran_order = order == "True";
  std::istringstream s(shape.substr(1, shape.size() - 2));
  std::string item;
  while (std::getline(s, item, ',')) {
    const auto first = item.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(item.c_str() + first, &end, 10);
    if (end == item.c_str() + first) throw Error("unreadable NumPy shape " + shape);
    h.shape.push_back(v);
  }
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
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict += '\n';
  if (dict.size() > 65535) throw Error("NumPy header too long for format version 1.0");
  std::string out(kMagic, 6);
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(dict.size() & 0xff);
  out += static_cast<char>(dict.size() >> 8);
  return out + dict;
}

}  // namespace elm::npy
