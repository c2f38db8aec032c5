// elm-classify: classifies a hyperspectral scene with the ELM plug-in,
// loaded as a host loads it. The tool parses the options, reads the
// files, calls the plug-in and writes the outputs; readers, writers, the
// report and the summary live in files of their own.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blas_startup.hpp"
#include "labels.hpp"
#include "machine.hpp"
#include "map_writers.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "plugin.hpp"
#include "readers.hpp"
#include "report.hpp"
#include "standin.hpp"
#include "text.hpp"
#include "tool_run.hpp"

namespace {

using namespace elm::apps;
using namespace elm::raster;

constexpr const char *kTool = "elm-classify";
constexpr int kMaxRuns = 1000;
constexpr useconds_t kClockPoll = 20000;  // while waiting for the next second
// The plug-in appends its training pixels to this file under the working
// directory; the tool runs it in a private folder.
constexpr const char *kSampleLogDir = "plugins/output";
constexpr const char *kSampleLog = "plugins/output/entMCN1.txt";

struct Options {
  std::string image, gt;
  std::string image_var, gt_var;
  std::string neurons;  // empty: the plug-in's default
  std::string samples;
  bool samples_given = false;
  std::vector<std::string> maps;
  std::string report, sample_log;
  int runs = 1;
  bool smooth = false;
  std::optional<int> threads;
  bool quiet = false;
  bool remove_stale = false;
  std::vector<double> ignore_labels;
  std::string command_line;
};

const char *kFooter = R"(Inputs
  IMAGE is rows x columns x bands, GROUND_TRUTH rows x columns (one label per
  pixel: 0 unlabelled, 1, 2, ... the classes; whole numbers only; the file's
  GDAL NoData value and every --ignore-label value count as unlabelled).
  Formats, chosen by the file's content, then its extension:
    MATLAB .mat (v4, v5 compressed or not, v7.3): the file's one numeric array,
      or the variable named by --image-var / --gt-var;
    NumPy .npy: C or Fortran order, integer or floating samples;
    any raster GDAL reads: ENVI (BSQ, BIL, BIP; name the data file or its .hdr),
      GeoTIFF, ... (one band per spectral band).
  Integer and floating samples are read as doubles; every image sample must
  be finite. A pixel-interleaved image (ENVI BIP, GeoTIFF, C-order .npy)
  reaches the plug-in in pixel layout (PV).

Outputs
  The plug-in's log goes to standard output, followed by a summary: a table
  per class (labelled, training and test pixels, producer's and user's
  accuracy), OA, AA, Kappa, QD, AD of the test pixels, and their confusion
  matrix; over several runs, the mean and standard deviation.
  --map FILE       .tif  GeoTIFF, tiled and compressed, the image's georeferencing,
  (repeatable)           the 32-class palette, NoData 0 ("no class")
                   .png  paletted, with a world file (.pgw) and .aux.xml when the
                         image is georeferenced (classes up to 255)
                   .npy  rows x columns, the smallest unsigned type of the classes
                   .ppm  colour image (the plug-in's PPM writer, classes 0 .. 16)
                   .pgm  grey image, grey level = class (the plug-in's writer)
                   .txt  one class per line, pixels row by row (the plug-in's writer)
  --report FILE    JSON: scene, parameters, training pixels, times, accuracies,
                   per-class accuracies, confusion matrix, every run.
  --sample-log FILE  the plug-in's log of its training pixels (otherwise the
                   plug-in runs in a private folder that is removed).
  Outputs are written under a temporary name beside the target,
  .NAME.elm-tmp-XXXXXX, and put in place together when all are complete; on
  any failure or fatal signal nothing is left behind. An output is never an
  input; a FIFO or device is written in place.

Exit status: 0 done, 1 an input, output or the classification failed, 2 bad
command line.)";

// --neurons as the decimal text slot 0 receives.
std::string neurons_text(const std::string &given, guint32 width) {
  const auto digits = given.find_first_not_of('0');
  if (!given.empty() && given.find_first_not_of("0123456789") == std::string::npos &&
      digits != std::string::npos && given.size() - digits > width)
    throw UsageError("--neurons " + given + ": the plug-in's slot holds at most " +
                     std::to_string(width) + " digits (up to " + std::string(width, '9') + ")");
  return std::to_string(parse_neurons(given, UINT64_MAX));
}

// --samples as the plug-in reads it (the one reading every tool shares),
// within the plug-in's slot. Returns the value of each class in order.
std::vector<std::optional<long long>> parse_quota_text(const std::string &text, guint32 width) {
  if (text.size() > width)
    throw UsageError("--samples: the text has " + std::to_string(text.size()) +
                     " characters; the plug-in's slot holds at most " + std::to_string(width));
  std::vector<std::optional<long long>> values;
  for (const long long v : parse_samples(text)) values.emplace_back(v);
  return values;
}

// The parameter block from the plug-in's widths and defaults, with slot 0
// and slot 1 set from the options.
std::vector<guchar> parameter_block(const PluginFunctions &fn, const std::string &neurons,
                                    const std::optional<std::string> &samples) {
  if (fn.num_param() < 2)
    throw std::runtime_error("the plug-in offers " + std::to_string(fn.num_param()) +
                             " parameter slots; elm-classify needs 2");
  std::vector<guchar> block(fn.tamano_total_param(), 0);
  std::size_t offset = 0;
  std::vector<std::size_t> offsets;
  for (guint32 s = 0; s < fn.num_param(); ++s) {
    const guint32 width = fn.parametros(static_cast<guint8>(s));
    if (offset + width > block.size())
      throw std::runtime_error("the plug-in's slot widths exceed its block");
    fn.parametro_data(static_cast<guint8>(s), block.data() + offset);
    offsets.push_back(offset);
    offset += width;
  }
  auto set = [&](guint8 slot, const std::string &text) {
    guchar *dst = block.data() + offsets[slot];
    std::memset(dst, 0, fn.parametros(slot));
    std::memcpy(dst, text.data(), text.size());  // may fill the slot with no NUL
  };
  if (!neurons.empty()) set(0, neurons);
  if (samples) set(1, *samples);
  return block;
}

// Seeds come from the clock in whole seconds: the next run starts in a
// later second than the last one ended, so no two runs share a seed.
void wait_for_next_second(std::time_t after) {
  while (std::time(nullptr) <= after) usleep(kClockPoll);
}

Confusion confusion_of(image_struct *gt, const std::vector<guint32> &map, std::uint32_t classes) {
  Confusion c;
  c.classes = classes;
  guint32 *counts = matriz_confusion(gt, const_cast<guint32 *>(map.data()), nullptr, 0, &c.summary);
  if (!counts) throw std::runtime_error("the host's confusion-matrix service gave no result");
  const std::size_t n = static_cast<std::size_t>(classes) + 1;
  c.counts.assign(counts, counts + n * n);
  return c;
}

// The plug-in's log, printed as it comes unless quiet, kept for the run
// so that a failure can be explained, with the two times it reports.
struct LogReader {
  bool quiet = false;
  double training = 0.0, classification = 0.0;
  std::string run_log;

  // Called from inside the plug-in through the host's message service:
  // nothing may escape it.
  void operator()(const char *text) noexcept {
    try {
      if (!quiet) {
        std::fputs(text, stdout);
        std::fflush(stdout);
      }
      run_log += text;
      seconds_after(text, "Training time ELM: ", training);
      seconds_after(text, "Classification time ELM: ", classification);
    } catch (...) {
      // An allocation failure loses a log line, never the run.
    }
  }
  static void seconds_after(const char *text, const char *key, double &out) {
    if (const char *at = std::strstr(text, key)) std::sscanf(at + std::strlen(key), "%lf", &out);
  }
  // The plug-in's own account of a failure: its refusal line, or what it
  // printed from the start of training on.
  std::string failure_block() const {
    const auto refusal = run_log.find("Cannot classify:");
    if (refusal != std::string::npos)
      return run_log.substr(refusal, run_log.find('\n', refusal) - refusal + 1);
    const auto training_start = run_log.find("start training time\n");
    if (training_start != std::string::npos)
      return run_log.substr(training_start + std::strlen("start training time\n"));
    return run_log;
  }
  // Training pixels the plug-in drew, from its "Training data[c]=n" lines.
  std::uint64_t drawn() const {
    std::uint64_t sum = 0;
    for (auto at = run_log.find("Training data["); at != std::string::npos;
         at = run_log.find("Training data[", at + 1)) {
      const auto eq = run_log.find("]=", at);
      if (eq != std::string::npos) sum += std::strtoull(run_log.c_str() + eq + 2, nullptr, 10);
    }
    return sum;
  }
};

// ---- The steps of a classification.

// A map: its file, created early; for the formats of the map writers
// (GeoTIFF, PNG, .npy) the writer that takes it over once the map is known.
struct MapOutput {
  MapFormat format;
  std::unique_ptr<OutputFile> file;
  std::unique_ptr<MapWriter> writer;

  const std::string &path() const { return file ? file->path() : writer->files()[0]->path(); }
};

// The formats the plug-in's own writers make.
bool plugin_format(MapFormat format) {
  return format == MapFormat::Ppm || format == MapFormat::Pgm || format == MapFormat::Txt;
}

struct Outputs {
  std::vector<MapOutput> maps;
  std::unique_ptr<OutputFile> report, sample_log;

  std::vector<OutputFile *> all() const {
    std::vector<OutputFile *> files;
    for (const auto &m : maps) {
      if (m.writer)
        for (OutputFile *f : m.writer->files()) files.push_back(f);
      else
        files.push_back(m.file.get());
    }
    files.push_back(report.get());
    files.push_back(sample_log.get());
    return files;
  }
  // The option that named each of all(), in the same order (before the
  // writers take the maps over).
  std::vector<std::string> options() const {
    std::vector<std::string> names(maps.size(), "--map");
    names.push_back("--report");
    names.push_back("--sample-log");
    return names;
  }
};

// Every output's format and name is checked and its temporary created
// before any input is read, so that a bad name shows at once.
Outputs open_outputs(const Options &o) {
  std::vector<std::string> paths, names;
  std::vector<MapFormat> formats;
  for (const auto &m : o.maps) {
    if (std::filesystem::is_directory(m)) throw OutputError("--map " + m + ": is a directory");
    const auto format = map_format(m);
    if (!format)
      throw UsageError("--map " + m +
                       ": unknown map format (use .tif, .png, .npy, .ppm, .pgm or .txt)");
    formats.push_back(*format);
    paths.push_back(m), names.push_back("--map");
  }
  if (!o.report.empty()) paths.push_back(o.report), names.push_back("--report");
  if (!o.sample_log.empty()) paths.push_back(o.sample_log), names.push_back("--sample-log");
  check_outputs_apart(paths, names, {o.image, o.gt});
  if (o.remove_stale) {
    for (const auto &p : paths)
      for (const auto &removed : remove_stale_temporaries(p))
        std::fprintf(stderr, "%s: removed the stale temporary %s\n", kTool, removed.c_str());
  }
  Outputs out;
  for (std::size_t i = 0; i < o.maps.size(); ++i)
    out.maps.push_back({formats[i], std::make_unique<OutputFile>(o.maps[i]), nullptr});
  if (!o.report.empty()) out.report = std::make_unique<OutputFile>(o.report);
  if (!o.sample_log.empty()) out.sample_log = std::make_unique<OutputFile>(o.sample_log);
  return out;
}

// The threads that read the inputs: as many as the BLAS runs (-t, or the
// BLAS's own choice), at most the cores.
unsigned reader_threads(const Options &o, const PluginFunctions &fn) {
  const int blas = o.threads                     ? *o.threads
                   : fn.openblas_get_num_threads ? fn.openblas_get_num_threads()
                                                 : 1;
  return static_cast<unsigned>(std::clamp(blas, 1, available_cores()));
}

struct Inputs {
  Raster image, gt;
  std::vector<Unlabelled> unlabelled;
  std::uint32_t classes = 0;
  double read_seconds = 0.0;
};

Inputs read_inputs(const Options &o, const Outputs &outputs, unsigned threads) {
  Inputs in;
  const double start = now_seconds();
  in.image = read_raster(o.image, o.image_var, threads);
  in.gt = read_raster(o.gt, o.gt_var, threads);
  in.read_seconds = now_seconds() - start;
  // The data file beside an ENVI header is an input too.
  std::vector<std::string> inputs = in.image.files, paths, names;
  inputs.insert(inputs.end(), in.gt.files.begin(), in.gt.files.end());
  const auto files = outputs.all();
  const auto options = outputs.options();
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i]) paths.push_back(files[i]->path()), names.push_back(options[i]);
  check_outputs_apart(paths, names, inputs);
  check_fits_image(in.gt, o.gt, in.image, o.image);
  in.unlabelled = unlabel(in.gt, o.ignore_labels);
  in.classes = check_labels(in.gt, o.gt);
  // The plug-in holds one output per class and pixel in 32-bit indexing.
  const std::size_t pixels = in.gt.pixels();
  if (static_cast<std::uint64_t>(pixels) * in.classes > 2147483647u)
    throw InputError(o.gt + ": labels up to " + std::to_string(in.classes) + " on " +
                     std::to_string(pixels) + " pixels pass the plug-in's limit (pixels x " +
                     "classes must stay below 2^31)");
  check_finite(in.image, o.image, threads);
  return in;
}

