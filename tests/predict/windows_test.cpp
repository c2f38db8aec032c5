// The scene readers by windows of rows, against the samples the test wrote.
#include "windows.hpp"

#include <gtest/gtest.h>
#include <matio.h>

#include <filesystem>
#include <functional>

#include "fixtures.hpp"
#include "scratch.hpp"

namespace {

// The three sizes differ so that a reader that mixes up rows, columns and bands cannot pass the
// size checks, and 7 rows leave a remainder for windows of 2 and 3.
constexpr std::uint32_t kRows = 7, kCols = 5, kBands = 3;

// The name does more than label a case: WindowsHoldTheSamplesPixelMajor compares it to choose the
// stored type's conversion, so renaming an entry here without changing it there alters the
// expected values. The streamed field is the answer expected from the opened scene.
struct Format {
  const char *name;
  const char *file;
  std::function<void(const std::string &, const std::vector<double> &)> write;
  bool streamed;
};

void write_matlab(const std::string &path, const std::vector<double> &pixels) {
  // MATLAB arrays are column-major: (r, c, b) at r + rows * c + rows * cols * b.
  std::vector<double> column(pixels.size());
  // For r = 1, c = 2, b = 1 the value 1021.25 moves from pixels[(1 * 5 + 2) * 3 + 1] = pixels[22]
  // to column[1 + 7 * (2 + 5 * 1)] = column[50].
  for (std::uint32_t r = 0; r < kRows; ++r)
    for (std::uint32_t c = 0; c < kCols; ++c)
      for (std::uint32_t b = 0; b < kBands; ++b)
        column[r + kRows * (c + kCols * b)] = pixels[(r * kCols + c) * kBands + b];
  mat_t *mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  size_t dims[3] = {kRows, kCols, kBands};
  // The last argument, 0, makes matio copy the data, so Mat_VarFree releases that copy and leaves
  // the vector alone.
  matvar_t *var = Mat_VarCreate("cube", MAT_C_DOUBLE, MAT_T_DOUBLE, 3, dims, column.data(), 0);
  Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE);
  Mat_VarFree(var);
  Mat_Close(mat);
}

