// elm-predict: applies trained models to a scene, window of rows by window
// of rows, writing class maps and scores and evaluating them against a
// ground truth. The tool parses the options and drives the scene reader,
// the model and the writers; each lives in a file of its own.
#include <cblas.h>
#include <gdal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accuracy_text.hpp"
#include "blas_startup.hpp"
#include "feature_scene.hpp"
#include "labels.hpp"
#include "machine.hpp"
#include "map_writers.hpp"
#include "model.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "readers.hpp"
#include "report_keys.hpp"
#include "scene_inputs.hpp"
#include "scene_windows.hpp"
#include "text.hpp"
#include "tool_run.hpp"
#include "window_pipeline.hpp"

namespace {

using namespace elm::apps;
using namespace elm::raster;
using json = nlohmann::ordered_json;

// Classifies a scene with trained models, or scores an existing map, or sums the confusion
// matrices of earlier reports; main fills one options object and takes the first path unless
// --evaluate was given. When classifying, the models are loaded before the scene, the scene before
// the outputs, and one pass over windows of rows then feeds the writers and each model's confusion
// counter. Smoothing, scoring and the report follow the pass, and the finished files are published
// together at the end. Bad option combinations raise UsageError and bad inputs InputError, both
// left for run_tool to report.
struct Options {
  std::vector<std::string> positional;  // MODEL... IMAGE
  std::vector<std::string> maps;
  std::string scores, report, gt, image_var, gt_var, rows;
  std::vector<std::string> evaluate;  // a map, or several reports of row windows
  std::string eval_model;             // --model: the map's model, its training pixels left out
  std::string confusion;              // --confusion FILE.csv
  bool smooth = false;
  std::string probabilities, confidence;  // GeoTIFFs of the softmax and its top-two gap
  std::string probability_type = "float32";
  std::string output_format;             // --of GTiff|COG
  std::vector<std::string> creation;     // --co NAME=VALUE
  bool overviews = false;
  std::vector<double> ignore;
  VectorOptions vector;
  std::string mask;
  bool ignore_wavelengths = false;
  std::optional<std::uint32_t> block_rows;
  std::optional<int> threads;
  bool quiet = false;
  std::string command_line;
};

// The scale 1e-4 and the NoData value 65535 are written out by hand here and in the help of
// --probability-type, so a change of kProbabilityScale or of the value ProbabilityFiles stores for
// NaN has to be repeated in both texts.
const char *kFooter = R"(Inputs
  MODEL.npz is a model written by elm-train; several models (one per seed, say)
  are applied in one pass over the image and their accuracy given as mean and
  standard deviation. IMAGE is rows x columns x bands with the model's band
  count, in any format elm-classify reads: rasters GDAL reads (ENVI, GeoTIFF,
  ...) are read window by window, a .npy file is memory-mapped, a MATLAB file
  is read whole. GT is rows x columns, 0 unlabelled, or a vector file of
  polygons with --class-field (rasterised onto the image's grid as elm-train
  does). A model that records its bands (elm-train --bad-bands, or a scene
  with wavelengths) takes those bands of the image; the image's wavelengths
  must agree with the model's within 0.1% (--ignore-wavelengths: apply anyway).
  Pixels outside --mask or holding a band's NoData value are skipped: class 0
  in the map, NaN scores, not scored, counted in the summary and report.

Outputs (each through a temporary file renamed when complete)
  --map FILE     .tif  GeoTIFF, tiled and compressed, the image's georeferencing,
                       the 32-class palette, NoData 0 ("no class")
                 .png  paletted, with a world file (.pgw) and .aux.xml when the
                       image is georeferenced (labels up to 255)
                 .npy  rows x columns, the smallest unsigned type of the labels
                 .ppm .pgm .txt  as elm-classify writes them
                 (several --map options write the same map in several formats)
  --scores FILE  float32 GeoTIFF, one band per class named "class LABEL"
  --probabilities FILE, --confidence FILE  GeoTIFFs of the softmax of the
                 outputs (one band per class) and of its two largest values'
                 difference; float32, or --probability-type uint16 (p / 1e-4,
                 the scale in the band's metadata, NoData 65535)
  GeoTIFF outputs: --of COG (or a name ending .cog.tif) writes Cloud Optimized
                 GeoTIFFs, --co NAME=VALUE passes creation options to GDAL,
                 --overviews adds overviews (nearest for maps, average else);
                 a model's class names and colours go into the maps' legend
  --report FILE  JSON: accuracy {OA, AA, Kappa, QD, AD}, classes, confusion_matrix,
                 times {read_seconds, classification_seconds, write_seconds},
                 the models' metadata, the command line and the version
  A pixel with a non-finite sample gets class 0; the summary counts them.
  With --ground-truth, the accuracy is given on the model's test pixels when
  the model was trained on a scene of this size (its training pixels left
  out), else on every labelled pixel; the summary says which.

Exit status: 0 done, 1 an input, output or the classification failed, 2 bad
command line.)";

// steady_clock never runs backwards, so setting the system's time during a run cannot make a
// duration negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// FIRST:LAST, zero-based, LAST excluded; either side may be left empty.
std::pair<std::uint32_t, std::uint32_t> parse_rows(const std::string &text, std::uint32_t height) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw UsageError("--rows " + text + ": FIRST:LAST expected");
  // Reads one side of the colon, or gives the stated default when that side is empty. Only digits
  // pass, so a sign or a blank, which stoull would accept, is refused, and negative indices in the
  // Python manner are too. More than 10 digits become UINT64_MAX without a conversion, so stoull
  // cannot overflow.
  auto number = [&](const std::string &part, std::uint64_t empty) -> std::uint64_t {
    if (part.empty()) return empty;
    if (part.find_first_not_of("0123456789") != std::string::npos)
      throw UsageError("--rows " + text + ": FIRST and LAST are row numbers from 0");
    // As a Python slice: a row past the image stands for its end.
    return part.size() > 10 ? UINT64_MAX : std::stoull(part);
  };
  const std::uint64_t first = number(text.substr(0, colon), 0);
  const std::uint64_t last =
      std::min<std::uint64_t>(number(text.substr(colon + 1), height), height);
  // Past this check first < last <= height holds, so both casts to 32 bits are exact and the range
  // has at least one row. For an image of 100 rows, "90:200" gives 90 to 100, ":50" gives 0 to 50,
  // and "100:" is refused because 100 >= 100.
  if (first >= last)
    throw UsageError("--rows " + text + ": no row of the image's " + std::to_string(height) +
                     " (rows 0 to " + std::to_string(height - 1) + ")");
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

// Texts by class label, as the model file keeps them.
json by_label(const std::map<std::int64_t, std::string> &values) {
  // Starting from an object makes an empty map come out as {}; a default json value would be
  // written as null.
  json out = json::object();
  for (const auto &[label, text] : values) out[std::to_string(label)] = text;
  return out;
}

// The path goes through json_text because a file name may hold bytes that are not UTF-8, on which
// dump() throws. The seed is given as a number and as text: a reader that holds numbers as doubles
// loses digits above 2^53, and the text keeps them.
json model_json(const std::string &path, const elm::Model &m) {
  json extra = m.extra.empty() ? json(nullptr) : json::parse(m.extra, nullptr, false);
  return {{"path", json_text(path)},
          {"format_version", m.format_version},
          {"bands", m.bands},
          {"neurons", m.neurons()},
          {"classes", m.classes},
          {"activation", std::string(elm::name_of(m.activation))},
          {"scaling", std::string(elm::name_of(m.scaling))},
          {"solver", std::string(elm::name_of(m.solver))},
          {"ridge", m.ridge},
          {"seed", m.seed},
          {"seed_text", std::to_string(m.seed)},
          {"weights", {{"draw", std::string(elm::name_of(m.weight_draw))}, {"scale", m.weight_scale}}},
          {"multiclass", std::string(elm::name_of(m.multiclass))},
          {"features",
           {{"spatial", m.features.spatial_text()},
            {"pca", m.features.pca_mean.empty() ? 0 : m.features.components()},
            {"scene_bands", m.scene_bands()}}},
          {"split", m.split_blocks ? json{{"blocks", m.split_blocks}} : json{{"pixels", true}}},
          {"class_names", by_label(m.class_names)},
          {"class_colours", by_label(m.class_colours)},
          {"training_pixels", m.training_pixels.size()},
          {"training_scene", {{"width", m.scene_cols}, {"height", m.scene_rows}}},
          {"tool_version", m.tool_version},
          {"created", m.created},
          {"extra", extra}};
}

// The ground truth as reference labels, row by row: 0 for unlabelled,
// NoData and ignored pixels.
struct Reference {
  // Covers the whole raster row by row, so the pixel at a row and column is element row * width +
  // column. The training pixels, the mask and score_smoothed all rely on that layout.
  std::vector<std::int64_t> labels;
  std::string path, format;
  std::string unlabelled;  // what NoData and --ignore-label made 0
};

// what names the raster the ground truth must fit ("the image", "the map").
Reference read_reference(const Options &o, std::uint32_t width, std::uint32_t height,
                         const Georef &georef, const std::string &what) {
  // Labels are later paired with pixels by position alone, so a ground truth must have one band
  // and exactly the width and height of the raster it is compared with. The test is handed to
  // read_labels as a callback; its messages give rows before columns.
  const auto fits = [&](const Raster &gt) {
    if (gt.bands != 1)
      throw InputError(o.gt + ": the ground truth has " + std::to_string(gt.bands) +
                       " bands; one label per pixel expected");
    if (gt.width != width || gt.height != height)
      throw InputError(o.gt + ": the ground truth is " + std::to_string(gt.height) + " x " +
                       std::to_string(gt.width) + ", " + what + " " + std::to_string(height) +
                       " x " + std::to_string(width));
  };
  Labels gt = read_labels(o.gt, o.gt_var, o.vector, o.ignore, width, height, georef, what, fits);
  Reference r;
  r.unlabelled = describe_unlabelled(gt.unlabelled);
  if (gt.source != "raster") r.unlabelled += "reference: " + gt.source + "\n";
  // The check comes before the samples are turned into integers below, since a floating value that
  // is NaN or out of range has no defined conversion to std::int64_t.
  check_labels(gt.raster, o.gt);
  r.path = o.gt;
  r.format = gt.raster.format;
  r.labels.assign(gt.raster.samples.begin(), gt.raster.samples.end());
  return r;
}

// One model and what it scores on: the reference with its own training
// pixels left out when it was trained on a scene of this size.
struct Applied {
  std::string path;
  elm::Model model;
  ModelInputs inputs;  // what the model records of its bands and classes
  // Each model owns a copy because each leaves out its own training pixels. It spans the whole
  // scene even under --rows, and 0 marks a pixel that is not scored.
  std::vector<std::int64_t> reference;  // empty without a ground truth
  std::string scored;                   // which pixels the evaluation covers
  // The window pass gets this by pointer, so the vector that holds the Applied objects must not
  // grow or be moved from while the pass runs. score_models takes the result afterwards.
  elm::ConfusionCounter counter;
};

// Copies the shared reference for one model and, where it can, clears the model's training pixels
// in the copy. The stored positions make sense only on a grid with the training scene's rows and
// columns, so both have to match before they are used; otherwise the labels stay as they are.
// a.scored records which case applied, and that text goes to the screen and into the report.
void set_reference(Applied &a, const Reference &ref, std::uint32_t width, std::uint32_t height) {
  a.reference = ref.labels;
  const elm::Model &m = a.model;
  if (m.training_pixels.empty()) {
    a.scored =
        "every labelled pixel, training pixels included if any (the model records no training "
        "pixels)";
  } else if (m.scene_rows != height || m.scene_cols != width) {
    a.scored = "every labelled pixel (the model was trained on a scene of " +
               std::to_string(m.scene_rows) + " x " + std::to_string(m.scene_cols) +
               ", not this one)";
  } else {
    // Positions count pixels row by row: with 100 columns, 205 is row 2, column 5. Label 0 makes
    // the pixel an unlabelled one.
    for (std::int64_t p : m.training_pixels) a.reference[static_cast<std::size_t>(p)] = 0;
    a.scored = "the test pixels (the model's " + std::to_string(m.training_pixels.size()) +
               " training pixels left out" +
               (m.split_blocks ? ", drawn in whole blocks of " + std::to_string(m.split_blocks) +
                                     " x " + std::to_string(m.split_blocks) + " pixels"
                               : std::string()) +
               ")";
  }
}

void print_model(const Applied &a) {
  const elm::Model &m = a.model;
  std::string classes;
  for (std::int64_t c : m.classes) classes += " " + std::to_string(c);
  say("model:  %s (%zu bands, %zu neurons, %s, %s, seed %llu; classes%s)\n", a.path.c_str(),
              m.bands, m.neurons(), std::string(elm::name_of(m.activation)).c_str(),
              std::string(elm::name_of(m.solver)).c_str(), static_cast<unsigned long long>(m.seed),
              classes.c_str());
}

// Refuses an output that is an input or another output (UsageError).
void check_apart(const Options &o, const std::vector<std::string> &inputs) {
  // The two vectors grow in step, so names[i] is the option that gave outputs[i]. Both predict and
  // evaluate_map call this before any output is opened, and open_model_scene calls it again for
  // the files of the mask.
  std::vector<std::string> outputs, names;
  for (const std::string &m : o.maps) outputs.push_back(m), names.push_back("--map");
  if (!o.scores.empty()) outputs.push_back(o.scores), names.push_back("--scores");
  if (!o.report.empty()) outputs.push_back(o.report), names.push_back("--report");
  if (!o.confusion.empty()) outputs.push_back(o.confusion), names.push_back("--confusion");
  if (!o.probabilities.empty())
    outputs.push_back(o.probabilities), names.push_back("--probabilities");
  if (!o.confidence.empty()) outputs.push_back(o.confidence), names.push_back("--confidence");
  check_outputs_apart(outputs, names, inputs);
}

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string &text) {
  // Inside a quoted field each quote is doubled: the name Corn, "dry" is written as "Corn,
  // ""dry""". A name with none of the listed characters goes out unchanged.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The confusion matrix as CSV: a row per reference category, a column per
// map category, headed by the categories' names ("no class" for 0, the
// model's class names, else "class LABEL").
std::string confusion_csv(const elm::Evaluation &e, const elm::Model *model) {
  auto name = [&](std::int64_t label) {
    if (label == 0) return std::string("no class");
    return model ? elm::class_name(*model, label) : "class " + std::to_string(label);
  };
  std::string text = "reference \\ map";
  for (const std::int64_t c : e.categories) text += "," + csv_field(name(c));
  text += "\n";
  for (std::size_t i = 0; i < e.categories.size(); ++i) {
    text += csv_field(name(e.categories[i]));
    for (std::size_t j = 0; j < e.categories.size(); ++j) text += "," + std::to_string(e.at(i, j));
    text += "\n";
  }
  return text;
}

// A report's confusion matrix (categories and counts), checked.
elm::Evaluation report_counts(const std::string &path, const json &j) {
  const auto it = j.find("confusion_matrix");
  if (it == j.end() || !it->is_object())
    throw InputError(path + ": the report holds no confusion matrix (written with --ground-truth?)");
  std::vector<std::int64_t> labels;
  std::vector<std::uint64_t> counts;
  // Several things can throw in this block: at() on a missing key, get() on a value of another
  // type, and the two shape checks. One handler turns them all into an InputError that names the
  // file.
  try {
    labels = it->at("labels").get<std::vector<std::int64_t>>();
    const json &rows = it->at("counts");
    // The matrix has to be square and as wide as the label list: 3 labels need 3 rows of 3 counts,
    // stored row by row as 9 values. merge_reports indexes it by label position and depends on
    // that.
    if (!rows.is_array() || rows.size() != labels.size()) throw std::invalid_argument("rows");
    for (const json &row : rows) {
      if (!row.is_array() || row.size() != labels.size()) throw std::invalid_argument("columns");
      for (const json &v : row) counts.push_back(v.get<std::uint64_t>());
    }
  } catch (const std::exception &) {
    throw InputError(path + ": the report's confusion matrix is not labels and a square of counts");
  }
  // Only the categories and counts are filled in. The figures are worked out once, by
  // evaluate_counts on the sum of the reports.
  elm::Evaluation e;
  e.categories = std::move(labels);
  e.counts = std::move(counts);
  return e;
}

// elm-predict --evaluate REPORT.json REPORT.json ...: the confusion
// matrices of row windows summed into the scene's.
elm::Evaluation merge_reports(const Options &o, json &about) {
  // The ordered map puts the merged categories in ascending order whatever order the reports list
  // them in. The zeros stored while reading are placeholders; the real indices can be given only
  // when the last report has been read.
  std::map<std::int64_t, std::size_t> at;  // category -> index
  std::vector<elm::Evaluation> parts;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
  std::string scored;
  json sources = json::array();
  for (const std::string &path : o.evaluate) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError(path + ": cannot open: " + std::strerror(errno));
    // With exceptions turned off a syntax error yields a discarded value, which is not an object
    // and so is refused by the next test.
    const json j = json::parse(in, nullptr, false);
    if (!j.is_object() || j.value("tool", "") != "elm-predict")
      throw InputError(path + ": not a report of elm-predict");
    parts.push_back(report_counts(path, j));
    for (const std::int64_t c : parts.back().categories) at.emplace(c, 0);
    std::uint64_t first = 0, last = 0;
    try {
      first = j.at("scene").at("row_range").at(0).get<std::uint64_t>();
      last = j.at("scene").at("row_range").at(1).get<std::uint64_t>();
    } catch (const std::exception &) {
      throw InputError(path + ": the report names no rows of its scene");
    }
    // Two ranges that leave out their last row overlap just when each starts before the other
    // ends. 0:50 and 50:100 pass, since 50 < 50 fails; 0:50 and 40:90 are refused, since 40 < 50
    // and 0 < 90. A report named twice is caught here as well.
    for (const auto &[f, l] : windows)
      if (first < l && f < last)
        throw InputError(path + ": rows " + std::to_string(first) + ":" + std::to_string(last) +
                         " overlap rows " + std::to_string(f) + ":" + std::to_string(l) +
                         " of another report; their pixels would be counted twice");
    windows.emplace_back(first, last);
    const std::string on = j.value("evaluated_on", "");
    // The texts have to agree because they say which pixels were scored, including how many
    // training pixels were left out. Counts gathered on different terms would give a sum that
    // describes no single evaluation.
    if (scored.empty()) scored = on;
    if (on != scored)
      throw InputError(path + ": evaluated on " + on + ", the first report on " + scored +
                       "; reports of one model and ground truth are summed");
    sources.push_back({{"path", json_text(path)}, {"row_range", {first, last}}});
  }
  std::size_t k = 0;
  for (auto &[c, index] : at) index = k++;
  std::vector<std::int64_t> categories;
  for (const auto &[c, index] : at) categories.push_back(c);
  std::vector<std::uint64_t> counts(k * k, 0);
  // A report may hold fewer categories than the sum, so each cell is placed by its two labels and
  // not by its position in the report. With merged categories 0, 2 and 5, the cell for reference 2
  // and map 5 is added to counts[1 * 3 + 2], which is counts[5]. A category missing from a report
  // adds nothing.
  for (const elm::Evaluation &e : parts)
    for (std::size_t i = 0; i < e.categories.size(); ++i)
      for (std::size_t j = 0; j < e.categories.size(); ++j)
        counts[at[e.categories[i]] * k + at[e.categories[j]]] += e.at(i, j);
  // The order matters only for the text, as overlaps were refused above. Gaps between windows are
  // allowed and can be read from the result, as in "0:50, 80:100".
  std::sort(windows.begin(), windows.end());
  std::string covered;
  for (const auto &[f, l] : windows)
    covered += (covered.empty() ? "" : ", ") + std::to_string(f) + ":" + std::to_string(l);
  about["reports"] = sources;
  about["evaluated_on"] = scored + "; rows " + covered;
  elm::Evaluation e = elm::evaluate_counts(std::move(categories), std::move(counts));
  say("merged: %zu reports, rows %s\n", o.evaluate.size(), covered.c_str());
  return e;
}

