// elm-classify as a process: its outputs, its report, its refusals, and
// whole runs on the bundled Salinas-A scene.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file_bytes.hpp"
#include "map_writers.hpp"
#include "readers.hpp"
#include "sanitizer.hpp"
#include "scenes.hpp"
#include "scratch.hpp"
#include "tool_process.hpp"
#include "output_file.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::Cube;
using fixture::write_stripes;

// ELM_TOOLS_DIR and ELM_DATA_DIR must be defined by the build as string literals, because they are
// joined to the literal beside them at compile time.
const std::string kTool = ELM_TOOLS_DIR "/elm-classify";
const std::string kSalinas = ELM_DATA_DIR "/salinasA/SalinasA_corrected.mat";
const std::string kSalinasGt = ELM_DATA_DIR "/salinasA/SalinasA_gt.mat";

using tool::Outcome;

// A default Setup runs the tool without limits. The limit tests below fill its first member with a
// file-size limit and its second with an address-space limit, and leave the others as {}.
// Arguments are mostly bare file names, so they resolve inside the scratch folder of the calling
// test.
Outcome run_tool(const std::vector<std::string> &args, const tool::Setup &setup = {}) {
  return tool::run(kTool, args, setup);
}
using tool::files_in;

// The host's summary line the plug-in prints: "OA:%G-AA:%G-Kappa:%G-QD:%G-AD:%G".
double summary_oa(const std::string &log) {
  // The newline in the pattern accepts OA only at the start of a line, and the first such line
  // wins. The pattern is 4 characters long, hence at + 4 below. strtod then stops at the dash:
  // "\nOA:0.98-AA:0.97" gives 0.98.
  const auto at = log.find("\nOA:");
  // NAN makes both kinds of check used on this value fail, since EXPECT_GT and EXPECT_NEAR are
  // false for it. A missing summary line therefore cannot pass as a low or zero accuracy.
  if (at == std::string::npos) return NAN;
  return std::strtod(log.c_str() + at + 4, nullptr);
}

// Share of the labelled pixels whose class in map is their label.
double agreement(const std::vector<int> &map) {
  // The reference is the 12 x 12 stripe truth, and map is indexed row by row without a bounds
  // check. Callers must first make sure that it has 144 entries.
  const Cube truth = fixture::stripe_truth();
  int labelled = 0, same = 0;
  for (std::uint32_t r = 0; r < truth.rows; ++r)
    for (std::uint32_t c = 0; c < truth.cols; ++c) {
      const int label = static_cast<int>(truth.value(r, c, 0));
      // Label 0 means unlabelled. Whatever class the tool gave such a pixel counts neither for nor
      // against it.
      if (label == 0) continue;
      ++labelled;
      same += map[r * truth.cols + c] == label;
    }
  // With the stripe truth the divisor is 132, so a share above 0.9 needs at least 119 matching
  // pixels (118.8 rounded up). A truth without labels would divide by zero, which the stripes rule
  // out.
  return static_cast<double>(same) / labelled;
}

// ---- Map formats: each holds the classes of the map.

struct MapCase {
  // Becomes the suffix of the test's name, so it has to be unique in the list and made of letters,
  // digits or underscores.
  const char *name;
  // Also selects the format under test: the tool is given nothing but this name, so the extension
  // decides what it writes.
  const char *file;
  // Takes the full path of the written map and returns one class per pixel, row by row, the order
  // agreement() expects.
  std::function<std::vector<int>(const std::string &)> decode;
};
// GoogleTest finds this overload by the argument's type and prints the case name in failures.
// Without it the struct would be dumped as raw bytes.
void PrintTo(const MapCase &c, std::ostream *os) { *os << c.name; }

// Reads the map back through the project's own raster reader, so a PNG or GeoTIFF has to hold
// class numbers as its samples for the comparison to work.
std::vector<int> decode_gdal(const std::string &path) {
  const elm::raster::Raster r = elm::raster::read_raster(path, "");
  return std::vector<int>(r.samples.begin(), r.samples.end());
}

// Decodes by hand, without the raster reader. The text header is compared byte for byte and
// everything after it is pixel data: one class byte per pixel for P5, a red, green and blue triple
// for P6. A 12 x 12 map thus has 144 or 432 data bytes.
std::vector<int> decode_netpbm(const std::string &path, bool colour) {
  const std::string bytes = fixture::read_file(path);
  // The last header number is the largest sample value: 255 for colour, but 3 for the grey map,
  // which is the highest class of the stripes. A scene of another size or class count needs
  // another header here.
  const std::string header =
      colour ? "P6\n#CREADOR yo\n12 12\n255\n" : "P5\n#CREADOR yo\n12 12\n3\n";
  // This has to be EXPECT: the ASSERT macros return without a value and compile only in functions
  // returning void. After a mismatch decoding goes on, and the test is already marked as failed.
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  std::vector<int> map;
  for (std::size_t i = header.size(); i < bytes.size(); i += colour ? 3 : 1) {
    if (!colour) {
      map.push_back(static_cast<unsigned char>(bytes[i]));
      continue;
    }
    // A colour that is not in the palette stays -1. No label is negative, so agreement() counts
    // that pixel as wrong if it is labelled.
    int found = -1;
    for (int c = 0; c < 17; ++c)
      if (elm::raster::kPpmPalette[c][0] == static_cast<unsigned char>(bytes[i]) &&
          elm::raster::kPpmPalette[c][1] == static_cast<unsigned char>(bytes[i + 1]) &&
          elm::raster::kPpmPalette[c][2] == static_cast<unsigned char>(bytes[i + 2]))
        found = c;
    map.push_back(found);
  }
  return map;
}

