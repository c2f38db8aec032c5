// What the three tools share, checked across them: the class maps' palette
// and layout, -q, the reports' keys.
#include <gdal.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "scenes.hpp"
#include "scratch.hpp"
#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using tool::Outcome;

const std::string kClassify = ELM_TOOLS_DIR "/elm-classify";
const std::string kTrain = ELM_TOOLS_DIR "/elm-train";
const std::string kPredict = ELM_TOOLS_DIR "/elm-predict";

// A georeferenced stripes scene: scene.tif and truth.tif.
void write_scene(const ScratchDir &dir) {
  const double transform[6] = {356000.5, 3.7, 0.0, 4025000.25, 0.0, -3.7};
  fixture::write_gdal(dir.file("scene.tif"), fixture::stripe_scene(), "GTiff", GDT_Float32, nullptr,
                      transform);
  fixture::write_gdal(dir.file("truth.tif"), fixture::stripe_truth(), "GTiff", GDT_Byte);
}

// What a map's file says of its layout: block size, compression, NoData
// and the colour table.
struct Layout {
  int block_x = 0, block_y = 0;
  std::string compression;
  bool has_nodata = false;
  double nodata = -1;
  std::vector<std::vector<short>> colours;
};

Layout layout_of(const std::string &path) {
  GDALAllRegister();
  Layout l;
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  if (!ds) return l;
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  GDALGetBlockSize(band, &l.block_x, &l.block_y);
  const char *c = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
  l.compression = c ? c : "";
  int has = 0;
  l.nodata = GDALGetRasterNoDataValue(band, &has);
  l.has_nodata = has != 0;
  if (GDALColorTableH table = GDALGetRasterColorTable(band))
    for (int i = 0; i < GDALGetColorEntryCount(table); ++i) {
      const GDALColorEntry *e = GDALGetColorEntry(table, i);
      l.colours.push_back({e->c1, e->c2, e->c3});
    }
  GDALClose(ds);
  return l;
}

TEST(ToolsAgree, MapsHaveOnePaletteAndOneLayout) {
  ScratchDir dir(false);
  write_scene(dir);
  // -m takes one value: the positional arguments after "-m FILE" stay theirs.
  Outcome o = tool::run(kClassify, {"-m", "c.tif", "scene.tif", "truth.tif", "-n", "20", "--map",
                                    "c.png", "-q"});
  ASSERT_EQ(o.status, 0) << o.err;
  o = tool::run(kTrain, {"scene.tif", "truth.tif", "-n", "20", "--seed", "1", "--model", "m.npz",
                         "-q"});
  ASSERT_EQ(o.status, 0) << o.err;
  o = tool::run(kPredict, {"-m", "p.tif", "m.npz", "scene.tif", "--map", "p.png", "-q"});
  ASSERT_EQ(o.status, 0) << o.err;

  const Layout c = layout_of(dir.file("c.tif")), p = layout_of(dir.file("p.tif"));
  EXPECT_EQ(c.block_x, p.block_x);
  EXPECT_EQ(c.block_y, p.block_y);
  EXPECT_EQ(c.compression, "DEFLATE");
  EXPECT_EQ(c.compression, p.compression);
  EXPECT_TRUE(c.has_nodata && p.has_nodata);
  EXPECT_EQ(c.nodata, 0);
  EXPECT_EQ(c.nodata, p.nodata);
  // The 33 colours of the classes 0 .. 32 (a file may pad its table).
  auto palette = [&](const char *file) {
    std::vector<std::vector<short>> colours = layout_of(dir.file(file)).colours;
    EXPECT_GE(colours.size(), 33u) << file;
    colours.resize(33);
    return colours;
  };
  const auto reference = palette("c.tif");
  EXPECT_EQ(reference[1], (std::vector<short>{230, 25, 75}));
  for (const char *file : {"p.tif", "c.png", "p.png"}) EXPECT_EQ(palette(file), reference) << file;
  // Every tool's georeferenced PNG has its world file.
  EXPECT_TRUE(fs::exists(dir.file("c.pgw")));
  EXPECT_TRUE(fs::exists(dir.file("p.pgw")));
  EXPECT_EQ(fixture::read_file(dir.file("c.pgw")), fixture::read_file(dir.file("p.pgw")));
}