// Judged by the end of the name alone, in lower case. The length test also keeps size() - 5 from
// wrapping round for short names, and a file called just ".json" does not count as a report.
bool is_report(const std::string &path) {
  return path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0;
}

const char *const kNoClassNames =
    "names classes when training (elm-train --training-vector); elm-predict takes the names "
    "from the model";

// elm-predict --evaluate MAP --ground-truth GT [--model MODEL.npz], or
// --evaluate REPORT.json...
int evaluate_map(const Options &o) {
  // The first name sets the mode and the others must agree with it: a map comes alone, while
  // reports may be one or many. The checks that follow refuse options that the chosen mode would
  // otherwise ignore.
  const bool reports = is_report(o.evaluate[0]);
  for (const std::string &path : o.evaluate)
    if (is_report(path) != reports || (!reports && o.evaluate.size() > 1))
      throw UsageError("--evaluate takes one map, or several reports (.json) of row windows");
  if (!reports && o.gt.empty()) throw UsageError("--evaluate MAP needs --ground-truth");
  if (reports && (!o.gt.empty() || !o.eval_model.empty()))
    throw UsageError("--evaluate REPORT.json... sums the reports' own evaluations: no "
                     "--ground-truth or --model");
  if (!o.positional.empty() || !o.maps.empty() || !o.scores.empty() || !o.rows.empty() ||
      o.smooth || !o.probabilities.empty() || !o.confidence.empty() || o.ignore_wavelengths)
    throw UsageError(
        "--evaluate takes a map and a ground truth only (and --model, --report, --confusion)");
  check_inputs_read(o.vector, o.mask,
                    {"--ground-truth", !o.gt.empty(), false, kNoClassNames, false,
                     "--evaluate scores an existing map; the mask applies when classifying"});
  // Every file that will be read is listed, the reports or the map first, so that check_apart can
  // refuse an output that would replace one of them.
  std::vector<std::string> inputs = o.evaluate;
  if (!o.gt.empty()) inputs.push_back(o.gt);
  if (!o.eval_model.empty()) inputs.push_back(o.eval_model);
  check_apart(o, inputs);
  // The outputs stay temporary files until publish_all, so a failure while reading or scoring
  // leaves a file already at the target path as it was.
  std::unique_ptr<OutputFile> report, confusion;
  if (!o.report.empty()) report = std::make_unique<OutputFile>(o.report);
  if (!o.confusion.empty()) confusion = std::make_unique<OutputFile>(o.confusion);
  // Set only with --model. This path uses the file's path, the model and what set_reference
  // writes; the inputs and the counter of Applied play no part, as a local counter does the
  // scoring.
  std::optional<Applied> model;
  if (!o.eval_model.empty()) {
    model.emplace();
    model->path = o.eval_model;
    model->model = elm::load_npz(o.eval_model);
  }
  json j = report_header("elm-predict", o.command_line);
  elm::Evaluation e;
  std::string scored = "every labelled pixel";
  if (reports) {
    // Besides returning the summed evaluation, this puts the list of reports and the evaluated_on
    // text into j, which is why scored is read back from there.
    e = merge_reports(o, j);
    scored = j["evaluated_on"].get<std::string>();
  } else {
    const Raster map = read_raster(o.evaluate[0], "");
    if (map.bands != 1) throw InputError(o.evaluate[0] + ": a map has one band");
    check_labels(map, o.evaluate[0]);
    // Here the map stands in for the image: the ground truth must have its size, and the map's
    // georeferencing is what goes along for polygons.
    const Reference ref =
        read_reference(o, map.width, map.height, map.georef, "the map " + o.evaluate[0]);
    say_text(ref.unlabelled);
    std::vector<std::int64_t> reference = ref.labels;
    if (model) {
      set_reference(*model, ref, map.width, map.height);
      reference = model->reference;
      scored = model->scored;
    }
    const std::vector<std::int64_t> mapped(map.samples.begin(), map.samples.end());
    elm::ConfusionCounter counter;
    // The arrays are paired element by element. That is sound because read_reference has refused a
    // ground truth whose width or height differs from the map's.
    counter.add(mapped.size(), reference.data(), mapped.data());
    e = counter.result();
    j["scene"] = {{"map", input_json(o.evaluate[0], map.format)},
                  {"ground_truth", input_json(ref.path, ref.format, o.gt_var)},
                  {"width", map.width},
                  {"height", map.height}};
    j["parameters"] = {{"ignore_labels", o.ignore}};
    if (model) j["model"] = json_text(model->path);
    j["evaluated_on"] = scored;
  }
  say_text(evaluation_text(e, scored));
  std::vector<OutputFile *> files;
  if (report) {
    // Kept in a named variable because items() only refers to its json value; calling it on the
    // temporary result inside the for statement would leave the loop reading a destroyed object.
    const json figures = evaluation_json(e);
    for (const auto &[key, value] : figures.items()) j[key] = value;
    write_text(*report, j.dump(2) + "\n");
    files.push_back(report.get());
  }
  if (confusion) {
    write_text(*confusion, confusion_csv(e, model ? &model->model : nullptr));
    files.push_back(confusion.get());
  }
  // Called once, when each file's text is complete. The messages come after it, so an exception
  // from publishing means that no file is announced as written.
  publish_all(files);
  if (report) say("report: %s\n", o.report.c_str());
  if (confusion) say("confusion: %s\n", o.confusion.c_str());
  return 0;
}

