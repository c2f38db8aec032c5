// elm-train: trains an ELM on pixels drawn from a ground truth and writes
// the model file. The tool parses the options, reads the scene through
// elm-classify's readers, draws the training set and calls elm::fit.

#include <cblas.h>
#include <gdal.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "blas_startup.hpp"
#include "core/rng.hpp"
#include "labels.hpp"
#include "machine.hpp"
#include "model.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "readers.hpp"
#include "report_keys.hpp"
#include "scene_inputs.hpp"
#include "scene_windows.hpp"
#include "streamed.hpp"
#include "text.hpp"
#include "tool_run.hpp"
#include "training_set.hpp"

namespace {

using namespace elm;
using namespace elm::apps;
using namespace elm::raster;
using json = nlohmann::ordered_json;

// Holds the command line as CLI11 filled it in, mostly still as text. parse_plan turns it into a
// Plan, so a wrong value is refused before the scene is read. An empty string or an empty optional
// means the option was not given, and the checks below rely on that difference.
struct Options {
  std::string command_line;
  std::string image, gt, model, report;
  std::string image_var, gt_var;
  std::string classes;  // a class table: value, name, optional colour
  std::string training_vector, mask, bad_bands, class_weight;
  VectorOptions vector;
  std::string seed;  // decimal, 0 to 2^64 - 1; empty: drawn
  // The defaults (chosen by measurement, see docs/accuracy.md): 1000
  // neurons, band scaling, weights uniform in +-3/sqrt(d), the ridge by
  // leave-one-out, the spectrum with its Gaussian means (sigma 2).
  std::string samples, ridge = "auto";
  // CLI11 lets at most one of samples, per_class and fraction be given (see add_sampling_options).
  // With none of them parse_sampling leaves the default plan, half of each class.
  std::optional<std::uint64_t> per_class;
  std::optional<double> fraction;
  std::vector<double> ignore;
  std::string solver = "cholesky", activation = "sigmoid", scaling = "band";
  std::string neurons = "1000";
  // Optional because parse_plan has to tell a draw that was asked for from the default one: the
  // default follows scaling and solver, while a given draw overrides it and is refused when the
  // chain solver cannot take it.
  std::optional<std::string> weights;  // uniform, normal or plugin
  double weight_scale = 3.0;
  std::string multiclass = "ovr";
  // The default is a neighbourhood kernel, not the plain spectrum, so --partial and --stream are
  // refused until --spatial none is given.
  std::string spatial = "gauss:2", split = "pixels";
  std::optional<std::size_t> pca;
  std::optional<int> threads;
  int runs = 1;
  bool quiet = false;
  // Scheduler jobs: a share's partial sums, the share's rows, the global
  // range, k-fold folds; and the reduction of partials to a model.
  std::string partial, rows, range;
  // A first pass's statistics of the training pixels and the image range,
  // written; and the statistics (of one or several passes) every job scales by.
  std::string statistics;
  // When not empty, merge_statistics turns these files into scale_offset and scale_factor before
  // the scene is opened, and a streamed run then leaves out its own pass for the scaling.
  std::vector<std::string> scaling_from;
  std::optional<int> folds;
  std::vector<std::string> reduce;
  // Read the ground truth and the image by row windows (of block_rows rows).
  bool stream = false;
  // Only accepted together with --stream. When it is absent, streamed_scene passes 0 on as the
  // block size, and the summary prints the figure default_block_rows gives.
  std::optional<std::uint32_t> block_rows;
};

const char *kFooter = R"(Inputs
  IMAGE and GROUND_TRUTH in any format elm-classify reads (MATLAB, NumPy .npy,
  ENVI, GeoTIFF, anything GDAL reads). Labels are whole numbers; 0, the values
  of --ignore-label and the ground truth's GDAL NoData value are unlabelled.
  Every other label value is a class; the model keeps the real values.
  --training-vector FILE --class-field NAME takes the labels from polygons (or
  points) instead: rasterised onto the image's grid by GDAL, reprojected from
  the layer's CRS; a pixel inside features of two classes is refused.
  Skipped pixels (outside --mask, or holding a band's NoData value in a band
  used) are never drawn and take no part in the global range. --bad-bands
  leaves bands out; the model records which, and elm-predict applies it.

Sampling (one protocol; default: half of each class, at least 1 pixel)
  --samples "a;b;c"  a pixels of class 1, b of class 2, ... as the plug-in reads
                     the list; 0, negative or missing values take half of the
                     class; a value larger than its class is refused
  --per-class N      N pixels of every class; a smaller class gives all it has
                     (the summary marks it)
  --fraction F       floor(F x pixels) of each class, at least 1, 0 < F <= 1
  --split by-polygon (vector labels) draws whole features until each class's
                     quota is reached, one feature at least left for testing,
                     so that no polygon gives pixels to training and test
  --class-weight balanced weights each class's rows by n / (K n_k) in the
                     normal equations (cholesky)
  The draw comes from a std::mt19937_64 stream of its own, the weights and
  biases from the seed alone (see docs/elm-train.md); the seed is --seed (or
  one from std::random_device, printed and recorded). With --runs N, run i uses seed S + i - 1 and writes MODEL with
  ".runI" before its extension (m.npz: m.run1.npz, m.run2.npz, ...).

Outputs
  --model FILE.npz   the model (NumPy .npz; its members: docs/model-file.md)
  --report FILE      JSON: options, seed, samples per class, ridge, times
  Files are written under a temporary name and renamed when complete; on any
  failure nothing is left behind.

Exit status: 0 done, 1 an input, output or the training failed, 2 bad command
line.)";

// The current time in UTC, such as 2031-05-04T03:02:01Z. That is 20 characters and a terminator,
// well inside the 32 of the buffer. gmtime_r fills the caller's tm instead of a static one shared
// by the whole process.
std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// MODEL with ".runI" before its extension.
std::string run_path(const std::string &model, int run, int runs) {
  // A single run keeps the name exactly as given, so the numbering appears only with --runs above
  // 1.
  if (runs == 1) return model;
  const std::filesystem::path p(model);
  // stem() drops the last extension only, so out/a.b.npz in run 2 becomes out/a.b.run2.npz. train
  // calls this twice per run, for the check of the outputs and for the file itself, and both calls
  // have to give the same path.
  return (p.parent_path() /
          (p.stem().string() + ".run" + std::to_string(run) + p.extension().string()))
      .string();
}

// What one run leaves for print_run and train_report. run_once and run_streamed fill it along
// three routes: a model sets ridge, accuracy and drawn; partial sums and statistics set
// partial_pixels and leave ridge and accuracy as NaN, which nlohmann::json writes as null in the
// report.
struct RunOutcome {
  std::uint64_t seed = 0;
  std::size_t training_pixels = 0;
  std::map<std::int64_t, std::uint64_t> drawn;  // training pixels per class
  double ridge = 0, training_accuracy = 0, training_seconds = 0;
  std::string model_path;
  // Zero marks a run that produced a model; print_run picks its wording by this value, so a model
  // run must leave it at 0.
  std::size_t partial_pixels = 0;  // --partial, --statistics: the pixels summed
  bool statistics = false;
};

// One run's line: seed, solver and ridge, training accuracy and time.
void print_run(const RunOutcome &r, int run, int runs, const elm::TrainOptions &t) {
  // Partial sums and statistics have no ridge or accuracy (both are NaN here), so they get a line
  // of their own and the function returns before those fields are formatted.
  if (r.partial_pixels) {
    say("seed %llu: %s of %zu training pixels, %.3f s -> %s\n",
        static_cast<unsigned long long>(r.seed), r.statistics ? "statistics" : "partial sums",
        r.partial_pixels, r.training_seconds, r.model_path.c_str());
    std::fflush(stdout);
    return;
  }
  char ridge[80];
  std::snprintf(ridge, sizeof ridge, "cholesky, ridge %.6g%s", r.ridge,
                !t.ridge_auto    ? ""
                : t.folds >= 2 ? " (chosen by k-fold validation)"
                                 : " (chosen by leave-one-out)");
  // The run number is shown only when there are several runs; a single run prints its line without
  // a prefix.
  const std::string prefix = runs > 1 ? "run " + std::to_string(run) + ": " : "";
  say("%sseed %llu, %s: training accuracy %.4f, %.3f s -> %s\n", prefix.c_str(),
              static_cast<unsigned long long>(r.seed),
              t.solver == elm::Solver::Chain ? "chain" : ridge, r.training_accuracy,
              r.training_seconds, r.model_path.c_str());
  // stdout is block buffered when it goes to a pipe or a file. Flushing here lets a log show each
  // run as it ends and not only after the last one.
  std::fflush(stdout);
}

// The training options of the command line, checked before any input is read.
struct Plan {
  // Not final after parse_plan: train still adds the scaling constants of --scaling-from and the
  // global range found in the scene. Each run then works on its own copy.
  elm::TrainOptions train;
  SamplingPlan sampling;
  // parse_plan sets the kernel only. input_bands is filled in on the scene's copy of the recipe,
  // once the number of bands used is known.
  elm::FeatureRecipe features;  // the kernel; the components are fitted to the scene
  // Number of principal components, 0 for none. It is kept beside the recipe because the
  // components can be fitted only after the image has been read.
  std::size_t pca = 0;
  std::uint32_t split_blocks = 0;  // 0: pixels drawn one by one
  bool by_polygon = false;         // whole features of vector labels
  // --rows: the rows [first, last) whose labelled pixels are trained on.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> rows;
};

// "A:B" as two numbers; false when the text is not that.
bool parse_pair(const std::string &text, double &a, double &b) {
  // Splits at the first colon and needs text on both sides. 10:20 gives 10 and 20, while 10:, :20
  // and 10 are refused. In 1:2:3 the second part is 2:3, where strtod stops at the colon, so that
  // is refused too. After a false return a and b may already have been changed.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  char *end = nullptr;
  const std::string first = text.substr(0, colon), second = text.substr(colon + 1);
  a = std::strtod(first.c_str(), &end);
  if (*end != '\0') return false;
  b = std::strtod(second.c_str(), &end);
  // strtod also reads inf and nan as numbers, so the finite test is what keeps them out of rows
  // and ranges.
  return *end == '\0' && std::isfinite(a) && std::isfinite(b);
}

