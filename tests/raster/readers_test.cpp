// The readers of elm-classify: every format gives the same pixels, in the
// layout of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "labels.hpp"
#include "readers.hpp"
#include "scenes.hpp"
#include "scratch.hpp"

namespace {

using fixture::Cube;

// One way to store a scene: write puts the cube into dir in that form, and layout and format are
// what the reader has to report for it.
struct FormatCase {
  const char *name;
  const char *file;  // what read_raster is given
  // May write more files than the one read: the ENVI cases write scene.img, and one of them is
  // then read through scene.hdr.
  std::function<void(const std::string &dir, const Cube &)> write;
  elm::raster::Layout layout;
  const char *format;
};

// Makes gtest print the case's name in place of its raw bytes.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

// The expected layout follows the order in the file: PV where the bands of a pixel lie together
// (BIP, pixel-interleaved TIFF, C-order NumPy), BV where they do not. BIL, which keeps bands
// together row by row, is also handed on as BV.
std::vector<FormatCase> format_cases() {
  auto envi = [](const char *interleave, GDALDataType type) {
    // Captured by value, because the writer is called long after envi has returned.
    return [=](const std::string &dir, const Cube &cube) {
      fixture::write_gdal(dir + "/scene.img", cube, "ENVI", type, interleave);
    };
  };
  auto tiff = [](const char *interleave, GDALDataType type, std::vector<std::string> options) {
    // The options are copied into the writer too, as the caller's list is gone by the time it
    // runs.
    return [=](const std::string &dir, const Cube &cube) {
      fixture::write_gdal(dir + "/scene.tif", cube, "GTiff", type, interleave, nullptr, nullptr,
                          nullptr, options);
    };
  };
  return {
      {"EnviBsq", "scene.img", envi("BSQ", GDT_Float32), elm::raster::Layout::BV, "GDAL ENVI"},
      {"EnviBil", "scene.img", envi("BIL", GDT_Int16), elm::raster::Layout::BV, "GDAL ENVI"},
      {"EnviBip", "scene.img", envi("BIP", GDT_UInt16), elm::raster::Layout::PV, "GDAL ENVI"},
      {"EnviByHeader", "scene.hdr", envi("BIP", GDT_Float64), elm::raster::Layout::PV, "GDAL ENVI"},
      {"GeoTiff", "scene.tif",
       [](const std::string &dir, const Cube &cube) {
         fixture::write_gdal(dir + "/scene.tif", cube, "GTiff", GDT_Float64);
       },
       elm::raster::Layout::PV, "GDAL GTiff"},
      {"GeoTiffByBand", "scene.tif", tiff("BAND", GDT_UInt16, {}), elm::raster::Layout::BV,
       "GDAL GTiff"},
      {"GeoTiffTiled", "scene.tif",
       tiff("PIXEL", GDT_Float32, {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"}),
       elm::raster::Layout::PV, "GDAL GTiff"},
      {"GeoTiffDeflate", "scene.tif", tiff("PIXEL", GDT_Float64, {"COMPRESS=DEFLATE"}),
       elm::raster::Layout::PV, "GDAL GTiff"},
      {"NpyCOrder", "scene.npy",
       [](const std::string &dir, const Cube &cube) {
         fixture::write_npy<double>(dir + "/scene.npy", cube, "<f8", false);
       },
       elm::raster::Layout::PV, "NumPy"},
      {"NpyFortranBigEndianInt", "scene.npy",
       [](const std::string &dir, const Cube &cube) {
         // Fortran order puts the bands last in the file, hence BV. Big-endian samples have to be
         // byte-swapped on a little-endian machine.
         fixture::write_npy<std::int32_t>(dir + "/scene.npy", cube, ">i4", true, true);
       },
       elm::raster::Layout::BV, "NumPy"},
      {"MatlabV5Compressed", "scene.mat",
       [](const std::string &dir, const Cube &cube) {
         fixture::write_mat<double>(dir + "/scene.mat", {{"cube", cube}}, MAT_FT_MAT5,
                                    MAT_COMPRESSION_ZLIB, MAT_C_DOUBLE, MAT_T_DOUBLE);
       },
       elm::raster::Layout::BV, "MATLAB v5"},
      {"MatlabV5Double", "scene.mat",
       [](const std::string &dir, const Cube &cube) {
         fixture::write_mat<double>(dir + "/scene.mat", {{"cube", cube}}, MAT_FT_MAT5,
                                    MAT_COMPRESSION_NONE, MAT_C_DOUBLE, MAT_T_DOUBLE);
       },
       elm::raster::Layout::BV, "MATLAB v5"},
      // Doubles stored as bytes, as MATLAB saves small whole numbers.
      {"MatlabV5DoubleAsUint8", "scene.mat",
       [](const std::string &dir, const Cube &cube) {
         // The variable's class is double but its stored type is one byte, so the reader has to
         // step through the data by the stored type; eight bytes a sample would run past the end.
         fixture::write_mat<std::uint8_t>(dir + "/scene.mat", {{"cube", cube}}, MAT_FT_MAT5,
                                          MAT_COMPRESSION_NONE, MAT_C_DOUBLE, MAT_T_UINT8);
       },
       elm::raster::Layout::BV, "MATLAB v5"},
      {"MatlabV5Uint16", "scene.mat",
       [](const std::string &dir, const Cube &cube) {
         fixture::write_mat<std::uint16_t>(dir + "/scene.mat", {{"cube", cube}}, MAT_FT_MAT5,
                                           MAT_COMPRESSION_NONE, MAT_C_UINT16, MAT_T_UINT16);
       },
       elm::raster::Layout::BV, "MATLAB v5"},
      {"MatlabV73Single", "scene.mat",
       [](const std::string &dir, const Cube &cube) {
         // Version 7.3 files are HDF5 inside, a different container from v5, yet the result has to
         // look the same.
         fixture::write_mat<float>(dir + "/scene.mat", {{"cube", cube}}, MAT_FT_MAT73,
                                   MAT_COMPRESSION_NONE, MAT_C_SINGLE, MAT_T_SINGLE);
       },
       elm::raster::Layout::BV, "MATLAB v7.3"},
  };
}

class ReaderFormats : public ::testing::TestWithParam<FormatCase> {};

// Writes the same cube in each format and compares every sample by row, column and band. at()
// hides the layout, so one loop serves both orders.
TEST_P(ReaderFormats, GiveTheSamePixelsInTheFilesLayout) {
  ScratchDir dir;
  const Cube cube = fixture::counting_cube();
  GetParam().write(dir.path(), cube);
  const elm::raster::Raster raster = elm::raster::read_raster(dir.file(GetParam().file), "");
  EXPECT_EQ(raster.format, GetParam().format);
  EXPECT_EQ(raster.layout, GetParam().layout);
  ASSERT_EQ(raster.height, cube.rows);
  ASSERT_EQ(raster.width, cube.cols);
  ASSERT_EQ(raster.bands, cube.bands);
  // Checked before the loop, so at() is not asked for samples that were never read. The first
  // factor is widened to keep the product out of 32 bits.
  ASSERT_EQ(raster.samples.size(), std::size_t{cube.rows} * cube.cols * cube.bands);
  for (std::uint32_t r = 0; r < cube.rows; ++r)
    for (std::uint32_t c = 0; c < cube.cols; ++c)
      for (std::uint32_t b = 0; b < cube.bands; ++b)
        ASSERT_EQ(raster.at(r, c, b), cube.value(r, c, b)) << r << "," << c << "," << b;
}

// Read by several threads, a scene of odd sizes, large enough for GDAL
// to share its rows among three, gives the bits one thread reads. Its
// samples fit every sample type of the table.
TEST_P(ReaderFormats, ThreadsReadTheSameSamples) {
  ScratchDir dir;
  // None of 67, 53 and 113 divides by 3 or 4, so however the work is split among the threads, the
  // shares are uneven.
  const Cube cube{67, 53, 113, [](std::uint32_t r, std::uint32_t c, std::uint32_t b) {
                    // The remainder keeps values in 0..250, which even one unsigned byte holds.
                    // The last sample is (462 + 156 + 1232) % 251 = 93.
                    return static_cast<double>((r * 7 + c * 3 + b * 11) % 251);
                  }};
  GetParam().write(dir.path(), cube);
  const elm::raster::Raster one = elm::raster::read_raster(dir.file(GetParam().file), "", 1);
  ASSERT_EQ(one.samples.size(), std::size_t{cube.rows} * cube.cols * cube.bands);
  // The single-threaded read is the reference for the others, so its far corner is checked against
  // the cube first; a scene cut short would show there.
  EXPECT_EQ(one.at(66, 52, 112), cube.value(66, 52, 112));
  for (unsigned threads : {3u, 4u}) {
    const elm::raster::Raster many =
        elm::raster::read_raster(dir.file(GetParam().file), "", threads);
    EXPECT_EQ(many.layout, one.layout);
    EXPECT_EQ(many.width, one.width);
    EXPECT_EQ(many.height, one.height);
    ASSERT_EQ(many.samples.size(), one.samples.size());
    // Compares bits, not values, so even a zero of the other sign would count as a difference.
    EXPECT_EQ(0, std::memcmp(many.samples.data(), one.samples.data(),
                             one.samples.size() * sizeof(double)))
        << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(All, ReaderFormats, ::testing::ValuesIn(format_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Reads a real scene whose height and width are close, 83 and 86, so swapped axes would be easy to
// miss without the exact numbers.
TEST(Readers, SalinasAIsRowsByColumnsByBands) {
  const elm::raster::Raster image =
      elm::raster::read_raster(ELM_DATA_DIR "/salinasA/SalinasA_corrected.mat", "");
  EXPECT_EQ(image.height, 83u);
  EXPECT_EQ(image.width, 86u);
  EXPECT_EQ(image.bands, 204u);
  const elm::raster::Raster gt =
      elm::raster::read_raster(ELM_DATA_DIR "/salinasA/SalinasA_gt.mat", "");
  ASSERT_EQ(gt.bands, 1u);
  // check_labels returns the largest label, 14, not the number of classes, which is six.
  EXPECT_EQ(elm::raster::check_labels(gt, "gt"), 14u);
  std::vector<double> labels = gt.samples;
  // unique drops equal neighbours, so the labels have to be sorted first.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  EXPECT_EQ(labels, (std::vector<double>{0, 1, 10, 11, 12, 13, 14}));
}

TEST(Readers, MatlabVariableIsChosenByName) {
  ScratchDir dir;
  const Cube a = fixture::counting_cube();
  // Both variables have the same size, so the name and the values alone tell which one was read.
  Cube b = a;
  b.value = [](std::uint32_t r, std::uint32_t c, std::uint32_t k) { return -1.0 * (r + c + k); };
  fixture::write_mat<double>(dir.file("two.mat"), {{"a", a}, {"b", b}}, MAT_FT_MAT5,
                             MAT_COMPRESSION_ZLIB, MAT_C_DOUBLE, MAT_T_DOUBLE);
  // b is written second, so a reader that took the first variable would fail.
  const elm::raster::Raster raster = elm::raster::read_raster(dir.file("two.mat"), "b");
  EXPECT_EQ(raster.variable, "b");
  // -(1 + 2 + 2): the minus sign comes from b's own formula.
  EXPECT_EQ(raster.at(1, 2, 2), -5.0);
}

}  // namespace
