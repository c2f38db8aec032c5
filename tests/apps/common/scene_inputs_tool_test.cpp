// elm-train and elm-predict on what a GIS user brings: polygons in a
// GeoPackage (another CRS), a mask, the scene's own NoData, band metadata
// (wavelengths, bad bands) and balanced class weights.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "model.hpp"
#include "process.hpp"
#include "scenes.hpp"
#include "scratch.hpp"
#include "vectors.hpp"

namespace {

const std::string kTrain = ELM_TOOLS_DIR "/elm-train";
const std::string kPredict = ELM_TOOLS_DIR "/elm-predict";
using fixture::pixel_box;
using json = nlohmann::json;

// The stripe scene (12 x 12 x 6, classes in columns 0-3, 4-7, 8-11) as a
// georeferenced ENVI file whose header adds `header` (wavelengths, NoData).
// Pixels listed in nodata hold -9999 in band 2.
void write_scene(const std::string &header, const std::set<std::pair<int, int>> &nodata = {},
                 const std::string &name = "scene") {
  const fixture::Cube stripes = fixture::stripe_scene();
  const fixture::Cube cube{12, 12, 6, [stripes, nodata](std::uint32_t r, std::uint32_t c,
                                                        std::uint32_t b) {
                             if (b == 2 && nodata.count({static_cast<int>(r), static_cast<int>(c)}))
                               return -9999.0;
                             return stripes.value(r, c, b);
                           }};
  const std::string wkt = fixture::utm_wkt();
  fixture::write_gdal(name + ".img", cube, "ENVI", GDT_Float32, "BSQ", fixture::kTransform.data(),
                      wkt.c_str());
  std::string hdr = fixture::read_file(name + ".hdr");
  const auto names = hdr.find("band names");
  if (names != std::string::npos) hdr = hdr.substr(0, names);
  fixture::write_file(name + ".hdr", hdr + header);
}

const char *kWavelengths =
    "wavelength units = Nanometers\nwavelength = { 450, 550, 650, 750, 850, 950 }\n"
    "bbl = { 1, 1, 1, 1, 1, 0 }\n";

// Nine fields: per stripe (class k, columns 4(k-1) .. 4k-1) three blocks of
// rows 1-3, 4-7, 8-11, named after their class; stored in WGS 84.
std::vector<fixture::VectorFeature> stripe_fields() {
  std::vector<fixture::VectorFeature> f;
  const char *names[] = {"", "corn", "grass", "water"};
  for (int k = 1; k <= 3; ++k)
    for (const auto &[r0, r1] : {std::pair{1, 4}, {4, 8}, {8, 12}})
      f.push_back({pixel_box(r0, r1, 4 * (k - 1), 4 * k), k, names[k]});
  return f;
}

json extra_of(const elm::Model &m) { return m.extra.empty() ? json::object() : json::parse(m.extra); }

TEST(TrainFromPolygons, ReprojectedNamedAndSplitByPolygon) {
  ScratchDir dir(false);
  write_scene(kWavelengths);
  fixture::write_vector("fields.gpkg", stripe_fields(), 4326);
  const tool::Outcome o =
      tool::run(kTrain, {"scene.hdr", "--training-vector", "fields.gpkg", "--class-field", "class",
                         "--class-name-field", "name", "--split", "by-polygon", "--model", "m.npz",
                         "--seed", "3", "--neurons", "20", "--report", "r.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("reprojected"), std::string::npos) << o.out;
  const elm::Model m = elm::load_npz("m.npz");
  EXPECT_EQ(m.classes, (std::vector<std::int64_t>{1, 2, 3}));
  const json extra = extra_of(m);
  EXPECT_EQ(m.class_names, (std::map<std::int64_t, std::string>{
                               {1, "corn"}, {2, "grass"}, {3, "water"}}));
  EXPECT_EQ(extra["training_split"], "by-polygon");
  EXPECT_EQ(extra["bands"]["wavelengths"], (json{450, 550, 650, 750, 850, 950}));
  // Whole fields only: each of the nine (3 x 4 or 4 x 4 pixels) is in
  // training entirely or not at all, and every class keeps one for testing.
  std::map<int, int> per_field;  // field index -> training pixels
  for (const std::int64_t p : m.training_pixels) {
    const int r = static_cast<int>(p / 12), c = static_cast<int>(p % 12);
    ASSERT_GE(r, 1);
    ++per_field[(c / 4) * 3 + (r < 4 ? 0 : r < 8 ? 1 : 2)];
  }
  std::map<int, int> fields_trained;
  for (const auto &[field, n] : per_field) {
    EXPECT_EQ(n, field % 3 == 0 ? 12 : 16) << "field " << field;
    ++fields_trained[field / 3];
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(fields_trained[k], 1);
    EXPECT_LE(fields_trained[k], 2);
  }
  const json report = json::parse(fixture::read_file("r.json"));
  EXPECT_EQ(report["training_pixels"], m.training_pixels.size());

  // elm-predict scores it on the other fields, the reference read from the
  // same polygons; the same figures as from a raster of the same labels.
  const tool::Outcome v =
      tool::run(kPredict, {"m.npz", "scene.hdr", "--ground-truth", "fields.gpkg", "--class-field",
                           "class", "--map", "map.tif", "--report", "p.json", "-q"});
  ASSERT_EQ(v.status, 0) << v.err;
  fixture::write_gdal("gt.tif", fixture::stripe_truth(), "GTiff", GDT_Byte, nullptr,
                      fixture::kTransform.data(), fixture::utm_wkt().c_str());
  const tool::Outcome w =
      tool::run(kPredict, {"m.npz", "scene.hdr", "--ground-truth", "gt.tif", "--report", "q.json",
                           "-q"});
  ASSERT_EQ(w.status, 0) << w.err;
  const json pj = json::parse(fixture::read_file("p.json"));
  const json qj = json::parse(fixture::read_file("q.json"));
  EXPECT_EQ(pj["confusion_matrix"], qj["confusion_matrix"]);
  EXPECT_NE(pj["evaluated_on"].get<std::string>().find("training pixels left out"),
            std::string::npos);
  // The map scored afterwards against the polygons, on the map's own grid.
  const tool::Outcome e =
      tool::run(kPredict, {"--evaluate", "map.tif", "--model", "m.npz", "--ground-truth",
                           "fields.gpkg", "--class-field", "class", "--report", "e.json", "-q"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(json::parse(fixture::read_file("e.json"))["confusion_matrix"], pj["confusion_matrix"]);
}

// --ridge auto on whole fields chooses by k-fold over fields, not by
// leave-one-out over pixels of fields it trains on.
TEST(TrainFromPolygons, RidgeAutoFoldsAreWholeFields) {
  ScratchDir dir(false);
  write_scene(kWavelengths);
  fixture::write_vector("fields.gpkg", stripe_fields());
  const tool::Outcome o =
      tool::run(kTrain, {"scene.hdr", "--training-vector", "fields.gpkg", "--class-field", "class",
                         "--split", "by-polygon", "--ridge", "auto", "--model", "m.npz",
                         "--seed", "3", "--neurons", "20"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("chosen by k-fold validation"), std::string::npos) << o.out;
}

struct Refusal {
  const char *name;
  std::vector<std::string> args;  // after "scene.hdr"
  int status;
  const char *said;
};

class TrainRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(TrainRefuses, AndLeavesNoModel) {
  ScratchDir dir(false);
  write_scene(kWavelengths);
  std::vector<fixture::VectorFeature> overlap = stripe_fields();
  overlap.push_back({pixel_box(2, 3, 3, 5), 2, "grass"});  // row 2, column 3 is class 1's
  fixture::write_vector("overlap.gpkg", overlap);
  fixture::write_vector("fields.gpkg", stripe_fields());
  std::vector<std::string> args = {"scene.hdr", "--model", "m.npz", "--neurons", "10"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const tool::Outcome o = tool::run(kTrain, args);
  EXPECT_EQ(o.status, GetParam().status) << o.err;
  EXPECT_NE(o.err.find(GetParam().said), std::string::npos) << o.err;
  EXPECT_FALSE(std::filesystem::exists("m.npz"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrainRefuses,
    ::testing::Values(
        Refusal{"OverlappingClasses",
                {"--training-vector", "overlap.gpkg", "--class-field", "class"},
                1,
                "inside features of two classes, the first at row 2, column 3"},
        Refusal{"VectorWithoutField", {"--training-vector", "fields.gpkg"}, 2, "--class-field"},
        Refusal{"PolygonSplitOfARaster", {"scene.hdr", "--split", "by-polygon"}, 2,
                "--training-vector"},
        Refusal{"WeightsWithChain",
                {"--training-vector", "fields.gpkg", "--class-field", "class", "--class-weight",
                 "balanced", "--solver", "chain"},
                2, "cholesky"},
        Refusal{"EveryBandBad",
                {"--training-vector", "fields.gpkg", "--class-field", "class", "--bad-bands",
                 "1-6"},
                1, "leaves no band"}),
    [](const auto &info) { return std::string(info.param.name); });

// Pixels outside the mask or holding the scene's NoData value are never
// drawn, take no part in the global range, and come out as class 0 (NaN
// scores), counted, in elm-predict.
TEST(SkippedPixels, NeverTrainedOnAndClassZeroInTheMap) {
  ScratchDir dir(false);
  const std::set<std::pair<int, int>> nodata = {{2, 2}, {5, 6}, {9, 10}};
  write_scene("data ignore value = -9999\n", nodata);
  // The mask leaves out column 11.
  fixture::write_gdal("mask.tif",
                      {12, 12, 1, [](std::uint32_t, std::uint32_t c, std::uint32_t) {
                         return c == 11 ? 0.0 : 1.0;
                       }},
                      "GTiff", GDT_Byte);
  fixture::write_gdal("gt.tif", fixture::stripe_truth(), "GTiff", GDT_Byte);
  const tool::Outcome o =
      tool::run(kTrain, {"scene.hdr", "gt.tif", "--mask", "mask.tif",
                         "--model", "m.npz", "--seed", "1", "--neurons", "20", "--report",
                         "r.json", "--scaling", "global"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("15 pixels skipped (12 outside the mask, 3 holding NoData)"),
            std::string::npos)
      << o.out;
  const elm::Model m = elm::load_npz("m.npz");
  // Half of each class's labelled pixels but the skipped ones (row 0 is
  // unlabelled; one NoData pixel in each class, column 11 of class 3 masked).
  EXPECT_EQ(m.training_pixels.size(), 21u + 21u + 16u);
  for (const std::int64_t p : m.training_pixels) {
    EXPECT_NE(p % 12, 11);
    EXPECT_FALSE(nodata.count({static_cast<int>(p / 12), static_cast<int>(p % 12)}));
  }
  ASSERT_EQ(m.scale_offset.size(), 1u);
  EXPECT_GT(m.scale_offset[0], 0.0);  // the range's minimum: a sample, not -9999
  const json report = json::parse(fixture::read_file("r.json"));
  EXPECT_EQ(report["scene"]["skipped_pixels"], (json{{"mask", 12}, {"nodata", 3}}));
  EXPECT_EQ(report["scene"]["labelled_pixels_per_class"], (json{{"1", 43}, {"2", 43}, {"3", 32}}));

  const tool::Outcome p =
      tool::run(kPredict, {"m.npz", "scene.hdr", "--mask", "mask.tif", "--map", "map.tif",
                           "--ground-truth", "gt.tif", "--report", "p.json"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("15 pixels skipped (12 outside the mask, 3 holding NoData): class 0, "
                       "not scored"),
            std::string::npos)
      << p.out;
  const std::vector<double> map = fixture::read_band("map.tif", 1);
  ASSERT_EQ(map.size(), 144u);
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 12; ++c) {
      const bool skipped = c == 11 || nodata.count({r, c});
      EXPECT_EQ(map[r * 12 + c] == 0.0, skipped) << r << ", " << c;
    }
  const json pj = json::parse(fixture::read_file("p.json"));
  EXPECT_EQ(pj["skipped_pixels"], (json{{"mask", 12}, {"nodata", 3}}));
  EXPECT_EQ(pj["non_finite_pixels"], 0);
  // Not scored: the categories hold no "none" pixel.
  std::uint64_t none = 0;
  for (const auto &row : pj["confusion_matrix"]["counts"]) none += row[0].get<std::uint64_t>();
  EXPECT_EQ(none, 0u);
}

// With a spatial model, whose windows read halo rows above and below
// (three rows for gauss:1, more than a window of one or two rows), every
// window size and --rows part gives the whole map and counts each skipped
// pixel once.
TEST(SkippedPixels, SpatialWindowsCountEachPixelOnce) {
  ScratchDir dir(false);
  write_scene("data ignore value = -9999\n", {{2, 2}, {5, 6}, {9, 10}});
  fixture::write_gdal("mask.tif",
                      {12, 12, 1, [](std::uint32_t, std::uint32_t c, std::uint32_t) {
                         return c == 11 ? 0.0 : 1.0;
                       }},
                      "GTiff", GDT_Byte);
  fixture::write_gdal("gt.tif", fixture::stripe_truth(), "GTiff", GDT_Byte);
  ASSERT_EQ(tool::run(kTrain, {"scene.hdr", "gt.tif", "--mask", "mask.tif", "--spatial",
                               "gauss:1", "--model", "m.npz", "--seed", "1", "--neurons", "20",
                               "-q"})
                .status,
            0);
  const std::vector<std::string> common = {"m.npz", "scene.hdr", "--mask", "mask.tif", "-q",
                                           "-t", "1"};
  auto run = [&](std::vector<std::string> extra, std::vector<double> &map) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--map", "w.tif", "--report", "w.json"});
    const tool::Outcome o = tool::run(kPredict, args);
    EXPECT_EQ(o.status, 0) << o.err;
    map = fixture::read_band("w.tif", 1);
    return json::parse(fixture::read_file("w.json"))["skipped_pixels"];
  };
  std::vector<double> whole;
  EXPECT_EQ(run({"--block-rows", "12"}, whole), (json{{"mask", 12}, {"nodata", 3}}));
  for (const char *block : {"1", "2", "5"}) {
    std::vector<double> map;
    EXPECT_EQ(run({"--block-rows", block}, map), (json{{"mask", 12}, {"nodata", 3}})) << block;
    EXPECT_EQ(map, whole) << "windows of " << block << " rows";
  }
  std::vector<double> stacked;
  std::uint64_t mask = 0, nodata = 0;
  for (const char *rows : {"0:5", "5:6", "6:"}) {
    std::vector<double> part;
    const json skipped = run({"--rows", rows, "--block-rows", "2"}, part);
    mask += skipped["mask"].get<std::uint64_t>();
    nodata += skipped["nodata"].get<std::uint64_t>();
    stacked.insert(stacked.end(), part.begin(), part.end());
  }
  EXPECT_EQ(stacked, whole);
  EXPECT_EQ(mask, 12u);
  EXPECT_EQ(nodata, 3u);
}

// Bands left out in training are left out in prediction; a scene whose
// wavelengths differ is refused, naming the band, unless told otherwise.
TEST(Bands, BadBandsRecordedAndWavelengthsChecked) {
  ScratchDir dir(false);
  write_scene(kWavelengths);
  fixture::write_gdal("gt.tif", fixture::stripe_truth(), "GTiff", GDT_Byte);
  const tool::Outcome o = tool::run(kTrain, {"scene.hdr", "gt.tif", "--bad-bands", "auto",
                                             "--model", "m.npz", "--seed", "2", "--neurons", "20"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("5 of 6 used (left out: 6)"), std::string::npos) << o.out;
  const elm::Model m = elm::load_npz("m.npz");
  EXPECT_EQ(m.scene_bands(), 5u);
  EXPECT_EQ(extra_of(m)["bands"]["used"], (json{1, 2, 3, 4, 5}));
  ASSERT_EQ(tool::run(kPredict, {"m.npz", "scene.hdr", "--map", "a.tif", "-q"}).status, 0);

  // The same scene, band 3 at 660 nm instead of 650: refused, then applied.
  write_scene(
      "wavelength units = Nanometers\nwavelength = { 450, 550, 660, 750, 850, 950 }\n", {},
      "shifted");
  const tool::Outcome refused = tool::run(kPredict, {"m.npz", "shifted.hdr", "--map", "b.tif"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("band 3 has wavelength 660 Nanometers"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists("b.tif"));
  const tool::Outcome forced = tool::run(
      kPredict, {"m.npz", "shifted.hdr", "--map", "b.tif", "--ignore-wavelengths", "-q"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(fixture::read_band("a.tif", 1), fixture::read_band("b.tif", 1));
  // A scene of another band count is refused with the model's record.
  fixture::write_gdal("five.tif", {12, 12, 5, fixture::stripe_scene().value}, "GTiff",
                      GDT_Float32);
  const tool::Outcome five = tool::run(kPredict, {"m.npz", "five.tif", "--map", "c.tif"});
  EXPECT_EQ(five.status, 1);
  EXPECT_NE(five.err.find("trained on a scene of 6 bands (5 of them used)"), std::string::npos)
      << five.err;
}

// Vector and mask options a run would not use are refused as a bad command
// line, before any file is read.
struct Ignored {
  const char *name;
  const std::string *tool;
  std::vector<std::string> args;
  const char *said;
};

class IgnoredOptions : public ::testing::TestWithParam<Ignored> {};

TEST_P(IgnoredOptions, AreRefused) {
  ScratchDir dir(false);
  const tool::Outcome o = tool::run(*GetParam().tool, GetParam().args);
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_NE(o.err.find(GetParam().said), std::string::npos) << o.err;
  EXPECT_TRUE(std::filesystem::is_empty(".")) << "an output was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredOptions,
    ::testing::Values(
        Ignored{"PredictMaskWithEvaluateMap", &kPredict,
                {"--evaluate", "map.tif", "--ground-truth", "gt.tif", "--mask", "mask.tif"},
                "--mask: --evaluate scores an existing map"},
        Ignored{"PredictMaskWithEvaluateReports", &kPredict,
                {"--evaluate", "a.json", "b.json", "--mask", "mask.tif"}, "--mask: "},
        Ignored{"PredictIgnoreWavelengthsWithEvaluate", &kPredict,
                {"--evaluate", "map.tif", "--ground-truth", "gt.tif", "--ignore-wavelengths"},
                "--evaluate takes a map and a ground truth only"},
        Ignored{"PredictClassFieldWithoutReference", &kPredict,
                {"m.npz", "scene.hdr", "--map", "a.tif", "--class-field", "class"},
                "--class-field reads --ground-truth as a vector layer; no --ground-truth given"},
        Ignored{"PredictClassNameField", &kPredict,
                {"m.npz", "scene.hdr", "--ground-truth", "fields.gpkg", "--class-field", "class",
                 "--class-name-field", "name"},
                "--class-name-field: names classes when training"},
        Ignored{"PredictLayerOfARaster", &kPredict,
                {"m.npz", "scene.hdr", "--ground-truth", "gt.tif", "--layer", "fields"},
                "--layer applies to labels read from a vector layer (--ground-truth FILE "
                "--class-field NAME)"},
        Ignored{"EvaluateAllTouchedOfARaster", &kPredict,
                {"--evaluate", "map.tif", "--ground-truth", "gt.tif", "--all-touched"},
                "--all-touched applies"},
        Ignored{"TrainClassFieldWithoutVector", &kTrain,
                {"scene.hdr", "gt.tif", "--class-field", "class", "--model", "m.npz"},
                "--class-field reads --training-vector as a vector layer"},
        Ignored{"TrainClassNameFieldWithoutVector", &kTrain,
                {"scene.hdr", "gt.tif", "--class-name-field", "name", "--model", "m.npz"},
                "--class-name-field applies to labels read from a vector layer "
                "(--training-vector FILE --class-field NAME)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ClassWeight, BalancedIsRecorded) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  const tool::Outcome o =
      tool::run(kTrain, {"image.npy", "gt.npy", "--class-weight", "balanced", "--model", "m.npz",
                         "--neurons", "10", "--seed", "4", "--per-class", "5"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(extra_of(elm::load_npz("m.npz"))["class_weight"], "balanced");
}

}  // namespace