// --rows, --range, --folds and what --partial allows.
void parse_share_options(const Options &o, Plan &p) {
  // The rows come through the same double parser as --range, which is why whole numbers are tested
  // with floor. Values up to 4294967295 are held exactly by a double, so the casts below lose
  // nothing. 0:100 stands for rows 0 to 99, and 5:5 is refused as empty. LAST may lie beyond the
  // image: it is cut to the height later, when that is known.
  if (!o.rows.empty()) {
    double a = 0, b = 0;
    if (!parse_pair(o.rows, a, b) || a < 0 || b <= a || a != std::floor(a) || b != std::floor(b) ||
        b > 4294967295.0)
      throw UsageError("--rows " + o.rows + ": FIRST:LAST expected, whole numbers, FIRST < LAST "
                       "(rows FIRST to LAST - 1, from 0)");
    p.rows = std::make_pair(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
  }
  if (!o.range.empty()) {
    double lo = 0, hi = 0;
    if (!parse_pair(o.range, lo, hi) || !(lo < hi))
      throw UsageError("--range " + o.range + ": MIN:MAX expected, MIN < MAX");
    if (p.train.scaling != elm::Scaling::Global)
      throw UsageError("--range: for --scaling global only");
    // With range_given set, neither set_global_range nor the streamed pass looks for the image's
    // own range. Jobs that each see only some rows can therefore scale alike.
    p.train.range_given = true;
    p.train.range_min = lo;
    p.train.range_max = hi;
  }
  // Folds serve to choose a ridge. With a fixed --ridge they would have no use, except in a
  // --partial job, whose sums are stored by fold for the later --reduce to choose from.
  if (o.folds) {
    if (!p.train.ridge_auto && o.partial.empty())
      throw UsageError("--folds: for --ridge auto (or --partial) only");
    p.train.folds = *o.folds;
  }
  if (!o.partial.empty()) {
    if (p.train.solver != elm::Solver::Cholesky)
      throw UsageError("--partial: partial sums are for --solver cholesky only");
    if (o.runs != 1) throw UsageError("--partial: one run only (no --runs)");
    // A job reads its rows only: neighbourhoods and components would be the
    // share's, not the scene's.
    if (o.spatial != "none" || o.pca)
      throw UsageError("--partial: spectra only (give --spatial none, no --pca)");
    // Band scaling's means and deviations are the whole training set's.
    if (p.train.scaling != elm::Scaling::Global && o.scaling_from.empty())
      throw UsageError("--partial: band scaling needs --scaling-from STATS.json (the whole "
                       "training set's means and deviations, from elm-train --statistics)");
  }
}

// One of --model, --partial and --statistics, named as its kind of file.
void check_targets(const Options &o) {
  // Each comparison counts as 0 or 1, so the sum is the number of targets given, and exactly one
  // is accepted. train later takes the first that is not empty as the file to write.
  const int targets = !o.model.empty() + !o.partial.empty() + !o.statistics.empty();
  if (targets == 0) throw UsageError("--model is required (or --partial, or --statistics)");
  if (targets > 1)
    throw UsageError("--partial and --model: one of --model, --partial and --statistics (a job "
                     "writes its partial sums, --reduce the model)");
  if (!o.statistics.empty()) {
    if (lower_extension(o.statistics) != "json")
      throw UsageError("--statistics " + o.statistics + ": the file is JSON (name it FILE.json)");
    if (o.runs != 1) throw UsageError("--statistics: one run only (no --runs)");
  } else if (lower_extension(o.partial.empty() ? o.model : o.partial) != "npz") {
    throw UsageError((o.partial.empty() ? "--model " + o.model : "--partial " + o.partial) +
                     ": the file is a NumPy .npz (name it FILE.npz)");
  }
  // Both would fix the global range, one from the command line and one from the files, so giving
  // the two together is refused.
  if (!o.scaling_from.empty() && !o.range.empty())
    throw UsageError("--range and --scaling-from: the statistics hold the range");
}

// The one sampling protocol the options give (default: half of each class).
SamplingPlan parse_sampling(const Options &o) {
  // The plan as constructed stands for half of each class; a branch below replaces the protocol
  // only when its option was given.
  SamplingPlan plan;
  if (!o.samples.empty()) {
    plan.protocol = Protocol::Samples;
    plan.samples = parse_samples(o.samples);
  } else if (o.per_class) {
    plan.protocol = Protocol::PerClass;
    plan.per_class = *o.per_class;
  } else if (o.fraction) {
    // The option's own check admits 0 to 1 with both ends, so 0 is turned away here. Written as a
    // negated comparison, the test also refuses NaN.
    if (!(*o.fraction > 0))
      throw UsageError("--fraction " + std::to_string(*o.fraction) + ": a value above 0 expected");
    plan.protocol = Protocol::Fraction;
    plan.fraction = *o.fraction;
  }
  return plan;
}

// --split: pixel by pixel, whole blocks, or whole polygons.
void parse_split(const Options &o, Plan &p) {
  // Leaves split_blocks at 0 and by_polygon false, which run_once reads as drawing pixel by pixel.
  if (o.split == "pixels") return;
  if (o.split == "by-polygon") {
    if (o.training_vector.empty())
      throw UsageError("--split by-polygon needs the labels as polygons (--training-vector)");
    p.by_polygon = true;
    return;
  }
  const std::string prefix = "blocks:";
  // rfind with position 0 matches only at the start of the text, which makes it a prefix test.
  // blocks:16 leaves 16; anything without the prefix leaves an empty size and is refused below.
  const std::string size = o.split.rfind(prefix, 0) == 0 ? o.split.substr(prefix.size()) : "";
  // The order of these tests matters. Length and digits are checked before stoul runs, so it
  // neither throws nor exceeds 32 bits: five digits reach 99999 at most. The last test refuses
  // blocks:0.
  if (size.empty() || size.size() > 5 ||
      size.find_first_not_of("0123456789") != std::string::npos || std::stoul(size) < 1)
    throw UsageError("--split " + o.split +
                     ": pixels or blocks:SIZE (SIZE 1 to 99999) expected, or by-polygon");
  p.split_blocks = static_cast<std::uint32_t>(std::stoul(size));
}

// What one-vs-one cannot be combined with.
void check_one_vs_one(const Options &o, const Plan &p) {
  // Relies on the solver, the ridge mode and by_polygon being set already, so parse_plan calls it
  // after those options and after parse_split.
  const elm::TrainOptions &t = p.train;
  if (t.multiclass != elm::Multiclass::OneVsOne) return;
  if (t.solver == elm::Solver::Chain)
    throw UsageError("--multiclass ovo takes the cholesky solver (give --solver cholesky)");
  if (o.folds)
    throw UsageError("--multiclass ovo chooses each pair's ridge by leave-one-out; --folds is "
                     "for one-vs-rest");
  if (!o.partial.empty() || !o.statistics.empty() || !o.reduce.empty())
    throw UsageError("--multiclass ovo trains in one process; shares and --reduce are for "
                     "one-vs-rest");
  if (p.by_polygon && t.ridge_auto)
    throw UsageError("--multiclass ovo --split by-polygon: each pair's ridge would be chosen by "
                     "leave-one-out of pixels, which validates a polygon on its own pixels; give "
                     "--ridge L, or --multiclass ovr (folds of whole polygons)");
}

// Turns the option texts into a Plan and throws UsageError at the first one that does not hold.
// The order is part of the logic: solver, scaling and ridge come first because the default weight
// draw, check_one_vs_one and parse_share_options read them from the plan. A new check belongs
// after the options it depends on.
Plan parse_plan(const Options &o) {
  Plan p;
  elm::TrainOptions &t = p.train;
  // The second argument is 2 to the power 20, or 1048576, the upper limit that the help of
  // --neurons states.
  t.neurons = parse_neurons(o.neurons, std::uint64_t{1} << 20);
  if (!elm::parse(o.activation, t.activation))
    throw UsageError("--activation " + o.activation + ": sigmoid, sine, tanh or eelm expected");
  if (!elm::parse(o.scaling, t.scaling))
    throw UsageError("--scaling " + o.scaling + ": global or band expected");
  if (!elm::parse(o.solver, t.solver))
    throw UsageError("--solver " + o.solver + ": chain or cholesky expected");
  if (o.ridge == "auto") {
    t.ridge_auto = true;
  } else {
    t.ridge_auto = false;
    char *end = nullptr;
    t.ridge = std::strtod(o.ridge.c_str(), &end);
    // An empty text needs its own test: strtod converts nothing there and leaves end on the
    // terminator, which would look like a valid 0. Zero itself is accepted, while negative values,
    // inf and nan are not.
    if (o.ridge.empty() || *end != '\0' || !std::isfinite(t.ridge) || t.ridge < 0)
      throw UsageError("--ridge " + o.ridge + ": a number >= 0 or auto expected");
  }
  // The value is dropped here. Parsing it now only makes a malformed seed fail before the scene is
  // read; train parses it again when the runs start.
  if (!o.seed.empty()) parse_seed(o.seed);
  // By default the draw follows the scaling: scaled to standardised bands,
  // the plug-in's for inputs in [0, 1] (and for chain).
  t.weight_draw = t.scaling == elm::Scaling::Band && t.solver == elm::Solver::Cholesky
                      ? elm::WeightDraw::Uniform
                      : elm::WeightDraw::Plugin;
  // parse writes into t.weight_draw, so a given name replaces the default chosen just above.
  if (o.weights && !elm::parse(*o.weights, t.weight_draw))
    throw UsageError("--weights " + *o.weights + ": uniform, normal or plugin expected");
  // Only a draw that was asked for can fail here, since the default for the chain solver is
  // already the plug-in's.
  if (o.weights && t.solver == elm::Solver::Chain && t.weight_draw != elm::WeightDraw::Plugin)
    throw UsageError("--weights " + *o.weights +
                     ": the chain solver takes the plug-in's draw only (--weights plugin)");
  // Stated as what must hold and then negated, so that NaN, for which both comparisons are false,
  // is refused as well.
  if (!(o.weight_scale > 0 && o.weight_scale <= 1e6))
    throw UsageError("--weight-scale: a value above 0 expected");
  t.weight_scale = o.weight_scale;
  if (!elm::parse(o.multiclass, t.multiclass))
    throw UsageError("--multiclass " + o.multiclass + ": ovr or ovo expected");
  // parse_spatial reports bad text as std::invalid_argument. It is rethrown as UsageError so that
  // it counts as a wrong command line like the other options, with the flag's name in front.
  try {
    elm::parse_spatial(o.spatial, p.features);
  } catch (const std::invalid_argument &e) {
    throw UsageError(std::string("--spatial ") + e.what());
  }
  if (o.pca) p.pca = *o.pca;
  // From here the helpers read what the lines above have stored. parse_split has to precede
  // check_one_vs_one, which looks at by_polygon.
  parse_split(o, p);
  check_one_vs_one(o, p);
  p.sampling = parse_sampling(o);
  check_targets(o);
  parse_share_options(o, p);
  // The comparison is true both when neither source of labels is given and when both are, so one
  // test covers the two mistakes.
  if (o.gt.empty() == o.training_vector.empty())
    throw UsageError("give GROUND_TRUTH or --training-vector FILE (one of them)");
  if (!o.training_vector.empty() && o.vector.class_field.empty())
    throw UsageError("--training-vector needs --class-field NAME");
  check_inputs_read(o.vector, o.mask, {"--training-vector", !o.training_vector.empty(), true, "",
                                       true, ""});
  if (!o.class_weight.empty() && o.class_weight != "balanced")
    throw UsageError("--class-weight " + o.class_weight + ": balanced expected");
  if (!o.class_weight.empty() && t.solver == elm::Solver::Chain)
    throw UsageError("--class-weight takes the cholesky solver (chain does not weight rows)");
  // Balanced weights depend on how many training pixels every class has. A job counts only those
  // in its own rows, so the weights of different jobs would not agree.
  if (!o.class_weight.empty() && !o.partial.empty())
    throw UsageError("--class-weight and --partial: a job sees its share of the classes only");
  return p;
}

// The scene trained on: the image, its labels and the classes' quotas.
struct Scene {
  // gt holds labels as doubles, with 0 for unlabelled. In read_scene the masked, NoData and
  // out-of-range rows are also made 0 there, so the quotas and the draw need no further test. A
  // streamed run uses the two mainly for their shape and names, and sets image's height and bands
  // to the rows and bands trained on.
  Raster image, gt;  // the image holds the bands used only
  std::string labels_path, labels_source;
  // Indexed by pixel like gt.samples. draw_by_feature and polygon_folds read it, so it has to be
  // filled whenever by_polygon is set.
  std::vector<std::int64_t> feature;  // vector labels: each pixel's feature id
  std::uint32_t scene_bands = 0;      // the image file's bands
  // used[b] is the image file's number for band b of the reduced image. Messages go through it so
  // that they name the band as the file counts it, and describe walks it expecting ascending
  // order.
  std::vector<std::uint32_t> used;    // those trained on, from 0
  ModelInputs record;                 // what the model records of them
  // One entry per pixel, row by row, not zero for a skipped pixel. form_scene_features accepts an
  // empty vector as nothing skipped.
  std::vector<std::uint8_t> skip;     // per pixel: outside the mask or NoData
  Skipped skipped;
  std::vector<Unlabelled> unlabelled;
  std::uint64_t ignored = 0;  // pixels made unlabelled
  std::vector<ClassQuota> quotas;
  double read_seconds = 0;
  // The network's inputs, pixel by pixel (features.output_bands() values
  // each), when the recipe is not the spectrum itself.
  elm::FeatureRecipe features;
  // Empty while the recipe is the spectrum itself; input() then reads the image directly, and no
  // second copy of the samples is kept.
  std::vector<double> pixels;
  double features_seconds = 0;
  // With --rows: the whole ground truth's classes.
  std::vector<std::int64_t> classes;
  // Read by row windows with --rows: image stands for rows [first_row,
  // first_row + image.height) of a scene of scene_height rows.
  std::uint32_t first_row = 0, scene_height = 0;
  // The length d of one input row of the network. X, the statistics and the scaling constants per
  // band are all laid out by it, so it must agree with what input() can deliver.
  std::size_t bands() const { return features.identity() ? image.bands : features.output_bands(); }
  // Band b of the network's input for pixel p.
  double input(std::size_t p, std::size_t b) const {
    // Pixel numbers run row by row: with a width of 100, pixel 250 is row 2, column 50. image.at
    // hides the image's layout, whereas the formed features lie pixel after pixel with all values
    // of a pixel together.
    if (features.identity())
      return image.at(static_cast<std::uint32_t>(p / image.width),
                      static_cast<std::uint32_t>(p % image.width), static_cast<std::uint32_t>(b));
    return pixels[p * features.output_bands() + b];
  }
  // The class table's names and colours (of a stand-in model of the
  // scene's classes), for every run's model.
  std::map<std::int64_t, std::string> class_names, class_colours;
};

// The recipe's features of the whole image (components fitted to it).
void form_scene_features(Scene &s, const Plan &plan) {
  // The scene gets its own copy of the recipe, since fitting the components changes it and the
  // plan should stay as parsed.
  s.features = plan.features;
  s.features.input_bands = s.image.bands;
  // The test on pca is needed as well: with --spatial none the recipe is still the identity at
  // this point, although components are about to be fitted. Returning here leaves pixels empty,
  // which input() expects for the plain spectrum.
  if (s.features.identity() && plan.pca == 0) return;
  const double start = now_seconds();
  const std::size_t n = s.image.pixels(), d = s.image.bands;
  // The samples are rearranged so that the d values of a pixel are adjacent, whatever the image's
  // layout: band b of pixel p is at p * d + b. This takes a full copy of the image in doubles
  // while the features are formed.
  std::vector<double> cube(n * d);
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t b = 0; b < d; ++b)
      // A skipped pixel (outside the mask, NoData) takes no part in its
      // neighbours' means nor in the components.
      cube[p * d + b] = !s.skip.empty() && s.skip[p]
                            ? NAN
                            : s.image.at(static_cast<std::uint32_t>(p / s.image.width),
                                         static_cast<std::uint32_t>(p % s.image.width),
                                         static_cast<std::uint32_t>(b));
  // The fit writes the components into the recipe, so it has to come before form_features, which
  // applies them ahead of the neighbourhood means.
  if (plan.pca) {
    try {
      elm::fit_pca(cube.data(), n, d, plan.pca, s.features);
    } catch (const std::invalid_argument &e) {
      throw InputError("--pca " + std::to_string(plan.pca) + ": " + e.what());
    }
  }
  // On as many threads as the BLAS runs (the same bits on any number).
  s.pixels = elm::form_features(
      s.features, cube.data(), s.image.width, s.image.height,
      static_cast<unsigned>(std::clamp(openblas_get_num_threads(), 1, available_cores())));
  s.features_seconds = now_seconds() - start;
}