// Three cases share the palette or number decoders written here and two go through decode_gdal. A
// new format needs a line with a file name whose extension the tool knows and a decoder returning
// row-by-row classes.
std::vector<MapCase> map_cases() {
  return {
      {"Png", "map.png", decode_gdal},
      {"GeoTiff", "map.tif", decode_gdal},
      {"Ppm", "map.ppm", [](const std::string &p) { return decode_netpbm(p, true); }},
      {"Pgm", "map.pgm", [](const std::string &p) { return decode_netpbm(p, false); }},
      {"Txt", "map.txt",
       [](const std::string &p) {
         std::vector<int> map;
         std::istringstream in(fixture::read_file(p));
         // Extraction skips spaces and line breaks alike, so the row layout of the text is not
         // checked, only the count and order of the numbers. Reading ends at the first thing that
         // is not an integer.
         for (int v; in >> v;) map.push_back(v);
         return map;
       }},
  };
}

class MapFormats : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapFormats, HoldTheClassMap) {
  ScratchDir dir(false);
  write_stripes(dir);
  const Outcome o = run_tool({"image.npy", "gt.npy", "--neurons", "30", "--map", GetParam().file});
  ASSERT_EQ(o.status, 0) << o.err;
  // The whole set is compared, so a leftover temporary or a side file written next to the map
  // fails the test as much as a missing map does.
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"image.npy", "gt.npy", GetParam().file}));
  const std::vector<int> map = GetParam().decode(dir.file(GetParam().file));
  // Must stop the test on failure, since agreement() would otherwise index past the end of a short
  // map.
  ASSERT_EQ(map.size(), 144u);
  EXPECT_GT(agreement(map), 0.9);
}

INSTANTIATE_TEST_SUITE_P(All, MapFormats, ::testing::ValuesIn(map_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// One executable reads and writes every format: a copy alone in a folder
// runs GDAL inputs and maps as well as .npy files.
TEST(Tool, OneExecutableReadsAndWritesEveryFormat) {
  ScratchDir dir(false);
  write_stripes(dir);
  fixture::write_gdal(dir.file("scene.tif"), fixture::stripe_scene(), "GTiff", GDT_Float32);
  // The ENVI driver writes a text header beside the data, which is why the run below can name
  // truth.hdr although only truth.img is created here.
  fixture::write_gdal(dir.file("truth.img"), fixture::stripe_truth(), "ENVI", GDT_Byte);
  fs::create_directory(dir.file("alone"));
  // copy_file carries the permission bits over, so the copy stays executable. Nothing else is put
  // in the folder, so a library or plug-in looked up beside the program would not be found.
  fs::copy_file(kTool, dir.file("alone/elm-classify"));
  // The first list spells out its type because the element type of the braced list is deduced from
  // it; the shorter lists after it are then converted to the same type.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"image.npy", "gt.npy", "-n", "30", "--map", "m.txt"},
        {"scene.tif", "gt.npy", "-n", "30"},
        {"image.npy", "truth.hdr", "-n", "30"},
        {"image.npy", "gt.npy", "-n", "30", "--map", "m.png"}}) {
    const Outcome o = tool::run(dir.file("alone/elm-classify"), args);
    EXPECT_EQ(o.status, 0) << args[0] << " " << args[1] << ": " << o.err;
  }
  EXPECT_TRUE(fs::exists(dir.file("m.png")));
}

TEST(Tool, GeoTiffMapKeepsTheImagesGeoreferencing) {
  ScratchDir dir(false);
  // GDAL's order: x of the origin, pixel width, rotation, y of the origin, rotation, pixel height.
  // The height is negative because rows run from north to south.
  const double transform[6] = {356000.5, 3.7, 0.0, 4025000.25, 0.0, -3.7};
  const char *wkt =
      "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
      "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]";
  fixture::write_gdal(dir.file("scene.tif"), fixture::stripe_scene(), "GTiff", GDT_Float32, nullptr,
                      transform, wkt);
  // The truth is written without transform or projection, so the georeferencing found in the map
  // can only have come from the image.
  fixture::write_gdal(dir.file("truth.tif"), fixture::stripe_truth(), "GTiff", GDT_Byte);
  const Outcome o = run_tool({"scene.tif", "truth.tif", "-n", "20", "--map", "map.tif"});
  ASSERT_EQ(o.status, 0) << o.err;
  const elm::raster::Raster map = elm::raster::read_raster(dir.file("map.tif"), "");
  ASSERT_TRUE(map.georef.has_transform);
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(map.georef.transform[i], transform[i]);
  // Only the datum name is looked for, because GDAL may rewrite the projection text when it stores
  // it and reads it back.
  EXPECT_NE(map.georef.projection.find("WGS 84"), std::string::npos);
}

