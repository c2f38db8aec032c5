// elm-predict as a process: streaming against the in-memory classification,
// row windows put together, evaluation, refusals and interruption.
#include <cblas.h>
#include <cpl_string.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "libreriaFunciones.h"
#include "model.hpp"
#include "npy.hpp"
#include "scenes.hpp"
#include "scratch.hpp"
#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kTool = ELM_TOOLS_DIR "/elm-predict";

constexpr std::uint32_t kRows = 23, kCols = 17, kBands = 5;

// A network with random weights over classes; its scaling maps [0, 1000]
// to [0, 1].
elm::Model random_model(std::size_t bands, std::size_t neurons, std::vector<std::int64_t> classes,
                        std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  elm::Model m;
  m.bands = bands;
  m.classes = std::move(classes);
  for (std::size_t i = 0; i < neurons * bands; ++i) m.input_weights.push_back(u(rng));
  for (std::size_t i = 0; i < neurons; ++i) m.biases.push_back(0.5 * (u(rng) + 1.0));
  for (std::size_t i = 0; i < neurons * m.classes.size(); ++i) m.output_weights.push_back(u(rng));
  m.scale_offset = {0.0};
  m.scale_factor = {1.0 / 1000.0};
  m.seed = seed;
  m.tool_version = "test";
  m.created = "2026-01-01T00:00:00Z";
  return m;
}

// Samples in [0, 1000), one pixel with a NaN band (row 5, column 3) when
// the scene has it.
std::vector<double> scene_pixels(std::uint32_t rows, std::uint32_t cols, std::uint32_t bands) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1000.0);
  std::vector<double> x(static_cast<std::size_t>(rows) * cols * bands);
  for (double &v : x) v = u(rng);
  if (rows > 5 && cols > 3 && bands > 2) x[(5 * cols + 3) * bands + 2] = std::nan("");
  return x;
}

std::vector<std::int64_t> read_npy_labels(const std::string &path) {
  const std::string file = tool::slurp(path);
  const auto h = elm::npy::parse_header(file);
  std::vector<std::int64_t> out(h.shape.at(0) * h.shape.at(1));
  elm::npy::decode(h, file.data() + h.data_offset, out.size(), out.data());
  return out;
}

class PredictTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directory(dir_.file("out"));
    pixels_ = scene_pixels(kRows, kCols, kBands);
    fixture::write_gdal(dir_.file("scene.tif"), fixture::pixels_cube(kRows, kCols, kBands, pixels_),
                        "GTiff", GDT_Float64, "PIXEL", fixture::kTransform.data(),
                        fixture::utm_wkt().c_str());
    model_ = random_model(kBands, 12, {1, 3, 7, 20}, 11);
    elm::save_npz(model_, dir_.file("model.npz"));
  }
  std::string out(const std::string &name) const { return dir_.file("out/" + name); }

  ScratchDir dir_{false};
  std::vector<double> pixels_;
  elm::Model model_;
};

// Window by window, for window sizes that divide the rows and one that does
// not, the map and the scores are those of one in-memory call (one thread).
TEST_F(PredictTool, StreamingEqualsInMemoryBitForBit) {
  openblas_set_num_threads(1);
  const std::size_t n = static_cast<std::size_t>(kRows) * kCols, k = model_.classes.size();
  std::vector<std::int64_t> labels(n);
  std::vector<double> scores(n * k);
  elm::predict(model_, pixels_.data(), n, labels.data());
  elm::decision_function(model_, pixels_.data(), n, scores.data());
  ASSERT_EQ(labels[5 * kCols + 3], 0);
  for (const char *block : {"1", "4", "23", ""}) {
    std::vector<std::string> args = {"model.npz", "scene.tif",  "--map",     out("m.npy"),
                                     "--scores",  out("s.tif"), "--threads", "1"};
    if (*block) args.insert(args.end(), {"--block-rows", block});
    const tool::Outcome o = tool::run(kTool, args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("1 with a non-finite sample got class 0"), std::string::npos) << o.out;
    EXPECT_EQ(read_npy_labels(out("m.npy")), labels) << "windows of " << block << " rows";
    for (std::size_t c = 0; c < k; ++c) {
      const auto band = fixture::read_band(out("s.tif"), static_cast<int>(c + 1));
      ASSERT_EQ(band.size(), n);
      for (std::size_t p = 0; p < n; ++p) {
        const float want = static_cast<float>(scores[p * k + c]);
        if (std::isnan(want))
          EXPECT_TRUE(std::isnan(band[p]));
        else
          ASSERT_EQ(static_cast<float>(band[p]), want) << "class " << c << " pixel " << p;
      }
    }
  }
}