const std::vector<Format> kFormats = {
    {"envi_bsq", "scene.img",
     [](const std::string &p, const std::vector<double> &v) {
       fixture::write_gdal(p, "ENVI", kRows, kCols, kBands, v, GDT_Float64, {"INTERLEAVE=BSQ"});
     },
     true},
    {"envi_bip_int16", "scene.bip",
     [](const std::string &p, const std::vector<double> &v) {
       std::vector<double> whole(v.size());
       // Dropping the fraction before the write (1021.25 becomes 1021) keeps the expected value
       // independent of how GDAL rounds. The largest sample, 6042.25, fits an int16.
       for (std::size_t i = 0; i < v.size(); ++i) whole[i] = static_cast<std::int16_t>(v[i]);
       fixture::write_gdal(p, "ENVI", kRows, kCols, kBands, whole, GDT_Int16, {"INTERLEAVE=BIP"});
     },
     true},
    {"geotiff_tiled_band", "scene.tif",
     [](const std::string &p, const std::vector<double> &v) {
       // A 16 x 16 tile is larger than the 7 x 5 image, so each band sits in one padded tile and a
       // short window needs only part of it.
       fixture::write_gdal(p, "GTiff", kRows, kCols, kBands, v, GDT_Float32,
                           {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "INTERLEAVE=BAND"});
     },
     true},
    {"npy_c_order", "scene.npy",
     [](const std::string &p, const std::vector<double> &v) {
       fixture::write_npy<double>(p, kRows, kCols, kBands, v, false);
     },
     true},
    {"npy_fortran_order_float32", "scene.npy",
     [](const std::string &p, const std::vector<double> &v) {
       fixture::write_npy<float>(p, kRows, kCols, kBands, v, true);
     },
     true},
    {"matlab_v5", "scene.mat", write_matlab, false},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Format.
void PrintTo(const Format &f, std::ostream *os) { *os << f.name; }

class SceneWindows : public ::testing::TestWithParam<Format> {};

// Every window size, including ones that do not divide the rows, gives the
// written samples in the model's pixel-major order, converted as stored.
TEST_P(SceneWindows, WindowsHoldTheSamplesPixelMajor) {
  ScratchDir dir(false);
  const Format &f = GetParam();
  const auto truth = fixture::pixel_major(kRows, kCols, kBands);
  f.write(dir.file(f.file), truth);
  auto scene = cli::open_scene(dir.file(f.file), "");
  ASSERT_EQ(scene->width(), kCols);
  ASSERT_EQ(scene->height(), kRows);
  ASSERT_EQ(scene->bands(), kBands);
  EXPECT_EQ(scene->streamed(), f.streamed);
  for (std::uint32_t block : {1u, 2u, 3u, 7u}) {
    std::vector<double> got;
    for (std::uint32_t first = 0; first < kRows; first += block) {
      // The last window shrinks to the rows left: with block = 3 the windows start at 0, 3 and 6
      // and hold 3, 3 and 1 rows.
      const std::uint32_t count = std::min(block, kRows - first);
      // No written sample is negative, so a slot that read_rows leaves untouched still shows -1
      // and fails the comparison.
      std::vector<double> window(static_cast<std::size_t>(count) * kCols * kBands, -1.0);
      scene->read_rows(first, count, window.data());
      got.insert(got.end(), window.begin(), window.end());
    }
    ASSERT_EQ(got.size(), truth.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Exact equality works for the float formats too, since quarters of this size are exact in a
      // float.
      const double want = f.name == std::string("envi_bip_int16")
                              ? static_cast<std::int16_t>(truth[i])
                          : f.name == std::string("npy_fortran_order_float32") ||
                                  f.name == std::string("geotiff_tiled_band")
                              ? static_cast<float>(truth[i])
                              : truth[i];
      ASSERT_EQ(got[i], want) << "window of " << block << " rows, value " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, SceneWindows, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SceneWindows, GeoTiffKeepsItsGeoreferencing) {
  ScratchDir dir(false);
  fixture::write_gdal(dir.file("g.tif"), "GTiff", kRows, kCols, kBands,
                      fixture::pixel_major(kRows, kCols, kBands), GDT_Float64, {}, true);
  auto scene = cli::open_scene(dir.file("g.tif"), "");
  ASSERT_TRUE(scene->georef().has_transform);
  EXPECT_EQ(scene->georef().transform, fixture::kTransform);
  // Only the EPSG code is looked for, as the WKT text can change on its way through the GeoTIFF
  // keys.
  EXPECT_NE(scene->georef().projection.find("32633"), std::string::npos);
}

// Files the reader must refuse at open, before any output exists.
TEST(SceneWindows, RefusesBrokenScenes) {
  ScratchDir dir(false);
  const auto truth = fixture::pixel_major(kRows, kCols, kBands);
  fixture::write_gdal(dir.file("cut.img"), "ENVI", kRows, kCols, kBands, truth, GDT_Float64);
  // The samples alone take 7 * 5 * 3 * 8 = 840 bytes, so neither 100 here nor 200 below can hold
  // them.
  std::filesystem::resize_file(dir.file("cut.img"), 100);
  fixture::write_npy<double>(dir.file("cut.npy"), kRows, kCols, kBands, truth, false);
  std::filesystem::resize_file(dir.file("cut.npy"), 200);
  std::ofstream(dir.file("text.npy")) << "not numpy";
  for (const char *name : {"cut.img", "cut.npy", "text.npy", "missing.tif"}) {
    try {
      cli::open_scene(dir.file(name), "");
      // This failure is not fatal, so the remaining names are still tried.
      ADD_FAILURE() << name << " was accepted";
    } catch (const cli::InputError &e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(DefaultBlockRows, BoundsTheWindowByTheModelSize) {
  // 64 MiB over (bands + neurons + classes) doubles per pixel.
  EXPECT_EQ(cli::default_block_rows(1000, 100000, 100, 500, 16), 13u);
  EXPECT_EQ(cli::default_block_rows(1000, 5, 100, 500, 16), 5u);        // the whole scene
  EXPECT_EQ(cli::default_block_rows(100000000, 9, 400, 5000, 32), 1u);  // at least a row
}

TEST(WindowGeoref, MovesTheOriginDownTheRows) {
  cli::Georef scene;
  scene.has_transform = true;
  scene.transform = fixture::kTransform;
  scene.projection = "WKT";
  const cli::Georef w = cli::window_georef(scene, 10);
  EXPECT_EQ(w.transform[0], 500000.0);
  // Ten rows of -30 each lower the origin by 300, while x stays because the row term of x is 0.
  EXPECT_EQ(w.transform[3], 4200000.0 - 300.0);
  EXPECT_EQ(w.projection, "WKT");
  // Without a transform the window falls back to a plain pixel grid with y pointing up, so row 4
  // starts at y = -4.
  const cli::Georef grid = cli::window_georef(cli::Georef{}, 4);
  EXPECT_EQ(grid.transform, (std::array<double, 6>{0.0, 1.0, 0.0, -4.0, 0.0, -1.0}));
}

}  // namespace