// Two identity recipes are equal whatever their other fields hold. Otherwise the spatial text, the
// input bands and the principal component values must match exactly, with no tolerance, because
// the features are computed once from the first model's recipe and fed to every model.
bool same_features(const elm::FeatureRecipe &a, const elm::FeatureRecipe &b) {
  return a.identity() == b.identity() &&
         (a.identity() || (a.spatial_text() == b.spatial_text() &&
                           a.input_bands == b.input_bands && a.pca_mean == b.pca_mean &&
                           a.pca_components == b.pca_components));
}

// The models of the command line, all taking the same band count.
std::vector<Applied> load_models(const Options &o) {
  std::vector<Applied> models;
  // The last positional argument is the image, so the loop stops one short of the end. Writing the
  // test as i + 1 < size() also avoids size() - 1, which would wrap round for an empty list.
  for (std::size_t i = 0; i + 1 < o.positional.size(); ++i) {
    Applied a;
    a.path = o.positional[i];
    a.model = elm::load_npz(a.path);
    a.inputs = model_inputs(a.model, a.path);
    // The count compared is what the network takes, after any feature recipe. The models share one
    // row of inputs per pixel, so they must agree with the first.
    if (!models.empty() && a.model.bands != models[0].model.bands)
      throw InputError(a.path + ": the model takes " + std::to_string(a.model.bands) + " bands, " +
                       models[0].path + " " + std::to_string(models[0].model.bands));
    // One pass forms one set of features for every model.
    if (!models.empty() && !same_features(a.model.features, models[0].model.features))
      throw InputError(a.path + ": the model's features (" + a.model.features.spatial_text() +
                       (a.model.features.pca_mean.empty() ? "" : ", principal components") +
                       ") are not those of " + models[0].path +
                       "; apply models of different recipes one at a time");
    models.push_back(std::move(a));
  }
  // The map, score and probability files describe one model's result, so a run with several models
  // is limited to accuracy figures and the report, and needs a ground truth to have any.
  const bool several = models.size() > 1;
  if (several && (!o.maps.empty() || !o.scores.empty() || !o.probabilities.empty() ||
                  !o.confidence.empty()))
    throw UsageError(
        "--map, --scores, --probabilities and --confidence take one model; several models are "
        "evaluated only");
  if (several && o.gt.empty()) throw UsageError("several models need --ground-truth");
  if (several && (o.smooth || !o.confusion.empty()))
    throw UsageError("--smooth and --confusion take one model");
  if (!o.confusion.empty() && o.gt.empty()) throw UsageError("--confusion needs --ground-truth");
  if (!o.eval_model.empty()) throw UsageError("--model goes with --evaluate MAP");
  if (o.maps.empty() && o.scores.empty() && o.gt.empty() && o.report.empty() &&
      o.probabilities.empty() && o.confidence.empty())
    throw UsageError(
        "nothing to do: give --map, --scores, --probabilities, --confidence, --ground-truth or "
        "--report");
  return models;
}

