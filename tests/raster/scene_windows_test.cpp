// The scene readers by windows of rows, against the samples the test wrote.
#include "scene_windows.hpp"

#include <gtest/gtest.h>
#include <matio.h>

#include <filesystem>
#include <functional>

#include "scenes.hpp"
#include "scratch.hpp"

namespace {

// Writes one small cube to disk in several formats, opens each file as a scene and compares rows
// read in windows with the values the cube itself yields. A table of formats drives the main test:
// each entry writes its file, and the same read loop then runs over it. Other tests check
// georeferencing, the refusal of damaged files, the size chosen for a window, and the transform of
// a window further down the scene.
constexpr std::uint32_t kRows = 7, kCols = 5, kBands = 3;

const fixture::Cube kScene = fixture::distinct_cube(kRows, kCols, kBands);

struct Format {
  const char *name;
  const char *file;
  std::function<void(const std::string &)> write;
  // The answer expected from streamed() on the opened scene; of the formats below only the MATLAB
  // file expects false.
  bool streamed;
};

const std::vector<Format> kFormats = {
    {"envi_bsq", "scene.img",
     [](const std::string &p) { fixture::write_gdal(p, kScene, "ENVI", GDT_Float64, "BSQ"); },
     true},
    {"envi_bip_int16", "scene.bip",
     [](const std::string &p) {
       // Drops the fraction before writing, so 1020.25 at (1, 2, 0) is stored as 1020, the value
       // the test's own int16 cast of the truth gives. The largest sample, 6042.25, is well within
       // int16.
       fixture::Cube whole = kScene;
       whole.value = [](std::uint32_t r, std::uint32_t c, std::uint32_t b) {
         return static_cast<double>(static_cast<std::int16_t>(kScene.value(r, c, b)));
       };
       fixture::write_gdal(p, whole, "ENVI", GDT_Int16, "BIP");
     },
     true},
    {"geotiff_tiled_band", "scene.tif",
     [](const std::string &p) {
       // A 16 x 16 tile is larger than the 7 x 5 scene, so windows of rows are cut from a partly
       // filled tile. The three nulls leave out transform, projection and NoData.
       fixture::write_gdal(p, kScene, "GTiff", GDT_Float32, "BAND", nullptr, nullptr, nullptr,
                           {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"});
     },
     true},
    {"npy_c_order", "scene.npy",
     [](const std::string &p) { fixture::write_npy<double>(p, kScene, "<f8", false); }, true},
    {"npy_fortran_order_float32", "scene.npy",
     [](const std::string &p) { fixture::write_npy<float>(p, kScene, "<f4", true); }, true},
    {"matlab_v5", "scene.mat",
     [](const std::string &p) {
       fixture::write_mat<double>(p, {{"cube", kScene}}, MAT_FT_MAT5, MAT_COMPRESSION_NONE,
                                  MAT_C_DOUBLE, MAT_T_DOUBLE);
     },
     false},
};

// GoogleTest finds this by its name and signature and prints the format's name for a failing
// parameter instead of its raw bytes.
void PrintTo(const Format &f, std::ostream *os) { *os << f.name; }

class SceneWindows : public ::testing::TestWithParam<Format> {};

// Every window size, including ones that do not divide the rows, gives the
// written samples in the model's pixel-major order, converted as stored.
TEST_P(SceneWindows, WindowsHoldTheSamplesPixelMajor) {
  ScratchDir dir(false);
  const Format &f = GetParam();
  const auto truth = fixture::pixel_major(kScene);
  f.write(dir.file(f.file));
  auto scene = elm::raster::open_scene(dir.file(f.file), "");
  ASSERT_EQ(scene->width(), kCols);
  ASSERT_EQ(scene->height(), kRows);
  ASSERT_EQ(scene->bands(), kBands);
  EXPECT_EQ(scene->streamed(), f.streamed);
  for (std::uint32_t block : {1u, 2u, 3u, 7u}) {
    std::vector<double> got;
    for (std::uint32_t first = 0; first < kRows; first += block) {
      // Shortens the last window: with blocks of 3 the 7 rows are read as 3, 3 and 1.
      const std::uint32_t count = std::min(block, kRows - first);
      // No sample of the cube is negative, so a value that read_rows leaves unwritten stays -1 and
      // fails the comparison.
      std::vector<double> window(static_cast<std::size_t>(count) * kCols * kBands, -1.0);
      scene->read_rows(first, count, window.data());
      got.insert(got.end(), window.begin(), window.end());
    }
    ASSERT_EQ(got.size(), truth.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The comparison is exact, so the truth goes through the stored type first. The int16 cast
      // drops the .25; the float cast changes nothing here, as these quarters fit a float exactly.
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
  fixture::write_gdal(dir.file("g.tif"), kScene, "GTiff", GDT_Float64, nullptr,
                      fixture::kTransform.data(), fixture::utm_wkt().c_str());
  auto scene = elm::raster::open_scene(dir.file("g.tif"), "");
  ASSERT_TRUE(scene->georef().has_transform);
  EXPECT_EQ(scene->georef().transform, fixture::kTransform);
  // Looks only for the EPSG code, since GDAL may word the WKT differently after a round trip.
  EXPECT_NE(scene->georef().projection.find("32633"), std::string::npos);
}

// Files the reader must refuse at open, before any output exists.
TEST(SceneWindows, RefusesBrokenScenes) {
  ScratchDir dir(false);
  fixture::write_gdal(dir.file("cut.img"), kScene, "ENVI", GDT_Float64);
  // The samples need 7 * 5 * 3 * 8 = 840 bytes, so the file ends early.
  std::filesystem::resize_file(dir.file("cut.img"), 100);
  fixture::write_npy<double>(dir.file("cut.npy"), kScene, "<f8", false);
  // The header takes 128 bytes, which leaves 72 bytes, or 9 of the 105 doubles.
  std::filesystem::resize_file(dir.file("cut.npy"), 200);
  std::ofstream(dir.file("text.npy")) << "not numpy";
  for (const char *name : {"cut.img", "cut.npy", "text.npy", "missing.tif"}) {
    try {
      elm::raster::open_scene(dir.file(name), "");
      ADD_FAILURE() << name << " was accepted";
    } catch (const elm::raster::InputError &e) {
      // The message must name the file; an exception of another type is not caught here and fails
      // the test.
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

// In the first case a row takes 1000 * 616 * 8 = 4928000 bytes, and 67108864 / 4928000 = 13.6 is
// rounded down to 13.
TEST(DefaultBlockRows, BoundsTheWindowByTheModelSize) {
  // 64 MiB over (bands + neurons + classes) doubles per pixel.
  EXPECT_EQ(elm::raster::default_block_rows(1000, 100000, 100, 500, 16), 13u);
  EXPECT_EQ(elm::raster::default_block_rows(1000, 5, 100, 500, 16), 5u);        // the whole scene
  EXPECT_EQ(elm::raster::default_block_rows(100000000, 9, 400, 5000, 32), 1u);  // at least a row
}

TEST(WindowGeoref, MovesTheOriginDownTheRows) {
  elm::raster::Georef scene;
  scene.has_transform = true;
  scene.transform = fixture::kTransform;
  scene.projection = "WKT";
  // Ten rows of 30 m move the origin 300 m south; the column origin stays.
  const elm::raster::Georef w = elm::raster::window_georef(scene, 10);
  EXPECT_EQ(w.transform[0], 500000.0);
  EXPECT_EQ(w.transform[3], 4200000.0 - 300.0);
  EXPECT_EQ(w.projection, "WKT");
  // Without a transform the window gets a plain pixel grid whose y falls by one per row, so row 4
  // starts at -4.
  const elm::raster::Georef grid = elm::raster::window_georef(elm::raster::Georef{}, 4);
  EXPECT_EQ(grid.transform, (std::array<double, 6>{0.0, 1.0, 0.0, -4.0, 0.0, -1.0}));
}

}  // namespace