// What the labels allow: the palettes of the map formats, one --samples
// value per class.
void check_against_labels(const Options &o, const Outputs &outputs, std::uint32_t classes,
                          std::size_t quotas) {
  if (quotas > classes)
    throw UsageError("--samples " + o.samples + ": " + std::to_string(quotas) +
                     " values for a ground truth of " + std::to_string(classes) +
                     " classes (one value per class number 1 to " + std::to_string(classes) + ")");
  for (const auto &m : outputs.maps) {
    if (m.format == MapFormat::Ppm && classes > largest_label(m.format))
      throw UsageError("--map " + m.path() +
                       ": the palette has colours for classes 0 to 16, the ground "
                       "truth has labels up to " +
                       std::to_string(classes) + " (use .tif, .png, .pgm or .txt)");
    if ((m.format == MapFormat::Pgm || m.format == MapFormat::Png) &&
        classes > largest_label(m.format))
      throw UsageError("--map " + m.path() + ": a " + (m.format == MapFormat::Png ? "PNG" : "grey") +
                       " image holds classes up to 255, the ground truth "
                       "has labels up to " +
                       std::to_string(classes) + " (use .tif or .txt)");
  }
}

// The memory a run takes beyond the image already read, from the sizes the
// labels and options give: the plug-in's buffers (outputs of every pixel
// and class, one classification block, the training set,
// the hidden layer and the pseudo-inverse), the host's and the tool's
// (K + 1)^2 confusion matrices, and the report's. Refuses a run that cannot
// fit, with the figures and what to change.
void check_memory(const Options &o, const Inputs &in, const Setup &setup) {
  const double P = static_cast<double>(in.image.pixels()), B = in.image.bands;
  const double K = in.classes, L = setup.neurons;
  double N = 0;  // the training pixels the plug-in will draw, by its quota rule
  for (std::size_t c = 1; c < setup.labelled.size(); ++c) {
    const auto &a = c <= setup.asked.size() ? setup.asked[c - 1] : std::nullopt;
    const double labelled = static_cast<double>(setup.labelled[c]);
    N += a && *a > 0 && *a <= labelled ? static_cast<double>(*a) : std::floor(labelled / 2);
  }
  // The test patterns are formed a classification block at a time: about
  // 4 MiB of hidden layer per BLAS thread, with its patterns.
  const double threads = std::max(1, setup.threads.value_or(1));
  const double block = std::min(P, std::ceil(threads * (1 << 19) / std::max(L, 1.0)));
  const double plugin =
      8 * (P * K + block * (B + L) + N * B + 2 * N * K + 3 * L * N + 2 * L * L + L * B + L * K) +
      4 * (2 * P + 2 * N);
  const double cells = (K + 1) * (K + 1);
  // Host: counts as doubles and as 32-bit; tool: 64-bit counts, raw and
  // smoothed; report: a JSON value and its text per cell.
  const double confusion = cells * (12 + 8 * (o.smooth ? 2 : 1) + (o.report.empty() ? 0 : 48));
  // Every run's training pixels are kept for the report, with per-class figures.
  const double per_run = (N + 4 * K) * (8 + (o.report.empty() ? 0 : 48));
  const double needed = plugin + confusion + per_run * o.runs + 8 * P * (o.runs > 1 ? 2 : 1);
  const double available = static_cast<double>(available_memory());
  if (needed <= available) return;
  if (confusion + 8 * P * K < plugin + per_run * o.runs) {
    // Not the labels: the scene, the network or the runs.
    throw InputError(o.image + ": a run on " + std::to_string(in.image.pixels()) + " pixels of " +
                     std::to_string(in.image.bands) + " bands with " +
                     std::to_string(setup.neurons) + " hidden neurons and " +
                     std::to_string(static_cast<std::uint64_t>(N)) +
                     " training pixels needs about " + readable_bytes(needed) + ", more than the " +
                     readable_bytes(available) +
                     " this process can obtain: use fewer hidden neurons (-n), fewer training "
                     "pixels (--samples), fewer --runs, or a smaller scene");
  }
  std::uint64_t top = 0;
  for (double v : in.gt.samples) top += v == K;
  char text[700];
  std::snprintf(text, sizeof text,
                "%s: labels up to %u on %.0f pixels (%llu pixel%s labelled %u) make a run need "
                "about %s (per-class outputs of every pixel, a %u x %u confusion matrix), more "
                "than the %s this process can obtain. If the high labels mark pixels without a "
                "class, make them unlabelled with --ignore-label V (a GeoTIFF's NoData value is "
                "honoured); otherwise classify a smaller scene or fewer classes",
                o.gt.c_str(), in.classes, P, static_cast<unsigned long long>(top),
                top == 1 ? "" : "s", in.classes, readable_bytes(needed).c_str(), in.classes + 1,
                in.classes + 1, readable_bytes(available).c_str());
  throw InputError(text);
}

