// Maps and scores written window by window, read back through GDAL, NumPy's
// header and the plug-in's own writers.
#include "map_writers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libreriaFunciones.h"
#include "npy.hpp"
#include "scenes.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;

// Tiles of 256 make this map two by two tiles, the right ones holding 44 columns of it and the
// bottom ones 14 rows, so partly filled tiles are written as well as full ones.
constexpr std::uint32_t kWidth = 300, kHeight = 270;  // tiles of 256 do not divide it

// Labels in 0..top that depend on row and column differently, so swapped axes or a window written
// at the wrong row change the result. With width 13, pixel 15 is row 1, column 2 and gets 1 + 3 *
// 2 = 7. A small map may never reach top: 13 x 11 stops at 10 + 3 * 12 = 46.
std::vector<std::int64_t> pattern(std::uint32_t width, std::uint32_t height, std::int64_t top) {
  std::vector<std::int64_t> labels(static_cast<std::size_t>(width) * height);
  for (std::size_t p = 0; p < labels.size(); ++p)
    labels[p] = static_cast<std::int64_t>((p / width + 3 * (p % width)) % (top + 1));
  return labels;
}

// top is what the writer is told to expect, not a maximum taken from labels. min_label keeps its
// default here; a test that needs another sets it afterwards.
elm::raster::MapShape shape(std::uint32_t width, std::uint32_t height, std::int64_t top,
                            bool georef) {
  elm::raster::MapShape s;
  s.width = width;
  s.height = height;
  s.max_label = top;
  if (georef) {
    s.georef.has_transform = true;
    s.georef.transform = fixture::kTransform;
    s.georef.projection = fixture::utm_wkt();
  }
  return s;
}

// Writes the map in windows of rows rows and publishes it.
void write_map(const std::string &path, const elm::raster::MapShape &s,
               const std::vector<std::int64_t> &labels, std::uint32_t rows) {
  auto writer = elm::raster::make_map_writer(path, s);
  // The last window is cut to the rows left: 270 rows in windows of 37 are seven full ones and one
  // of 11. rows must not be 0, or first would never advance.
  for (std::uint32_t first = 0; first < s.height; first += rows) {
    const std::uint32_t count = std::min(rows, s.height - first);
    // Widened before the product, so the offset is not computed in 32 bits.
    writer->write_rows(count, labels.data() + static_cast<std::size_t>(first) * s.width);
  }
  // The writer has to finish before its files are published, since publishing puts them under
  // their final names. Every file it lists is published, as a map may have companions.
  writer->finish();
  for (elm::raster::OutputFile *f : writer->files()) f->publish();
}

// Opens a written map read-only and closes it at the end of the test. A failed open is not
// reported here: ds is then null.
struct Dataset {
  explicit Dataset(const std::string &path) : path(path) {
    // GDAL has no drivers to open a file with until they are registered; registering again in each
    // test does no harm.
    GDALAllRegister();
    ds = GDALOpen(path.c_str(), GA_ReadOnly);
  }
  ~Dataset() {
    if (ds) GDALClose(ds);
  }
  // Bands count from 1. The samples are read afresh from path rather than through ds, and pass
  // through double, which holds whole numbers of this size exactly.
  std::vector<std::int64_t> band(int b) const {
    const std::vector<double> v = fixture::read_band(path, b);
    return {v.begin(), v.end()};
  }
  std::string path;
  GDALDatasetH ds;
};

TEST(GeoTiffMap, TiledCompressedGeoreferencedPalettedNoDataZero) {
  ScratchDir dir(false);
  const auto labels = pattern(kWidth, kHeight, 20);
  // Windows of 37 rows do not line up with tiles: the seventh covers rows 222 to 258 and so
  // crosses the tile border at row 256.
  write_map(dir.file("map.tif"), shape(kWidth, kHeight, 20, true), labels, 37);
  Dataset d(dir.file("map.tif"));
  ASSERT_NE(d.ds, nullptr);
  EXPECT_EQ(d.band(1), labels);
  GDALRasterBandH band = GDALGetRasterBand(d.ds, 1);
  EXPECT_EQ(GDALGetRasterDataType(band), GDT_Byte);
  // The returned value alone cannot tell a NoData of 0 that was set from one that was not, so
  // GDAL's flag is checked too.
  int has_nodata = 0;
  EXPECT_EQ(GDALGetRasterNoDataValue(band, &has_nodata), 0.0);
  EXPECT_TRUE(has_nodata);
  int bx = 0, by = 0;
  GDALGetBlockSize(band, &bx, &by);
  EXPECT_EQ(bx, 256);
  EXPECT_EQ(by, 256);
  EXPECT_STREQ(GDALGetMetadataItem(d.ds, "COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
  double t[6];
  ASSERT_EQ(GDALGetGeoTransform(d.ds, t), CE_None);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], fixture::kTransform[i]);
  EXPECT_NE(std::string(GDALGetProjectionRef(d.ds)).find("32633"), std::string::npos);
  GDALColorTableH table = GDALGetRasterColorTable(band);
  ASSERT_NE(table, nullptr);
  // Entries 0 to 32 are compared although this map's labels stop at 20: the palette does not
  // depend on the classes present.
  for (int c = 0; c < 33; ++c) {
    const GDALColorEntry *e = GDALGetColorEntry(table, c);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->c1, elm::raster::kClassPalette[c][0]);
    EXPECT_EQ(e->c2, elm::raster::kClassPalette[c][1]);
    EXPECT_EQ(e->c3, elm::raster::kClassPalette[c][2]);
  }
}