// -q: nothing on standard output, in every tool, for a run that succeeds
// (a warning still goes to standard error).
TEST(ToolsAgree, QuietRunsPrintNothing) {
  ScratchDir dir(false);
  write_scene(dir);
  struct Run {
    const std::string &tool;
    std::vector<std::string> args;
  };
  for (const Run &r :
       {Run{kClassify, {"scene.tif", "truth.tif", "-n", "20", "-q", "--map", "c.tif", "-r",
                        "c.json"}},
        Run{kTrain, {"scene.tif", "truth.tif", "-n", "20", "--seed", "1", "--model", "m.npz",
                     "-r", "t.json", "-q"}},
        Run{kPredict, {"m.npz", "scene.tif", "--ground-truth", "truth.tif", "--map", "p.tif",
                       "-r", "p.json", "-q"}},
        Run{kPredict, {"--evaluate", "p.tif", "--ground-truth", "truth.tif", "-q"}}}) {
    const Outcome o = tool::run(r.tool, r.args);
    EXPECT_EQ(o.status, 0) << r.tool << ": " << o.err;
    EXPECT_EQ(o.out, "") << r.tool;
    EXPECT_EQ(o.err, "") << r.tool;
  }
  // Without -q the summary is printed.
  const Outcome o = tool::run(kPredict, {"m.npz", "scene.tif", "--ground-truth", "truth.tif"});
  EXPECT_NE(o.out.find("OA"), std::string::npos) << o.out;
}

using json = nlohmann::json;

// Every key of a report, as "parent.key" paths' last parts; the keys of
// per-class tables (class labels) and of a model's free-form extras left out.
void collect_keys(const json &j, std::set<std::string> &keys) {
  if (j.is_array()) {
    for (const json &item : j) collect_keys(item, keys);
    return;
  }
  if (!j.is_object()) return;
  for (const auto &[key, value] : j.items()) {
    if (key.find_first_not_of("0123456789") == std::string::npos) continue;
    keys.insert(key);
    if (key != "extra") collect_keys(value, keys);
  }
}

// The three tools' reports of one scene: the same key for the same thing,
// every key documented in docs/report.md.
TEST(ToolsAgree, ReportsShareOneSchema) {
  ScratchDir dir(false);
  write_scene(dir);
  ASSERT_EQ(tool::run(kClassify, {"scene.tif", "truth.tif", "-n", "20", "-q", "-r", "c.json"}).status,
            0);
  ASSERT_EQ(tool::run(kTrain, {"scene.tif", "truth.tif", "-n", "20", "--seed",
                               "18446744073709551557", "--model", "m.npz", "-r", "t.json", "-q"})
                .status,
            0);
  ASSERT_EQ(tool::run(kPredict, {"m.npz", "scene.tif", "--ground-truth", "truth.tif", "--map",
                                 "p.tif", "-r", "p.json", "-q"})
                .status,
            0);
  ASSERT_EQ(tool::run(kPredict, {"--evaluate", "p.tif", "--ground-truth", "truth.tif", "-r",
                                 "e.json", "-q"})
                .status,
            0);
  const std::string doc = fixture::read_file(ELM_DATA_DIR "/../docs/report.md");
  for (const char *file : {"c.json", "t.json", "p.json", "e.json"}) {
    const json r = json::parse(fixture::read_file(dir.file(file)));
    for (const char *key : {"tool", "version", "command_line"})
      EXPECT_TRUE(r.contains(key)) << file << " lacks " << key;
    EXPECT_NE(r["command_line"].get<std::string>().find(r["tool"].get<std::string>()),
              std::string::npos)
        << file;
    const json &scene = r["scene"];
    EXPECT_EQ(scene["width"], 12) << file;
    EXPECT_EQ(scene["height"], 12) << file;
    EXPECT_EQ(scene["ground_truth"]["path"], "truth.tif") << file;
    for (const char *old : {"rows", "cols"}) EXPECT_FALSE(scene.contains(old)) << file << old;
    std::set<std::string> keys;
    collect_keys(r, keys);
    for (const char *old : {"labelled_pixels", "ignored_pixels", "options", "ignored_labels"})
      EXPECT_EQ(keys.count(old), 0u) << file << " has " << old;
    for (const std::string &key : keys)
      EXPECT_NE(doc.find("`" + key + "`"), std::string::npos)
          << "the key " << key << " of " << r["tool"] << "'s report is not in docs/report.md";
  }
  const json c = json::parse(fixture::read_file(dir.file("c.json")));
  const json t = json::parse(fixture::read_file(dir.file("t.json")));
  const json p = json::parse(fixture::read_file(dir.file("p.json")));
  EXPECT_EQ(c["scene"]["bands"], t["scene"]["bands"]);
  EXPECT_EQ(p["scene"]["bands"], t["scene"]["bands"]);
  EXPECT_TRUE(c["classes"][0].contains("reference_pixels"));
  EXPECT_TRUE(p["classes"][0].contains("reference_pixels"));
  // A seed above 2^53 is kept exact as an integer and as its decimal text.
  EXPECT_EQ(t["seed"].get<std::uint64_t>(), 18446744073709551557ull);
  EXPECT_EQ(t["seed_text"], "18446744073709551557");
  EXPECT_EQ(p["models"][0]["seed_text"], "18446744073709551557");
}

}  // namespace