// The outputs of a run, each a temporary from before the work starts.
// With --smooth the map is held whole: the filter sweeps it until stable.
class HeldMap final : public MapWriter {
 public:
  // Rows are appended without their position, so the windows have to arrive in order from the
  // first row of the range. width has to be set before the first call, which open_outputs does;
  // left at 0, nothing would be copied.
  void write_rows(std::uint32_t count, const std::int64_t *rows) override {
    labels.insert(labels.end(), rows, rows + static_cast<std::size_t>(count) * width);
  }
  // There is nothing to close: smooth_and_write passes the labels on to the real map writers, and
  // Outputs::finish ends those.
  void finish() override {}
  std::vector<std::int64_t> labels;
  std::uint32_t width = 0;
};

// The probabilities' UInt16 files hold round(p / kProbabilityScale).
constexpr double kProbabilityScale = 1e-4;

// The probabilities (softmax) and confidence of rows of outputs, in the
// values their files store, so that the file's first maximum is the map's
// class: where float32 or the UInt16 steps tie a close second with the
// winner, the second is set one step below it.
class ProbabilityFiles {
 public:
  // Takes ownership of both writers; either may be null when its option was not given. K is the
  // number of values per pixel, and width turns a count of rows into a count of pixels.
  ProbabilityFiles(std::unique_ptr<ScoresWriter> probabilities,
                   std::unique_ptr<ScoresWriter> confidence, bool uint16, std::size_t K,
                   std::uint32_t width)
      : probabilities_(std::move(probabilities)),
        confidence_(std::move(confidence)),
        uint16_(uint16),
        K_(K),
        width_(width) {}

  // Y holds K_ outputs for each pixel, pixel after pixel. The probabilities are computed even when
  // only the confidence is wanted, since it is derived from them. p_ and c_ are kept between calls
  // so that windows of equal size reuse their memory.
  void write_rows(std::uint32_t rows, const double *Y) {
    const std::size_t n = static_cast<std::size_t>(rows) * width_;
    p_.resize(n * K_);
    c_.resize(n);
    elm::softmax(Y, n, K_, p_.data());
    elm::confidence(p_.data(), n, K_, c_.data());
    for (std::size_t i = 0; i < n; ++i) {
      double *p = &p_[i * K_];
      // A NaN in the first class is taken to hold for the whole pixel. UInt16 has no NaN, so 65535
      // is stored, well clear of the largest real value, round(1 / 1e-4) = 10000; in float32 the
      // NaN stays.
      if (std::isnan(p[0])) {
        if (uint16_) std::fill(p, p + K_, 65535.0);
        c_[i] = uint16_ ? 65535.0 : c_[i];
        continue;
      }
      // The winner is chosen from the full doubles, before storing can make two values equal. The
      // strict comparison keeps the first of equal maxima.
      std::size_t win = 0;
      for (std::size_t k = 1; k < K_; ++k)
        if (p[k] > p[win]) win = k;
      for (std::size_t k = 0; k < K_; ++k) p[k] = stored(p[k]);
      c_[i] = stored(c_[i]);
      // A winner can round to 0 when there are very many classes: 0.00004 / 0.0001 is 0.4, stored
      // as 0. Raising it to 1 leaves room to put the others one step below it without going
      // negative.
      if (uint16_ && p[win] == 0) p[win] = 1;
      // Only ties reach this assignment, since rounding keeps the order of values. In UInt16,
      // 0.50004 and 0.49996 both become 5000, and the loser is then set to 4999. In float32 the
      // loser becomes the next smaller float. The probabilities of such a pixel need not add up to
      // exactly one.
      for (std::size_t k = 0; k < K_; ++k)
        if (k != win && p[k] >= p[win])
          p[k] = uint16_ ? p[win] - 1 : static_cast<double>(std::nextafter(static_cast<float>(p[win]), 0.0f));
    }
    if (probabilities_) probabilities_->write_rows(rows, p_.data());
    if (confidence_) confidence_->write_rows(rows, c_.data());
  }