// The names and colours of a class table, checked against the classes
// before any training.
void read_class_table(const std::string &path, Scene &s) {
  // The table is read in one piece and checked through apply_class_table, which works on a model.
  // Because no model exists yet, a small one is built with the scene's classes and placeholder
  // numbers; only its names and colours are kept.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot open: " + std::strerror(errno));
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The sizes fit each other: one band, one hidden neuron, one output weight per class and one
  // pair of scaling constants. Adding a class or a band here means resizing the matching arrays.
  elm::Model named;
  named.bands = 1;
  for (const ClassQuota &q : s.quotas) named.classes.push_back(q.label);
  named.input_weights = {0.0};
  named.biases = {0.0};
  named.output_weights.assign(named.classes.size(), 0.0);
  named.scale_offset = {0.0};
  named.scale_factor = {1.0};
  try {
    elm::apply_class_table(named, table, path);
  } catch (const elm::ModelError &e) {
    throw InputError(e.what());
  }
  // Replaces names that came with the labels, for instance from a vector layer: the table given on
  // the command line has the last word.
  s.class_names = std::move(named.class_names);
  s.class_colours = std::move(named.class_colours);
}

// What the model records of the scene: its bands, when it names their
// wavelengths or some are left out; the weighting and the split.
ModelInputs model_record(const Options &o, const Scene &s) {
  // Has to see the image before its bands are reduced. used indexes the file's own lists of
  // wavelengths and names, and image.bands must still be the file's count; both callers therefore
  // run it ahead of that step.
  ModelInputs in;
  const BandInfo &info = s.image.band_info;
  const bool described = !info.wavelengths.empty() || !info.names.empty();
  // A scene with no band descriptions and all its bands used gets no band record at all. As soon
  // as one band is left out the list is stored, even without names or wavelengths.
  if (described || s.used.size() != s.image.bands) {
    in.scene_bands = s.image.bands;
    in.bands = s.used;
    for (const std::uint32_t b : s.used) {
      if (!info.wavelengths.empty()) in.wavelengths.push_back(info.wavelengths[b]);
      if (!info.names.empty()) in.band_names.push_back(info.names[b]);
    }
    in.wavelength_units = info.wavelength_units;
  }
  in.class_weight = o.class_weight;
  // Only the split by polygons is noted here. A split by blocks reaches the model as a number,
  // through describe_model.
  if (o.split == "by-polygon") in.split = o.split;
  return in;
}

// The bands listed of image, in that order, band-sequential.
Raster only_bands(const Raster &image, const std::vector<std::uint32_t> &bands) {
  // Builds a reduced copy and leaves band_info behind, which is one more reason for model_record
  // to run first. Georeferencing, format and file list are carried over because later steps and
  // the report read them.
  Raster out;
  out.width = image.width;
  out.height = image.height;
  out.bands = static_cast<std::uint32_t>(bands.size());
  out.layout = Layout::BV;
  out.georef = image.georef;
  out.format = image.format;
  out.files = image.files;
  // Band after band, each of them row by row. For an image 4 wide and 3 high, band 1, row 2,
  // column 3 goes to 12 + 8 + 3 = 23.
  out.samples.resize(image.pixels() * bands.size());
  for (std::size_t k = 0; k < bands.size(); ++k)
    for (std::uint32_t r = 0; r < image.height; ++r)
      for (std::uint32_t c = 0; c < image.width; ++c)
        out.samples[k * image.pixels() + static_cast<std::size_t>(r) * image.width + c] =
            image.at(r, c, bands[k]);
  return out;
}

// --rows: the classes are the whole ground truth's (every share builds the
// same network), then the labels outside rows [first, last) are made 0.
void restrict_to_rows(Scene &s, std::pair<std::uint64_t, std::uint64_t> rows,
                      const std::string &gt_path) {
  // Only the labels are restricted; the image stays whole. A first row beyond the end is an error,
  // whereas a last row beyond it is simply cut.
  if (rows.first >= s.gt.height)
    throw InputError("--rows " + std::to_string(rows.first) + ":" + std::to_string(rows.second) +
                     ": " + gt_path + " has " + std::to_string(s.gt.height) + " rows");
  // Collected before any label is cleared, so that a class absent from this share still gets its
  // output. Labels 3, 0, 1, 3 give the classes 1 and 3, sorted and without repeats, the same list
  // in every job over the same ground truth.
  std::vector<std::int64_t> classes;
  for (const double v : s.gt.samples)
    if (v != 0) classes.push_back(static_cast<std::int64_t>(v));
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  s.classes = std::move(classes);
  // Rows become a half-open interval of pixel numbers. At a width of 100, rows 10:20 keep pixels
  // 1000 to 1999.
  const std::size_t from = rows.first * s.gt.width;
  const std::size_t to = std::min<std::uint64_t>(rows.second, s.gt.height) * s.gt.width;
  for (std::size_t p = 0; p < s.gt.samples.size(); ++p)
    if (p < from || p >= to) s.gt.samples[p] = 0;
}

// Reads the scene; no output may be one of the files read.
Scene read_scene(const Options &o, const Plan &plan, const std::vector<std::string> &outputs,
                 const std::vector<std::string> &names) {
  // The inputs are read with as many threads as the BLAS runs.
  const auto threads =
      static_cast<unsigned>(std::clamp(openblas_get_num_threads(), 1, available_cores()));
  // Reads image, labels and mask, then narrows them step by step: skipped pixels lose their
  // labels, unused bands are dropped, --rows clears the other rows, and the quotas are counted on
  // what remains. Steps that use the file's band numbers come before the bands are dropped, and
  // those that count labels come after the labels are cleared.
  const double read_start = now_seconds();
  Scene s;
  s.image = read_raster(o.image, o.image_var, threads);
  s.scene_height = s.image.height;
  // The scene's shape, for the ground truth's check.
  Raster shape;
  // Carries only width and height into the check on the ground truth, which read_labels calls back
  // with the raster it has read.
  shape.width = s.image.width;
  shape.height = s.scene_height;
  s.labels_path = o.gt.empty() ? o.training_vector : o.gt;
  Labels labels = read_labels(
      s.labels_path, o.gt_var, o.vector, o.ignore, s.image.width, s.image.height,
      s.image.georef, o.image,
      [&](const Raster &gt) { check_fits_image(gt, s.labels_path, shape, o.image); }, threads);
  s.gt = std::move(labels.raster);
  s.feature = std::move(labels.feature);
  s.class_names = std::move(labels.class_names);
  s.unlabelled = std::move(labels.unlabelled);
  s.labels_source = labels.source;
  // Every file read (an ENVI header names its data file): no output may be one.
  std::vector<std::string> inputs = s.image.files;
  inputs.insert(inputs.end(), s.gt.files.begin(), s.gt.files.end());
  if (!o.classes.empty()) inputs.push_back(o.classes);
  std::vector<std::uint8_t> mask;
  if (!o.mask.empty())
    mask = read_mask(o.mask, s.image.width, s.image.height, o.image, &inputs);
  // A second check after the one in train, now with the files that were really opened and not just
  // the names on the command line. It comes after read_mask, which is handed the same list of
  // inputs.
  check_outputs_apart(outputs, names, inputs);
  for (const Unlabelled &u : s.unlabelled) s.ignored += u.pixels;
  s.scene_bands = s.image.bands;
  s.used = used_bands(o.bad_bands, s.image.band_info, s.image.bands, o.image);
  // Both this and skipped_pixels below work with the file's band numbers, so neither can move past
  // the call of only_bands.
  s.record = model_record(o, s);
  s.skip = skipped_pixels(s.image, mask, s.used, &s.skipped);
  // Clearing the label is what keeps a skipped pixel from being drawn: quotas and draws look at
  // the labels alone, not at skip.
  if (s.skipped.total())
    for (std::size_t p = 0; p < s.skip.size(); ++p)
      if (s.skip[p]) s.gt.samples[p] = 0;
  if (s.used.size() != s.image.bands) s.image = only_bands(s.image, s.used);
  check_labels(s.gt, s.labels_path);
  s.read_seconds = now_seconds() - read_start;
  if (plan.rows) restrict_to_rows(s, *plan.rows, o.gt);
  try {
    // Counted after the clearing above, so with --rows a quota such as half of each class means
    // half of what this share holds.
    s.quotas = quotas_for(s.gt.samples, plan.sampling);
  } catch (const elm::ModelError &e) {
    // Rethrown to put the file's name in front. The remedy has to be passed on, since main turns
    // it into advice about the flags.
    throw elm::ModelError(s.labels_path + ": " + e.what(), e.remedy);
  }
  // Comes last because the table is checked against the classes listed in the quotas.
  if (!o.classes.empty()) read_class_table(o.classes, s);
  return s;
}