// Warns of --samples values above their class's labelled pixels, which the
// plug-in replaces by half of the class.
void warn_about_quotas(const std::vector<std::optional<long long>> &asked,
                       const std::vector<std::uint64_t> &labelled) {
  for (std::size_t c = 1; c <= asked.size() && c < labelled.size(); ++c) {
    const auto &a = asked[c - 1];
    if (a && *a > 0 && static_cast<std::uint64_t>(*a) > labelled[c])
      std::fprintf(stderr,
                   "%s: warning: --samples asks %lld training pixels of class %zu, which has %llu: "
                   "the plug-in takes half of the class (%llu) instead\n",
                   kTool, *a, c, static_cast<unsigned long long>(labelled[c]),
                   static_cast<unsigned long long>(labelled[c] / 2));
  }
}

// The tool's account of a failed run: the plug-in's refusal, or a failed
// training with what it usually means.
std::string failure_message(const LogReader &log, int neurons, std::uint32_t bands, int run,
                            int runs) {
  const std::string where = runs > 1 ? " in run " + std::to_string(run) : "";
  const std::string block = log.failure_block();
  if (block.rfind("Cannot classify:", 0) == 0)
    return "the plug-in refused the classification" + where + ": " +
           block.substr(0, block.find('\n'));
  const auto info = log.run_log.find("DPOTRF INFO=");
  if (info != std::string::npos || log.run_log.find("pseudoinverse") != std::string::npos) {
    const std::uint64_t drawn = log.drawn();
    std::string text = "the training failed" + where +
                       ": the pseudo-inverse's Cholesky factorisation of the hidden layer's Gram "
                       "matrix failed";
    if (info != std::string::npos)
      text += " (dpotrf INFO=" + std::to_string(std::atoi(log.run_log.c_str() + info + 12)) + ")";
    text += ". With " + std::to_string(neurons) + " hidden neurons, " + std::to_string(drawn) +
            " training pixels and " + std::to_string(bands) +
            " bands this means more hidden neurons than the training pixels can support (use "
            "fewer with -n, below " +
            std::to_string(drawn) +
            ", or more training pixels with --samples), constant or duplicated bands, or samples "
            "out of range";
    return text;
  }
  return "the classification failed" + where + " (the plug-in's messages above say why)";
}