  void finish(std::vector<OutputFile *> &files) {
    // The files are added as plain pointers and remain owned by the writers, so this object has to
    // live until they are published.
    for (ScoresWriter *w : {probabilities_.get(), confidence_.get()}) {
      if (!w) continue;
      w->finish();
      for (OutputFile *f : w->files()) files.push_back(f);
    }
  }

 private:
  double stored(double v) const {
    // In float32 mode the value passes through float and back, so that the comparisons in
    // write_rows see exactly what the file will hold. In UInt16 mode 0.1234 becomes 1234.
    return uint16_ ? std::round(v / kProbabilityScale) : static_cast<double>(static_cast<float>(v));
  }

  std::unique_ptr<ScoresWriter> probabilities_, confidence_;
  bool uint16_;
  std::size_t K_;
  std::uint32_t width_;
  std::vector<double> p_, c_;
};

// Owns the run's outputs from their opening until they are published. sinks() and finish() hand
// out plain pointers into it, so it must outlive both the pass and publish_all. The report and the
// confusion matrix are kept out of finish() because their text depends on scores computed later.
struct Outputs {
  std::vector<std::unique_ptr<MapWriter>> maps;
  std::unique_ptr<ScoresWriter> scores;
  std::unique_ptr<ProbabilityFiles> probabilities;
  std::unique_ptr<OutputFile> report, confusion;
  std::unique_ptr<HeldMap> held;  // --smooth

  // With --smooth the pass fills only the held map, and the real map writers get their rows from
  // smooth_and_write; giving them the windows too would write the map twice. Scores and
  // probabilities go straight to their files either way, so they show the outputs before
  // smoothing.
  WindowSinks sinks(Progress *progress) const {
    WindowSinks s;
    if (held) s.maps.push_back(held.get());
    for (const auto &m : maps) {
      if (!held) s.maps.push_back(m.get());
    }
    s.scores = scores.get();
    if (probabilities) {
      ProbabilityFiles *p = probabilities.get();
      s.outputs = [p](std::uint32_t rows, const double *Y) { p->write_rows(rows, Y); };
    }
    s.progress = progress;
    return s;
  }
  // Finishes the maps and scores; returns every file to publish but the report.
  std::vector<OutputFile *> finish() {
    std::vector<OutputFile *> files;
    // With --smooth this must run after smooth_and_write, which is what gives these writers their
    // rows.
    for (auto &m : maps) {
      m->finish();
      for (OutputFile *f : m->files()) files.push_back(f);
    }
    if (scores) {
      scores->finish();
      files.push_back(&scores->file());
    }
    if (probabilities) probabilities->finish(files);
    return files;
  }
};

// How a GeoTIFF output at path is written: --of, the .cog.tif rule,
// --co and --overviews.
TiffOptions tiff_options(const Options &o, const std::string &path) {
  TiffOptions t;
  // Decided for each path, so one run can write a plain GeoTIFF and a Cloud Optimized one side by
  // side; --of COG applies to every GeoTIFF output.
  t.cog = o.output_format == "COG" || cog_name(path);
  t.creation = o.creation;
  t.overviews = o.overviews;
  return t;
}

// Opens each requested output at the size of the rows to be classified, not of the whole scene.
// One shape serves the maps, and only its GeoTIFF options are set anew for each path. An output
// whose option is absent stays null or empty, and later steps test for that.
Outputs open_outputs(const Options &o, const SceneReader &scene, const elm::Model &model,
                     const WindowRange &range) {
  MapShape shape;
  shape.width = scene.width();
  shape.height = range.last - range.first;
  // min_element and max_element are dereferenced at once, so the model needs at least one class.
  // Classes 1 to 16 give 1 and 16, although the map can also hold 0 for "no class".
  shape.min_label = *std::min_element(model.classes.begin(), model.classes.end());
  shape.max_label = *std::max_element(model.classes.begin(), model.classes.end());
  // Under --rows the output's first row is row range.first of the scene, so the georeferencing has
  // to move with it for the map to lie in its right place.
  shape.georef = o.rows.empty() ? scene.georef() : window_georef(scene.georef(), range.first);
  // A legend of every class once the model names some.
  shape.names = model.class_names;
  // emplace leaves a name that is already there untouched and only fills the gaps. If the model
  // names no class the list stays empty.
  if (!shape.names.empty())
    for (const std::int64_t c : model.classes) shape.names.emplace(c, elm::class_name(model, c));
  shape.colours = model.class_colours;
  Outputs out;
  for (const std::string &path : o.maps) {
    shape.tiff = tiff_options(o, path);
    out.maps.push_back(make_map_writer(path, shape));
  }
  if (!o.scores.empty())
    out.scores = std::make_unique<ScoresWriter>(o.scores, shape.width, shape.height,
                                                model.classes, shape.georef,
                                                tiff_options(o, o.scores));
  // One object serves both options, because the confidence is computed from the probabilities. The
  // writer of an option that was not given stays null and is passed over.
  if (!o.probabilities.empty() || !o.confidence.empty()) {
    const bool uint16 = o.probability_type == "uint16";
    std::unique_ptr<ScoresWriter> p, c;
    if (!o.probabilities.empty()) {
      ScoreBands bands;
      for (const std::int64_t l : model.classes)
        bands.descriptions.push_back("probability of " + elm::class_name(model, l));
      bands.labels = model.classes;
      bands.uint16 = uint16;
      bands.scale = kProbabilityScale;
      bands.tiff = tiff_options(o, o.probabilities);
      p = std::make_unique<ScoresWriter>(o.probabilities, shape.width, shape.height, bands,
                                         shape.georef);
    }
    if (!o.confidence.empty()) {
      // The single band belongs to no class, so no labels are set for it. Scale and type are those
      // of the probabilities, as ProbabilityFiles stores both in the same way.
      ScoreBands bands;
      bands.descriptions = {"confidence"};
      bands.uint16 = uint16;
      bands.scale = kProbabilityScale;
      bands.tiff = tiff_options(o, o.confidence);
      c = std::make_unique<ScoresWriter>(o.confidence, shape.width, shape.height, bands,
                                         shape.georef);
    }
    out.probabilities = std::make_unique<ProbabilityFiles>(std::move(p), std::move(c), uint16,
                                                           model.classes.size(), shape.width);
  }
  if (!o.report.empty()) out.report = std::make_unique<OutputFile>(o.report);
  if (!o.confusion.empty()) out.confusion = std::make_unique<OutputFile>(o.confusion);
  if (o.smooth) {
    out.held = std::make_unique<HeldMap>();
    out.held->width = shape.width;
  }
  return out;
}

