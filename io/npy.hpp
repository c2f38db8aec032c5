// npy.hpp: the NumPy .npy format's header, read and written.
//
// A .npy file is the magic "\x93NUMPY", a major and a minor version byte,
// the header's length (2 bytes little-endian in version 1, 4 bytes in 2
// and 3), the header (a Python dict literal
// {'descr': '<f8', 'fortran_order': False, 'shape': (r, c), }) and the
// array's samples. This library parses and writes that header and
// converts the samples of the common numeric types; it knows nothing of
// what the array means. Failures throw npy::Error, whose text names the
// problem only (callers prefix the file's name).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace elm::npy {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Header {
  std::string descr;           // as written, quotes included, e.g. "'<f8'"
  char kind = 0;               // 'f', 'i', 'u', 'b', ...
  int size = 0;                // bytes per sample, from descr (0 or less when unreadable)
  bool big_endian = false;     // samples stored big-endian
  bool fortran_order = false;  // column-major samples
  std::vector<std::uint64_t> shape;
  std::size_t data_offset = 0;  // where the samples start in the file

  // kind and size as one text: "f8", "i4", "u1", "b1", ...
  std::string type() const { return std::string(1, kind) + std::to_string(size); }
};

// Parses the header at the start of file (the whole file, or at least its
// header). Checks the magic, the version (1.0, 2.0 or 3.0), that the header
// is whole, and that it is a dict literal as NumPy writes it: the keys
// descr, fortran_order and shape once each and nothing else, descr a
// string naming a type decode() converts (an object, string, complex or
// structured type is "not supported"), fortran_order True or False, shape
// a tuple of whole numbers, the header ending with a newline. Does not
// check that the samples are all there. On return size > 0.
Header parse_header(std::string_view file);

// The preamble of a version 1.0 file holding an array of the given type
// (descr without quotes, e.g. "<f8") and shape in C order: magic, version,
// length and the header padded with spaces and a newline so that the
// samples start at a multiple of 64 bytes, as NumPy writes it.
std::string make_header(std::string_view descr, const std::vector<std::uint64_t> &shape);

// The descr of T in this machine's byte order ("<f8", "<i8", "|u1", ...).
template <class T>
std::string descr_of();

// Converts count samples of the type h describes, stored at data, to T
// (static_cast, bytes swapped first when stored in the other byte order). Throws Error
// "NumPy sample type ... is not supported" for a type it does not know.
// On entry data holds count * h.size bytes.
template <class T>
void decode(const Header &h, const char *data, std::size_t count, T *out);

// ---- templates

namespace detail {
template <class S, class T>
void convert(const char *data, std::size_t count, bool swap, T *out) {
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char bytes[sizeof(S)];
    std::memcpy(bytes, data + i * sizeof(S), sizeof(S));
    if (swap) std::reverse(bytes, bytes + sizeof(S));
    S v;
    std::memcpy(&v, bytes, sizeof(S));
    out[i] = static_cast<T>(v);
  }
}
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}  // namespace detail

template <class T>
std::string descr_of() {
  static_assert(std::is_arithmetic_v<T>, "a numeric type");
  const char kind = std::is_floating_point_v<T> ? 'f' : std::is_signed_v<T> ? 'i' : 'u';
  const char order = sizeof(T) == 1 ? '|' : detail::kLittleEndian ? '<' : '>';
  return std::string{order, kind} + std::to_string(sizeof(T));
}

// Calls f with a value of the C++ type that type ("f8", "i2", "b1", ...)
// names (its value unused) and returns true, or returns false for a type
// this library does not convert. The one list of the supported types.
template <class F>
bool with_sample_type(const std::string &type, F &&f) {
  if (type == "f8") return f(double{}), true;
  if (type == "f4") return f(float{}), true;
  if (type == "i1") return f(std::int8_t{}), true;
  if (type == "u1" || type == "b1") return f(std::uint8_t{}), true;
  if (type == "i2") return f(std::int16_t{}), true;
  if (type == "u2") return f(std::uint16_t{}), true;
  if (type == "i4") return f(std::int32_t{}), true;
  if (type == "u4") return f(std::uint32_t{}), true;
  if (type == "i8") return f(std::int64_t{}), true;
  if (type == "u8") return f(std::uint64_t{}), true;
  return false;
}

template <class T>
void decode(const Header &h, const char *data, std::size_t count, T *out) {
  const bool swap = h.big_endian == detail::kLittleEndian;
  const bool known = with_sample_type(
      h.type(), [&](auto sample) { detail::convert<decltype(sample)>(data, count, swap, out); });
  if (!known) throw Error("NumPy sample type " + h.descr + " is not supported");
}

}  // namespace elm::npy