struct Scene {
  std::uint32_t width, height, bands, classes;
  const std::vector<double> &labels;  // after unlabel
};

using OwnedMap = std::unique_ptr<guint32, decltype(&std::free)>;

// One call of the plug-in's run, on a copy of the parameter block (the
// plug-in reads it only); seconds its time. A null map when it failed.
OwnedMap call_run(const PluginFunctions &fn, host::Image &image, host::Image &truth,
                  const std::vector<guchar> &block, double &seconds) {
  guint32 *map = nullptr, *segmentation = nullptr;
  int failed = 0;
  std::vector<guchar> param = block;
  const double start = now_seconds();
  const guint32 status =
      fn.run(image.get(), nullptr, truth.get(), &map, &segmentation, param.data(), &failed);
  seconds = now_seconds() - start;
  OwnedMap owned(map, &std::free);
  if (status != 1 || failed) owned.reset();
  return owned;
}

// The training pixels the run drew (their labels the plug-in made 0 in
// the ground truth, now after) and the test pixels it left, per class.
void count_drawn(const Scene &scene, const double *after, RunResult &r) {
  const std::size_t pixels = static_cast<std::size_t>(scene.width) * scene.height;
  r.training.assign(scene.classes + 1, 0);
  r.test.assign(scene.classes + 1, 0);
  for (std::size_t p = 0; p < pixels; ++p) {
    const auto before = static_cast<std::size_t>(scene.labels[p]);
    const auto now = static_cast<std::size_t>(after[p]);
    if (before != 0 && now == 0) {
      ++r.training[before];
      r.training_pixels.push_back(p);
    }
    if (now != 0) ++r.test[now];
  }
}