// Global scaling: the range of the network's finite inputs over the whole
// image (the bands used), skipped pixels left out.
void set_global_range(elm::TrainOptions &t, const Scene &s) {
  if (t.scaling != elm::Scaling::Global || t.range_given) return;  // --range given
  // Infinities the wrong way round act as an empty range: the first finite value replaces both.
  // The values 5, NaN, 2 end as lo 2 and hi 5.
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  // With nothing skipped, the stored samples are scanned straight through in whatever layout they
  // have. Otherwise each value must be traced to its pixel, which costs the slower access through
  // input().
  if (!s.skipped.total()) {
    for (const double v : s.features.identity() ? s.image.samples : s.pixels)
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  } else {
    const std::size_t d = s.bands();
    for (std::size_t p = 0; p < s.image.pixels(); ++p) {
      if (s.skip[p]) continue;
      for (std::size_t b = 0; b < d; ++b) {
        const double v = s.input(p, b);
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
      }
    }
  }
  // Without a single finite value lo is still above hi, and the range is left marked as not given
  // instead of passing infinities to the scaling.
  t.range_given = lo <= hi;
  t.range_min = lo;
  t.range_max = hi;
}

// What is trained on, before the runs.
std::string describe(const Options &o, const Scene &s, const elm::TrainOptions &t) {
  std::string text;
  char line[256];
  std::snprintf(line, sizeof line,
                "image:  %s (%u rows x %u columns x %u bands, %s; read in %.3f s)\n",
                o.image.c_str(), s.scene_height, s.image.width, s.scene_bands,
                s.image.format.c_str(), s.read_seconds);
  text += line;
  // The heights differ only when a streamed run has narrowed the image to --rows. With first_row
  // 100 and 100 rows the text says rows 100 to 199, both included.
  if (s.image.height != s.scene_height)
    text += "        rows " + std::to_string(s.first_row) + " to " +
            std::to_string(s.first_row + s.image.height - 1) + " read only\n";
  std::snprintf(line, sizeof line, "labels: %s (%zu classes%s)\n", s.labels_path.c_str(),
                s.quotas.size(),
                s.ignored ? (", " + std::to_string(s.ignored) + " pixels ignored").c_str() : "");
  text += line;
  if (s.labels_source != "raster") text += "  from " + s.labels_source + "\n";
  text += describe_unlabelled(s.unlabelled);
  if (s.skipped.total()) text += describe_skipped(s.skipped) + ": never drawn\n";
  if (s.used.size() != s.scene_bands) {
    // Walks all bands of the file with k pointing at the next used one, which needs used in
    // ascending order. Of 5 bands with 0, 1 and 3 used, it lists 3,5: the bands left out, counted
    // from 1 like --bad-bands.
    std::string left;
    std::size_t k = 0;
    for (std::uint32_t b = 0; b < s.scene_bands; ++b) {
      if (k < s.used.size() && s.used[k] == b) {
        ++k;
        continue;
      }
      left += (left.empty() ? "" : ",") + std::to_string(b + 1);
    }
    text += "bands:  " + std::to_string(s.used.size()) + " of " + std::to_string(s.scene_bands) +
            " used (left out: " + left + ")\n";
  }
  text += "  class   labelled   training\n";
  for (const ClassQuota &q : s.quotas) {
    const auto name = s.class_names.find(q.label);
    // The text built for the name is a temporary that lives until the end of this statement, so
    // its c_str() is still valid while snprintf copies it.
    std::snprintf(line, sizeof line, "%7lld %10llu %10llu%s%s\n", static_cast<long long>(q.label),
                  static_cast<unsigned long long>(q.labelled),
                  static_cast<unsigned long long>(q.quota),
                  q.short_of_request ? "  (all it has: fewer than --per-class)" : "",
                  name == s.class_names.end() ? "" : ("  " + name->second).c_str());
    text += line;
  }
  if (!s.feature.empty() && s.record.split == "by-polygon")
    text += "  (training: whole features until the quota is reached)\n";
  std::snprintf(line, sizeof line, "network: %zu hidden neurons, %s activation, %s scaling\n",
                t.neurons, o.activation.c_str(), o.scaling.c_str());
  text += line;
  if (!s.features.identity()) {
    std::snprintf(line, sizeof line,
                  "features: %zu per pixel (%s%s, spatial %s; formed in %.3f s)\n", s.bands(),
                  s.features.pca_mean.empty() ? "the spectrum" : "principal components",
                  s.features.pca_mean.empty()
                      ? ""
                      : (" " + std::to_string(s.features.components())).c_str(),
                  s.features.spatial_text().c_str(), s.features_seconds);
    text += line;
  }
  return text;
}

// The finite range of the network's inputs over the whole image.
std::pair<double, double> input_range(const Scene &s) {
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (const double v : s.features.identity() ? s.image.samples : s.pixels)
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  return {lo, hi};
}

// The document --statistics writes and --scaling-from reads.
json statistics_document(std::size_t pixels, double lo, double hi, const std::vector<double> &mean,
                         const std::vector<double> &m2) {
  // merge_statistics recognises the file by kind and reads pixels, range, mean and m2, so these
  // keys have to change on both sides together. The ordered json type writes them in the order
  // given here.
  return json{{"kind", "elm-train statistics"}, {"format", 1}, {"bands", mean.size()},
              {"pixels", pixels}, {"range", {lo, hi}}, {"mean", mean}, {"m2", m2}};
}

// --statistics: the training pixels' count, per band mean and sum of
// squared deviations (M2), and the image's range; several add up exactly
// as their training pixels do (see merge_statistics).
json statistics_of(const std::vector<double> &X, std::size_t n, std::size_t d, const Scene &s) {
  // Two passes, the means first and then the squared deviations from them. Values 1, 2 and 6 give
  // mean 3 and m2 = 4 + 1 + 9 = 14. The sum is stored undivided because sums can be merged from
  // several files. n has to be above 0, as it divides the means.
  std::vector<double> mean(d, 0.0), m2(d, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < d; ++b) mean[b] += X[i * d + b];
  for (double &m : mean) m /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < d; ++b) m2[b] += (X[i * d + b] - mean[b]) * (X[i * d + b] - mean[b]);
  const auto [lo, hi] = input_range(s);
  return statistics_document(n, lo, hi, mean, m2);
}

// --scaling-from: the statistics of one or several passes merged (counts
// added, means weighted, M2 by the parallel update M2 = sum M2_i +
// n_i (mean_i - mean)^2, ranges joined), as the scaling constants of t.
void merge_statistics(const std::vector<std::string> &paths, elm::TrainOptions &t) {
  double n = 0, lo = HUGE_VAL, hi = -HUGE_VAL;
  std::vector<json> all;
  for (const std::string &path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError(path + ": cannot open: " + std::strerror(errno));
    // The last argument turns exceptions off: broken text yields a discarded value, which the test
    // below reports together with the file's name.
    json j = json::parse(in, nullptr, false);
    // Each test protects those after it: the value must be an object before its keys are looked
    // up. j is not const, so looking up a missing key adds a null, which then fails its type test.
    // The last condition holds every file to the number of bands of the first.
    if (j.is_discarded() || !j.is_object() || j.value("kind", "") != "elm-train statistics" ||
        !j["pixels"].is_number_unsigned() || !j["mean"].is_array() || !j["m2"].is_array() ||
        !j["range"].is_array() || j["range"].size() != 2 || j["mean"].size() != j["m2"].size() ||
        (!all.empty() && j["mean"].size() != all[0]["mean"].size()))
      throw InputError(path + ": not the statistics of elm-train --statistics (or of other bands)");
    n += j["pixels"].get<double>();
    lo = std::min(lo, j["range"][0].get<double>());
    hi = std::max(hi, j["range"][1].get<double>());
    all.push_back(std::move(j));
  }
  // Needs at least one file; train calls this function only when --scaling-from was given.
  const std::size_t d = all[0]["mean"].size();
  // Take two pixels with mean 1 and m2 2 (values 0 and 2) and one pixel of value 4. The mean is
  // 2/3 + 4/3 = 2, and m2 is 2 + 2 * 1 + 0 + 1 * 4 = 8, the same as for 0, 2 and 4 taken together.
  // The merged mean must be complete before the second loop uses it.
  std::vector<double> mean(d, 0.0), m2(d, 0.0);
  for (const json &j : all)
    for (std::size_t b = 0; b < d; ++b)
      mean[b] += j["pixels"].get<double>() * j["mean"][b].get<double>() / n;
  for (const json &j : all)
    for (std::size_t b = 0; b < d; ++b) {
      const double dm = j["mean"][b].get<double>() - mean[b];
      m2[b] += j["m2"][b].get<double>() + j["pixels"].get<double>() * dm * dm;
    }
  // Global scaling has one offset and one factor for all bands, taken from the joined range; the
  // means and deviations are not used in that case.
  if (t.scaling == elm::Scaling::Global) {
    t.scale_offset = {lo};
    t.scale_factor = {elm::range_factor(lo, hi)};
    return;
  }
  // One pair of constants per band. The deviation divides by n, not n - 1: with m2 = 8 over 3
  // pixels it is the root of 8/3, about 1.63.
  t.scale_offset = mean;
  t.scale_factor.resize(d);
  for (std::size_t b = 0; b < d; ++b) t.scale_factor[b] = elm::band_factor(std::sqrt(m2[b] / n));
}

