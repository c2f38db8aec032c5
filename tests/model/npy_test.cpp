// The .npy header writer against the parser, and the sample decoder.
#include "npy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace npy = elm::npy;

struct ShapeCase {
  const char *name;
  std::vector<std::uint64_t> shape;
  const char *tuple;  // as Python writes it
};

class NpyHeader : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(NpyHeader, WrittenHeaderParsesBackAligned) {
  const std::string bytes = npy::make_header("<f8", GetParam().shape);
  EXPECT_EQ(bytes.size() % 64, 0u);
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_NE(bytes.find(std::string("'shape': ") + GetParam().tuple), std::string::npos);
  const npy::Header h = npy::parse_header(bytes);
  EXPECT_EQ(h.shape, GetParam().shape);
  EXPECT_EQ(h.type(), "f8");
  EXPECT_FALSE(h.fortran_order);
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

TEST(NpyDecode, ConvertsAndSwapsBigEndianSamples) {
  std::string file = npy::make_header(">i4", {2});
  file += std::string("\x00\x00\x01\x02\xff\xff\xff\xfe", 8);
  const npy::Header h = npy::parse_header(file);
  std::int64_t out[2];
  npy::decode(h, file.data() + h.data_offset, 2, out);
  EXPECT_EQ(out[0], 258);
  EXPECT_EQ(out[1], -2);
}

TEST(NpyDecode, RefusesUnknownType) {
  const std::string file = npy::make_header("<c16", {1}) + std::string(16, '\0');
  const npy::Header h = npy::parse_header(file);
  double out;
  EXPECT_THROW(npy::decode(h, file.data() + h.data_offset, 1, &out), npy::Error);
}
