// Vector layers rasterised onto a scene's grid: reprojection, classes,
// feature ids, overlaps and the refusals; and the bands' own metadata.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cmath>

#include "gdal_support.hpp"
#include "scene_windows.hpp"
#include "scenes.hpp"
#include "scratch.hpp"
#include "valid_pixels.hpp"
#include "vector_labels.hpp"
#include "vectors.hpp"

namespace {

using fixture::pixel_box;
using fixture::VectorFeature;

// Burns small vector layers onto an 8 x 6 pixel UTM grid and checks the labels, the feature behind
// each pixel and the messages of refused layers. Features are placed by pixel position on the same
// transform the grid uses, so the expected pixels can be worked out by hand. Later tests turn to
// raster metadata: band names, wavelengths, NoData and bad bands, and how these and a mask decide
// which bands and pixels are used. The last test runs that choice through a scene reader, where
// skipped pixels come back as NaN.
elm::raster::Georef utm_grid() {
  elm::raster::Georef g;
  g.has_transform = true;
  g.transform = fixture::kTransform;
  g.projection = fixture::utm_wkt();
  return g;
}

// Calls rasterise_vector with the settings the tests share: 8 columns, 6 rows, and the fields
// class and name. The result is row-major, so pixel (r, c) is at r * 8 + c. The tests create no
// scene.tif; it is passed only as the scene's name.
elm::raster::VectorLabels rasterise(const std::string &path, bool all_touched = false,
                                    const elm::raster::Georef &grid = utm_grid()) {
  elm::raster::VectorSource s;
  s.path = path;
  s.class_field = "class";
  s.name_field = "name";
  s.all_touched = all_touched;
  return elm::raster::rasterise_vector(s, 8, 6, grid, "scene.tif");
}

// The labels expected of two boxes (class 2 rows 1-2 x columns 1-3, class
// 5 rows 3-5 x columns 5-7) and a point (class 2, row 0, column 7).
std::vector<double> expected_labels() {
  std::vector<double> labels(48, 0.0);
  for (int r = 1; r < 3; ++r)
    for (int c = 1; c < 4; ++c) labels[r * 8 + c] = 2;
  for (int r = 3; r < 6; ++r)
    for (int c = 5; c < 8; ++c) labels[r * 8 + c] = 5;
  labels[7] = 2;
  return labels;
}

// Box arguments are first row, end row, first column, end column, with the ends excluded. The
// second box reaches past the 6 rows and 8 columns and must be clipped to rows 3-5 and columns
// 5-7. The point shares class 2 with the first box but has no name, which must not clash with
// "wheat".
const std::vector<VectorFeature> kFields = {{pixel_box(1, 3, 1, 4), 2, "wheat"},
                                            {pixel_box(3, 7, 5, 9), 5, "water"},
                                            {fixture::pixel_point(0, 7), 2, ""}};

// The same pixels whatever the layer's CRS and format: the scene's own,
// geographic WGS 84, another UTM zone.
class InAnyCrs : public ::testing::TestWithParam<std::pair<int, const char *>> {};

TEST_P(InAnyCrs, BurnsTheExpectedPixelsWithTheirFeatures) {
  ScratchDir dir(false);
  const auto [epsg, driver] = GetParam();
  // The second letter tells the drivers apart: P in GPKG, e in GeoJSON.
  const std::string path = std::string("fields.") + (driver[1] == 'P' ? "gpkg" : "geojson");
  fixture::write_vector(path, kFields, epsg, driver);
  const elm::raster::VectorLabels v = rasterise(path);
  EXPECT_EQ(v.labels.samples, expected_labels());
  // Only a layer already in the grid's own zone, 32633, goes without reprojection.
  EXPECT_EQ(v.reprojected, epsg != 32633);
  EXPECT_EQ(v.features, 3u);
  EXPECT_EQ(v.layer, "fields");
  EXPECT_EQ(v.class_names, (std::map<std::int64_t, std::string>{{2, "wheat"}, {5, "water"}}));
  // Each pixel names the feature it came from; none outside.
  const std::int64_t box2 = v.feature[1 * 8 + 1], box5 = v.feature[3 * 8 + 5];
  const std::int64_t point = v.feature[7];
  EXPECT_NE(box2, box5);
  EXPECT_NE(box2, point);
  for (std::size_t p = 0; p < 48; ++p) {
    const double label = v.labels.samples[p];
    // Pixel 7 has to be told apart by position, because the point and the first box both carry
    // label 2.
    const std::int64_t want = label == 0 ? -1 : label == 5 ? box5 : p == 7 ? point : box2;
    EXPECT_EQ(v.feature[p], want) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, InAnyCrs,
                         ::testing::Values(std::make_pair(32633, "GPKG"),
                                           std::make_pair(4326, "GPKG"),
                                           std::make_pair(32632, "GPKG"),
                                           std::make_pair(4326, "GeoJSON")));

TEST(VectorLabels, AllTouchedBurnsEveryPixelATriangleReaches) {
  ScratchDir dir(false);
  // A triangle inside pixel (2, 2) without its centre: nothing at the
  // centre rule, the pixel with all_touched.
  const double x = fixture::kTransform[0] + 2 * 30, y = fixture::kTransform[3] - 2 * 30;
  const std::string tri = "POLYGON((" + std::to_string(x + 1) + " " + std::to_string(y - 1) +
                          "," + std::to_string(x + 8) + " " + std::to_string(y - 1) + "," +
                          std::to_string(x + 1) + " " + std::to_string(y - 8) + "," +
                          std::to_string(x + 1) + " " + std::to_string(y - 1) + "))";
  // The class 1 box gives the first run a pixel to burn; with the triangle alone the centre rule
  // would cover nothing, and a layer that covers no pixel is refused.
  fixture::write_vector("t.gpkg", {{tri, 3, ""}, {pixel_box(0, 1, 0, 1), 1, ""}});
  EXPECT_EQ(rasterise("t.gpkg").labels.samples[2 * 8 + 2], 0.0);
  EXPECT_EQ(rasterise("t.gpkg", true).labels.samples[2 * 8 + 2], 3.0);
}

TEST(VectorLabels, OverlapsOfOneClassAreOneClass) {
  ScratchDir dir(false);
  // The boxes cover rows and columns 0-2 and 2-4, so they share just pixel (2, 2). The same boxes
  // with two classes are refused in TwoClassesOverlap below.
  fixture::write_vector("o.gpkg", {{pixel_box(0, 3, 0, 3), 4, ""}, {pixel_box(2, 5, 2, 5), 4, ""}});
  const elm::raster::VectorLabels v = rasterise("o.gpkg");
  EXPECT_EQ(v.labels.samples[2 * 8 + 2], 4.0);
  EXPECT_EQ(v.labels.samples[4 * 8 + 4], 4.0);
}

// A layer that must be refused, with fragments its message has to contain. An epsg of 0 stands for
// a layer without a CRS.
struct Refusal {
  const char *name;
  std::vector<VectorFeature> features;
  int epsg;
  std::vector<std::string> said;  // in the message
  bool scene_without_crs = false;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithItsReason) {
  ScratchDir dir(false);
  const Refusal &r = GetParam();
  fixture::write_vector("f.gpkg", r.features, r.epsg);
  elm::raster::Georef grid = utm_grid();
  // Only the projection is cleared; the transform stays, so the missing CRS is the one thing wrong
  // with the grid.
  if (r.scene_without_crs) grid.projection.clear();
  try {
    rasterise("f.gpkg", false, grid);
    FAIL() << "accepted";
  } catch (const elm::raster::InputError &e) {
    // Fragments are looked for one by one, so the wording between them and their order are free.
    for (const std::string &s : r.said) EXPECT_NE(std::string(e.what()).find(s), std::string::npos)
        << e.what();
  }
}

// Each case breaks one rule. The two boxes named "a" and "b" do not touch, so only the names of
// class 1 conflict, and the last box starts at row 100 of a 6-row grid. The overlap is the single
// pixel (2, 2), which the message must locate and count.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        Refusal{"TwoClassesOverlap",
                {{pixel_box(0, 3, 0, 3), 1, ""}, {pixel_box(2, 5, 2, 5), 2, ""}},
                32633,
                {"f.gpkg", "1 pixel lies inside features of two classes", "row 2, column 2",
                 "classes 1 and 2"}},
        Refusal{"LayerWithoutCrs", {{pixel_box(0, 1, 0, 1), 1, ""}}, 0,
                {"the layer's CRS is none", "EPSG:32633"}},
        Refusal{"SceneWithoutCrs", {{pixel_box(0, 1, 0, 1), 1, ""}}, 4326,
                {"the layer's CRS is EPSG:4326", "is none"}, true},
        Refusal{"ClassZero", {{pixel_box(0, 1, 0, 1), 0, ""}}, 32633,
                {"has class 0 in class", "from 1 to"}},
        Refusal{"ClassNamedTwice", {{pixel_box(0, 1, 0, 1), 1, "a"}, {pixel_box(2, 3, 2, 3), 1, "b"}},
                32633, {"class 1 is named \"a\"", "\"b\""}},
        Refusal{"OutsideTheScene", {{pixel_box(100, 101, 0, 1), 1, ""}}, 32633,
                {"no feature of layer fields covers a pixel"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VectorLabels, AMissingFieldOrLayerIsNamedWithWhatThereIs) {
  ScratchDir dir(false);
  fixture::write_vector("f.gpkg", kFields);
  // The values go by position: path, layer, class field, name field, all_touched. Only the class
  // field is wrong here.
  elm::raster::VectorSource s{"f.gpkg", "", "klass", "", false};
  try {
    elm::raster::rasterise_vector(s, 8, 6, utm_grid(), "scene.tif");
    FAIL();
  } catch (const elm::raster::InputError &e) {
    EXPECT_NE(std::string(e.what()).find("no field klass (its fields: class, name)"),
              std::string::npos)
        << e.what();
  }
  // The class field is now right, so the layer name is what must be refused.
  s = {"f.gpkg", "roads", "class", "", false};
  EXPECT_THROW(elm::raster::rasterise_vector(s, 8, 6, utm_grid(), "scene.tif"),
               elm::raster::InputError);
  EXPECT_TRUE(elm::raster::is_vector_file("f.gpkg"));
}

// ---- the bands' metadata, NoData and the bands used

void write_envi(const std::string &header_extra, const fixture::Cube &cube) {
  fixture::write_gdal("s.img", cube, "ENVI", GDT_Float32, "BSQ");
  std::string hdr = fixture::read_file("s.hdr");
  // GDAL writes its own band names into the ENVI header. Everything from there on is cut off, so
  // the added text can bring its own list without a duplicate key; a header without the key is
  // kept whole.
  const auto names = hdr.find("band names");
  if (names != std::string::npos) hdr = hdr.substr(0, names);
  fixture::write_file("s.hdr", hdr + header_extra);
}

TEST(BandInfo, EnviNamesWavelengthsBadBandsAndIgnoreValue) {
  ScratchDir dir(false);
  write_envi(
      "band names = { red, nir, swir }\nwavelength units = Nanometers\n"
      "wavelength = { 650.5, 860, 1610 }\nbbl = { 1, 0, 1 }\ndata ignore value = -9999\n",
      fixture::counting_cube());
  const elm::raster::Raster r = elm::raster::read_raster("s.hdr", "");
  EXPECT_EQ(r.band_info.names, (std::vector<std::string>{"red", "nir", "swir"}));
  EXPECT_EQ(r.band_info.wavelengths, (std::vector<double>{650.5, 860, 1610}));
  EXPECT_EQ(r.band_info.wavelength_units, "Nanometers");
  EXPECT_EQ(r.band_info.bbl, (std::vector<int>{1, 0, 1}));
  // Must stop the test if it fails, as the next line indexes and dereferences the third entry. The
  // header's single ignore value is expected for all three bands.
  ASSERT_EQ(r.band_info.nodata.size(), 3u);
  EXPECT_EQ(*r.band_info.nodata[2], -9999.0);
  // With "auto" the band marked 0 in bbl is left out, so { 1, 0, 1 } gives the zero-based bands 0
  // and 2.
  EXPECT_EQ(elm::raster::used_bands("auto", r.band_info, 3, "s.hdr"),
            (std::vector<std::uint32_t>{0, 2}));
}

TEST(BandInfo, AFileWithoutMetadataSaysNothing) {
  ScratchDir dir(false);
  fixture::write_gdal("s.tif", fixture::counting_cube(), "GTiff", GDT_Float32);
  const elm::raster::Raster r = elm::raster::read_raster("s.tif", "");
  EXPECT_TRUE(r.band_info.wavelengths.empty());
  EXPECT_TRUE(r.band_info.bbl.empty());
  EXPECT_TRUE(r.band_info.nodata.empty());
  // Without a bbl list "auto" keeps all three bands.
  EXPECT_EQ(elm::raster::used_bands("auto", r.band_info, 3, "s.tif").size(), 3u);
}

TEST(UsedBands, ListsAndRangesFromOne) {
  const elm::raster::BandInfo none;
  EXPECT_EQ(elm::raster::used_bands("", none, 4, "x"), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(elm::raster::used_bands("1,3-4", none, 5, "x"), (std::vector<std::uint32_t>{1, 4}));
  for (const char *bad : {"0", "6", "2-1", "a", "1,,2", "1-5"})
    EXPECT_THROW(elm::raster::used_bands(bad, none, 5, "x"), elm::raster::InputError) << bad;
}

TEST(Wavelengths, TheFirstBandBeyondTheTolerance) {
  // The tolerance is relative: 0.3 on 400 is 0.00075, below 0.001, though the plain difference is
  // far above it.
  EXPECT_EQ(elm::raster::first_wavelength_difference({400, 410, 420}, {400.3, 410, 420}, 0.001),
            std::nullopt);
  // 410 against 412 is about 0.005, so band 1 is reported and the later difference at band 2 is
  // not.
  EXPECT_EQ(elm::raster::first_wavelength_difference({400, 410, 420}, {400, 412, 430}, 0.001), 1u);
  // The shared bands agree, so the answer is the first index that only the longer list has.
  EXPECT_EQ(elm::raster::first_wavelength_difference({400, 410}, {400, 410, 420}, 0.001), 2u);
}

TEST(SkippedPixels, MaskFirstThenAnyBandsNoData) {
  elm::raster::Raster r;
  r.width = 3;
  r.height = 1;
  r.bands = 2;
  r.layout = elm::raster::Layout::BV;
  // The samples lie band after band: 1, -9999, 3 belong to band 0 and 4, 5, -9999 to band 1.
  r.samples = {1, -9999, 3, 4, 5, -9999};
  r.band_info.nodata = {std::nullopt, -9999.0};
  elm::raster::Skipped counts;
  // Band 0 holds -9999 at pixel 1 but band 0 has no NoData: only pixel 2.
  EXPECT_EQ(elm::raster::skipped_pixels(r, {}, elm::raster::all_bands(2), &counts),
            (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(counts.nodata, 1u);
  elm::raster::Skipped masked;
  EXPECT_EQ(elm::raster::skipped_pixels(r, {1, 0, 0}, elm::raster::all_bands(2), &masked),
            (std::vector<std::uint8_t>{0, 1, 1}));
  // Pixel 2 is both masked out and NoData but counts once, under the mask, so the two counts add
  // up to the number of skipped pixels.
  EXPECT_EQ(masked.mask, 2u);
  EXPECT_EQ(masked.nodata, 0u);
  // Band 1 left out: its NoData does not count.
  elm::raster::Skipped first_band;
  EXPECT_EQ(elm::raster::skipped_pixels(r, {}, {0}, &first_band),
            (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace

namespace {

// A scene read through a mask, its NoData and a choice of bands: kept
// bands in the order asked, skipped pixels NaN in every band and counted.
TEST(SelectedScene, KeepsTheBandsAskedAndBlanksSkippedPixels) {
  ScratchDir dir(false);
  // counting_cube: (r, c, b) = 100 b + 10 r + c, 4 x 5 x 3; pixel (1, 2)
  // holds -9999 in band 0 (its NoData, band 2 left as it is).
  const fixture::Cube base = fixture::counting_cube();
  // The lambda keeps its own copy of base, so the cube does not depend on that variable's
  // lifetime.
  const fixture::Cube cube{base.rows, base.cols, base.bands,
                           [base](std::uint32_t r, std::uint32_t c, std::uint32_t b) {
                             return r == 1 && c == 2 && b == 0 ? -9999.0 : base.value(r, c, b);
                           }};
  write_envi("data ignore value = -9999\n", cube);
  std::vector<std::uint8_t> mask(20, 1);
  // Zero leaves a pixel out; index 3 is pixel (0, 3).
  mask[3] = 0;
  // Both runs read the same file. Pixel (1, 2) is NoData only in band 0, so it must be skipped
  // when band 0 is chosen and kept when it is not.
  for (const bool band0 : {true, false}) {
    // Declared before the scene, so it outlives the reader that is given its address.
    elm::raster::Skipped counts;
    auto scene = elm::raster::select_pixels_and_bands(
        elm::raster::open_scene("s.hdr", ""),
        band0 ? std::vector<std::uint32_t>{2, 0} : std::vector<std::uint32_t>{2, 1}, mask, &counts);
    ASSERT_EQ(scene->bands(), 2u);
    // Sized by the two kept bands, not the file's three; sample b of pixel p is at p * 2 + b.
    std::vector<double> rows(20 * 2);
    scene->read_rows(0, 4, rows.data());
    // Band 2 was asked for first, so its 200 comes before the sample of band 0 or 1.
    EXPECT_EQ(rows[0], 200.0);
    EXPECT_EQ(rows[1], band0 ? 0.0 : 100.0);
    EXPECT_TRUE(std::isnan(rows[3 * 2]) && std::isnan(rows[3 * 2 + 1]));
    EXPECT_EQ(counts.mask, 1u);
    // Index 7 is pixel (1, 2), as 1 * 5 + 2 = 7.
    EXPECT_EQ(std::isnan(rows[7 * 2]), band0);
    EXPECT_EQ(counts.nodata, band0 ? 1u : 0u);
  }
}

}  // namespace