// What the model records of its scene and tool.
void describe_model(elm::Model &m, const Scene &s, std::uint32_t split_blocks,
                    const std::vector<std::int64_t> &pixels) {
  // Used for finished models and for the network inside partial sums alike, so a reduction starts
  // from parts that already describe their scene.
  m.training_pixels = pixels;
  m.class_names = s.class_names;
  m.class_colours = s.class_colours;
  m.features = s.features;
  // A plain spectrum is stored as the default recipe, without the input_bands that were filled in
  // while the scene was prepared.
  if (m.features.identity()) m.features = elm::FeatureRecipe{};
  m.split_blocks = split_blocks;
  // The full height of the scene even when --rows trained on a part of it, because the pixel
  // numbers stored above count from the scene's first row.
  m.scene_rows = s.scene_height;
  m.scene_cols = s.image.width;
  m.tool_version = std::string("elm-train ") + tool_version();
  m.created = utc_now();
  store_inputs(m, s.record);
}

// --ridge auto on a by-polygon draw: k-fold validation whose folds are
// whole features (the training features in order of their first pixel,
// dealt round the folds), so that no feature lies in a fold and in its
// complement; leave-one-out would score pixels against their own field.
// K is --folds or 5, at most the training features; with one feature,
// leave-one-out remains.
void polygon_folds(elm::TrainOptions &t, const Scene &s, const std::vector<std::int64_t> &pixels,
                   std::optional<int> folds) {
  // Numbers the features as they first appear; emplace leaves a feature that is already present
  // unchanged. Pixels of features 7, 7, 9, 4 number them 0, 1 and 2, and with two folds their
  // pixels fall into folds 0, 0, 1, 0.
  std::map<std::int64_t, std::int32_t> index;
  for (const std::int64_t p : pixels)
    index.emplace(s.feature[static_cast<std::size_t>(p)], static_cast<std::int32_t>(index.size()));
  // Never more folds than features, so dealing them round gives each fold at least one feature.
  const int k = static_cast<int>(std::min<std::size_t>(folds.value_or(5), index.size()));
  if (k < 2) return;
  t.folds = k;
  // One entry per training pixel in the order of pixels. run_once fills the rows of X in that same
  // order, and the two must stay in step.
  t.fold_of.clear();
  for (const std::int64_t p : pixels) t.fold_of.push_back(index[s.feature[static_cast<std::size_t>(p)]] % k);
}

// One run: the draw with seed, the fit, the model's file written (not yet
// published).
RunOutcome run_once(const Options &o, const Scene &s, elm::TrainOptions t,
                    std::uint32_t split_blocks, bool by_polygon, std::uint64_t seed,
                    OutputFile &model_out) {
  // Works on its own copy of the training options, so the seed, the classes and the folds set
  // below do not leak into the next run. Statistics, partial sums and a full fit share the draw
  // and the gathering of X, then part ways.
  RunOutcome r;
  r.seed = seed;
  r.model_path = model_out.path();
  const double start = now_seconds();
  // The draw's own stream: the weights and biases come from the seed alone.
  elm::core::Rng rng(elm::core::draw_stream_seed(r.seed));
  std::vector<std::int64_t> pixels =
      by_polygon     ? draw_by_feature(s.gt.samples, s.feature, s.quotas, rng)
      : split_blocks ? draw_training_blocks(s.gt.samples, s.image.width, s.quotas, split_blocks, rng)
                     : draw_training(s.gt.samples, s.quotas, rng);
  const std::size_t d = s.bands();
  // Row i of X and entry i of y belong to pixels[i]. The folds and the class weights follow the
  // same order.
  std::vector<double> X(pixels.size() * d);
  std::vector<std::int64_t> y(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const auto p = static_cast<std::size_t>(pixels[i]);
    const std::uint32_t row = static_cast<std::uint32_t>(p / s.image.width);
    const std::uint32_t col = static_cast<std::uint32_t>(p % s.image.width);
    // The test looks at the image's own bands and not at the formed features, so the message can
    // name the exact band and value. A training pixel that is not finite stops the run here,
    // before anything is fitted.
    for (std::size_t b = 0; b < s.image.bands; ++b) {
      const double v = s.image.at(row, col, static_cast<std::uint32_t>(b));
      if (!std::isfinite(v))
        throw InputError(o.image + ": the training pixel at row " + std::to_string(row) +
                         ", column " + std::to_string(col) + " (from 0) holds " +
                         std::to_string(v) + " in band " + std::to_string(s.used[b] + 1) +
                         "; set its label to 0 or repair the image");
    }
    for (std::size_t b = 0; b < d; ++b) X[i * d + b] = s.input(p, b);
    y[i] = static_cast<std::int64_t>(s.gt.samples[p]);
  }
  t.seed = r.seed;
  if (!o.quiet)
    t.log = [](std::string_view text) {
      // A string_view need not end in a null character, so the length is passed along with the
      // pointer.
      say("  %.*s\n", static_cast<int>(text.size()), text.data());
    };
  // Empty unless --rows was given; then it is the whole ground truth's list, which a share may not
  // be able to show by its own labels.
  t.classes = s.classes;
  // Replaces leave-one-out by folds in this run's copy of the options. It needs the pixels drawn,
  // so it cannot be done in parse_plan.
  if (by_polygon && t.ridge_auto) polygon_folds(t, s, pixels, o.folds);
  if (!o.statistics.empty()) {
    write_text(model_out, statistics_of(X, pixels.size(), d, s).dump(1) + "\n");
    r.training_seconds = now_seconds() - start;
    // Nothing has been solved at this point, so there is no ridge or accuracy to tell. The same
    // marking is used for partial sums.
    r.ridge = r.training_accuracy = std::nan("");
    r.partial_pixels = pixels.size();
    r.statistics = true;
    return r;
  }
  if (!o.partial.empty()) {
    elm::PartialSums part = elm::fit_partial(X.data(), y.data(), pixels.size(), d, t);
    r.training_seconds = now_seconds() - start;
    r.ridge = r.training_accuracy = std::nan("");
    r.partial_pixels = pixels.size();
    describe_model(part.network, s, split_blocks, pixels);
    write_text(model_out, elm::encode_partial(part));
    return r;
  }
  elm::TrainInfo info;
  std::vector<double> weights;
  // Left empty without --class-weight, and fit is then given a null pointer in place of an array
  // of ones.
  if (o.class_weight == "balanced") weights = balanced_weights(y.data(), y.size());
  elm::Model m = elm::fit(X.data(), y.data(), pixels.size(), d, t,
                          weights.empty() ? nullptr : weights.data(), &info);
  // Covers the draw, the gathering of the inputs and the fit, but not the encoding and writing of
  // the file below.
  r.training_seconds = now_seconds() - start;
  r.ridge = info.ridge;
  r.training_accuracy = info.training_accuracy;
  describe_model(m, s, split_blocks, pixels);
  r.training_pixels = pixels.size();
  for (const std::int64_t label : y) ++r.drawn[label];
  // Writes the content only. The file gets its final name in train, after all runs have succeeded.
  write_text(model_out, elm::encode_npz(m));
  return r;
}

// Why the options need the whole scene in memory; empty when the training
// set can be read by row windows.
std::string stream_obstacle(const Options &o, const Plan &plan) {
  // Returns the first reason found, as text that its caller puts into a message. choose_streaming
  // uses it in three ways: to refuse --stream, to let a share fall back to the whole read, and to
  // explain why a scene that is too large cannot be read by windows.
  if (!o.training_vector.empty()) return "labels from a vector layer are rasterised whole";
  if (plan.split_blocks || plan.by_polygon) return "--split blocks and by-polygon draw from the whole ground truth";
  if (!plan.features.identity() || plan.pca)
    return "spatial features and --pca need the whole image (give --spatial none)";
  if (plan.train.solver == elm::Solver::Chain)
    return "--solver chain needs the whole hidden layer (give --solver cholesky)";
  if (plan.train.multiclass == elm::Multiclass::OneVsOne)
    return "--multiclass ovo needs the whole hidden layer (give --multiclass ovr)";
  // Shares and statistics are exempt because they choose no ridge themselves. For a model, folds
  // below 2 mean leave-one-out.
  if (o.partial.empty() && o.statistics.empty() && plan.train.ridge_auto && plan.train.folds < 2)
    return "--ridge auto by leave-one-out needs the whole hidden layer (give --folds K, or "
           "--ridge L)";
  return {};
}

// About what the whole read would hold: the image and ground truth as
// doubles, the features, the training pixels' inputs and hidden layer
// (whole for leave-one-out and chain, else up to 1 GiB kept for the
// training accuracy), the sums. drawn: the training pixels, or negative to
// bound them from the protocol as if every pixel were labelled.
double whole_read_bytes(const Plan &plan, double pixels, double bands, double drawn = -1) {
  // An estimate in bytes for comparison with the available memory, worked out in doubles so that
  // large products do not overflow. The caller first passes no count of drawn pixels, and repeats
  // the call with a real one only if the bound is too large.
  const SamplingPlan &sp = plan.sampling;
  double n = drawn;
  if (n < 0) {
    // Also stands for --samples, whose list is not looked at here. The other two protocols replace
    // it below; for --per-class the number of classes is not known yet, so 256 are assumed.
    n = pixels / 2;
    if (sp.protocol == Protocol::Fraction) n = pixels * sp.fraction;
    if (sp.protocol == Protocol::PerClass)
      n = std::min(pixels, 256.0 * static_cast<double>(sp.per_class));
  }
  const elm::TrainOptions &t = plan.train;
  const double L = static_cast<double>(t.neurons);
  // The cases in which the hidden layer of all n training pixels is counted, L values for each.
  // Otherwise the part that is kept stops at 2 to the power 27 doubles, which is 1 GiB.
  const bool whole = t.solver == elm::Solver::Chain || (t.ridge_auto && t.folds < 2) || n < L ||
                     t.multiclass == elm::Multiclass::OneVsOne;
  const double hidden = whole ? L * n : std::min(L * n, double(1 << 27)) + L * 65536;
  const double features = plan.features.identity() && !plan.pca ? 0.0 : 2 * pixels * bands;
  // For 1e6 pixels, 100 bands, 1e5 drawn, 1000 neurons, 5 folds and plain spectra, the bracket is
  // 101e6 + 0 + 10e6 + (100e6 + 65.5e6) + 6e6, about 282.5e6 doubles or 2.26e9 bytes. The last
  // term adds one byte per pixel.
  return 8 * (pixels * (bands + 1) + features + n * bands + hidden +
              L * L * (std::max(t.folds, 1) + 1)) + pixels;
}