TEST(GeoTiffMap, LabelsPastTheByteRangeTakeAWiderType) {
  ScratchDir dir(false);
  auto labels = pattern(40, 9, 30);
  // One label past 65535 among labels of at most 30: 16 bits would not hold it, so the whole band
  // has to be 32 bits wide, and it then carries no palette.
  labels[5] = 70000;
  write_map(dir.file("wide.tif"), shape(40, 9, 70000, false), labels, 4);
  Dataset d(dir.file("wide.tif"));
  EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(d.ds, 1)), GDT_UInt32);
  EXPECT_EQ(GDALGetRasterColorTable(GDALGetRasterBand(d.ds, 1)), nullptr);
  EXPECT_EQ(d.band(1), labels);
}

TEST(PngMap, PalettedWithWorldFileAndAuxXml) {
  ScratchDir dir(false);
  const auto labels = pattern(kWidth, 20, 32);
  write_map(dir.file("map.png"), shape(kWidth, 20, 32, true), labels, 6);
  // The world file replaces the map's extension, while .aux.xml is added after it.
  ASSERT_TRUE(fs::exists(dir.file("map.pgw")));
  ASSERT_TRUE(fs::exists(dir.file("map.png.aux.xml")));
  Dataset d(dir.file("map.png"));
  ASSERT_NE(d.ds, nullptr);
  EXPECT_EQ(d.band(1), labels);
  EXPECT_NE(GDALGetRasterColorTable(GDALGetRasterBand(d.ds, 1)), nullptr);
  double t[6];
  ASSERT_EQ(GDALGetGeoTransform(d.ds, t), CE_None);
  // The transform comes back from text beside the PNG, so a difference in the last digits is
  // tolerated, unlike in the GeoTIFF test.
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(t[i], fixture::kTransform[i]);
  EXPECT_NE(std::string(GDALGetProjectionRef(d.ds)).find("32633"), std::string::npos);
  // The world file alone places it too: the centre of the first pixel.
  fs::remove(dir.file("map.png.aux.xml"));
  std::istringstream world(fixture::read_file(dir.file("map.pgw")));
  double v[6];
  for (double &x : v) world >> x;
  EXPECT_EQ(v[0], 30.0);
  EXPECT_EQ(v[3], -30.0);
  // The file gives the centre of the first pixel, half a pixel in from the corner: 500000 + 15 and
  // 4200000 - 15 with pixels of 30.
  EXPECT_EQ(v[4], 500015.0);
  EXPECT_EQ(v[5], 4199985.0);
}

TEST(NpyMap, SmallestUnsignedTypeRowsByColumns) {
  ScratchDir dir(false);
  // Both maps hold the same labels, 0 to 46, so the type has to follow the declared maximum: 200
  // fits one byte, 1000 needs two.
  for (std::int64_t top : {200, 1000}) {
    const auto labels = pattern(13, 11, top);
    write_map(dir.file("map.npy"), shape(13, 11, top, false), labels, 4);
    const std::string file = fixture::read_file(dir.file("map.npy"));
    const elm::npy::Header h = elm::npy::parse_header(file);
    EXPECT_EQ(h.type(), top <= 255 ? "u1" : "u2");
    EXPECT_EQ(h.shape, (std::vector<std::uint64_t>{11, 13}));
    std::vector<std::int64_t> back(labels.size());
    elm::npy::decode(h, file.data() + h.data_offset, back.size(), back.data());
    EXPECT_EQ(back, labels);
    // Nothing may follow the samples: 143 labels take 143 bytes after the header as u1 and 286 as
    // u2.
    EXPECT_EQ(file.size(), h.data_offset + labels.size() * static_cast<std::size_t>(h.size));
  }
}