// The run's map scored against the ground truth and, with --smooth,
// smoothed by the plug-in and scored again. Returns the map (smoothed with
// --smooth).
std::vector<int> score_map(const Options &o, const Plugin &plugin, host::Image &truth,
                           const Scene &scene, const guint32 *map, RunResult &r) {
  const PluginFunctions &fn = plugin.fn();
  const std::size_t pixels = static_cast<std::size_t>(scene.width) * scene.height;
  std::vector<guint32> raw(map, map + pixels);
  r.raw = confusion_of(truth.get(), raw, scene.classes);
  r.classes = class_scores(r.raw);
  std::vector<int> ints(raw.begin(), raw.end());
  if (o.smooth) {
    plugin.require(reinterpret_cast<const void *>(fn.spacialSmoothing), "spacialSmoothing");
    // One vote counter per class value 0 .. classes, the highest included.
    fn.spacialSmoothing(ints.data(), static_cast<int>(scene.width), static_cast<int>(scene.height),
                        static_cast<int>(scene.classes) + 1);
    const std::vector<guint32> smoothed(ints.begin(), ints.end());
    r.smoothed = confusion_of(truth.get(), smoothed, scene.classes);
    r.smoothed_classes = class_scores(*r.smoothed);
  }
  return ints;
}

// Runs the plug-in o.runs times in its private folder. Returns every
// run's figures and, in last_map, the last run's map (smoothed with
// --smooth). Throws on a failed run.
std::vector<RunResult> run_all(const Options &o, Plugin &plugin, host::Image &image,
                               const Scene &scene, const std::vector<guchar> &block, int neurons,
                               std::vector<int> &last_map) {
  LogReader log;
  log.quiet = o.quiet;
  host::set_message_sink([&log](const char *text) { log(text); });
  struct SinkReset {
    ~SinkReset() { host::reset_message_sink(); }
  } sink_reset;

  const bool progress = isatty(STDERR_FILENO) && !o.quiet;
  std::vector<RunResult> results;
  std::time_t last_end = 0;
  for (int run = 1; run <= o.runs; ++run) {
    if (run > 1) wait_for_next_second(last_end);
    host::Image truth =
        host::make_ground_truth(scene.width, scene.height, scene.labels, scene.classes);
    if (!truth) throw std::runtime_error("the host ground truth could not be made");
    log.training = log.classification = 0.0;
    log.run_log.clear();
    RunResult r;
    const OwnedMap map = call_run(plugin.fn(), image, truth, block, r.run_seconds);
    last_end = std::time(nullptr);
    if (!map) {
      // The plug-in's own account first, whatever -q says.
      if (o.quiet) {
        std::fflush(stdout);
        std::fputs(log.failure_block().c_str(), stderr);
      }
      throw std::runtime_error(failure_message(log, neurons, scene.bands, run, o.runs));
    }
    r.training_seconds = log.training;
    r.classification_seconds = log.classification;
    count_drawn(scene, get_image_data(truth.get()), r);
    std::vector<int> ints = score_map(o, plugin, truth, scene, map.get(), r);
    if (progress) {
      std::fprintf(
          stderr, "%s: run %d of %d: OA %.4f%s (%.2f s)\n", kTool, run, o.runs, r.raw.summary.OA,
          r.smoothed ? (", smoothed " + std::to_string(r.smoothed->summary.OA)).c_str() : "",
          r.run_seconds);
    }
    // Only the last run's full matrices are kept.
    if (!results.empty()) {
      results.back().raw.counts = {};
      if (results.back().smoothed) results.back().smoothed->counts = {};
    }
    results.push_back(std::move(r));
    if (run == o.runs) last_map = std::move(ints);
  }
  return results;
}