// The streamed read's scene: the headers, the labels counted, the quotas.
Scene streamed_scene(const Options &o, const Plan &plan, StreamSource &src, StreamedLabels &labels,
                     const std::vector<std::string> &outputs,
                     const std::vector<std::string> &names) {
  // The counterpart of read_scene when the samples stay on disk. It fills src along the way, and
  // count_labels depends on the rows, mask and bands being in place by then. The same src later
  // serves every run.
  const double start = now_seconds();
  Scene s;
  src.image = o.image;
  src.image_var = o.image_var;
  src.gt = o.gt;
  src.gt_var = o.gt_var;
  src.ignore = o.ignore;
  src.block_rows = o.block_rows.value_or(0);
  read_headers(src, labels);
  s.image = labels.image;
  s.gt = labels.gt;
  // Saved now because image.height is overwritten below with the number of rows trained on.
  s.scene_height = s.image.height;
  if (plan.rows) {
    if (plan.rows->first >= s.scene_height)
      throw InputError("--rows " + std::to_string(plan.rows->first) + ":" +
                       std::to_string(plan.rows->second) + ": " + o.gt + " has " +
                       std::to_string(s.scene_height) + " rows");
    src.first_row = static_cast<std::uint32_t>(plan.rows->first);
    // Cut to the height. Without --rows it keeps its initial value, which the height computed
    // below takes to mean the end of the scene when it is 0.
    src.last_row = static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.rows->second, s.scene_height));
  }
  std::vector<std::string> inputs = s.image.files;
  inputs.insert(inputs.end(), s.gt.files.begin(), s.gt.files.end());
  if (!o.classes.empty()) inputs.push_back(o.classes);
  if (!o.mask.empty())
    src.mask = read_mask(o.mask, s.image.width, s.image.height, o.image, &inputs);
  // Done before count_labels, so a clash between an output and an input is found before the ground
  // truth is read through.
  check_outputs_apart(outputs, names, inputs);
  s.labels_path = o.gt;
  s.labels_source = "raster";
  s.scene_bands = s.image.bands;
  s.used = used_bands(o.bad_bands, s.image.band_info, s.image.bands, o.image);
  // Runs while image.bands is still the file's count; a few lines below that becomes the number of
  // bands used.
  s.record = model_record(o, s);
  src.bands = s.used;
  count_labels(src, labels);
  s.unlabelled = labels.unlabelled;
  for (const Unlabelled &u : s.unlabelled) s.ignored += u.pixels;
  s.skipped = labels.skipped;
  if (plan.rows) s.classes = labels.classes;
  // The rows trained on stand for the image in the summary.
  s.first_row = src.first_row;
  // In a scene of 1000 rows, --rows 900:1200 gives last_row 1000 and a height of 100.
  s.image.height = (src.last_row ? src.last_row : s.scene_height) - src.first_row;
  s.image.bands = static_cast<std::uint32_t>(s.used.size());
  s.features = plan.features;
  s.features.input_bands = s.image.bands;
  s.read_seconds = now_seconds() - start;
  try {
    // The quotas come from the counts per class here, as there is no array of labels to go
    // through.
    s.quotas = quotas_for(labels.counts, plan.sampling);
  } catch (const elm::ModelError &e) {
    throw elm::ModelError(s.labels_path + ": " + e.what(), e.remedy);
  }
  if (!o.classes.empty()) read_class_table(o.classes, s);
  return s;
}

// One run over the scene read by row windows: the draw from the counts, the
// scaling's pass when it needs one, the sums chunk by chunk, the solve, and
// a last pass for the training accuracy.
RunOutcome run_streamed(const Options &o, const Scene &s, const StreamSource &src,
                        const StreamedLabels &labels, elm::TrainOptions t, std::uint64_t seed,
                        OutputFile &model_out) {
  // Goes over the scene several times instead of holding it: to locate the drawn pixels, to find
  // the scaling if needed, to add up the sums, and to measure the accuracy. What stays in memory
  // between passes is the list of drawn pixels with their labels, and the sums.
  RunOutcome r;
  r.seed = seed;
  r.model_path = model_out.path();
  const double start = now_seconds();
  elm::core::Rng rng(elm::core::draw_stream_seed(r.seed));
  // The draw itself needs only the quotas and the random stream, not the image. locate_drawn then
  // turns the drawn ranks into pixel numbers and labels, so the random part is finished before any
  // sample is read.
  DrawnPixels drawn = locate_drawn(src, labels, s.quotas, draw_ranks(s.quotas, rng));
  const std::size_t n = drawn.pixels.size(), d = s.used.size();
  std::vector<double> weights;
  if (o.class_weight == "balanced") weights = balanced_weights(drawn.labels.data(), n);
  t.seed = r.seed;
  if (!o.quiet)
    t.log = [](std::string_view text) {
      say("  %.*s\n", static_cast<int>(text.size()), text.data());
    };
  t.classes = s.classes;
  // The network is set up before the first sample arrives, so its classes must be known
  // beforehand. With --rows they are already the whole ground truth's.
  if (t.classes.empty())
    for (const ClassQuota &q : s.quotas) t.classes.push_back(q.label);
  if (!o.statistics.empty()) {
    // The range is the rows' own: the jobs' ranges joined are the image's.
    const DrawnStatistics st = streamed_statistics(src, drawn, {});
    const auto [lo, hi] = streamed_range(src, false);
    write_text(model_out, statistics_document(n, lo, hi, st.mean, st.m2).dump(1) + "\n");
    r.training_seconds = now_seconds() - start;
    r.ridge = r.training_accuracy = std::nan("");
    r.partial_pixels = n;
    r.statistics = true;
    return r;
  }
  // Skipped when --scaling-from has supplied the constants, so that a share does not scale by its
  // own pixels.
  if (t.scaling == elm::Scaling::Band && t.scale_offset.empty())
    streamed_band_scaling(src, drawn, weights, t);
  // A share keeps its folds even with a fixed ridge, since the choice may be left to --reduce.
  const bool kfold = (t.ridge_auto || !o.partial.empty()) && t.folds >= 2;
  // Each fold needs at least one sample, so the number of folds cannot exceed that of the drawn
  // pixels.
  if (kfold && static_cast<std::size_t>(t.folds) > n)
    throw elm::ModelError("training: more folds than training samples");
  // The network comes first because the sums are taken over its hidden layer: SumsFeed is handed
  // part.network and the finished folds are stored beside it.
  elm::PartialSums part;
  part.network = elm::make_network(d, t);
  {
    // Without folds the whole training set is given as one fold of n samples. The feed lives in a
    // block of its own, so it is gone before the solve and the last pass begin.
    elm::SumsFeed feed(part.network, t, kfold ? elm::consecutive_folds(n, t.folds) : std::vector<std::size_t>{n},
                       !weights.empty());
    // The folds are consecutive runs of samples, so the order in which the samples are fed decides
    // the fold each one lands in.
    visit_drawn(src, drawn, [&](std::size_t i, const double *x) {
      feed.add(x, drawn.labels[i], weights.empty() ? 1.0 : weights[i]);
    });
    part.folds = feed.finish();
  }
  r.partial_pixels = o.partial.empty() ? 0 : n;
  if (!o.partial.empty()) {
    r.training_seconds = now_seconds() - start;
    r.ridge = r.training_accuracy = std::nan("");
    describe_model(part.network, s, 0, drawn.pixels);
    write_text(model_out, elm::encode_partial(part));
    return r;
  }
  elm::TrainInfo info;
  // Solves from the sums alone; the inputs are not needed again except to measure the accuracy.
  elm::Model m = elm::solve_partial(part, t, &info);
  // The hidden layer was not kept, so the accuracy takes another pass that classifies the drawn
  // pixels window by window. first + i is a sample's place in drawn.labels, and a negative index,
  // meaning no class, counts as wrong.
  std::size_t right = 0;
  std::vector<std::int64_t> index;
  visit_drawn_windows(src, drawn, [&](std::size_t first, std::size_t count, const double *x) {
    index.resize(count);
    elm::predict_index(m, x, count, index.data());
    for (std::size_t i = 0; i < count; ++i)
      right += index[i] >= 0 && m.classes[static_cast<std::size_t>(index[i])] == drawn.labels[first + i];
  });
  r.training_seconds = now_seconds() - start;
  r.ridge = info.ridge;
  r.training_accuracy = static_cast<double>(right) / static_cast<double>(n);
  for (const std::int64_t label : drawn.labels) ++r.drawn[label];
  r.training_pixels = n;
  drawn.labels = {};
  describe_model(m, s, 0, drawn.pixels);
  write_text(model_out, elm::encode_npz(m));
  return r;
}

// The report's "parameters": the options as given and as parsed.
json parameters_json(const Options &o, const Plan &plan) {
  // Texts such as ridge and spatial are recorded as typed, so auto remains visible; the ridge that
  // was found stands elsewhere in the report. Options that were not given appear as null where a
  // value would be misleading, and sampling and split are objects whose key names the way chosen.
  const SamplingPlan &sp = plan.sampling;
  return json{
      {"neurons", plan.train.neurons},
      {"activation", o.activation},
      {"scaling", o.scaling},
      {"solver", o.solver},
      {"ridge", o.ridge},
      {"weights",
       {{"draw", std::string(elm::name_of(plan.train.solver == elm::Solver::Chain
                                               ? elm::WeightDraw::Plugin
                                               : plan.train.weight_draw))},
        {"scale", plan.train.weight_scale}}},
      {"multiclass", std::string(elm::name_of(plan.train.multiclass))},
      {"spatial", o.spatial},
      {"pca", plan.pca},
      {"split", plan.by_polygon     ? json{{"by_polygon", true}}
                : plan.split_blocks ? json{{"blocks", plan.split_blocks}}
                                    : json{{"pixels", true}}},
      {"class_weight", o.class_weight.empty() ? json(nullptr) : json(o.class_weight)},
      {"bad_bands", o.bad_bands.empty() ? json(nullptr) : json(o.bad_bands)},
      {"mask", o.mask.empty() ? json(nullptr) : json(json_text(o.mask))},
      {"sampling", sp.protocol == Protocol::Samples    ? json{{"samples", o.samples}}
                   : sp.protocol == Protocol::PerClass ? json{{"per_class", sp.per_class}}
                   : sp.protocol == Protocol::Fraction ? json{{"fraction", sp.fraction}}
                                                       : json{{"half", true}}},
      {"ignore_labels", o.ignore},
      {"threads", o.threads ? json(*o.threads) : json(nullptr)},
      {"runs", o.runs}};
}

json train_report(const Options &o, const Scene &s, const Plan &plan,
                  const std::vector<RunOutcome> &outcomes) {
  // Keys are label values as text, because JSON keys are strings. Starting from an explicit object
  // makes an empty list come out as {} and not as null.
  auto per_class = [](const std::vector<ClassQuota> &q, bool drawn) {
    json out = json::object();
    for (const ClassQuota &c : q) out[std::to_string(c.label)] = drawn ? c.quota : c.labelled;
    return out;
  };
  // The seed is written as a number and again as text: it can use all 64 bits, and readers that
  // keep numbers as doubles are exact only up to 2 to the power 53.
  auto run_json = [&](const RunOutcome &r) {
    return json{
        {"seed", r.seed},
        {"seed_text", std::to_string(r.seed)},
        {"ridge", r.ridge},
        {"training_accuracy", r.training_accuracy},
        {"model", json_text(r.model_path)},
        {"times", {{"read_seconds", s.read_seconds}, {"training_seconds", r.training_seconds}}}};
  };
  json report = report_header("elm-train", o.command_line);
  json ground_truth = input_json(s.labels_path, s.gt.format, s.gt.variable);
  if (s.labels_source != "raster") ground_truth["source"] = s.labels_source;
  report["scene"] = {{"image", input_json(o.image, s.image.format, s.image.variable)},
                     {"ground_truth", ground_truth},
                     {"width", s.image.width},
                     {"height", s.scene_height},
                     {"bands", s.scene_bands},
                     {"bands_used", s.used.size()},
                     {"labelled_pixels_per_class", per_class(s.quotas, false)},
                     {"unlabelled", unlabelled_json(s.unlabelled)},
                     {"skipped_pixels",
                      {{"mask", s.skipped.mask}, {"nodata", s.skipped.nodata}}}};
  report["parameters"] = parameters_json(o, plan);
  // The fields at the top level describe the first run. With --runs above 1 the array added near
  // the end lists every run, the first included.
  const RunOutcome &first = outcomes.front();
  put_seed(report, "seed", first.seed);
  report["ridge"] = first.ridge;
  json drawn = json::object();
  for (const auto &[label, n] : first.drawn) drawn[std::to_string(label)] = n;
  report["training_samples_per_class"] = drawn;
  report["training_pixels"] = first.training_pixels;
  report["training_accuracy"] = first.training_accuracy;
  report["times"] = {{"read_seconds", s.read_seconds},
                     {"features_seconds", s.features_seconds},
                     {"training_seconds", first.training_seconds}};
  report["model"] = json_text(first.model_path);
  if (!s.class_names.empty() || !s.class_colours.empty()) {
    json names = json::object(), colours = json::object();
    for (const auto &[label, name] : s.class_names) names[std::to_string(label)] = name;
    for (const auto &[label, c] : s.class_colours) colours[std::to_string(label)] = c;
    report["class_names"] = names;
    report["class_colours"] = colours;
  }
  if (o.runs > 1) {
    report["runs"] = json::array();
    for (const RunOutcome &r : outcomes) report["runs"].push_back(run_json(r));
  }
  return report;
}