// --smooth: the held map smoothed by the plug-in's majority filter, then
// written to the maps; returns the smoothed labels.
std::vector<std::int64_t> smooth_and_write(Outputs &out, const elm::Model &model,
                                           std::uint32_t width, std::uint32_t height) {
  // This is a reference, so the held map itself is overwritten with the smoothed labels; the
  // return statement makes the copy that is scored later.
  std::vector<std::int64_t> &labels = out.held->labels;
  const std::vector<std::int64_t> &classes = model.classes;  // sorted, distinct
  std::vector<std::int64_t> index(labels.size());
  // The filter works on positions in the class list, not on labels, with -1 for a pixel without a
  // class. For classes 2, 5 and 9, label 5 becomes 1 and label 0 becomes -1. The binary search
  // needs the classes in ascending order.
  for (std::size_t p = 0; p < labels.size(); ++p) {
    const auto it = std::lower_bound(classes.begin(), classes.end(), labels[p]);
    index[p] = it != classes.end() && *it == labels[p] && labels[p] != 0 ? it - classes.begin() : -1;
  }
  elm::smooth_index_map(index.data(), width, height, classes.size());
  for (std::size_t p = 0; p < labels.size(); ++p)
    labels[p] = index[p] < 0 ? 0 : classes[static_cast<std::size_t>(index[p])];
  // The writers get all their rows in this one call, since the pass gave them none.
  for (auto &m : out.maps) m->write_rows(height, labels.data());
  return labels;
}

// The rows to classify and the window size.
WindowRange window_range(const Options &o, const SceneReader &scene,
                         const std::vector<Applied> &models) {
  WindowRange range;
  range.last = scene.height();
  if (!o.rows.empty()) std::tie(range.first, range.last) = parse_rows(o.rows, scene.height());
  const std::uint32_t rows = range.last - range.first;
  std::uint64_t max_neurons = 0;
  // All models run on the same window, so the largest network decides the default window size.
  for (const Applied &a : models)
    max_neurons = std::max<std::uint64_t>(max_neurons, a.model.neurons());
  // A requested size is cut to the rows there are: 64 rows per window on a range of 10 gives 10.
  // The scene passed in already yields features where the model has a recipe, so bands() here
  // counts what is really held per pixel.
  range.block = o.block_rows ? std::min(*o.block_rows, rows)
                             : default_block_rows(scene.width(), rows, scene.bands(), max_neurons,
                                                  models[0].model.classes.size());
  return range;
}

// The figures of every model that has a reference; with several models
// the summary of the runs too. Printed unless quiet.
struct Scores {
  // Holds one entry per model with a reference, in the models' order. load_models insists on a
  // ground truth for several models, so in that case entry i belongs to model i, which
  // score_models and predict_report rely on.
  std::vector<elm::Evaluation> evaluations;
  std::optional<elm::RunsSummary> runs;
  std::optional<elm::Evaluation> smoothed;  // the first model's smoothed map (--smooth)
};

Scores score_models(const std::vector<Applied> &models) {
  Scores s;
  const bool several = models.size() > 1;
  for (const Applied &a : models) {
    if (a.reference.empty()) continue;
    s.evaluations.push_back(a.counter.result());
    if (!several) say_text(evaluation_text(s.evaluations.back(), a.scored));
  }
  if (several) {
    s.runs = elm::summarize_runs(s.evaluations);
    for (std::size_t i = 0; i < models.size(); ++i)
      say("%s: OA %s  AA %s  Kappa %s  on %s\n", models[i].path.c_str(),
                  figure(s.evaluations[i].accuracy.OA).c_str(),
                  figure(s.evaluations[i].accuracy.AA).c_str(),
                  figure(s.evaluations[i].accuracy.Kappa).c_str(), models[i].scored.c_str());
    say_text(runs_text(*s.runs, models.size()));
  }
  return s;
}

json predict_report(const Options &o, const SceneReader &scene, const std::optional<Reference> &ref,
                    const std::vector<Applied> &models, const WindowRange &range,
                    const WindowTimes &times, const Scores &scores) {
  // Widened before the product: a scene of 70000 x 70000 has 4.9 billion pixels, more than 32 bits
  // can hold.
  const std::uint64_t pixels = static_cast<std::uint64_t>(range.last - range.first) * scene.width();
  json j = report_header("elm-predict", o.command_line);
  j["scene"] = {{"image", input_json(o.positional.back(), scene.format(), o.image_var)}};
  if (ref) j["scene"]["ground_truth"] = input_json(ref->path, ref->format, o.gt_var);
  j["scene"]["width"] = scene.width();
  j["scene"]["height"] = scene.height();
  j["scene"]["bands"] = models[0].model.scene_bands();  // the image's, not the features'
  j["scene"]["row_range"] = {range.first, range.last};
  json model_list = json::array();
  for (const Applied &a : models) model_list.push_back(model_json(a.path, a.model));
  j["models"] = model_list;
  j["parameters"] = {
      {"block_rows", range.block},
      {"threads", o.threads ? json(*o.threads) : json(openblas_get_num_threads())},
      {"ignore_labels", o.ignore}};
  j["pixels"] = pixels;
  j["non_finite_pixels"] = times.non_finite;
  j["times"] = {{"read_seconds", times.read_seconds},
                {"read_wait_seconds", times.read_wait_seconds},
                {"classification_seconds", times.classification_seconds},
                {"write_seconds", times.write_seconds}};
  // The first model's figures stand at the top level of the report, which is where merge_reports
  // looks for the confusion matrix and the evaluated_on text. With several models the figures of
  // each follow under "runs".
  if (!scores.evaluations.empty()) {
    j["evaluated_on"] = models[0].scored;
    const json figures = evaluation_json(scores.evaluations[0]);
    for (const auto &[key, value] : figures.items()) j[key] = value;
  }
  if (scores.smoothed) j["smoothed"] = evaluation_json(*scores.smoothed);
  if (scores.runs) {
    json each = json::array();
    for (std::size_t i = 0; i < models.size(); ++i) {
      json item = evaluation_json(scores.evaluations[i]);
      item["model"] = models[i].path;
      item["evaluated_on"] = models[i].scored;
      each.push_back(item);
    }
    j["runs"] = each;
    j["statistics"] = runs_json(*scores.runs);
  }
  return j;
}

// The outputs written, one line each.
void say_outputs(const Options &o) {
  for (const std::string &path : o.maps) say("map:    %s\n", path.c_str());
  if (!o.scores.empty()) say("scores: %s\n", o.scores.c_str());
  if (!o.probabilities.empty()) say("probabilities: %s\n", o.probabilities.c_str());
  if (!o.confidence.empty()) say("confidence: %s\n", o.confidence.c_str());
  if (!o.report.empty()) say("report: %s\n", o.report.c_str());
  if (!o.confusion.empty()) say("confusion: %s\n", o.confusion.c_str());
}

// The scene as the models take it: the bands they use, the mask and NoData
// applied (skipped pixels NaN), the features of their recipe; and the
// reference, with the models' own training pixels and skipped pixels left
// out.
struct ModelScene {
  std::unique_ptr<SceneReader> scene;
  std::uint32_t scene_bands = 0;     // the image's
  std::vector<std::uint32_t> bands;  // those the models use
  std::optional<Reference> ref;
  // The scene's reader counts into this through a pointer taken in open_model_scene, so the object
  // must stay where it is from then on; moving or copying it would part the reader from the counts
  // that predict reads.
  Skipped skipped;
};

