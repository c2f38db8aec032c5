// The .npy header writer against the parser, and the sample decoder.
#include "npy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace npy = elm::npy;

// A shape and the text it must have in the header.
struct ShapeCase {
  const char *name;
  std::vector<std::uint64_t> shape;
  const char *tuple;  // as Python writes it
};

class NpyHeader : public ::testing::TestWithParam<ShapeCase> {};

// Checks the writer's text directly and then through the parser, so an error that both share in
// the layout can still show up in the text.
TEST_P(NpyHeader, WrittenHeaderParsesBackAligned) {
  const std::string bytes = npy::make_header("<f8", GetParam().shape);
  // Magic, version, length field, dict, padding and newline together fill whole 64-byte blocks, so
  // the samples start aligned.
  EXPECT_EQ(bytes.size() % 64, 0u);
  EXPECT_EQ(bytes.back(), '\n');
  // Compared as text because a one-element Python tuple needs its trailing comma: (7,) is a tuple,
  // (7) is a number.
  EXPECT_NE(bytes.find(std::string("'shape': ") + GetParam().tuple), std::string::npos);
  const npy::Header h = npy::parse_header(bytes);
  EXPECT_EQ(h.shape, GetParam().shape);
  // type() leaves out the byte order character: "<f8" gives "f8".
  EXPECT_EQ(h.type(), "f8");
  EXPECT_FALSE(h.fortran_order);
  // Nothing follows the header here, so the samples would begin exactly at the end of the string.
  EXPECT_EQ(h.data_offset, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Shapes, NpyHeader,
                         ::testing::ValuesIn(std::vector<ShapeCase>{
                             {"Scalar", {}, "()"},
                             {"Vector", {7}, "(7,)"},
                             {"Matrix", {500, 204}, "(500, 204)"},
                             {"Cube", {83, 86, 204}, "(83, 86, 204)"},
                         }),
                         [](const auto &info) { return std::string(info.param.name); });

// Two 4-byte samples, read into wider integers: the bytes must be swapped and the sign extended.
TEST(NpyDecode, ConvertsAndSwapsBigEndianSamples) {
  std::string file = npy::make_header(">i4", {2});
  // The length 8 is given because the literal starts with zero bytes, which would otherwise end
  // the string. 00 00 01 02 is 1 * 256 + 2 = 258, and ff ff ff fe is -2 in two's complement.
  file += std::string("\x00\x00\x01\x02\xff\xff\xff\xfe", 8);
  const npy::Header h = npy::parse_header(file);
  std::int64_t out[2];
  npy::decode(h, file.data() + h.data_offset, 2, out);
  EXPECT_EQ(out[0], 258);
  EXPECT_EQ(out[1], -2);
}

TEST(NpyDecode, RefusesUnknownType) {
  // The 16 bytes of one sample are present, so the type is the reason for the refusal, not a short
  // file.
  const std::string file = npy::make_header("<c16", {1}) + std::string(16, '\0');
  EXPECT_THROW(npy::parse_header(file), npy::Error);  // before any sample is looked at
}

// Headers NumPy would not write are refused, each with its reason; what it
// writes (any key order, one-element tuples, version 2.0) is read.
struct HeaderCase {
  const char *name;
  std::string dict;     // the header's dict literal, padded and ended here
  const char *message;  // "" when the header is read
  int major = 1;
};
// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

// Builds the file by hand instead of with make_header, so that a case can hold any dict text,
// malformed ones included.
std::string npy_file(const HeaderCase &c) {
  std::string header = c.dict;
  // Six bytes of magic and two of version, then a length field of two bytes in version 1 or four
  // in version 2.
  const std::size_t preamble = c.major == 1 ? 10 : 12;
  // Pads so that preamble, dict and newline (the + 1) end on a multiple of 64. A 57-character dict
  // in version 1 makes 68, so 60 spaces bring it to 128. The outer % 64 adds none when the sum
  // already fits.
  header.append((64 - (preamble + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  std::string out("\x93NUMPY", 6);
  out += static_cast<char>(c.major);
  out += '\0';
  // The length is little-endian and counts padding and newline. For the 128-byte example it is
  // 118, stored as 76 00 in hex.
  for (std::size_t i = 0; i < preamble - 8; ++i)
    out += static_cast<char>((header.size() >> (8 * i)) & 0xff);
  // 64 zero bytes stand as samples; the largest accepted case needs 48 (2 x 3 doubles, or 2 x 3 x
  // 4 two-byte integers).
  return out + header + std::string(64, '\0');
}

class NpyHeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

// Accepted cases are only checked for a positive size and a shape with dimensions; refused ones
// must give their own reason.
TEST_P(NpyHeaderCheck, ReadsWhatNumPyWritesOnly) {
  const std::string file = npy_file(GetParam());
  if (*GetParam().message == '\0') {
    const npy::Header h = npy::parse_header(file);
    EXPECT_GT(h.size, 0);
    EXPECT_FALSE(h.shape.empty());
    return;
  }
  // Caught by hand, not with EXPECT_THROW, so that the message can be searched. A refusal for
  // another reason than the expected one fails the test.
  try {
    npy::parse_header(file);
    FAIL() << "accepted";
  } catch (const npy::Error &e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Several refused dicts are valid Python: (6) is just the number 6, and a repeated key would
// silently keep its last value. '|f8' claims that byte order does not matter for an 8-byte sample.
// The messages are matched as substrings, so a changed wording in the parser must be changed here
// too.
INSTANTIATE_TEST_SUITE_P(
    All, NpyHeaderCheck,
    ::testing::ValuesIn(std::vector<HeaderCase>{
        {"Written", "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }", ""},
        {"OtherKeyOrder", "{'shape': (4,), 'fortran_order': True, 'descr': '|u1'}", ""},
        {"Version2", "{'descr': '>i2', 'fortran_order': False, 'shape': (2, 3, 4), }", "", 2},
        {"Object", "{'descr': '|O', 'fortran_order': False, 'shape': (2, 3), }",
         "NumPy sample type '|O' is not supported"},
        {"ZeroSize", "{'descr': '<f0', 'fortran_order': False, 'shape': (2, 3), }",
         "NumPy sample type '<f0' is not supported"},
        {"Unicode", "{'descr': '<U8', 'fortran_order': False, 'shape': (2, 3), }",
         "NumPy sample type '<U8' is not supported"},
        {"Structured", "{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (2,), }",
         "NumPy sample type [('a', '<f8')] is not supported"},
        {"NoByteOrder", "{'descr': '|f8', 'fortran_order': False, 'shape': (2, 3), }",
         "is not supported"},
        {"LowerCaseTrue", "{'descr': '<f8', 'fortran_order': true, 'shape': (2, 3), }",
         "fortran_order must be True or False, not true"},
        {"OrderAsNumber", "{'descr': '<f8', 'fortran_order': 1, 'shape': (2, 3), }",
         "fortran_order must be True or False, not 1"},
        {"DuplicateShape",
         "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), 'shape': (4, 5), }",
         "the key 'shape' appears twice"},
        {"FractionalDimension", "{'descr': '<f8', 'fortran_order': False, 'shape': (12.9, 3), }",
         "unreadable NumPy shape"},
        {"NegativeDimension", "{'descr': '<f8', 'fortran_order': False, 'shape': (-2, 3), }",
         "unreadable NumPy shape"},
        {"NumberNotTuple", "{'descr': '<f8', 'fortran_order': False, 'shape': (6), }",
         "the shape is not a tuple"},
        {"MissingKey", "{'descr': '<f8', 'shape': (2, 3), }", "the key 'fortran_order' is missing"},
        {"UnknownKey", "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), 'x': 1, }",
         "unknown key 'x'"},
        {"NotADict", "['descr', '<f8']", "unreadable NumPy header"},
    }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NpyHeaderCheck, RefusesAHeaderWithoutItsNewline) {
  std::string file =
      npy_file({"", "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", ""});
  // The first newline in the file is the header's last byte: the dict has none, and neither the
  // version nor the length bytes equal 10. Overwriting it with a space keeps the length right, so
  // only the missing newline is wrong.
  file[file.find('\n')] = ' ';
  EXPECT_THROW(npy::parse_header(file), npy::Error);
}