// --reduce: the partials added and solved into the model.
int reduce(const Options &o) {
  // Joins the sums of several jobs and solves once. It checks its few options itself, since
  // parse_plan expects a scene, and it goes through the same stages as train: check the outputs,
  // load, solve, write, publish.
  if (!o.image.empty() || !o.partial.empty() || !o.rows.empty())
    throw UsageError("--reduce takes partial sums only: no IMAGE, GROUND_TRUTH, --partial or --rows");
  if (o.model.empty()) throw UsageError("--model is required");
  if (lower_extension(o.model) != "npz")
    throw UsageError("--model " + o.model + ": the model file is a NumPy .npz (name it FILE.npz)");
  elm::TrainOptions t;
  if (o.ridge == "auto") {
    t.ridge_auto = true;
  } else {
    t.ridge_auto = false;
    char *end = nullptr;
    t.ridge = std::strtod(o.ridge.c_str(), &end);
    // Same rule as in parse_plan: the empty text is tested by itself because strtod would read it
    // as 0.
    if (o.ridge.empty() || *end != '\0' || !std::isfinite(t.ridge) || t.ridge < 0)
      throw UsageError("--ridge " + o.ridge + ": a number >= 0 or auto expected");
  }
  std::vector<std::string> outputs{o.model}, names{"--model"};
  if (!o.report.empty()) outputs.push_back(o.report), names.push_back("--report");
  // The partial files are the inputs here, so neither the model nor the report may replace one of
  // them.
  check_outputs_apart(outputs, names, o.reduce);
  OutputFile model_out(o.model);
  std::unique_ptr<OutputFile> report_out;
  if (!o.report.empty()) report_out = std::make_unique<OutputFile>(o.report);
  const double start = now_seconds();
  std::vector<elm::PartialSums> parts;
  // All parts are held in memory together until they are reduced; each carries its network and the
  // sums of its folds.
  for (const std::string &path : o.reduce) parts.push_back(elm::load_partial(path));
  if (!o.quiet)
    t.log = [](std::string_view text) {
      say("  %.*s\n", static_cast<int>(text.size()), text.data());
    };
  elm::Model m = elm::reduce_partials(parts, o.reduce, t);
  m.tool_version = std::string("elm-train ") + tool_version();
  m.created = utc_now();
  write_text(model_out, elm::encode_npz(m));
  // A part may hold several folds, so the training pixels are counted over the folds of every
  // part.
  std::int64_t samples = 0;
  for (const elm::PartialSums &p : parts)
    for (const auto &f : p.folds) samples += f.samples;
  const double seconds = now_seconds() - start;
  say("seed %llu: %zu partials, %lld training pixels, cholesky, ridge %.6g%s, %.3f s -> %s\n",
              static_cast<unsigned long long>(m.seed), parts.size(),
              static_cast<long long>(samples), m.ridge,
              t.ridge_auto ? " (chosen by k-fold validation)" : "", seconds, o.model.c_str());
  if (report_out) {
    json report = report_header("elm-train", o.command_line);
    report["reduce"] = json::array();
    for (const std::string &path : o.reduce) report["reduce"].push_back(json_text(path));
    put_seed(report, "seed", m.seed);
    report["ridge"] = m.ridge;
    report["training_pixels"] = samples;
    report["times"] = {{"training_seconds", seconds}};
    report["model"] = json_text(o.model);
    write_text(*report_out, report.dump(2) + "\n");
  }
  // Reached only when model and report have both been written. Without --report the second pointer
  // is null.
  publish_all({&model_out, report_out.get()});
  return 0;
}

// What to change after a failed training, in this tool's flags.
std::string remedy_text(elm::Remedy remedy) {
  // The library says what kind of change would help, and this function puts it in terms of this
  // tool's flags. The switch has no default, so that a compiler can warn when a new kind is not
  // handled; None falls through to the empty text.
  switch (remedy) {
    case elm::Remedy::LargerRidge:
      return "; use a larger --ridge or --ridge auto";
    case elm::Remedy::CholeskySolver:
      return "; use --solver cholesky, or fewer --neurons";
    case elm::Remedy::SmallerProblem:
      return "; use fewer --neurons or training pixels (--samples, --per-class, --fraction)";
    case elm::Remedy::FewerSamples:
      return "; ask --samples for at most the class's labelled pixels (0 takes half of it)";
    case elm::Remedy::SameScaling:
      return "; give every job the same --range, or the same --scaling-from statistics";
    case elm::Remedy::DisjointShares:
      return "; give the jobs --rows that do not overlap";
    case elm::Remedy::MoreFolds:
      return "; give the jobs --folds K, reduce more partials, or give --ridge L";
    case elm::Remedy::PartialSumsFile:
      return "; --reduce takes the files elm-train --partial writes";
    case elm::Remedy::None:
      break;
  }
  return "";
}

// Whether the run reads the scene by row windows: with --stream; for a
// --partial job whenever its options allow; for a model when the whole read
// would not fit in the memory this process can obtain (refused, with the
// figures, when the options need the whole read).
bool choose_streaming(const Options &o, const Plan &plan) {
  // Worked out first because several branches need it, with different results: an error for
  // --stream, a quiet fallback for shares, an explanation when memory is short.
  const std::string obstacle = stream_obstacle(o, plan);
  if (o.stream) {
    if (!obstacle.empty()) throw UsageError("--stream: " + obstacle);
    return true;
  }
  // Reached only without --stream, so a block size is refused even if the run would later have
  // changed to windows by itself.
  if (o.block_rows) throw UsageError("--block-rows: for --stream only");
  // A MATLAB file is read whole anyway.
  if (!o.training_vector.empty() || raster_kind(o.image, o.image_var) == RasterKind::Matlab)
    return false;
  // Shares and statistics do not look at the memory at all: they stream whenever nothing stands in
  // the way, and otherwise read the scene whole.
  if (!o.partial.empty() || !o.statistics.empty()) return obstacle.empty();
  const std::unique_ptr<SceneReader> scene = open_scene(o.image, o.image_var);
  // One factor is made a double before the product, as width times height may not fit in 32 bits.
  const double pixels = static_cast<double>(scene->width()) * scene->height();
  double need = whole_read_bytes(plan, pixels, scene->bands());
  const double available = static_cast<double>(available_memory());
  // Counting the labels means a pass over the ground truth, so it is done only when the cheap
  // bound already exceeds the memory. No rows or mask are set in this source, so the figure is for
  // the whole scene. With the true quotas the need may turn out to fit after all.
  if (need > available) {
    // The bound from the protocol is too large: the ground truth's own
    // counts (one pass over it) give the training pixels.
    StreamSource src;
    StreamedLabels labels;
    src.image = o.image;
    src.image_var = o.image_var;
    src.gt = o.gt;
    src.gt_var = o.gt_var;
    src.ignore = o.ignore;
    read_headers(src, labels);
    count_labels(src, labels);
    double drawn = 0;
    for (const ClassQuota &q : quotas_for(labels.counts, plan.sampling))
      drawn += static_cast<double>(q.quota);
    need = whole_read_bytes(plan, pixels, scene->bands(), drawn);
  }
  if (need <= available) return false;
  const std::string figures = "reading " + o.image + " whole would need about " +
                              readable_bytes(need) + ", more than the " +
                              readable_bytes(available) + " this process can obtain";
  if (!obstacle.empty())
    throw InputError(figures + ", and it cannot be read by row windows: " + obstacle);
  // Tells the user why the run reads differently from what the options suggest, since --stream was
  // not given.
  say("%s: read by row windows instead\n", figures.c_str());
  return true;
}