// Fills out in place: the scene's reader counts into out.skipped.
void open_model_scene(const Options &o, std::vector<Applied> &models, ModelScene &out) {
  const std::string &image_path = o.positional.back();
  std::unique_ptr<SceneReader> scene = open_scene(image_path, o.image_var);
  const std::uint32_t scene_bands = scene->bands();
  // The bands every model takes (the same for all), the mask, NoData.
  std::vector<std::uint32_t> bands;
  // Each model's recorded bands are resolved against this image. One reader serves every model, so
  // they must all come out with the same list, and the first model's result is what later ones are
  // compared with.
  for (const Applied &a : models) {
    const std::vector<std::uint32_t> b =
        bands_for_model(a.inputs, a.model, scene->band_info(), scene_bands,
                        o.ignore_wavelengths, a.path, image_path);
    if (!bands.empty() && b != bands)
      throw InputError(a.path + ": the model takes other bands of the image than " +
                       models[0].path);
    bands = b;
  }
  std::vector<std::uint8_t> mask;
  if (!o.mask.empty()) {
    std::vector<std::string> mask_files;
    mask = read_mask(o.mask, scene->width(), scene->height(), image_path, &mask_files);
    // The mask's files are known only once it has been read, so they need this second check. It
    // still comes in time, because predict opens the outputs after this function.
    check_apart(o, mask_files);
  }
  Skipped &skipped = out.skipped;
  std::optional<Reference> ref;
  if (!o.gt.empty()) {
    ref = read_reference(o, scene->width(), scene->height(), scene->georef(),
                         "the image " + image_path);
    // Has to come before the mask is applied below: set_reference copies the whole reference and
    // would bring back the labels of masked pixels.
    for (Applied &a : models) set_reference(a, *ref, scene->width(), scene->height());
    // A pixel the mask skips is not scored; one holding NoData is found
    // when its window is read, before it is counted.
    for (std::size_t p = 0; p < mask.size(); ++p)
      if (!mask[p])
        for (Applied &a : models) a.reference[p] = 0;
  }
  // The wrapper is added only when there is something to skip or bands to drop. Otherwise the
  // scene is read through the original reader.
  if (!mask.empty() || scene->band_info().any_nodata() || bands.size() != scene_bands) {
    // Called with the position of a skipped pixel to clear it for every model. It holds models by
    // reference, so that vector must outlive the reader; predict declares it first and so destroys
    // it last. Without a ground truth it stays empty, as there is no reference to clear.
    std::function<void(std::size_t)> unscored;
    if (ref)
      unscored = [&models](std::size_t p) {
        for (Applied &a : models) a.reference[p] = 0;
      };
    // The mask is moved away here, so nothing after this line may use it; the loop that clears
    // masked pixels has to stay above.
    scene = select_pixels_and_bands(std::move(scene), bands, std::move(mask), &skipped,
                                    std::move(unscored));
  }
  // The network's inputs: the spectra, or the features of the model's recipe.
  // The pass asks for the rows of --rows, window after window.
  if (!models[0].model.features.identity()) {
    // parse_rows gets the same text as in window_range, so the rows prepared here are those the
    // pass will ask for. Without --rows that is the whole scene.
    std::pair<std::uint32_t, std::uint32_t> rows{0, scene->height()};
    if (!o.rows.empty()) rows = parse_rows(o.rows, scene->height());
    scene = feature_scene(
        std::move(scene), models[0].model.features,
        static_cast<unsigned>(std::clamp(openblas_get_num_threads(), 1, available_cores())),
        rows.first, rows.second);
  }
  out.scene = std::move(scene);
  out.scene_bands = scene_bands;
  out.bands = std::move(bands);
  out.ref = std::move(ref);
}

// What predict says of the scene before the pass.
void say_scene(const std::string &image_path, const ModelScene &opened, const elm::Model &first,
               const WindowRange &range) {
  const SceneReader &scene = *opened.scene;
  say("image:  %s (%s, %u rows x %u columns x %u bands%s); rows %u:%u in windows of %u rows\n",
      image_path.c_str(), scene.format().c_str(), scene.height(), scene.width(), opened.scene_bands,
      first.features.identity()
          ? ""
          : (", " + std::to_string(scene.bands()) + " features per pixel").c_str(),
      range.first, range.last, range.block);
  if (opened.bands.size() != opened.scene_bands)
    say("bands:  %zu of %u used, as the model records\n", opened.bands.size(), opened.scene_bands);
  // Output to a pipe or a file is held in a buffer, and without the flush these lines could stay
  // there until the pass is over.
  std::fflush(stdout);
}

// What predict says after the pass: pixels, times, the pixels with a
// non-finite sample (times.non_finite, the skipped ones left out) and the
// skipped ones.
void say_pass(const ModelScene &opened, const WindowRange &range, const WindowTimes &times) {
  say("classified %llu pixels in %.3f s (reading %.3f s, writing %.3f s)",
      static_cast<unsigned long long>(range.last - range.first) * opened.scene->width(),
      times.classification_seconds, times.read_seconds, times.write_seconds);
  say("; %llu with a non-finite sample got class 0\n",
      static_cast<unsigned long long>(times.non_finite));
  if (opened.skipped.total())
    say("%s: class 0%s\n", describe_skipped(opened.skipped).c_str(),
        opened.ref ? ", not scored" : "");
}

// The smoothed map's figures against the first model's reference, when
// both are there.
void score_smoothed(Scores &scores, const std::vector<Applied> &models,
                    const std::vector<std::int64_t> &smoothed, const WindowRange &range,
                    std::uint32_t width) {
  // Without --smooth the label list is empty, and without a ground truth the reference is, so
  // neither case gives figures.
  if (smoothed.empty() || models[0].reference.empty()) return;
  elm::ConfusionCounter counter;
  // The reference covers the whole scene while the smoothed map starts at the range's first row,
  // so the two are lined up by an offset. With --rows 10:20 and 100 columns, reading starts at
  // element 1000 and covers 1000 pixels.
  counter.add(smoothed.size(),
              models[0].reference.data() + static_cast<std::size_t>(range.first) * width,
              smoothed.data());
  scores.smoothed = counter.result();
  say_text("smoothed map:\n" + evaluation_text(*scores.smoothed, models[0].scored));
}

// The confusion matrix's CSV and the report, added to files.
void write_confusion_and_report(const Options &o, Outputs &out, const ModelScene &opened,
                                const std::vector<Applied> &models, const WindowRange &range,
                                const WindowTimes &times, const Scores &scores,
                                std::vector<OutputFile *> &files) {
  if (out.confusion) {
    // With --smooth the matrix is the smoothed map's, which is also the map written to the files.
    // at(0) has an entry to return because load_models refuses --confusion without a ground truth.
    const elm::Evaluation &e = scores.smoothed ? *scores.smoothed : scores.evaluations.at(0);
    write_text(*out.confusion, confusion_csv(e, &models[0].model));
    files.push_back(out.confusion.get());
  }
  if (out.report) {
    json j = predict_report(o, *opened.scene, opened.ref, models, range, times, scores);
    j["skipped_pixels"] = {{"mask", opened.skipped.mask}, {"nodata", opened.skipped.nodata}};
    // Replaces the number predict_report took from the first model with the image's own band
    // count; bands_used then says how many of those were taken.
    j["scene"]["bands"] = opened.scene_bands;
    j["scene"]["bands_used"] = opened.bands.size();
    write_text(*out.report, j.dump(2) + "\n");
    files.push_back(out.report.get());
  }
}