// A map in a format of the plug-in's own writers.
void write_plugin_map(OutputFile &out, MapFormat format, const PluginFunctions &fn,
                      const std::vector<int> &map, std::uint32_t w, std::uint32_t h,
                      std::uint32_t bands, std::uint32_t classes) {
  auto plugin_writer = [](const void *f, const char *name) {
    if (!f) throw std::runtime_error(std::string("the plug-in lacks the function ") + name);
  };
  std::vector<int> m = map;  // the plug-in's writers take non-const maps
  switch (format) {
    case MapFormat::Ppm:
      plugin_writer(reinterpret_cast<const void *>(fn.save_imagen_color), "save_imagen_color");
      fn.save_imagen_color(m.data(), out.temp().c_str(), static_cast<int>(w), static_cast<int>(h),
                           static_cast<int>(bands));
      out.finish(ppm_size(w, h));
      break;
    case MapFormat::Pgm:
      plugin_writer(reinterpret_cast<const void *>(fn.crear_imagen), "crear_imagen");
      fn.crear_imagen(static_cast<int>(h), static_cast<int>(w), m.data(), out.temp().c_str(),
                      classes);
      out.finish(pgm_size(w, h, classes));
      break;
    case MapFormat::Txt:
      plugin_writer(reinterpret_cast<const void *>(fn.guardarDatosClasificacion),
                    "guardarDatosClasificacion");
      fn.guardarDatosClasificacion(out.temp().c_str(), m.data(), static_cast<int>(m.size()));
      out.finish(txt_size(map));
      break;
    default:
      throw std::logic_error("not a format of the plug-in's writers");
  }
}