// Runs the whole job: parse the plan, check and set up the outputs, choose how to read, prepare
// the scene, do the runs, write the report and publish. Files are published in one step at the
// end, so an exception anywhere before it leaves none of them under its final name.
int train(const Options &o) {
  // Installed before the first OutputFile is created, so that an interruption finds the handlers
  // already in place.
  install_output_signal_handlers("elm-train");
  if (o.threads) openblas_set_num_threads(*o.threads);  // when the re-execution did not happen
  // Has to come before the test for IMAGE and GROUND_TRUTH, because a reduction takes neither.
  if (!o.reduce.empty()) return reduce(o);
  if (o.image.empty() || (o.gt.empty() && o.training_vector.empty()))
    throw UsageError(
        "IMAGE and GROUND_TRUTH are required (or IMAGE --training-vector FILE, or --reduce "
        "PART.npz ...)");
  Plan plan = parse_plan(o);
  // After parse_plan, since the merged constants depend on the scaling chosen there.
  if (!o.scaling_from.empty()) merge_statistics(o.scaling_from, plan.train);
  const std::string target = !o.statistics.empty() ? o.statistics
                             : o.partial.empty()   ? o.model
                                                   : o.partial;
  const char *target_option = !o.statistics.empty() ? "--statistics"
                              : o.partial.empty()   ? "--model"
                                                    : "--partial";
  std::vector<std::string> outputs, names;
  // outputs and names grow together: entry i of names is the option to mention if outputs[i] is
  // refused.
  for (int run = 1; run <= o.runs; ++run)
    outputs.push_back(run_path(target, run, o.runs)), names.push_back(target_option);
  if (!o.report.empty()) outputs.push_back(o.report), names.push_back("--report");
  std::vector<std::string> read = {o.image, o.gt, o.training_vector, o.mask};
  read.insert(read.end(), o.scaling_from.begin(), o.scaling_from.end());
  // A first check by the names given, made before any output is set up. read_scene and
  // streamed_scene repeat it with the complete list of files read.
  check_outputs_apart(outputs, names, read);

  std::vector<std::unique_ptr<OutputFile>> model_out;
  // One file per run, in run order, so that run r writes to entry r - 1. They exist before the
  // scene is read and stay owned by this vector until they are published.
  for (int run = 1; run <= o.runs; ++run)
    model_out.push_back(std::make_unique<OutputFile>(run_path(target, run, o.runs)));
  std::unique_ptr<OutputFile> report_out;
  if (!o.report.empty()) report_out = std::make_unique<OutputFile>(o.report);

  const bool streamed = choose_streaming(o, plan);
  // GDAL's block cache would keep the windows read: bounded, so that the
  // peak memory does not grow with the scene.
  if (streamed) GDALSetCacheMax64(64ll << 20);
  // Both are filled by streamed_scene and must outlive the runs, which read from them. In a whole
  // read they stay unused.
  StreamSource source;
  StreamedLabels labels;
  Scene scene = streamed ? streamed_scene(o, plan, source, labels, outputs, names)
                         : read_scene(o, plan, outputs, names);
  if (!streamed) {
    // The features come before the range, because global scaling covers what the network receives:
    // means and components included, not just the raw samples.
    form_scene_features(scene, plan);
    set_global_range(plan.train, scene);
  } else if (plan.train.scaling == elm::Scaling::Global && !plan.train.range_given &&
             plan.train.scale_offset.empty() && o.statistics.empty()) {
    // One pass over the windows finds the range. It is left out when --range or --scaling-from has
    // settled the scaling, or when only statistics are written, as run_streamed then finds the
    // range itself.
    std::tie(plan.train.range_min, plan.train.range_max) = streamed_range(source);
    plan.train.range_given = plan.train.range_min <= plan.train.range_max;
  }
  say_text(describe(o, scene, plan.train));
  if (streamed)
    say("read by windows of %u rows (the ground truth and image are not held whole)\n",
        source.block_rows ? source.block_rows
                          : default_block_rows(scene.image.width, scene.scene_height,
                                               static_cast<std::uint32_t>(scene.used.size()), 0, 0));
  std::fflush(stdout);
  // A given seed is parsed, otherwise one is drawn. random_device delivers 32 bits per call, so
  // two calls are joined into 64. The value is printed with each run and recorded, which makes a
  // drawn seed repeatable.
  const std::uint64_t first_seed = !o.seed.empty() ? parse_seed(o.seed) : [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
  }();
  std::vector<RunOutcome> outcomes;
  for (int run = 1; run <= o.runs; ++run) {
    // Unsigned addition, so a seed close to 2 to the power 64 wraps round to 0 and on. With --seed
    // 7 and three runs the seeds are 7, 8 and 9.
    const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(run - 1);
    outcomes.push_back(streamed ? run_streamed(o, scene, source, labels, plan.train, seed,
                                               *model_out[run - 1])
                                : run_once(o, scene, plan.train, plan.split_blocks,
                                           plan.by_polygon, seed, *model_out[run - 1]));
    print_run(outcomes.back(), run, o.runs, plan.train);
  }
  if (report_out)
    write_text(*report_out, train_report(o, scene, plan, outcomes).dump(2) + "\n");
  // Collected only after all runs and the report are written: if the third of three runs fails,
  // the first two models are not published either.
  std::vector<OutputFile *> all;
  for (auto &out : model_out) all.push_back(out.get());
  all.push_back(report_out.get());
  publish_all(all);
  if (report_out) say("report: %s\n", o.report.c_str());
  return 0;
}

// The inputs: the image, the labels (a raster or a vector file), the mask, the bands.
void add_input_options(CLI::App &app, Options &o) {
  // Neither positional is marked as required, because --reduce and --training-vector do without
  // one or both. train and parse_plan check what is needed.
  app.add_option("IMAGE", o.image, "the image: rows x columns x bands");
  app.add_option("GROUND_TRUTH", o.gt, "the labels: rows x columns, 0 = unlabelled");
  app.add_option("--training-vector", o.training_vector,
                 "the labels as polygons or points of a vector file (instead\n"
                 "of GROUND_TRUTH; with --class-field)")
      ->type_name("FILE");
  add_vector_options(app, o.vector);
  add_mask_option(app, o.mask);
  app.add_option("--bad-bands", o.bad_bands,
                 "leave bands out of training: auto (the ENVI header's bbl) or a\n"
                 "list from 1, \"1-4,103-112\"")
      ->type_name("auto|LIST");
  app.add_option("--class-weight", o.class_weight,
                 "balanced: each class weighs the same in the fit")
      ->type_name("balanced");
}

// What the run writes: a model, partial sums, statistics, or the reduction of partials.
void add_job_options(CLI::App &app, Options &o) {
  app.add_option("--model", o.model, "write the model here (.npz)")->type_name("FILE");
  app.add_option("--partial", o.partial,
                 "a scheduler job: write the partial sums of its training pixels\n"
                 "here (.npz) instead of a model; see --reduce")
      ->type_name("OUT");
  app.add_option("--rows", o.rows,
                 "train on the labelled pixels of rows FIRST to LAST - 1 only\n"
                 "(from 0; the classes stay the whole ground truth's)")
      ->type_name("FIRST:LAST");
  app.add_option("--reduce", o.reduce,
                 "add the partial sums of these files and solve into --model\n"
                 "(no IMAGE or GROUND_TRUTH; --ridge L or auto by k-fold)")
      ->type_name("PART.npz...")
      ->expected(1, -1);
  app.add_option("--statistics", o.statistics,
                 "a first pass: write the training pixels' per-band statistics and\n"
                 "the image's range here (.json) instead of a model")
      ->type_name("OUT");
  app.add_option("--scaling-from", o.scaling_from,
                 "scale by these statistics (several: merged), for --partial jobs\n"
                 "of band scaling or of several scenes")
      ->type_name("STATS.json...")
      ->expected(1, -1);
  app.add_option("--range", o.range,
                 "global scaling's range instead of the image's own (give every\n"
                 "job of one training the same)")
      ->type_name("MIN:MAX");
  app.add_option("--folds", o.folds,
                 "--ridge auto by K-fold validation from sums (folds: consecutive\n"
                 "runs of the training pixels in raster order); with --partial the\n"
                 "job's own folds (default: the job is one fold)")
      ->type_name("K")
      ->check(CLI::Range(2, 1000));
  app.add_flag("--stream", o.stream,
               "read the ground truth and the image by row windows: memory for\n"
               "the sums, one window and the drawn pixels, whatever the scene's\n"
               "size (spectra only, cholesky, --ridge L or auto with --folds;\n"
               "chosen by itself when the whole read would not fit)");
  app.add_option("--block-rows", o.block_rows,
                 "rows per window of --stream (default: about 64 MiB of samples)")
      ->type_name("N")
      ->check(CLI::Range(1u, 4294967295u));
}

// The training pixels drawn: the seed and one sampling protocol.
void add_sampling_options(CLI::App &app, Options &o) {
  add_seed_option(app, o.seed);
  auto *samples = add_samples_option(app, o.samples);
  auto *per_class = app.add_option("--per-class", o.per_class, "N training pixels of every class")
                        ->type_name("N")
                        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{2147483647}));
  auto *fraction = app.add_option("--fraction", o.fraction, "this fraction of every class")
                       ->type_name("F")
                       ->check(CLI::Range(0.0, 1.0));
  // Three exclusions cover the three pairs, and excludes returns the option it was called on,
  // which allows the chain. parse_sampling can therefore take the first protocol it finds.
  samples->excludes(per_class)->excludes(fraction);
  per_class->excludes(fraction);
  add_ignore_label_option(app, o.ignore);
}

// The network and its solve.
void add_network_options(CLI::App &app, Options &o) {
  app.add_option("--solver", o.solver, "chain or cholesky (default cholesky)")->type_name("NAME");
  app.add_option("--ridge", o.ridge,
                 "cholesky's lambda relative to the mean Gram diagonal, or auto:\n"
                 "chosen by leave-one-out (default auto; training costs 2-3x)")
      ->type_name("L|auto");
  app.add_option("--activation", o.activation, "sigmoid, sine, tanh or eelm (default sigmoid)")
      ->type_name("NAME");
  app.add_option("--scaling", o.scaling,
                 "global (min-max over the whole image) or band (mean and\n"
                 "deviation of each band over the training pixels); default band")
      ->type_name("NAME");
  add_neurons_option(app, o.neurons, "1 to 1048576", "1000");
  app.add_option("--weights", o.weights,
                 "the hidden layer's draw: uniform (in +-A/sqrt(d), biases in +-A),\n"
                 "normal (deviations A/sqrt(d) and A) or plugin ([-1, 1) and\n"
                 "[0, 1)); default uniform with band scaling, else plugin")
      ->type_name("NAME");
  app.add_option("--weight-scale", o.weight_scale, "A of the uniform and normal draws (default 3)")
      ->type_name("A");
  app.add_option("--multiclass", o.multiclass,
                 "ovr: one output per class against the rest; ovo: one per pair\n"
                 "of classes, trained on the two alone, the votes decide (default ovr)")
      ->type_name("NAME");
  app.add_option("--spatial", o.spatial,
                 "append each band's mean over the pixel's neighbourhood: mean:K\n"
                 "(K x K, K odd), gauss:SIGMA (out to 3 SIGMA), or none: the\n"
                 "spectrum only (default gauss:2)")
      ->type_name("KERNEL");
  app.add_option("--pca", o.pca,
                 "replace the spectrum by its N principal components over the\n"
                 "image (before --spatial)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
  app.add_option("--split", o.split,
                 "pixels (drawn one by one, default), blocks:SIZE (whole SIZE x\n"
                 "SIZE blocks drawn until every class has its quota) or by-polygon\n"
                 "(whole features of --training-vector)")
      ->type_name("HOW");
}

}  // namespace

// Declares the options, parses them and hands over to train through run_tool. Starting the BLAS
// threads may execute the program again, so it sits after the parse and before any input or output
// is touched.
int main(int argc, char **argv) {
  Options o;
  // Kept in full for the report, which records how the tool was called.
  o.command_line = command_line(argc, argv);
  CLI::App app{
      "Trains an ELM classifier on pixels drawn from a ground truth and writes it as a\n"
      "model file (NumPy .npz) that elm-predict applies.",
      "elm-train"};
  add_version_flag(app, "elm-train");
  add_input_options(app, o);
  add_job_options(app, o);
  add_sampling_options(app, o);
  add_network_options(app, o);
  add_threads_option(app, o.threads);
  app.add_option("--runs", o.runs, "train N models, seeds S, S + 1, ... (see below)")
      ->type_name("N")
      ->check(CLI::Range(1, 1000));
  add_report_option(app, o.report);
  app.add_option("--classes", o.classes,
                 "class names and colours: a CSV table value,name[,colour #rrggbb],\n"
                 "kept in the model (maps' legends, reports, elm-info)")
      ->type_name("TABLE.csv");
  add_variable_options(app, o.image_var, o.gt_var);
  add_quiet_flag(app, o.quiet);
  app.footer(kFooter);
  // A value means the program should end now with that status; without one, the parse succeeded
  // and the run goes on.
  if (const auto status = parse_command_line(app, argc, argv, "elm-train")) return *status;
  // Set before the threads are started and the tool runs, so that messages from here on already
  // respect --quiet.
  set_quiet(o.quiet);
  // Takes argv because it may have to execute the program again with the number of threads in
  // force. When it returns, o.threads is what train applies and the report records.
  o.threads = start_blas_threads(o.threads, "elm-train", argv);
  end_process(run_tool("elm-train", [&] {
    try {
      return train(o);
    } catch (const elm::ModelError &e) {
      // Only ModelError carries a remedy. It is turned into plain text here, while usage and input
      // errors pass through to run_tool unchanged.
      throw std::runtime_error(e.what() + remedy_text(e.remedy));
    }
  }));
}