// elm-classify's formats: the same bytes as the plug-in's writers.
TEST(PluginFormats, SameBytesAsThePluginsWriters) {
  ScratchDir dir(false);
  const std::uint32_t w = 23, h = 9;
  // The labels run from 0 to 16, the highest the .ppm format accepts, so each of its colours is
  // compared.
  const auto labels = pattern(w, h, 16);
  std::vector<int> as_int(labels.begin(), labels.end());
  save_imagen_color(as_int.data(), dir.file("plugin.ppm").c_str(), w, h, 0);
  // This writer takes height before width, the one above width before height. The sides differ, so
  // a swap would show in the bytes.
  crear_imagen(h, w, as_int.data(), dir.file("plugin.pgm").c_str(), 16);
  guardarDatosClasificacion(dir.file("plugin.txt").c_str(), as_int.data(), w * h);
  for (const char *ext : {"ppm", "pgm", "txt"}) {
    // Windows of 4, 4 and 1 rows have to give the bytes the plug-in writes from the whole map at
    // once.
    write_map(dir.file(std::string("ours.") + ext), shape(w, h, 16, false), labels, 4);
    EXPECT_EQ(fixture::read_file(dir.file(std::string("ours.") + ext)),
              fixture::read_file(dir.file(std::string("plugin.") + ext)))
        << ext;
  }
}

// A map that cannot be written, by its name or its label range, and a piece of the message that
// has to say why.
struct Refusal {
  const char *file;
  std::int64_t min_label, max_label;
  const char *says;
};

class MapRefusals : public ::testing::TestWithParam<Refusal> {};

// The refusal has to come from make_map_writer itself, before any row is written, so a long run
// cannot fail at its end for a reason known at its start.
TEST_P(MapRefusals, RefusedBeforeAnyFileExists) {
  ScratchDir dir(false);
  const Refusal &r = GetParam();
  elm::raster::MapShape s = shape(10, 10, r.max_label, false);
  s.min_label = r.min_label;
  try {
    elm::raster::make_map_writer(dir.file(r.file), s);
    ADD_FAILURE() << r.file << " accepted";
  } catch (const elm::raster::OutputError &e) {
    EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
  }
  // Temporaries and newly made folders count as well, so the missing folder of the last case must
  // not be created either.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a file was left";
}

// The limits are tried just past their end where possible: 17 classes for .ppm, 256 for .png. A
// lowest label of 0 is refused because 0 marks pixels without a class.
INSTANTIATE_TEST_SUITE_P(Cases, MapRefusals,
                         ::testing::Values(Refusal{"m.ppm", 1, 17, "up to 16"},
                                           Refusal{"m.png", 1, 256, "up to 255"},
                                           Refusal{"m.pgm", 1, 300, "up to 255"},
                                           Refusal{"m.tif", 0, 5, "\"no class\""},
                                           Refusal{"m.jpg", 1, 5, "unknown map format"},
                                           Refusal{"missing/m.tif", 1, 5, "does not exist"}));

TEST(ScoresFile, OneFloatBandPerClassNamedByClass) {
  ScratchDir dir(false);
  // The labels have gaps, so a band named by its position instead of its class would be caught.
  const std::vector<std::int64_t> classes = {1, 10, 12};
  const std::uint32_t w = 260, h = 19;
  std::vector<double> scores(static_cast<std::size_t>(w) * h * classes.size());
  // Scores run from -3 to 11.819, and most are not exact in 32 bits, so the rounding to float is
  // tested too.
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = 0.001 * static_cast<double>(i) - 3.0;
  {
    elm::raster::ScoresWriter out(dir.file("scores.tif"), w, h, classes, elm::raster::Georef{});
    for (std::uint32_t first = 0; first < h; first += 5) {
      const std::uint32_t count = std::min(5u, h - first);
      // The scores of one pixel lie together, one per class, so a row takes w * 3 values.
      out.write_rows(count, scores.data() + static_cast<std::size_t>(first) * w * classes.size());
    }
    out.finish();
    // Published inside the block, so the writer is gone before the file is opened for reading.
    out.file().publish();
  }
  Dataset d(dir.file("scores.tif"));
  ASSERT_EQ(GDALGetRasterCount(d.ds), 3);
  for (int k = 0; k < 3; ++k) {
    GDALRasterBandH band = GDALGetRasterBand(d.ds, k + 1);
    EXPECT_EQ(GDALGetRasterDataType(band), GDT_Float32);
    EXPECT_EQ(std::string(GDALGetDescription(band)), "class " + std::to_string(classes[k]));
    std::vector<float> got(static_cast<std::size_t>(w) * h);
    ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, w, h, got.data(), w, h, GDT_Float32, 0, 0),
              CE_None);
    // Band k takes every third score from k on: pixel 2 of band 1 is scores[7], or -2.993. The
    // first mismatch ends the test instead of printing thousands.
    for (std::size_t p = 0; p < got.size(); ++p)
      ASSERT_EQ(got[p], static_cast<float>(scores[p * 3 + k])) << "band " << k << " pixel " << p;
  }
}

}  // namespace