// Every map: the plug-in's formats by its writers, the others by the map
// writers every tool uses (the same palette and layout as elm-predict's).
void write_maps(Outputs &outputs, const PluginFunctions &fn, const std::vector<int> &map,
                const Inputs &in, const Georef &georef, std::uint32_t bands) {
  const std::uint32_t w = in.image.width, h = in.image.height;
  MapShape shape;
  shape.width = w;
  shape.height = h;
  shape.min_label = 1;
  shape.max_label = std::max<std::int64_t>(1, in.classes);
  shape.georef = georef;
  std::vector<std::int64_t> labels;
  for (MapOutput &m : outputs.maps) {
    if (plugin_format(m.format)) {
      write_plugin_map(*m.file, m.format, fn, map, w, h, bands, in.classes);
      continue;
    }
    if (labels.empty()) labels.assign(map.begin(), map.end());
    m.writer = make_map_writer(std::move(m.file), shape);
    m.writer->write_rows(h, labels.data());
    m.writer->finish();
  }
}

Setup describe(const Options &o, const Plugin &plugin, const std::vector<guchar> &block,
               const Inputs &in, const std::vector<std::optional<long long>> &asked) {
  const PluginFunctions &fn = plugin.fn();
  Setup setup;
  setup.image_path = o.image;
  setup.image_format = in.image.format;
  setup.image_variable = in.image.variable;
  setup.gt_path = o.gt;
  setup.gt_format = in.gt.format;
  setup.gt_variable = in.gt.variable;
  setup.width = in.image.width;
  setup.height = in.image.height;
  setup.bands = in.image.bands;
  setup.layout = in.image.layout == Layout::PV ? "PV" : "BV";
  setup.classes = in.classes;
  setup.labelled.assign(in.classes + 1, 0);
  for (double label : in.gt.samples) ++setup.labelled[static_cast<std::size_t>(label)];
  setup.plugin_name = plugin.text(fn.plugin_name);
  setup.plugin_version = plugin.text(fn.plugin_version);
  setup.neurons = std::atoi(
      std::string(reinterpret_cast<const char *>(block.data()), fn.parametros(0)).c_str());
  setup.samples = o.samples_given ? o.samples : "";
  setup.runs = o.runs;
  setup.smooth = o.smooth;
  if (o.threads)
    setup.threads = *o.threads;
  else if (fn.openblas_get_num_threads)
    setup.threads = fn.openblas_get_num_threads();
  setup.quiet = o.quiet;
  setup.command_line = o.command_line;
  setup.version = tool_version();
  setup.ignore_labels = o.ignore_labels;
  setup.unlabelled = in.unlabelled;
  setup.asked = asked;
  setup.asked.resize(o.samples_given ? in.classes : 0);
  setup.sample_log = o.sample_log;
  setup.read_seconds = in.read_seconds;
  return setup;
}