// Carries out a classification run in an order its steps depend on. Path conflicts are refused
// before an output is opened. The models come before the scene, since they decide its bands and
// features, and the window range before the outputs, since it sets their height. The report is
// written last because it holds the times and scores, and only then is everything published.
int predict(const Options &o) {
  if (o.positional.size() < 2) throw UsageError("give MODEL.npz and IMAGE (or --evaluate MAP)");
  check_inputs_read(o.vector, o.mask,
                    {"--ground-truth", !o.gt.empty(), false, kNoClassNames, true, ""});
  const std::string image_path = o.positional.back();
  std::vector<std::string> inputs = o.positional;
  if (!o.gt.empty()) inputs.push_back(o.gt);
  check_apart(o, inputs);
  std::vector<Applied> models = load_models(o);

  const auto read_start = std::chrono::steady_clock::now();
  ModelScene opened;
  open_model_scene(o, models, opened);
  SceneReader &scene = *opened.scene;
  const WindowRange range = window_range(o, scene, models);
  const double open_seconds = seconds_since(read_start);
  Outputs out = open_outputs(o, scene, models[0].model, range);
  for (const Applied &a : models) print_model(a);
  say_scene(image_path, opened, models[0].model, range);

  // Each entry borrows the model, its reference and its counter from models, so that vector must
  // keep its size and place until the pass is over. A null reference stands for a run without a
  // ground truth.
  std::vector<WindowModel> pass;
  for (Applied &a : models)
    pass.push_back({&a.model, a.reference.empty() ? nullptr : a.reference.data(), &a.counter});
  Progress progress(range.last - range.first, scene.width(), !o.quiet);
  WindowTimes times = classify_windows(scene, range, pass, out.sinks(&progress));
  progress.finish();
  const auto finish_start = std::chrono::steady_clock::now();
  std::vector<std::int64_t> smoothed;
  if (out.held)
    smoothed = smooth_and_write(out, models[0].model, scene.width(), range.last - range.first);
  std::vector<OutputFile *> files = out.finish();
  // Smoothing and finishing the files count as writing time. Opening the scene, which includes
  // reading the mask and the ground truth, is added to the reading time on the next line.
  times.write_seconds += seconds_since(finish_start);
  times.read_seconds += open_seconds;
  // Skipped pixels reach the models as NaN: they are not counted twice.
  times.non_finite -= opened.skipped.total();
  say_pass(opened, range, times);

  // The references must be final by now: pixels holding NoData are cleared while their windows are
  // read, so scoring the smoothed map any earlier would count them.
  Scores scores = score_models(models);
  score_smoothed(scores, models, smoothed, range, scene.width());
  write_confusion_and_report(o, out, opened, models, range, times, scores, files);
  // The last step that creates results; say_outputs follows it so that a path is named only after
  // its file is in place.
  publish_all(files);
  say_outputs(o);
  return 0;
}

// The inputs: models and image, the ground truth, its vector and mask, the map outputs.
void add_input_options(CLI::App &app, Options &o) {
  // Models and image share one list because their number is open. Position tells them apart:
  // predict and load_models take the last entry as the image and the others as models.
  app.add_option("MODEL_AND_IMAGE", o.positional, "one or more MODEL.npz, then IMAGE")
      ->type_name("MODEL.npz... IMAGE");
  add_map_option(app, o.maps);
  app.add_option("--scores", o.scores, "write the K scores of every pixel: float32 GeoTIFF")
      ->type_name("FILE.tif");
  app.add_option("-g,--ground-truth", o.gt, "evaluate the map against these labels")
      ->type_name("GT");
  add_ignore_label_option(app, o.ignore);
  add_vector_options(app, o.vector);
  add_mask_option(app, o.mask);
  app.add_flag("--ignore-wavelengths", o.ignore_wavelengths,
               "apply a model to an image whose wavelengths differ from the\n"
               "model's");
}

// The report, the evaluation of existing maps, and the further outputs.
void add_output_options(CLI::App &app, Options &o) {
  add_report_option(app, o.report);
  app.add_option("--evaluate", o.evaluate,
                 "evaluate an existing map (with --ground-truth), or sum the\n"
                 "evaluations of reports of row windows (REPORT.json...)")
      ->type_name("MAP|REPORT.json...");
  app.add_option("--model", o.eval_model,
                 "with --evaluate MAP: the map's model; its training pixels\n"
                 "are left out of the evaluation")
      ->type_name("MODEL.npz");
  app.add_option("--confusion", o.confusion,
                 "write the confusion matrix as CSV (rows reference, columns\n"
                 "map, class names as headers)")
      ->type_name("FILE.csv");
  app.add_option("--probabilities", o.probabilities,
                 "write the softmax of the outputs, one band per class\n"
                 "(GeoTIFF; the map is its first maximum)")
      ->type_name("FILE.tif");
  app.add_option("--confidence", o.confidence,
                 "write the largest probability minus the second (GeoTIFF)")
      ->type_name("FILE.tif");
  app.add_option("--probability-type", o.probability_type,
                 "float32 (default) or uint16 (round(p / 1e-4), GDAL scale 1e-4,\n"
                 "NoData 65535) for --probabilities and --confidence")
      ->type_name("TYPE")
      ->check(CLI::IsMember({"float32", "uint16"}));
  app.add_option("--of", o.output_format,
                 "GeoTIFF outputs as GTiff (default) or COG (Cloud Optimized\n"
                 "GeoTIFF; also any output named *.cog.tif)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"GTiff", "COG"}));
  // Each --co takes exactly one value, so a model or image name after it is not swallowed as a
  // further option value. TakeAll gathers the values of repeated --co options.
  app.add_option("--co", o.creation,
                 "a GDAL creation option for GeoTIFF outputs, over the defaults\n"
                 "(repeatable)")
      ->type_name("NAME=VALUE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check([](const std::string &v) {
        // An empty string means that the value is accepted. "COMPRESS=" passes, with nothing after
        // the sign, while "=LZW" and "COMPRESS" are refused.
        const auto eq = v.find('=');
        return eq == std::string::npos || eq == 0 ? std::string("NAME=VALUE expected")
                                                  : std::string();
      });
  app.add_flag("--overviews", o.overviews,
               "add overviews to GeoTIFF outputs (nearest for maps, average\n"
               "for scores, probabilities and confidence)");
}

}  // namespace

// Parses the options and then sets up the process before any work starts: quiet mode before the
// first message, the BLAS threads before the first computation, the signal handlers before an
// output is opened, and the GDAL drivers before a raster is read. Help, version and bad command
// lines return before that set-up.
int main(int argc, char **argv) {
  Options o;
  o.command_line = command_line(argc, argv);
  CLI::App app{
      "Applies trained ELM models (elm-train's .npz files) to a hyperspectral image, window\n"
      "of rows by window of rows, and writes class maps, scores and their accuracy.\n"
      "  elm-predict MODEL.npz IMAGE --map MAP [options]\n"
      "  elm-predict MODEL1.npz MODEL2.npz ... IMAGE --ground-truth GT\n"
      "  elm-predict --evaluate MAP --ground-truth GT [--model MODEL.npz]\n"
      "  elm-predict --evaluate REPORT1.json REPORT2.json ...",
      "elm-predict"};
  add_input_options(app, o);
  add_output_options(app, o);
  app.add_flag("--smooth", o.smooth,
               "smooth the map by neighbourhood majority (elm-classify's\n"
               "filter); the evaluation is given before and after");
  app.add_option("--block-rows", o.block_rows,
                 "rows per window (default: about 64 MiB of samples and\n"
                 "hidden-layer values per window)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1u << 30));
  app.add_option("--rows", o.rows,
                 "classify rows FIRST to LAST - 1 only (zero-based, as a\n"
                 "Python slice); the map is that window, placed where it lies")
      ->type_name("FIRST:LAST");
  add_threads_option(app, o.threads);
  add_variable_options(app, o.image_var, o.gt_var);
  add_quiet_flag(app, o.quiet);
  add_version_flag(app, "elm-predict");
  app.footer(kFooter);
  if (const auto status = parse_command_line(app, argc, argv, "elm-predict")) return *status;
  set_quiet(o.quiet);

  // The returned value replaces the one asked for, so the number set below and the one written to
  // the report are the same. When it is empty the report gives what OpenBLAS itself states.
  o.threads = start_blas_threads(o.threads, "elm-predict", argv);
  if (o.threads) openblas_set_num_threads(*o.threads);
  install_output_signal_handlers("elm-predict");
  GDALAllRegister();
  // GDAL's block cache holds the GeoTIFF tiles of the rows being written;
  // bounded so that the peak memory does not grow with the scene.
  GDALSetCacheMax64(64ll << 20);
  // end_process does not return, so main's own locals are not destroyed. The scene, models and
  // outputs belong to predict or evaluate_map and are already gone when run_tool hands back the
  // status.
  end_process(
      run_tool("elm-predict", [&] { return o.evaluate.empty() ? predict(o) : evaluate_map(o); }));
}