// A model of spectral-spatial features: windows of every size (each read
// with its halo rows) and --rows windows give the classes and scores of
// the whole scene's features classified in memory.
TEST_F(PredictTool, SpatialFeaturesStreamBitForBit) {
  openblas_set_num_threads(1);
  const std::size_t n = static_cast<std::size_t>(kRows) * kCols;
  for (const auto &[spatial, pca] : {std::pair<const char *, std::size_t>{"mean:3", 0},
                                     std::pair<const char *, std::size_t>{"gauss:1", 2}}) {
    elm::FeatureRecipe recipe;
    elm::parse_spatial(spatial, recipe);
    recipe.input_bands = kBands;
    if (pca) elm::fit_pca(pixels_.data(), n, kBands, pca, recipe);
    elm::Model m = random_model(recipe.output_bands(), 12, {1, 3, 7, 20}, 11);
    m.features = recipe;
    elm::save_npz(m, dir_.file("spatial.npz"));
    const std::vector<double> X = elm::form_features(recipe, pixels_.data(), kCols, kRows);
    std::vector<std::int64_t> labels(n);
    elm::predict(m, X.data(), n, labels.data());
    ASSERT_EQ(labels[5 * kCols + 3], 0);  // the pixel with NaN
    for (const char *block : {"1", "4", "23"}) {
      const tool::Outcome o = tool::run(kTool, {"spatial.npz", "scene.tif", "--map", out("m.npy"),
                                                "--threads", "1", "--block-rows", block});
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(read_npy_labels(out("m.npy")), labels) << spatial << ", windows of " << block;
    }
    std::vector<std::int64_t> stacked;
    for (const char *rows : {"0:7", "7:8", "8:"}) {
      const tool::Outcome o = tool::run(
          kTool, {"spatial.npz", "scene.tif", "--rows", rows, "--map", out("r.npy"), "-t", "1"});
      ASSERT_EQ(o.status, 0) << o.err;
      const std::vector<std::int64_t> part = read_npy_labels(out("r.npy"));
      stacked.insert(stacked.end(), part.begin(), part.end());
    }
    EXPECT_EQ(stacked, labels) << spatial;
  }
  // A scene of other bands than the recipe's input is refused.
  elm::Model wrong = random_model(2 * (kBands + 1), 4, {1, 2}, 1);
  elm::parse_spatial("mean:3", wrong.features);
  wrong.features.input_bands = kBands + 1;
  elm::save_npz(wrong, dir_.file("wrong.npz"));
  const tool::Outcome o = tool::run(kTool, {"wrong.npz", "scene.tif", "--map", out("w.npy")});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("takes 6"), std::string::npos) << o.err;
}