int classify(const Options &o) {
  install_output_signal_handlers(kTool);
  Plugin plugin;
  const PluginFunctions &fn = plugin.fn();
  if (o.threads && fn.openblas_set_num_threads) fn.openblas_set_num_threads(*o.threads);

  const std::string neurons = o.neurons.empty() ? "" : neurons_text(o.neurons, fn.parametros(0));
  const auto asked = o.samples_given ? parse_quota_text(o.samples, fn.parametros(1))
                                     : std::vector<std::optional<long long>>{};
  const auto block =
      parameter_block(fn, neurons, o.samples_given ? std::optional(o.samples) : std::nullopt);

  Outputs outputs = open_outputs(o);
  Inputs in = read_inputs(o, outputs, reader_threads(o, fn));
  Setup setup = describe(o, plugin, block, in, asked);
  check_memory(o, in, setup);
  check_against_labels(o, outputs, in.classes, asked.size());
  warn_about_quotas(setup.asked, setup.labelled);

  const std::uint32_t w = in.image.width, h = in.image.height;
  const Georef georef = in.image.georef.empty() ? in.gt.georef : in.image.georef;
  const data_type_enum layout = in.image.layout == Layout::PV ? PV : BV;
  host::Image host_image =
      host::make_image(w, h, in.image.bands, std::move(in.image.samples), layout);
  in.image.samples = {};
  if (!host_image) throw std::runtime_error("the host image could not be made");

  // The plug-in writes its sample log under the working directory: a
  // private folder, so that nothing is left where the tool runs.
  PrivateFolder folder(kTool, {kSampleLogDir}, {kSampleLog});
  std::vector<int> final_map;
  std::vector<RunResult> results;
  {
    WorkingDirectory inside(folder.path());
    results = run_all(o, plugin, host_image, {w, h, setup.bands, in.classes, in.gt.samples}, block,
                      setup.neurons, final_map);
  }

  say_text(summary_text(setup, results));
  std::fflush(stdout);
  // Every output is complete before any of them takes its name; the maps
  // come first, so that nothing in the report can cost them.
  const double write_start = now_seconds();
  write_maps(outputs, fn, final_map, in, georef, setup.bands);
  if (outputs.sample_log) {
    write_text(*outputs.sample_log, read_whole_file(folder.path() + "/" + kSampleLog));
  }
  setup.write_seconds = now_seconds() - write_start;
  if (outputs.report)
    write_text(
        *outputs.report,
        make_report(setup, results).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
            "\n");
  publish_all(outputs.all());
  for (const auto &m : outputs.maps)
    say("map:    %s%s\n", m.path().c_str(), o.smooth ? " (smoothed)" : "");
  if (outputs.report) say("report: %s\n", outputs.report->path().c_str());
  if (outputs.sample_log) say("sample log: %s\n", outputs.sample_log->path().c_str());
  say("times:  inputs read in %.3f s, outputs written in %.3f s\n", setup.read_seconds,
              now_seconds() - write_start);
  return 0;
}


void add_options(CLI::App &app, Options &o) {
  app.add_option("IMAGE", o.image, "the image: rows x columns x bands")->required();
  app.add_option("GROUND_TRUTH", o.gt, "the labels: rows x columns, 0 = unlabelled")->required();
  add_neurons_option(app, o.neurons, "1 to 9999");
  add_samples_option(app, o.samples);
  add_map_option(app, o.maps);
  add_report_option(app, o.report);
  app.add_option("--sample-log", o.sample_log,
                 "keep the plug-in's log of the training pixels it drew")
      ->type_name("FILE");
  app.add_option("--runs", o.runs,
                 "classify N times on fresh copies of the ground truth, a\n"
                 "second apart (seeds come from the clock); report mean\n"
                 "and standard deviation of OA, AA, Kappa")
      ->type_name("N")
      ->check(CLI::Range(1, kMaxRuns));
  app.add_flag("--smooth", o.smooth,
               "smooth each map by neighbourhood majority and report the\n"
               "accuracy before and after; --map writes the smoothed map");
  add_threads_option(app, o.threads);
  add_variable_options(app, o.image_var, o.gt_var);
  add_ignore_label_option(app, o.ignore_labels);
  add_quiet_flag(app, o.quiet);
  app.add_flag("--remove-stale-temporaries", o.remove_stale,
               "first remove .NAME.elm-tmp-XXXXXX files an earlier, killed\n"
               "run left beside the outputs named");
  add_version_flag(app, kTool);
  app.footer(kFooter);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  CLI::App app{
      "Classifies a hyperspectral image with the ELM plug-in (libelm.so), trained on pixels\n"
      "drawn from a ground truth, and reports the accuracy on the pixels not drawn.",
      kTool};
  add_options(app, o);
  if (const auto status = parse_command_line(app, argc, argv, kTool)) return *status;
  set_quiet(o.quiet);
  o.samples_given = app.count("--samples") > 0;
  o.command_line = command_line(argc, argv);
  // The BLAS takes its thread count when it is loaded: start again with it
  // in the environment.
  o.threads = start_blas_threads(o.threads, kTool, argv);

  const int status = run_tool(kTool, [&] { return classify(o); });
  if (status != 0) end_process(status);
  return status;
}