TEST(Tool, ReportHoldsTheRunsFigures) {
  ScratchDir dir(false);
  write_stripes(dir);
  const Outcome o = run_tool(
      {"image.npy", "gt.npy", "-n", "12", "--samples", "10;12;8", "--report", "report.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto r = nlohmann::json::parse(fixture::read_file(dir.file("report.json")));
  EXPECT_EQ(r["scene"]["width"], 12);
  EXPECT_EQ(r["scene"]["height"], 12);
  EXPECT_EQ(r["scene"]["bands"], 6);
  EXPECT_EQ(r["scene"]["image"]["layout"], "PV");
  EXPECT_EQ(r["parameters"]["neurons"], 12);
  EXPECT_EQ(r["parameters"]["samples"], "10;12;8");
  // The quotas 10, 12 and 8 are small enough for their classes, so they are drawn as asked. Their
  // sum, 30, is the training size checked next and fixes the 102 test pixels further down.
  EXPECT_EQ(r["training_samples_per_class"], (nlohmann::json{{"1", 10}, {"2", 12}, {"3", 8}}));
  EXPECT_EQ(r["training_samples"], 30);
  EXPECT_GE(r["times"]["training_seconds"].get<double>(), 0.0);
  EXPECT_GE(r["times"]["run_seconds"].get<double>(), r["times"]["training_seconds"].get<double>());

  const auto &a = r["accuracy"];
  for (const char *key : {"OA", "AA", "Kappa", "QD", "AD"}) ASSERT_TRUE(a[key].is_number()) << key;
  // These two figures split the error between them, so they must add up to 1 - OA. The report
  // keeps doubles at full precision, which allows a tolerance of rounding size.
  EXPECT_NEAR(a["QD"].get<double>() + a["AD"].get<double>(), 1.0 - a["OA"].get<double>(), 1e-12);
  // Ties the report to the line the plug-in itself printed. %G keeps six significant digits, hence
  // the far looser tolerance than above.
  EXPECT_NEAR(a["OA"].get<double>(), summary_oa(o.out), 1e-5);

  // 132 labelled pixels, 30 drawn: 102 test pixels in the matrix and table.
  std::uint64_t counted = 0, correct = 0;
  for (const auto &row : r["confusion_matrix"]["counts"])
    for (const auto &v : row) counted += v.get<std::uint64_t>();
  // Training pixels must not appear in the matrix: counting them would give 132 here.
  EXPECT_EQ(counted, 102u);
  ASSERT_EQ(r["classes"].size(), 3u);
  for (const auto &c : r["classes"]) {
    correct += c["correct"].get<std::uint64_t>();
    // Recomputed from the counts in the same row, so a ratio taken over the wrong total would
    // show. Each class keeps undrawn pixels (class 2 has 44 - 12 = 32), so the divisor is not
    // zero.
    EXPECT_DOUBLE_EQ(c["producers_accuracy"].get<double>(),
                     c["correct"].get<double>() / c["reference_pixels"].get<double>());
  }
  EXPECT_DOUBLE_EQ(a["OA"].get<double>(), correct / 102.0);
  EXPECT_EQ(r["runs"].size(), 1u);
}

// ---- Every input problem: one message naming the file, a non-zero
// status, and nothing left behind.

struct Refusal {
  const char *name;
  // Runs after the stripe files are written, so it can read image.npy to derive a damaged copy
  // from it.
  std::function<void(const ScratchDir &)> setup;
  std::vector<std::string> args;  // before --map and --report
  // Matched as a substring of the error output. Texts that end in a variable part stop before it,
  // such as the one ending in "INFO=".
  const char *message;
  // In this table, 2 goes with options that are wrong in themselves, clash with each other or do
  // not fit the inputs; 1 goes with a file, folder or run that fails.
  int status;
};
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

// Writes bad.npy, the stripe truth with one pixel replaced at row 3, column 4, which are the
// coordinates the expected messages quote. It is stored as doubles so that -1, 2.5 and NaN can be
// represented at all.
void npy_truth(const ScratchDir &dir, double bad) {
  Cube truth = fixture::stripe_truth();
  truth.value = [bad](std::uint32_t r, std::uint32_t c, std::uint32_t) {
    return r == 3 && c == 4 ? bad : static_cast<double>(fixture::stripe_label(r, c, 12));
  };
  fixture::write_npy<double>(dir.file("bad.npy"), truth, "<f8", false);
}

std::vector<Refusal> refusals() {
  // For cases whose fault lies in the arguments alone, or which need no file beyond the stripes.
  auto none = [](const ScratchDir &) {};
  const std::vector<std::string> bad_gt = {"image.npy", "bad.npy"};
  return {
      {"MissingImage", none, {"absent.mat", "gt.npy"}, "absent.mat: cannot open: No such file", 1},
      {"UnknownOption",
       none,
       {"image.npy", "gt.npy", "--bogus"},
       "elm-classify: The following argument was not expected: --bogus\n"
       "Try 'elm-classify --help'.\n",
       2},
      {"DirectoryAsImage",
       [](const ScratchDir &d) { fs::create_directory(d.file("dir")); },
       {"dir", "gt.npy"},
       "dir: is a directory",
       1},
      {"NotARaster",
       [](const ScratchDir &d) { fixture::write_file(d.file("x.tif"), "hello"); },
       {"x.tif", "gt.npy"},
       "x.tif: not a raster GDAL can read",
       1},
      {"NotMatlab",
       [](const ScratchDir &d) { fixture::write_file(d.file("x.mat"), "hello"); },
       {"x.mat", "gt.npy"},
       "x.mat: not a MATLAB file",
       1},
      {"TruncatedNpy",
       [](const ScratchDir &d) {
         const std::string full = fixture::read_file(d.file("image.npy"));
         // Eight bytes are one double, so the header stays intact and exactly one of the 864
         // samples (12 x 12 x 6) is missing. This is the smallest loss the size check has to
         // notice.
         fixture::write_file(d.file("cut.npy"), full.substr(0, full.size() - 8));
       },
       {"cut.npy", "gt.npy"},
       "cut.npy: truncated",
       1},
      {"AbsentVariable",
       [](const ScratchDir &d) {
         fixture::write_mat<double>(d.file("s.mat"), {{"cube", fixture::stripe_scene()}},
                                    MAT_FT_MAT5, MAT_COMPRESSION_ZLIB, MAT_C_DOUBLE, MAT_T_DOUBLE);
       },
       {"s.mat", "gt.npy", "--image-var", "nope"},
       "s.mat: has no variable 'nope' (it holds cube)",
       1},
      {"SeveralArrays",
       [](const ScratchDir &d) {
         // Both arrays would do as an image and no --image-var is given, so the tool has to list
         // them and refuse, not take the first.
         fixture::write_mat<double>(
             d.file("s.mat"), {{"a", fixture::stripe_scene()}, {"b", fixture::stripe_scene()}},
             MAT_FT_MAT5, MAT_COMPRESSION_NONE, MAT_C_DOUBLE, MAT_T_DOUBLE);
       },
       {"s.mat", "gt.npy"},
       "s.mat: holds several numeric arrays (a, b)",
       1},
      {"OneDimensional",
       [](const ScratchDir &d) {
         // A hand-made NumPy file. Ten bytes come before the header text (eight of magic and
         // version, two of length), so padding the text to 118 characters, newline included, makes
         // the data start at byte 128.
         std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }";
         header += std::string(128 - 10 - header.size() - 1, ' ') + "\n";
         // The explicit 8 is needed because the literal contains a zero byte that would otherwise
         // end the string early. The length follows with its low byte first: 118, then 0. The 24
         // data bytes are the three doubles the shape promises, so only the dimension count is at
         // fault.
         fixture::write_file(d.file("v.npy"), std::string("\x93NUMPY\x01\x00", 8) +
                                                  static_cast<char>(header.size()) + '\0' + header +
                                                  std::string(24, '\0'));
       },
       {"v.npy", "gt.npy"},
       "v.npy: the array has 1 dimension",
       1},
      {"TruthWithBands",
       none,
       {"image.npy", "image.npy"},
       "image.npy: a ground truth has one label per pixel, this one has 6 bands",
       1},
      {"SizesDiffer",
       [](const ScratchDir &d) {
         // A well-formed truth that is one column short, so nothing but the comparison with the
         // image's size can reject it.
         fixture::write_npy<std::uint8_t>(d.file("small.npy"), fixture::stripe_truth(12, 11), "|u1",
                                          false);
       },
       {"image.npy", "small.npy"},
       "small.npy: the ground truth has 12 rows x 11 columns but the image",
       1},
      {"NegativeLabel", [](const ScratchDir &d) { npy_truth(d, -1.0); }, bad_gt,
       "bad.npy: the label at row 3, column 4 (from 0) is -1: negative", 1},
      {"FractionalLabel", [](const ScratchDir &d) { npy_truth(d, 2.5); }, bad_gt,
       "bad.npy: the label at row 3, column 4 (from 0) is 2.5: not a whole number", 1},
      {"LabelNotANumber", [](const ScratchDir &d) { npy_truth(d, NAN); }, bad_gt,
       "is nan: not a number", 1},
      {"LabelsBeyondLimit", [](const ScratchDir &d) { npy_truth(d, 2e7); }, bad_gt,
       "bad.npy: labels up to 20000000 on 144 pixels pass the plug-in's limit", 1},
      {"EmptyTruth",
       [](const ScratchDir &d) {
         // Keeps the size of the stripes but labels every pixel 0, so the file itself is readable
         // and matches the image.
         Cube empty = fixture::stripe_truth();
         empty.value = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 0.0; };
         fixture::write_npy<double>(d.file("bad.npy"), empty, "<f8", false);
       },
       bad_gt, "bad.npy: no labelled pixel", 1},
      {"NeuronsTooLong",
       none,
       {"image.npy", "gt.npy", "--neurons", "12345"},
       "--neurons 12345: the plug-in's slot holds at most 4 digits",
       2},
      {"NeuronsZero",
       none,
       {"image.npy", "gt.npy", "--neurons", "0"},
       "at least 1 hidden neuron",
       2},
      {"NeuronsNotANumber",
       none,
       {"image.npy", "gt.npy", "--neurons", "5x"},
       "--neurons 5x: a whole number",
       2},
      {"SamplesTooLong",
       none,
       {"image.npy", "gt.npy", "--samples", std::string(257, '1')},
       "--samples: the text has 257 characters; the plug-in's slot holds at most 256",
       2},
      {"SamplesNotNumbers",
       none,
       {"image.npy", "gt.npy", "--samples", "10;x;3"},
       "'x' is not a whole number",
       2},
      {"SamplesBeyondClasses",
       none,
       {"image.npy", "gt.npy", "--samples", "1;2;3;4"},
       "4 values for a ground truth of 3 classes",
       2},
      {"RunsZero", none, {"image.npy", "gt.npy", "--runs", "0"}, "--runs", 2},
      {"UnknownMapFormat",
       none,
       {"image.npy", "gt.npy", "--map", "m.bmp"},
       "unknown map format",
       2},
      {"TrainingFails",  // a constant image has no range: the features are not numbers
       [](const ScratchDir &d) {
         Cube flat = fixture::stripe_scene();
         flat.value = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 7.0; };
         fixture::write_npy<double>(d.file("flat.npy"), flat, "<f8", false);
       },
       {"flat.npy", "gt.npy", "-n", "30"},
       "elm-classify: the training failed: the pseudo-inverse's Cholesky factorisation of the "
       "hidden layer's Gram matrix failed (dpotrf INFO=",
       1},
      // -q leaves out the log, not the plug-in's account of a failure.
      {"QuietTrainingFailureShowsTheErrorBlock",
       [](const ScratchDir &d) {
         // The same constant image as in the case above, now with -q. The expected text is the
         // plug-in's own error block, while the shared test still demands exactly one message of
         // the tool's own beside it.
         Cube flat = fixture::stripe_scene();
         flat.value = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 7.0; };
         fixture::write_npy<double>(d.file("flat.npy"), flat, "<f8", false);
       },
       {"flat.npy", "gt.npy", "-n", "30", "-q"},
       "There is a problem with the pseudoinverse computation.",
       1},
      {"QuietRefusalIsShown",
       [](const ScratchDir &d) {
         // Row 1 gets the labels 1, 2 and 3 on one pixel each and the rest is 0. By default half
         // of a class is drawn, and half of one pixel rounds down to 0, so no class contributes a
         // training pixel.
         Cube one = fixture::stripe_truth();
         one.value = [](std::uint32_t r, std::uint32_t c, std::uint32_t) {
           return r == 1 && c < 3 ? c + 1.0 : 0.0;
         };
         fixture::write_npy<std::uint8_t>(d.file("one.npy"), one, "|u1", false);
       },
       {"image.npy", "one.npy", "-q"},
       "elm-classify: the plug-in refused the classification: Cannot classify: the training quotas "
       "sum to 0",
       1},
      {"NeuronsNegative",
       none,
       {"image.npy", "gt.npy", "--neurons", "-5"},
       "--neurons -5: at least 1 hidden neuron is needed",
       2},
      {"MapIsADirectory",
       [](const ScratchDir &d) { fs::create_directory(d.file("maps.png")); },
       {"image.npy", "gt.npy", "--map", "maps.png"},
       "--map maps.png: is a directory",
       1},
      // A no-data mark left as a label: the (K + 1)^2 confusion matrices
      // alone would take hundreds of GiB.
      {"NoDataLabelWouldExhaustMemory",
       [](const ScratchDir &d) { npy_truth(d, 65535.0); },
       {"image.npy", "bad.npy"},
       "bad.npy: labels up to 65535 on 144 pixels (1 pixel labelled 65535) make a run need about",
       1},
      {"NanSample",
       [](const ScratchDir &d) {
         // One sample of the 864 is NaN and the others are finite and varied, so the scan has to
         // reach that very sample and report its row, column and band.
         Cube scene = fixture::stripe_scene();
         scene.value = [](std::uint32_t r, std::uint32_t c, std::uint32_t b) {
           return r == 5 && c == 7 && b == 2 ? NAN : 1.0 + r + c + b;
         };
         fixture::write_npy<double>(d.file("nan.npy"), scene, "<f8", false);
       },
       {"nan.npy", "gt.npy"},
       "nan.npy: the sample at row 5, column 7, band 2 (from 0) is nan",
       1},
      {"MapIsReport",
       none,
       {"image.npy", "gt.npy", "--map", "x.txt", "--report", "./x.txt"},
       "--map and --report name the same file",
       2},
      {"ReportIsTheGroundTruth",
       none,
       {"image.npy", "gt.npy", "--report", "gt.npy"},
       "--report gt.npy: is the input gt.npy",
       2},
      {"MapIsTheGroundTruthThroughALink",
       [](const ScratchDir &d) {
         fixture::write_gdal(d.file("gt.tif"), fixture::stripe_truth(), "GTiff", GDT_Byte);
         // The link target is relative and resolves in the link's own folder. The two names differ
         // as text, so the clash shows only when the files behind them are compared; writing
         // through the link would overwrite the ground truth.
         fs::create_symlink("gt.tif", d.file("map.tif"));
       },
       {"image.npy", "gt.tif", "--map", "map.tif"},
       "--map map.tif: is the input gt.tif",
       2},
      {"MissingOutputDir",
       none,
       {"image.npy", "gt.npy", "--map", "no/such/m.png"},
       "no/such/m.png: its directory no/such/ does not exist",
       1},
  };
}

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, NameTheProblemAndLeaveNothing) {
  ScratchDir dir(false);
  write_stripes(dir);
  GetParam().setup(dir);
  // Taken after the setup, so the files a case creates count as expected. The comparison at the
  // end is by name, so it shows added or removed files, not changed contents.
  const auto before = files_in(dir.path());
  std::vector<std::string> args = GetParam().args;
  // Outputs are requested in every case, so that there is something to leave behind. A case that
  // brings its own --map or --report keeps it, because that option is then what is being tested.
  if (std::find(args.begin(), args.end(), "--map") == args.end()) {
    args.insert(args.end(), {"--map", "out.png"});
  }
  if (std::find(args.begin(), args.end(), "--report") == args.end()) {
    args.insert(args.end(), {"--report", "out.json"});
  }
  const Outcome o = run_tool(args);
  EXPECT_EQ(o.status, GetParam().status) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  // One message of the tool's own (the plug-in's diagnostics aside).
  EXPECT_EQ(tool::messages(o.err, "elm-classify"), 1) << o.err;
  EXPECT_EQ(files_in(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(All, Refusals, ::testing::ValuesIn(refusals()),
                         [](const auto &info) { return std::string(info.param.name); });

// A uint16 ground truth whose no-data pixels hold 65535 (the file's NoData
// value) and a few pixels of a label to leave out: both are unlabelled.
TEST(Tool, NoDataAndIgnoredLabelsAreUnlabelled) {
  ScratchDir dir(false);
  fixture::write_npy<double>(dir.file("image.npy"), fixture::stripe_scene(), "<f8", false);
  // Row 0 becomes no-data, which gives the 12 pixels expected in the log, and columns 0 to 2 of
  // row 1 get label 9, which gives the 3. The remaining pixels keep their stripe label.
  Cube truth = fixture::stripe_truth();
  truth.value = [](std::uint32_t r, std::uint32_t c, std::uint32_t) {
    if (r == 0) return 65535.0;
    if (r == 1 && c < 3) return 9.0;
    return static_cast<double>(fixture::stripe_label(r, c, 12));
  };
  const double nodata = 65535.0;
  // UInt16 can hold 65535, and the pointer to nodata records that value in the file itself. The
  // tool gets no option for it, unlike label 9.
  fixture::write_gdal(dir.file("gt.tif"), truth, "GTiff", GDT_UInt16, nullptr, nullptr, nullptr,
                      &nodata);
  const Outcome o = run_tool(
      {"image.npy", "gt.tif", "-n", "20", "--ignore-label", "9", "--report", "r.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("label 65535 (the file's NoData value): 12 pixels made unlabelled"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("label 9 (--ignore-label): 3 pixels made unlabelled"), std::string::npos)
      << o.out;
  const auto r = nlohmann::json::parse(fixture::read_file(dir.file("r.json")));
  // Shows that both labels were dropped before the classes were counted: only the stripe labels 1
  // to 3 remain.
  EXPECT_EQ(r["scene"]["classes"], 3);
}

// One pixel labelled 8000 on 144 pixels with a report, under a 2 GB
// address space: refused before any work with the figures and the remedy
// (it used to end in std::terminate, leaving its temporaries).
TEST(Tool, LabelsBeyondTheAddressSpaceAreRefusedUpFront) {
#ifdef ELM_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory defeats an address-space limit";
#else
  ScratchDir dir(false);
  write_stripes(dir);
  // A label of 8000 sets the class count, so each (K + 1)^2 confusion matrix would have 8001 x
  // 8001, about 64 million cells, although only one pixel carries the label.
  npy_truth(dir, 8000.0);
  const auto before = files_in(dir.path());
  const Outcome o =
      run_tool({"image.npy", "bad.npy", "-t", "1", "--map", "m.tif", "--report", "r.json"},
               tool::Setup{{}, rlim_t{2000000000}, {}});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("labels up to 8000 on 144 pixels (1 pixel labelled 8000)"),
            std::string::npos)
      << o.err;
  // The message has to name the option that gets the user out of this, since a stray label is the
  // likely cause.
  EXPECT_NE(o.err.find("--ignore-label"), std::string::npos) << o.err;
  EXPECT_EQ(files_in(dir.path()), before);
#endif
}

// -t 1 under a 2 GB address space: OpenBLAS must start with one thread
// (it used to start one per core at load, one of which retried for ever to
// map its buffer, and the tool never ended).
TEST(Tool, OneThreadUnderAnAddressSpaceLimitRuns) {
#ifdef ELM_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory defeats an address-space limit";
#else
  ScratchDir dir(false);
  const Outcome o =
      run_tool({kSalinas, kSalinasGt, "-q", "-n", "50", "-t", "1", "--report", "r.json"},
               tool::Setup{{}, rlim_t{2000000000}, {}});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto r = nlohmann::json::parse(fixture::read_file(dir.file("r.json")));
  EXPECT_EQ(r["parameters"]["threads"], 1);
#endif
}

// A name that is not UTF-8 goes into the report escaped, and costs no
// output.
TEST(Tool, NonUtf8NamesAreEscapedInTheReport) {
  ScratchDir dir(false);
  write_stripes(dir);
  // Split in two because a hex escape takes every hex digit that follows: in one literal the "a"
  // of "age" would be read as part of the escape.
  const std::string odd =
      "im\xff"
      "age.npy";
  fs::rename(dir.file("image.npy"), dir.file(odd));
  const Outcome o = run_tool({odd, "gt.npy", "-n", "20", "--map", "m.png", "--report", "r.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The parser throws on text that is not valid UTF-8, so a raw 0xFF byte anywhere in the report
  // would already fail here. The doubled backslashes below stand for one: the escaped byte is four
  // plain characters.
  const auto r = nlohmann::json::parse(fixture::read_file(dir.file("r.json")));
  EXPECT_EQ(r["scene"]["image"]["path"], "im\\xFFage.npy");
  EXPECT_NE(r["command_line"].get<std::string>().find("im\\xFFage.npy"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.file("m.png")));
}

// Two maps of one classification, and nothing of the plug-in's own left
// where the tool ran.
TEST(Tool, SeveralMapsOfOneRunAndNoSampleLogFolder) {
  ScratchDir dir(false);
  write_stripes(dir);
  const Outcome two = run_tool({"image.npy", "gt.npy", "-n", "20", "-m", "m.tif", "-m", "m.txt"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"image.npy", "gt.npy", "m.tif", "m.txt"}));
  EXPECT_FALSE(fs::exists(dir.file("plugins")));
  std::vector<int> txt;
  std::istringstream in(fixture::read_file(dir.file("m.txt")));
  for (int v; in >> v;) txt.push_back(v);
  // Compared pixel by pixel, unlabelled ones included. Two separate trainings could differ
  // somewhere, so equality shows that both files come from the same classification.
  EXPECT_EQ(decode_gdal(dir.file("m.tif")), txt);
}

// "5;;7" is two quotas, as the plug-in reads it: 5 pixels of class 1, 7 of
// class 2, half of class 3; the tool's report says what the plug-in drew.
TEST(Tool, EmptySamplesFieldIsSkippedAsThePluginSkipsIt) {
  ScratchDir dir(false);
  write_stripes(dir);
  const Outcome o = run_tool({"image.npy", "gt.npy", "-n", "20", "-s", "5;;7", "-r", "r.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("warning"), std::string::npos) << o.err;
  const auto r = nlohmann::json::parse(fixture::read_file(dir.file("r.json")));
  // Only the quotas given appear here. If the empty field counted as class 2, the 7 would belong
  // to class 3 instead.
  EXPECT_EQ(r["parameters"]["samples_per_class"], nlohmann::json({{"1", 5}, {"2", 7}}));
  const auto &drawn = r["training_samples_per_class"];
  EXPECT_EQ(drawn["1"], 5);
  EXPECT_EQ(drawn["2"], 7);
  // Integer division, matching the rounding down of the plug-in's default half.
  EXPECT_EQ(drawn["3"], r["scene"]["labelled_pixels_per_class"]["3"].get<int>() / 2);
}

// What the user asked for and what was drawn: a quota above its class is
// warned of, and the table shows both.
TEST(Tool, QuotaAboveItsClassIsWarnedOf) {
  ScratchDir dir(false);
  write_stripes(dir);
  // Class 2 has 44 labelled pixels: 50 falls back to half of them.
  const Outcome o = run_tool({"image.npy", "gt.npy", "-n", "20", "-s", "10;50;5"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("warning: --samples asks 50 training pixels of class 2, which has 44: the "
                       "plug-in takes half of the class (22) instead"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("asked"), std::string::npos) << o.out;
  std::istringstream table(o.out);
  bool seen = false;
  for (std::string line; std::getline(table, line);) {
    std::istringstream cols(line);
    std::string cls, labelled, asked, drawn;
    cols >> cls >> labelled >> asked >> drawn;
    // Lines with fewer than four words leave the later strings empty. Asking for 44 in the second
    // column as well keeps rows of other tables that start with class 2 from being taken for the
    // quota row.
    if (cls == "2" && labelled == "44") {
      EXPECT_EQ(asked, "50");
      EXPECT_EQ(drawn, "22");
      seen = true;
    }
  }
  // Without this a missing table would pass, because the checks inside the loop would not run at
  // all.
  EXPECT_TRUE(seen) << o.out;
}

TEST(Tool, VersionAndThreadsBeyondTheCores) {
  ScratchDir dir(false);
  write_stripes(dir);
  const Outcome v = run_tool({"--version"});
  EXPECT_EQ(v.status, 0);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(v.out.rfind("elm-classify ", 0), 0u) << v.out;
  const Outcome t =
      run_tool({"image.npy", "gt.npy", "-n", "20", "-q", "-t", "1024", "--report", "r.json"});
  ASSERT_EQ(t.status, 0) << t.err;
  const std::size_t warned = t.err.find("warning: 1024 threads asked for");
  // Must stop on failure: npos + 1 wraps to 0, and the search for a second warning would then
  // start from the beginning again.
  ASSERT_NE(warned, std::string::npos) << t.err;
  EXPECT_EQ(t.err.find("warning: 1024 threads asked for", warned + 1), std::string::npos)
      << "said once, not again by the re-executed tool: " << t.err;
  const auto r = nlohmann::json::parse(fixture::read_file(dir.file("r.json")));
  // The excess is cut down, not just warned of, and the report gives the count in use. This holds
  // on machines with fewer than 1024 cores.
  EXPECT_LT(r["parameters"]["threads"].get<int>(), 1024);
}

// The longest names the folder allows: their temporaries fit too.
TEST(Tool, LongestLegalOutputNamesAreWritten) {
  ScratchDir dir(false);
  write_stripes(dir);
  const auto limit = static_cast<std::size_t>(pathconf(dir.path().c_str(), _PC_NAME_MAX));
  // Name and extension together fill the limit exactly: with the usual 255, that is 251 letters
  // plus ".tif". A temporary named in the pattern of the next test is 16 characters longer than
  // its output, so for such names it has to be shortened.
  const std::string map = std::string(limit - 4, 'm') + ".tif";
  const std::string report = std::string(limit - 5, 'r') + ".json";
  const Outcome o = run_tool({"image.npy", "gt.npy", "-n", "20", "-q", "-m", map, "-r", report});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"image.npy", "gt.npy", map, report}));
}

// What a killed run left beside an output is removed when asked, and only
// the tool's own pattern for that name.
TEST(Tool, StaleTemporariesGoOnlyWhenAsked) {
  ScratchDir dir(false);
  write_stripes(dir);
  // Two decoys that differ only in the "elm-tmp-" part. The first matches the tool's own pattern
  // for m.tif, the second must survive even when cleaning is asked for.
  write_all(dir.file(".m.tif.elm-tmp-Ab12Cd"), "left by kill -9");
  write_all(dir.file(".m.tif.Ab12Cd"), "someone else's");
  ASSERT_EQ(run_tool({"image.npy", "gt.npy", "-n", "20", "-q", "-m", "m.tif"}).status, 0);
  // The plain run above wrote the same output and still left the old temporary alone, so removal
  // depends on the option and not on the name being reused.
  EXPECT_TRUE(fs::exists(dir.file(".m.tif.elm-tmp-Ab12Cd")));
  const Outcome o = run_tool(
      {"image.npy", "gt.npy", "-n", "20", "-q", "-m", "m.tif", "--remove-stale-temporaries"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("removed the stale temporary"), std::string::npos) << o.err;
  EXPECT_EQ(files_in(dir.path()),
            (std::set<std::string>{"image.npy", "gt.npy", "m.tif", ".m.tif.Ab12Cd"}));
}

TEST(Tool, FileSizeLimitFailsTheWriteAndLeavesNothing) {
  ScratchDir dir(false);
  write_stripes(dir);
  const auto before = files_in(dir.path());
  // The map (a few hundred bytes) fits; the report does not.
  const Outcome o =
      run_tool({"image.npy", "gt.npy", "-n", "20", "--map", "m.txt", "--report", "r.json"},
               tool::Setup{rlim_t{1500}, {}, {}});
  EXPECT_EQ(o.status, 1) << o.err;
  // Passing the limit also raises SIGXFSZ, which kills a process by default. The write can return
  // this error, and the tool can report it, only if that signal does not end it first.
  EXPECT_NE(o.err.find("r.json: write failed: File too large"), std::string::npos) << o.err;
  // The map is within the limit, yet it must not stay either: when one output fails, none is kept.
  EXPECT_EQ(files_in(dir.path()), before);
}

// ---- The bundled scene.

TEST(Salinas, DefaultRunIsAccurate) {
  ScratchDir dir(false);
  const Outcome o = run_tool({kSalinas, kSalinasGt, "--map", "salinas.png"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_GT(summary_oa(o.out), 0.95) << o.out;
  EXPECT_NE(o.out.find("==== elm-classify summary ===="), std::string::npos);
  // Which of the plug-in's two accuracy blocks is which, with their sizes.
  EXPECT_NE(o.out.find("its first accuracy block is the training set (2672 pixels), its second "
                       "the test set (2676 labelled pixels not drawn)"),
            std::string::npos)
      << o.out;
  const elm::raster::Raster map = elm::raster::read_raster(dir.file("salinas.png"), "");
  // The bundled scene is not square, so swapped width and height would be noticed here, which the
  // 12 x 12 stripes cannot show.
  EXPECT_EQ(map.width, 86u);
  EXPECT_EQ(map.height, 83u);
}

TEST(Salinas, RunsAreIndependentAndSmoothingIsReported) {
  ScratchDir dir(false);
  // (-q printing nothing is checked for every tool in tools_agree_test.)
  const Outcome o = run_tool({kSalinas, kSalinasGt, "--runs", "2", "--smooth", "--report",
                              "r.json", "--sample-log", "drawn.txt"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("###"), std::string::npos);  // the plug-in's log
  EXPECT_NE(o.out.find("over 2 runs"), std::string::npos) << o.out;
  const auto r = nlohmann::json::parse(fixture::read_file(dir.file("r.json")));
  ASSERT_EQ(r["runs"].size(), 2u);
  for (const auto &run : r["runs"]) {
    EXPECT_GT(run["OA"].get<double>(), 0.95);
    EXPECT_GT(run["smoothed"]["OA"].get<double>(), 0.9);
  }
  const double a = r["runs"][0]["OA"], b = r["runs"][1]["OA"];
  // Recomputed from the two runs listed in the report, so the statistics must come from those very
  // figures.
  EXPECT_NEAR(r["statistics"]["OA"]["mean"].get<double>(), (a + b) / 2, 1e-12);
  // The sample form, dividing by n - 1. For two values it reduces to |a - b| / sqrt(2): 0.98 and
  // 0.96 give about 0.0141, where dividing by n would give 0.01.
  EXPECT_NEAR(r["statistics"]["OA"]["std"].get<double>(), std::fabs(a - b) / std::sqrt(2.0), 1e-12);
  EXPECT_TRUE(r["statistics_smoothed"]["OA"]["mean"].is_number());
  // Per-class mean over the runs, from the runs' own per-class figures.
  const auto &first_class = r["statistics"]["classes"][0];
  // The class is matched by its number and not by its place in the list, so the check does not
  // depend on each run listing its classes in the same order.
  const auto klass = first_class["class"];
  double sum = 0;
  for (const auto &run : r["runs"])
    for (const auto &c : run["classes"])
      if (c["class"] == klass) sum += c["producers_accuracy"].get<double>();
  EXPECT_NEAR(first_class["producers_accuracy"]["mean"].get<double>(), sum / 2, 1e-12);
  EXPECT_TRUE(r["smoothed"]["accuracy"]["OA"].is_number());

  // Each run drew its own training set: the kept sample log holds two
  // different halves of the labelled pixels, the ones the report lists.
  std::istringstream log(fixture::read_file(dir.file("drawn.txt")));
  std::vector<std::uint64_t> lines;
  for (std::string line; std::getline(log, line);)
    lines.push_back(static_cast<std::uint64_t>(std::stod(line)));
  // Both runs use the same default quotas, so they draw equally many pixels. With the 2672
  // training pixels of this scene, the log must hold 5344 lines.
  const std::size_t n = r["training_samples"];
  ASSERT_EQ(lines.size(), 2 * n);
  // The log is in run order: the first n lines belong to run one, the rest to run two. Sets are
  // used because the order within a run does not matter.
  const std::set<std::uint64_t> first(lines.begin(), lines.begin() + n),
      second(lines.begin() + n, lines.end());
  EXPECT_NE(first, second);
  EXPECT_EQ(first, r["runs"][0]["training_pixels"].get<std::set<std::uint64_t>>());
  EXPECT_EQ(second, r["runs"][1]["training_pixels"].get<std::set<std::uint64_t>>());
  // The training pixels at the top level of the report are those of the last run, not the first
  // and not the union of both.
  EXPECT_EQ(r["training_pixels"], r["runs"][1]["training_pixels"]);
  // Per-class figures for every run, and the plug-in's folder is gone.
  for (const auto &run : r["runs"]) EXPECT_EQ(run["classes"].size(), 6u);
  // The log was kept under the name given with --sample-log, so the plug-in's own copy must not
  // remain beside it.
  EXPECT_FALSE(fs::exists(dir.file("plugins/output/entMCN1.txt")));
}

}  // namespace