// Row windows, each its own GeoTIFF placed where it lies, put together by
// a VRT equal the whole map.
TEST_F(PredictTool, RowWindowsPutTogetherEqualTheWholeMap) {
  ASSERT_EQ(tool::run(kTool, {"model.npz", "scene.tif", "--map", out("whole.tif")}).status, 0);
  std::vector<std::string> parts;
  for (const char *rows : {"0:7", "7:15", "15:"}) {
    parts.push_back(out(std::string("part") + rows[0] + ".tif"));
    const tool::Outcome o =
        tool::run(kTool, {"model.npz", "scene.tif", "--rows", rows, "--map", parts.back()});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  std::vector<const char *> names;
  for (const auto &p : parts) names.push_back(p.c_str());
  int failed = 0;
  GDALDatasetH vrt = GDALBuildVRT(out("all.vrt").c_str(), static_cast<int>(names.size()), nullptr,
                                  names.data(), nullptr, &failed);
  ASSERT_NE(vrt, nullptr);
  GDALClose(vrt);
  EXPECT_EQ(fixture::read_band(out("all.vrt"), 1), fixture::read_band(out("whole.tif"), 1));
  // The second window starts 7 rows of 30 m below the scene's origin.
  GDALDatasetH part = GDALOpen(parts[1].c_str(), GA_ReadOnly);
  double t[6];
  ASSERT_EQ(GDALGetGeoTransform(part, t), CE_None);
  EXPECT_EQ(t[3], fixture::kTransform[3] - 7 * 30.0);
  EXPECT_EQ(GDALGetRasterYSize(part), 8);
  GDALClose(part);
}

// A ground truth gt.tif from the model's own map: row 0 unlabelled, every
// 9th pixel from 40 on changed, the NaN pixel labelled 20; and trained.npz,
// the model with training pixels in this scene.
void write_truth_and_trained(const ScratchDir &dir, const elm::Model &model,
                             const std::vector<double> &pixels) {
  const std::size_t n = static_cast<std::size_t>(kRows) * kCols;
  std::vector<std::int64_t> mapped(n);
  elm::predict(model, pixels.data(), n, mapped.data());
  std::vector<double> truth(mapped.begin(), mapped.end());
  for (std::size_t p = 0; p < kCols; ++p) truth[p] = 0;
  for (std::size_t p = 40; p < n; p += 9) truth[p] = truth[p] == 3 ? 7 : 3;
  truth[5 * kCols + 3] = 20;
  fixture::write_gdal(dir.file("gt.tif"), fixture::pixels_cube(kRows, kCols, 1, truth), "GTiff",
                      GDT_Byte);
  elm::Model trained = model;
  trained.scene_rows = kRows;
  trained.scene_cols = kCols;
  trained.training_pixels = {0, 30, 31, 200, 390};
  trained.class_names = {{3, "Soy, late"}, {7, "Woods"}};
  elm::save_npz(trained, dir.file("trained.npz"));
}

// --evaluate MAP --model leaves the model's training pixels out as the run
// does; reports of row windows sum to the whole scene's evaluation; the
// confusion CSV holds the report's matrix under the class names.
TEST_F(PredictTool, EvaluationsOfMapsAndWindowsEqualTheRunsOwn) {
  write_truth_and_trained(dir_, model_, pixels_);
  tool::Outcome o = tool::run(kTool, {"trained.npz", "scene.tif", "--ground-truth", "gt.tif",
                                      "--report", out("whole.json"), "--map", out("m.tif"),
                                      "--confusion", out("whole.csv"), "-q"});
  ASSERT_EQ(o.status, 0) << o.err;
  const json whole = json::parse(tool::slurp(out("whole.json")));
  o = tool::run(kTool, {"--evaluate", out("m.tif"), "--ground-truth", "gt.tif", "--model",
                        "trained.npz", "--report", out("e.json")});
  ASSERT_EQ(o.status, 0) << o.err;
  const json e = json::parse(tool::slurp(out("e.json")));
  EXPECT_EQ(e["confusion_matrix"], whole["confusion_matrix"]);
  EXPECT_EQ(e["accuracy"], whole["accuracy"]);
  EXPECT_EQ(e["evaluated_on"], whole["evaluated_on"]);

  // Three windows, in any order, one of them not a multiple of the blocks.
  std::vector<std::string> parts;
  for (const char *rows : {"9:23", "0:4", "4:9"}) {
    parts.push_back(out(std::string("w") + rows[0] + ".json"));
    o = tool::run(kTool, {"trained.npz", "scene.tif", "--ground-truth", "gt.tif", "--rows", rows,
                          "--report", parts.back(), "-q"});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  std::vector<std::string> args = {"--evaluate"};
  args.insert(args.end(), parts.begin(), parts.end());
  for (const char *a : {"--report", "merged.json", "--confusion", "merged.csv"}) args.push_back(a);
  for (std::size_t i = args.size() - 3; i < args.size(); i += 2) args[i] = out(args[i]);
  o = tool::run(kTool, args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("rows 0:4, 4:9, 9:23"), std::string::npos) << o.out;
  const json merged = json::parse(tool::slurp(out("merged.json")));
  EXPECT_EQ(merged["confusion_matrix"], whole["confusion_matrix"]);
  EXPECT_EQ(merged["accuracy"], whole["accuracy"]);
  EXPECT_EQ(merged["classes"], whole["classes"]);

  // The CSV: names as headers, the report's counts.
  const std::string csv = tool::slurp(out("whole.csv"));
  std::string header = "reference \\ map";
  for (const auto &label : whole["confusion_matrix"]["labels"]) {
    const std::int64_t l = label.get<std::int64_t>();
    header += l == 0 ? ",no class" : l == 3 ? ",\"Soy, late\"" : l == 7 ? ",Woods" : ",class " + std::to_string(l);
  }
  EXPECT_EQ(csv.substr(0, csv.find('\n')), header);
  std::string second_row = csv.substr(csv.find('\n') + 1);
  second_row = second_row.substr(0, second_row.find('\n'));
  std::string expected = "no class";
  for (const auto &v : whole["confusion_matrix"]["counts"][0]) expected += "," + v.dump();
  EXPECT_EQ(second_row, expected);
  // Without the model the merged CSV names classes by their labels.
  EXPECT_NE(tool::slurp(out("merged.csv")).find(",class 3,"), std::string::npos);

  // Overlapping windows would count pixels twice.
  o = tool::run(kTool, {"--evaluate", parts[0], parts[0]});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("overlap rows 9:23"), std::string::npos) << o.err;
}

// The probabilities' first maximum is the map's class everywhere, in
// float32 and in UInt16 steps; the confidence lies in [0, 1]; a pixel with
// a non-finite sample has NoData in both.
TEST_F(PredictTool, ProbabilitiesAndConfidenceAgreeWithTheMap) {
  // Close outputs: a small output layer makes near ties common.
  elm::Model close = model_;
  for (double &w : close.output_weights) w *= 1e-6;
  elm::save_npz(close, dir_.file("close.npz"));
  for (const char *type : {"float32", "uint16"}) {
    const tool::Outcome o = tool::run(
        kTool, {"close.npz", "scene.tif", "--map", out("m.npy"), "--probabilities", out("p.tif"),
                "--confidence", out("c.tif"), "--probability-type", type, "-q"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::int64_t> map = read_npy_labels(out("m.npy"));
    const std::size_t n = map.size(), K = close.classes.size();
    std::vector<std::vector<double>> p;
    for (std::size_t k = 0; k < K; ++k) p.push_back(fixture::read_band(out("p.tif"), static_cast<int>(k + 1)));
    const std::vector<double> c = fixture::read_band(out("c.tif"), 1);
    const bool u16 = std::string(type) == "uint16";
    const double nodata = u16 ? 65535.0 : NAN;
    for (std::size_t i = 0; i < n; ++i) {
      if (map[i] == 0) {  // the NaN pixel
        EXPECT_TRUE(u16 ? p[0][i] == nodata : std::isnan(p[0][i]));
        EXPECT_TRUE(u16 ? c[i] == nodata : std::isnan(c[i]));
        continue;
      }
      std::size_t best = 0;
      for (std::size_t k = 1; k < K; ++k)
        if (p[k][i] > p[best][i]) best = k;
      ASSERT_EQ(close.classes[best], map[i]) << type << " pixel " << i;
      const double conf = u16 ? c[i] * 1e-4 : c[i];
      EXPECT_GE(conf, 0.0);
      EXPECT_LE(conf, 1.0);
    }
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(out("p.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(ds, 2);
    EXPECT_STREQ(GDALGetDescription(band), "probability of class 3");
    EXPECT_EQ(GDALGetRasterDataType(band), u16 ? GDT_UInt16 : GDT_Float32);
    if (u16) {
      EXPECT_DOUBLE_EQ(GDALGetRasterScale(band, nullptr), 1e-4);
    }
    GDALClose(ds);
  }
}

// The model's class names and colours in the GeoTIFF's category names
// and colour table and in the PNG's .aux.xml, as GDAL reads them; COG,
// creation options and overviews as asked.
TEST_F(PredictTool, MapsCarryNamesColoursAndTheAskedLayout) {
  elm::Model named = random_model(kBands, 12, {1, 3, 7, 20}, 11);
  named.class_names = {{3, "Soy & <late>"}, {20, "Woods"}};
  named.class_colours = {{3, "#102030"}};
  elm::save_npz(named, dir_.file("named.npz"));
  tool::Outcome o = tool::run(kTool, {"named.npz", "scene.tif", "--map", out("m.tif"), "--map",
                                      out("m.png"), "-q"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(out("m.tif.aux.xml")));
  GDALAllRegister();
  for (const char *file : {"m.tif", "m.png"}) {
    GDALDatasetH ds = GDALOpen(out(file).c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr) << file;
    // GDAL 3.6's GeoTIFF driver reads the .aux.xml once metadata is asked
    // for, as gdalinfo and a GIS do, not for the category names alone.
    GDALGetMetadata(ds, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    char **names = GDALGetRasterCategoryNames(band);
    ASSERT_NE(names, nullptr) << file;
    ASSERT_GE(CSLCount(names), 21) << file;
    EXPECT_STREQ(names[0], "no class");
    EXPECT_STREQ(names[1], "class 1");
    EXPECT_STREQ(names[3], "Soy & <late>");
    EXPECT_STREQ(names[20], "Woods");
    const GDALColorEntry *three = GDALGetColorEntry(GDALGetRasterColorTable(band), 3);
    EXPECT_EQ(std::vector<short>({three->c1, three->c2, three->c3}), std::vector<short>({16, 32, 48}));
    const GDALColorEntry *one = GDALGetColorEntry(GDALGetRasterColorTable(band), 1);
    EXPECT_EQ(one->c1, 230) << file;  // the palette's
    GDALClose(ds);
  }
  // A model without names writes no side file beside its GeoTIFF.
  ASSERT_EQ(tool::run(kTool, {"model.npz", "scene.tif", "--map", out("plain.tif"), "-q"}).status, 0);
  EXPECT_FALSE(fs::exists(out("plain.tif.aux.xml")));

  // COG by option and by name, a creation option, overviews on a wider scene.
  const std::uint32_t wide = 600;
  const std::vector<double> pixels = scene_pixels(6, wide, kBands);
  fixture::write_gdal(dir_.file("wide.tif"), fixture::pixels_cube(6, wide, kBands, pixels), "GTiff",
                      GDT_Float64);
  // --co takes one value: the positional arguments after it stay theirs.
  o = tool::run(kTool, {"--co", "COMPRESS=LZW", "model.npz", "wide.tif", "--map", out("w.tif"),
                        "--map", out("w.cog.tif"), "--scores", out("s.tif"), "--overviews", "-q"});
  ASSERT_EQ(o.status, 0) << o.err;
  o = tool::run(kTool, {"model.npz", "wide.tif", "--map", out("c.tif"), "--of", "COG", "-q"});
  ASSERT_EQ(o.status, 0) << o.err;
  struct Expect {
    const char *file;
    bool cog;
    const char *compression;
    int overviews;
  };
  for (const Expect &e : {Expect{"w.tif", false, "LZW", 2}, Expect{"w.cog.tif", true, "LZW", 1},
                          Expect{"s.tif", false, "LZW", 2}, Expect{"c.tif", true, "DEFLATE", 1}}) {
    GDALDatasetH ds = GDALOpen(out(e.file).c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr) << e.file;
    const char *layout = GDALGetMetadataItem(ds, "LAYOUT", "IMAGE_STRUCTURE");
    EXPECT_EQ(layout != nullptr && std::string(layout) == "COG", e.cog) << e.file;
    EXPECT_STREQ(GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE"), e.compression) << e.file;
    EXPECT_GE(GDALGetOverviewCount(GDALGetRasterBand(ds, 1)), e.overviews) << e.file;
    GDALClose(ds);
  }
  EXPECT_EQ(fixture::read_band(out("w.cog.tif"), 1), fixture::read_band(out("w.tif"), 1));
  // No scratch file is left beside the outputs.
  for (const auto &entry : fs::directory_iterator(dir_.file("out")))
    EXPECT_EQ(entry.path().filename().string().find("part"), std::string::npos) << entry.path();
  // A creation option the driver does not take is refused, nothing written.
  o = tool::run(kTool, {"model.npz", "wide.tif", "--map", out("x.tif"), "--co", "COMPRES=LZW", "-q"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("does not support creation option COMPRES"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(out("x.tif")));
}

// --smooth gives the map that elm-classify's smoothing (the plug-in's
// filter, called as elm-classify calls it) makes of the unsmoothed map,
// and the report gives the evaluation before and after.
TEST_F(PredictTool, SmoothEqualsThePluginsFilterOfTheMap) {
  std::vector<double> finite = pixels_;
  finite[(5 * kCols + 3) * kBands + 2] = 1.0;
  fixture::write_gdal(dir_.file("finite.tif"), fixture::pixels_cube(kRows, kCols, kBands, finite),
                      "GTiff", GDT_Float64);
  write_truth_and_trained(dir_, model_, pixels_);
  ASSERT_EQ(tool::run(kTool, {"model.npz", "finite.tif", "--map", out("raw.npy")}).status, 0);
  const tool::Outcome o = tool::run(kTool, {"trained.npz", "finite.tif", "--smooth", "--map",
                                            out("smooth.npy"), "--ground-truth", "gt.tif",
                                            "--report", out("r.json")});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::int64_t> raw = read_npy_labels(out("raw.npy"));
  std::vector<int> expected(raw.begin(), raw.end());
  spacialSmoothing(expected.data(), static_cast<int>(kCols), static_cast<int>(kRows), 21);
  const std::vector<std::int64_t> smoothed = read_npy_labels(out("smooth.npy"));
  EXPECT_EQ(std::vector<std::int64_t>(expected.begin(), expected.end()), smoothed);
  EXPECT_NE(raw, smoothed);  // the filter changed something
  const json r = json::parse(tool::slurp(out("r.json")));
  ASSERT_TRUE(r.contains("smoothed")) << r.dump();
  // The evaluation of the smoothed map as --evaluate gives it.
  const tool::Outcome e = tool::run(kTool, {"--evaluate", out("smooth.npy"), "--ground-truth",
                                            "gt.tif", "--model", "trained.npz", "--report",
                                            out("e.json")});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(json::parse(tool::slurp(out("e.json")))["confusion_matrix"],
            r["smoothed"]["confusion_matrix"]);
  EXPECT_NE(o.out.find("smoothed map:"), std::string::npos) << o.out;
}

// Evaluation on the test pixels when the model was trained on this scene,
// on every labelled pixel otherwise; the figures follow from the matrix and
// --evaluate of the written map gives the same.
TEST_F(PredictTool, EvaluationOnTestPixelsAndFromAnExistingMap) {
  // The truth: the model's own map with row 0 unlabelled and a few changes.
  const std::size_t n = static_cast<std::size_t>(kRows) * kCols;
  std::vector<std::int64_t> mapped(n);
  elm::predict(model_, pixels_.data(), n, mapped.data());
  std::vector<double> truth(mapped.begin(), mapped.end());
  for (std::size_t p = 0; p < kCols; ++p) truth[p] = 0;
  for (std::size_t p = 40; p < n; p += 9) truth[p] = truth[p] == 3 ? 7 : 3;
  truth[5 * kCols + 3] = 20;  // the NaN pixel, mapped to "none"
  fixture::write_gdal(dir_.file("gt.tif"), fixture::pixels_cube(kRows, kCols, 1, truth), "GTiff",
                      GDT_Byte);
  std::size_t labelled = 0;
  for (double v : truth) labelled += v != 0;

  elm::Model trained = model_;
  trained.scene_rows = kRows;
  trained.scene_cols = kCols;
  trained.training_pixels = {0, 30, 31, 200};  // pixel 0 is unlabelled
  elm::save_npz(trained, dir_.file("trained.npz"));
  elm::Model elsewhere = trained;
  elsewhere.scene_rows = kRows + 1;
  elm::save_npz(elsewhere, dir_.file("elsewhere.npz"));

  struct Case {
    const char *model;
    std::size_t scored;
    const char *says;
  };
  for (const Case &c : {Case{"trained.npz", labelled - 3, "the test pixels"},
                        Case{"elsewhere.npz", labelled, "every labelled pixel"}}) {
    const tool::Outcome o = tool::run(kTool, {c.model, "scene.tif", "--ground-truth", "gt.tif",
                                              "--report", out("r.json"), "--map", out("m.tif")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
    const json r = json::parse(tool::slurp(out("r.json")));
    EXPECT_EQ(r["evaluated_on"].get<std::string>().rfind(c.says, 0), 0u);
    const auto &counts = r["confusion_matrix"]["counts"];
    const auto &labels = r["confusion_matrix"]["labels"];
    std::uint64_t total = 0, diagonal = 0;
    for (std::size_t i = 0; i < counts.size(); ++i)
      for (std::size_t j = 0; j < counts.size(); ++j) {
        total += counts[i][j].get<std::uint64_t>();
        if (i == j) diagonal += counts[i][j].get<std::uint64_t>();
      }
    EXPECT_EQ(total, c.scored);
    EXPECT_EQ(labels[0], 0);
    EXPECT_DOUBLE_EQ(r["accuracy"]["OA"].get<double>(), static_cast<double>(diagonal) / total);
    const double qd = r["accuracy"]["QD"], ad = r["accuracy"]["AD"];
    EXPECT_NEAR(qd + ad, 1.0 - r["accuracy"]["OA"].get<double>(), 1e-12);
    for (const char *key : {"read_seconds", "classification_seconds", "write_seconds"})
      EXPECT_TRUE(r["times"].contains(key)) << key;
    EXPECT_EQ(r["models"][0]["seed"], 11);
    EXPECT_EQ(r["non_finite_pixels"], 1);

    if (c.scored == labelled) {
      const tool::Outcome e = tool::run(kTool, {"--evaluate", out("m.tif"), "--ground-truth",
                                                "gt.tif", "--report", out("e.json")});
      ASSERT_EQ(e.status, 0) << e.err;
      const json er = json::parse(tool::slurp(out("e.json")));
      EXPECT_EQ(er["confusion_matrix"], r["confusion_matrix"]);
      EXPECT_EQ(er["accuracy"], r["accuracy"]);
    }
  }

  // Several models: each one's figures and their mean and deviation.
  const tool::Outcome o = tool::run(kTool, {"trained.npz", "elsewhere.npz", "scene.tif",
                                            "--ground-truth", "gt.tif", "--report", out("s.json")});
  ASSERT_EQ(o.status, 0) << o.err;
  const json s = json::parse(tool::slurp(out("s.json")));
  ASSERT_EQ(s["runs"].size(), 2u);
  const double a = s["runs"][0]["accuracy"]["OA"], b = s["runs"][1]["accuracy"]["OA"];
  EXPECT_DOUBLE_EQ(s["statistics"]["OA"]["mean"].get<double>(), (a + b) / 2);
  EXPECT_NEAR(s["statistics"]["OA"]["std"].get<double>(), std::fabs(a - b) / std::sqrt(2.0), 1e-15);
  EXPECT_TRUE(s["statistics"]["producers_accuracy"].contains("3"));
}

struct Refusal {
  const char *name;
  std::vector<std::string> args;
  int status;
  const char *says;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class PredictRefusals : public PredictTool, public ::testing::WithParamInterface<Refusal> {};

// Refused before any output is created: nothing is left in out/.
TEST_P(PredictRefusals, LeaveNoFile) {
  elm::save_npz(random_model(kBands + 1, 4, {1, 2}, 5), dir_.file("wide.npz"));
  const std::string bytes = tool::slurp(dir_.file("model.npz"));
  std::ofstream(dir_.file("broken.npz"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  // An ENVI scene (scene.img and its scene.hdr) and two label rasters of
  // different sizes.
  fixture::write_gdal(dir_.file("scene.img"), fixture::pixels_cube(kRows, kCols, kBands, pixels_),
                      "ENVI", GDT_Float64, "BIP");
  fixture::write_npy<std::uint8_t>(dir_.file("map6.npy"), fixture::stripe_truth(6, 6), "|u1",
                                   false);
  fixture::write_npy<std::uint8_t>(dir_.file("gt12.npy"), fixture::stripe_truth(12, 12), "|u1",
                                   false);
  const auto inputs = tool::files_in(dir_.path());
  const std::string envi = tool::slurp(dir_.file("scene.img"));
  const Refusal &r = GetParam();
  const tool::Outcome o = tool::run(kTool, r.args);
  EXPECT_EQ(o.status, r.status) << o.out << o.err;
  EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
  EXPECT_EQ(tool::files_in(dir_.file("out")), std::set<std::string>{});
  EXPECT_EQ(tool::files_in(dir_.path()), inputs);
  EXPECT_EQ(tool::slurp(dir_.file("scene.img")), envi);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PredictRefusals,
    ::testing::Values(
        Refusal{"wrong_band_count",
                {"wide.npz", "scene.tif", "--map", "out/m.tif", "--report", "out/r.json"},
                1,
                "the image has 5 bands, the model wide.npz takes 6"},
        Refusal{"broken_model", {"broken.npz", "scene.tif", "--map", "out/m.tif"}, 1, "broken.npz"},
        Refusal{"unknown_option",
                {"model.npz", "scene.tif", "--map", "out/m.tif", "--bogus"},
                2,
                "elm-predict: The following argument was not expected: --bogus\n"
                "Try 'elm-predict --help'.\n"},
        Refusal{"missing_output_directory",
                {"model.npz", "scene.tif", "--map", "out/m.tif", "--map", "out/none/m.png"},
                1,
                "does not exist"},
        Refusal{"unknown_map_format",
                {"model.npz", "scene.tif", "--map", "out/m.jpg"},
                1,
                "unknown map format"},
        Refusal{"model_without_evaluate",
                {"model.npz", "scene.tif", "--model", "model.npz", "--map", "out/m.tif"},
                2,
                "--model goes with --evaluate MAP"},
        Refusal{"confusion_without_ground_truth",
                {"model.npz", "scene.tif", "--confusion", "out/c.csv"},
                2,
                "--confusion needs --ground-truth"},
        Refusal{"evaluate_map_and_report",
                {"--evaluate", "map6.npy", "r.json", "--ground-truth", "gt12.npy"},
                2,
                "one map, or several reports"},
        Refusal{"rows_outside",
                {"model.npz", "scene.tif", "--rows", "30:40", "--map", "out/m.tif"},
                2,
                "no row"},
        Refusal{"rows_starting_far_outside",
                {"model.npz", "scene.tif", "--rows", "99999999999:", "--map", "out/m.tif"},
                2,
                "no row"},
        // An input's companion files are inputs; an output's sidecars outputs.
        Refusal{"report_on_the_envi_data_file",
                {"model.npz", "scene.hdr", "--report", "scene.img"},
                2,
                "--report scene.img: is the ENVI data file scene.img of the input scene.hdr"},
        Refusal{"report_on_the_envi_header",
                {"model.npz", "scene.img", "--report", "scene.hdr"},
                2,
                "--report scene.hdr: is the ENVI header scene.hdr of the input scene.img"},
        Refusal{"evaluation_report_on_the_ground_truths_data_file",
                {"--evaluate", "map6.npy", "--ground-truth", "scene.hdr", "--report", "scene.img"},
                2,
                "is the ENVI data file scene.img of the input scene.hdr"},
        Refusal{"report_on_the_maps_world_file",
                {"model.npz", "scene.tif", "--map", "out/a.png", "--report", "out/a.pgw"},
                2,
                "--report out/a.pgw and the world file out/a.pgw of --map out/a.png are the same"},
        Refusal{"evaluated_map_of_another_size",
                {"--evaluate", "map6.npy", "--ground-truth", "gt12.npy"},
                1,
                "gt12.npy: the ground truth is 12 x 12, the map map6.npy 6 x 6"},
        Refusal{"maps_of_several_models",
                {"model.npz", "model.npz", "scene.tif", "--map", "out/m.tif"},
                2,
                "one model"},
        Refusal{
            "missing_image", {"model.npz", "nothing.tif", "--map", "out/m.tif"}, 1, "nothing.tif"}),
    [](const auto &info) { return std::string(info.param.name); });

class PredictFullDisk : public PredictTool, public ::testing::WithParamInterface<const char *> {};

// A write cut short (a file-size limit stands for a full disk) ends the run
// with a message naming the output and leaves no file behind.
TEST_P(PredictFullDisk, FailedWriteLeavesNoFile) {
  constexpr std::uint32_t rows = 200, cols = 100;
  fixture::write_gdal(dir_.file("wide.tif"),
                      fixture::pixels_cube(rows, cols, kBands, scene_pixels(rows, cols, kBands)),
                      "GTiff", GDT_Float32);
  const std::string option = GetParam();
  const std::string file = out(option == "--scores" ? "s.tif" : GetParam());
  tool::Setup limited;
  limited.file_limit = 1024;
  const tool::Outcome o =
      tool::run(kTool,
                {"model.npz", "wide.tif", option == "--scores" ? "--scores" : "--map", file,
                 "--block-rows", "7"},
                limited);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find(file), std::string::npos) << o.err;
  EXPECT_EQ(tool::files_in(dir_.file("out")), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Outputs, PredictFullDisk,
                         ::testing::Values("m.tif", "m.png", "m.npy", "m.txt", "--scores"),
                         [](const auto &info) {
                           std::string name = info.param;
                           return name == "--scores" ? std::string("scores")
                                                     : name.substr(name.size() - 3);
                         });

// --rows is read as a Python slice: a LAST past the image, however far,
// stands for its end.
TEST_F(PredictTool, RowsPastTheEndAreClippedHoweverFar) {
  for (const char *rows : {"3:", "3:100", "3:99999999999"}) {
    const tool::Outcome o = tool::run(
        kTool, {"model.npz", "scene.tif", "--rows", rows, "--map", out(std::string("m") + rows + ".npy")});
    ASSERT_EQ(o.status, 0) << rows << o.err;
    EXPECT_EQ(read_npy_labels(out(std::string("m") + rows + ".npy")), read_npy_labels(out("m3:.npy"))) << rows;
  }
}

// A model read from a pipe (as from <(cat model.npz)) is read whole; a
// folder given as the model is named as such.
TEST_F(PredictTool, ModelFromAPipeOrAFolder) {
  const std::string bytes = tool::slurp(dir_.file("model.npz"));
  ASSERT_LT(bytes.size(), 65536u);  // fits the pipe's buffer: written before the tool reads
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inherited by the tool
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  const tool::Outcome piped = tool::run(
      kTool, {"/dev/fd/" + std::to_string(fds[0]), "scene.tif", "--map", out("piped.npy")});
  ::close(fds[0]);
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_EQ(tool::run(kTool, {"model.npz", "scene.tif", "--map", out("file.npy")}).status, 0);
  EXPECT_EQ(read_npy_labels(out("piped.npy")), read_npy_labels(out("file.npy")));

  const tool::Outcome folder = tool::run(kTool, {"out", "scene.tif", "--map", out("m.npy")});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("elm-predict: out: is a directory, not a model file"),
            std::string::npos)
      << folder.err;
}

// One class scored: Kappa is undefined (null in the report), and said so.
TEST_F(PredictTool, KappaOfOneClassIsUndefined) {
  fixture::Cube one = fixture::stripe_truth(6, 6);
  one.value = [](std::uint32_t r, std::uint32_t, std::uint32_t) { return r == 0 ? 0.0 : 2.0; };
  fixture::write_npy<std::uint8_t>(dir_.file("one.npy"), one, "|u1", false);
  const tool::Outcome o = tool::run(
      kTool, {"--evaluate", "one.npy", "--ground-truth", "one.npy", "--report", out("e.json")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("OA 1.0000  AA 1.0000  Kappa undefined"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("nan"), std::string::npos) << o.out;
  EXPECT_TRUE(json::parse(tool::slurp(out("e.json")))["accuracy"]["Kappa"].is_null());
}

// An interrupt in the middle of a run removes every unfinished output.
TEST_F(PredictTool, InterruptedRunLeavesNothing) {
  constexpr std::uint32_t rows = 1000, cols = 300, bands = 8;  // seconds of work
  fixture::write_gdal(dir_.file("big.tif"),
                      fixture::pixels_cube(rows, cols, bands, scene_pixels(rows, cols, bands)),
                      "GTiff", GDT_Float32);
  elm::save_npz(random_model(bands, 3000, {1, 2, 3}, 9), dir_.file("big.npz"));
  const pid_t pid = tool::start(kTool, {"big.npz", "big.tif", "--block-rows", "1", "--threads", "1",
                                        "--map", out("m.tif"), "--scores", out("s.tif")});
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    started = tool::files_in(dir_.file("out")).size() == 2;
  }
  ASSERT_TRUE(started) << "the tool did not create its temporaries";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGINT);
  const tool::Outcome o = tool::finish(pid);
  EXPECT_EQ(o.status, 128 + SIGINT) << o.out << o.err;
  EXPECT_NE(o.err.find("interrupted"), std::string::npos) << o.err;
  EXPECT_EQ(tool::files_in(dir_.file("out")), std::set<std::string>{});
}

// -t beyond the cores: the run goes on with the cores, and the warning is
// said once although the tool executes itself again.
TEST_F(PredictTool, ThreadsBeyondTheCoresWarnOnce) {
  const tool::Outcome o = tool::run(kTool, {"model.npz", "scene.tif", "--map", out("m.npy"), "-q",
                                            "-t", "1024", "--report", out("r.json")});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string warning = "elm-predict: warning: 1024 threads asked for";
  const std::size_t at = o.err.find(warning);
  ASSERT_NE(at, std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(warning, at + 1), std::string::npos) << o.err;
  EXPECT_LT(json::parse(tool::slurp(out("r.json")))["parameters"]["threads"].get<int>(), 1024);
}

TEST_F(PredictTool, HelpAndVersion) {
  const tool::Outcome help = tool::run(kTool, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--block-rows"), std::string::npos);
  const tool::Outcome version = tool::run(kTool, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("elm-predict ", 0), 0u) << version.out;
}

}  // namespace
