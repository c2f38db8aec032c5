// elm-classify: classifies a hyperspectral scene with the ELM plug-in,
// loaded as a host loads it. The tool parses the options, reads the
// files, calls the plug-in and writes the outputs; readers, writers, the
// report and the summary live in files of their own.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "labels.hpp"
#include "plugin.hpp"
#include "readers.hpp"
#include "report.hpp"
#include "standin.hpp"
#include "writers.hpp"

namespace {

using namespace cli;

// A command line that cannot be carried out as given.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line as parsed, before the checks that need the plug-in or the input files.
// samples_given tells an empty --samples from an absent one, and an unset threads leaves the
// BLAS's own choice alone.
struct Options {
  std::string image, gt;
  std::string image_var, gt_var;
  std::string neurons;  // empty: the plug-in's default
  std::string samples;
  bool samples_given = false;
  std::string map, report;
  int runs = 1;
  bool smooth = false;
  std::optional<int> threads;
  bool quiet = false;
  std::vector<double> ignore_labels;
};

const char *kFooter = R"(Inputs
  IMAGE is rows x columns x bands, GROUND_TRUTH rows x columns (one label per
  pixel: 0 unlabelled, 1, 2, ... the classes; whole numbers only). Formats, chosen
  by the file's content, then its extension:
    MATLAB .mat (v4, v5 compressed or not, v7.3): the file's one numeric array,
      or the variable named by --image-var / --gt-var;
    NumPy .npy: C or Fortran order, integer or floating samples;
    any raster GDAL reads: ENVI (BSQ, BIL, BIP; name the data file or its .hdr),
      GeoTIFF, ... (one band per spectral band).
  Integer and floating samples are read as doubles. A pixel-interleaved image
  (ENVI BIP, GeoTIFF, C-order .npy) reaches the plug-in in pixel layout (PV).

Outputs
  The plug-in's log goes to standard output, followed by a summary: a table
  per class (labelled, training and test pixels, producer's and user's
  accuracy), OA, AA, Kappa, QD, AD of the test pixels, and their confusion
  matrix; over several runs, the mean and standard deviation.
  --map FILE       .png  paletted, the pixel value is the class (0 .. 16)
                   .tif  GeoTIFF with the image's georeferencing, if it has any
                   .ppm  colour image (the plug-in's PPM writer, classes 0 .. 16)
                   .pgm  grey image, grey level = class (the plug-in's writer)
                   .txt  one class per line, pixels row by row (the plug-in's writer)
  --report FILE    JSON: scene, parameters, training samples per class, times,
                   accuracies, per-class accuracies, confusion matrix, every run.
  Outputs are written under a temporary name beside the target and renamed when
  complete; on any failure nothing is left behind.
  The plug-in appends the positions of its training pixels to
  plugins/output/entMCN1.txt under the current directory; elm-classify creates
  plugins/output there when it is missing.

Exit status: 0 done, 1 an input, output or the classification failed, 2 bad
command line.)";

// --neurons as the decimal text slot 0 receives.
std::string neurons_text(const std::string &given, guint32 width) {
  // Digits only, checked before the conversion because strtoull would also take leading blanks, a
  // sign and trailing text: "-5" would come back as a huge positive number.
  if (given.empty() || given.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError("--neurons " + given + ": a whole number of hidden neurons is expected");
  errno = 0;
  const unsigned long long value = std::strtoull(given.c_str(), nullptr, 10);
  if (value < 1) throw UsageError("--neurons " + given + ": at least 1 hidden neuron is needed");
  // Going through the number drops leading zeros, so "00500" becomes "500" and is measured as 3
  // digits. A value past 64 bits keeps its text, since strtoull then returns its maximum instead
  // of the number given.
  const std::string text = errno == ERANGE ? given : std::to_string(value);
  if (text.size() > width)
    throw UsageError("--neurons " + given + ": the plug-in's slot holds at most " +
                     std::to_string(width) + " digits (up to " + std::string(width, '9') + ")");
  return text;
}

// --samples: whole numbers separated by ";", as the plug-in reads them.
// Returns the number of values given.
std::size_t check_samples(const std::string &text, guint32 width) {
  // parameter_block copies this text into the slot without measuring it again, so a longer one
  // must be stopped here.
  if (text.size() > width)
    throw UsageError("--samples: the text has " + std::to_string(text.size()) +
                     " characters; the plug-in's slot holds at most " + std::to_string(width));
  std::size_t values = 0, start = 0;
  // Each pass takes the text up to the next ";" or the end. "10;;20" gives "10", an empty field
  // and "20", and the last pass sets start to 7, past the size of 6, which ends the loop. Empty
  // and blank fields are skipped, so the count returned here is 2.
  while (start <= text.size()) {
    const auto end = std::min(text.find(';', start), text.size());
    std::string field = text.substr(start, end - start);
    const auto first = field.find_first_not_of(" \t");
    const auto last = field.find_last_not_of(" \t");
    if (first != std::string::npos) {
      field = field.substr(first, last - first + 1);
      const std::size_t digits = field[0] == '-' || field[0] == '+' ? 1 : 0;
      // The first test refuses a lone sign, which has no digits after it. The second refuses
      // anything but digits after the optional sign, so "1.5" and "1 2" fail.
      if (field.size() == digits ||
          field.find_first_not_of("0123456789", digits) != std::string::npos)
        throw UsageError("--samples " + text + ": '" + field +
                         "' is not a whole number (values are separated by ';')");
      errno = 0;
      const long long v = std::strtoll(field.c_str(), nullptr, 10);
      // strtoll works in a wider type than int, so a value can convert without ERANGE and still
      // not fit an int; both cases are refused.
      if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        throw UsageError("--samples " + text + ": " + field + " is out of range");
      ++values;
    }
    start = end + 1;
  }
  return values;
}

// The parameter block from the plug-in's widths and defaults, with slot 0
// and slot 1 set from the options.
std::vector<guchar> parameter_block(const PluginFunctions &fn, const std::string &neurons,
                                    const std::optional<std::string> &samples) {
  // Slots 0 and 1 are written below through offsets, so both must exist.
  if (fn.num_param() < 2)
    throw std::runtime_error("the plug-in offers " + std::to_string(fn.num_param()) +
                             " parameter slots; elm-classify needs 2");
  std::vector<guchar> block(fn.tamano_total_param(), 0);
  std::size_t offset = 0;
  std::vector<std::size_t> offsets;
  for (guint32 s = 0; s < fn.num_param(); ++s) {
    // Slots lie back to back in the block: with widths 4 and 10, slot 0 starts at 0 and slot 1 at
    // 4.
    const guint32 width = fn.parametros(static_cast<guint8>(s));
    // Tested before parametro_data is given a pointer into the block, so that the slot it is to
    // fill lies wholly inside.
    if (offset + width > block.size())
      throw std::runtime_error("the plug-in's slot widths exceed its block");
    fn.parametro_data(static_cast<guint8>(s), block.data() + offset);
    offsets.push_back(offset);
    offset += width;
  }
  auto set = [&](guint8 slot, const std::string &text) {
    guchar *dst = block.data() + offsets[slot];
    // The default has to be cleared first: "50" copied over "500" would otherwise still read
    // "500". The text must already fit the slot, which neurons_text and check_samples ensure for
    // the two callers below.
    std::memset(dst, 0, fn.parametros(slot));
    std::memcpy(dst, text.data(), text.size());  // may fill the slot with no NUL
  };
  if (!neurons.empty()) set(0, neurons);
  // Unlike the neurons, an empty text is written here: --samples "" clears the default of slot 1,
  // while an absent option keeps it.
  if (samples) set(1, *samples);
  return block;
}

double now_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6;
}

// Seeds come from the clock in whole seconds: the next run starts in a
// later second than the last one ended, so no two runs share a seed.
void wait_for_next_second(std::time_t after) {
  while (std::time(nullptr) <= after) usleep(20000);
}

// Compares a map with the labels left in gt and copies the counts into the result. The matrix has
// a row and a column for 0 besides the classes, so 3 classes give 4 x 4 = 16 counts.
Confusion confusion_of(image_struct *gt, const std::vector<guint32> &map, std::uint32_t classes) {
  Confusion c;
  c.classes = classes;
  guint32 *counts = matriz_confusion(gt, const_cast<guint32 *>(map.data()), nullptr, 0, &c.summary);
  if (!counts) throw std::runtime_error("the host's confusion-matrix service gave no result");
  const std::size_t n = static_cast<std::size_t>(classes) + 1;
  c.counts.assign(counts, counts + n * n);
  return c;
}

// The plug-in's log, printed as it comes, with the two times it reports.
struct LogReader {
  bool quiet = false;
  double training = 0.0, classification = 0.0;
  std::string run_log;  // this run's texts, shown on failure when quiet
  // Called for each text the plug-in logs. A time is picked up when its label and number arrive in
  // the same text; otherwise the earlier value stays, which is why classify sets both to 0 before
  // each run.
  void operator()(const char *text) {
    if (!quiet) {
      std::fputs(text, stdout);
      std::fflush(stdout);
    } else {
      run_log += text;
    }
    double seconds;
    // The strstr test must come first: sscanf would be handed a null pointer for a text without
    // the label.
    if (std::strstr(text, "Training time ELM: ") &&
        std::sscanf(std::strstr(text, "Training time ELM: "), "Training time ELM: %lf", &seconds) ==
            1)
      training = seconds;
    if (std::strstr(text, "Classification time ELM: ") &&
        std::sscanf(std::strstr(text, "Classification time ELM: "), "Classification time ELM: %lf",
                    &seconds) == 1)
      classification = seconds;
  }
};

// Writes the map into the temporary file of out, without giving it its final name. The PNG and
// TIFF writers take the OutputFile itself. The plug-in's writers take just a path and return
// nothing that is looked at here, so finish is given the size the complete file should have.
void write_map(OutputFile &out, MapFormat format, const PluginFunctions &fn,
               const std::vector<int> &map, std::uint32_t w, std::uint32_t h, std::uint32_t bands,
               const Georef &georef, std::uint32_t classes) {
  // Asked for inside each case, so a plug-in that lacks one writer can still serve the other
  // formats.
  auto plugin_writer = [](const void *f, const char *name) {
    if (!f) throw std::runtime_error(std::string("the plug-in lacks the function ") + name);
  };
  std::vector<int> m = map;  // the plug-in's writers take non-const maps
  switch (format) {
    case MapFormat::Png:
      write_png(out, map, w, h);
      break;
    case MapFormat::Tiff:
      write_geotiff(out, map, w, h, classes, georef);
      break;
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
  }
}

// Carries out one command in a fixed order: load the plug-in, check the options against its slot
// widths, read and check the inputs, run, print the summary, then write and publish the outputs.
// The checks come before the runs so that a bad option or label costs no classification time.
// Failures leave as exceptions, which main turns into the exit status.
int classify(const Options &o) {
  install_output_signal_handlers();

  // BLAS threads: the environment for a BLAS that reads it when loaded,
  // and OpenBLAS's own call for the instance already in the process.
  if (o.threads) {
    const std::string n = std::to_string(*o.threads);
    setenv("OPENBLAS_NUM_THREADS", n.c_str(), 1);
    setenv("OMP_NUM_THREADS", n.c_str(), 1);
  }
  Plugin plugin;
  const PluginFunctions &fn = plugin.fn();
  if (o.threads && fn.openblas_set_num_threads) fn.openblas_set_num_threads(*o.threads);

  const std::string neurons = o.neurons.empty() ? "" : neurons_text(o.neurons, fn.parametros(0));
  const std::size_t quotas = o.samples_given ? check_samples(o.samples, fn.parametros(1)) : 0;
  const auto block =
      parameter_block(fn, neurons, o.samples_given ? std::optional(o.samples) : std::nullopt);

  std::optional<MapFormat> format;
  if (!o.map.empty()) {
    format = map_format(o.map);
    if (!format)
      throw UsageError("--map " + o.map +
                       ": unknown map format (use .png, .tif, .ppm, .pgm or .txt)");
  }
  std::vector<std::string> outputs, names;
  // outputs and names are parallel: each path sits at the same index as the option it came from.
  if (!o.map.empty()) outputs.push_back(o.map), names.push_back("--map");
  if (!o.report.empty()) outputs.push_back(o.report), names.push_back("--report");
  try {
    check_outputs_apart(outputs, names, {o.image, o.gt});
  } catch (const OutputError &e) {
    // Rethrown as a usage error so that main returns 2; as any other exception it would end with
    // status 1.
    throw UsageError(e.what());
  }
  // A null pointer means the option was not given. Both are handed to publish_all at the end, null
  // or not.
  std::unique_ptr<OutputFile> map_out, report_out;
  if (!o.map.empty()) map_out = std::make_unique<OutputFile>(o.map);
  if (!o.report.empty()) report_out = std::make_unique<OutputFile>(o.report);

  Raster image = read_raster(o.image, o.image_var);
  Raster gt = read_raster(o.gt, o.gt_var);
  // Must come before check_labels, so that ignored values are already unlabelled when the labels
  // are checked and the highest class is taken. The description is printed after the summary.
  const std::string unlabelled = describe_unlabelled(unlabel(gt, o.ignore_labels));
  if (gt.bands != 1)
    throw InputError(o.gt + ": a ground truth has one label per pixel, this one has " +
                     std::to_string(gt.bands) + " bands");
  // The two rasters are matched by pixel index alone, so equal pixel counts would not do: 100 x
  // 200 and 200 x 100 must be refused.
  if (gt.width != image.width || gt.height != image.height) {
    throw InputError(o.gt + ": the ground truth has " + std::to_string(gt.height) + " rows x " +
                     std::to_string(gt.width) + " columns but the image " + o.image + " has " +
                     std::to_string(image.height) + " rows x " + std::to_string(image.width));
  }
  const std::uint32_t classes = check_labels(gt, o.gt);
  // The plug-in holds one output per class and pixel in 32-bit indexing.
  if (static_cast<std::uint64_t>(gt.pixels()) * classes > 2147483647u)
    throw InputError(o.gt + ": labels up to " + std::to_string(classes) + " on " +
                     std::to_string(gt.pixels()) + " pixels pass the plug-in's limit (pixels x " +
                     "classes must stay below 2^31)");
  // Fewer values than classes are accepted, because a class without a value has half of its pixels
  // taken; a value beyond the last class would belong to nothing.
  if (quotas > classes)
    throw UsageError("--samples " + o.samples + ": " + std::to_string(quotas) +
                     " values for a ground truth of " + std::to_string(classes) +
                     " classes (one value per class number 1 to " + std::to_string(classes) + ")");
  // The palette also has an entry for 0, so the highest class must be below its size: with 17
  // entries class 16 passes and 17 is refused.
  if (format && (*format == MapFormat::Png || *format == MapFormat::Ppm) &&
      classes >= kPalette.size())
    throw UsageError("--map " + o.map +
                     ": the palette has colours for classes 0 to 16, the ground "
                     "truth has labels up to " +
                     std::to_string(classes) + " (use .tif, .pgm or .txt)");
  if (format && *format == MapFormat::Pgm && classes > 255)
    throw UsageError("--map " + o.map +
                     ": a grey image holds classes up to 255, the ground truth "
                     "has labels up to " +
                     std::to_string(classes) + " (use .tif or .txt)");

  Setup setup;
  setup.image_path = o.image;
  setup.image_format = image.format;
  setup.image_variable = image.variable;
  setup.gt_path = o.gt;
  setup.gt_format = gt.format;
  setup.gt_variable = gt.variable;
  setup.width = image.width;
  setup.height = image.height;
  setup.bands = image.bands;
  setup.layout = image.layout == Layout::PV ? "PV" : "BV";
  setup.classes = classes;
  // Entry 0 counts the unlabelled pixels, hence classes + 1 entries. Using a label as an index
  // relies on check_labels having run.
  setup.labelled.assign(classes + 1, 0);
  for (double label : gt.samples) ++setup.labelled[static_cast<std::size_t>(label)];
  setup.plugin_name = plugin.text(fn.plugin_name);
  setup.plugin_version = plugin.text(fn.plugin_version);
  {
    // Read back from the block, not from the option, so the report also shows the plug-in's
    // default. The string is bounded by the slot width because a full slot has no NUL for atoi to
    // stop at.
    std::string slot0(reinterpret_cast<const char *>(block.data()), fn.parametros(0));
    setup.neurons = std::atoi(slot0.c_str());
  }
  setup.samples = o.samples_given ? o.samples : "";
  setup.runs = o.runs;
  setup.smooth = o.smooth;
  // The number asked for, or else what the BLAS itself reports. If neither is available, the field
  // keeps its initial value.
  if (o.threads)
    setup.threads = *o.threads;
  else if (fn.openblas_get_num_threads)
    setup.threads = fn.openblas_get_num_threads();

  std::error_code ec;
  // create_directories returns false for a folder that already exists, so that case is ruled out
  // first. A failure is just a warning, because the log is not needed for the map or the report.
  if (!std::filesystem::is_directory("plugins/output", ec) &&
      !std::filesystem::create_directories("plugins/output", ec)) {
    std::fprintf(stderr,
                 "elm-classify: warning: cannot create plugins/output in the current "
                 "directory (%s); the plug-in's sample log will not be written\n",
                 ec.message().c_str());
  }

  const std::uint32_t w = image.width, h = image.height;
  const std::size_t pixels = image.pixels();
  // Both rasters cover the same grid, so the ground truth's georeferencing can stand in when the
  // image has none.
  const Georef georef = image.georef.empty() ? gt.georef : image.georef;
  const data_type_enum layout = image.layout == Layout::PV ? PV : BV;
  // The samples are moved, not copied, to avoid holding a large scene twice. From here on the
  // image data is reached through host_image, which stays the same for every run.
  host::Image host_image = host::make_image(w, h, image.bands, std::move(image.samples), layout);
  image.samples.clear();
  if (!host_image) throw std::runtime_error("the host image could not be made");

  LogReader log;
  log.quiet = o.quiet;
  host::set_message_sink([&log](const char *text) { log(text); });
  // The sink holds a reference to log. This guard is declared after log and so destroyed before
  // it, which takes the sink away while log still exists, also when an exception leaves the
  // function.
  struct SinkReset {
    ~SinkReset() { host::reset_message_sink(); }
  } sink_reset;

  // Progress lines are for someone watching a terminal; a redirected standard error does not get
  // them.
  const bool progress = isatty(STDERR_FILENO);
  std::vector<RunResult> results;
  std::vector<int> final_map;
  std::time_t last_end = 0;
  for (int run = 1; run <= o.runs; ++run) {
    if (run > 1) wait_for_next_second(last_end);
    // A run sets the labels of its training pixels to 0 in the ground truth it is given. Each run
    // therefore needs a fresh copy, and gt.samples keeps the original labels for the comparison
    // below.
    host::Image truth = host::make_ground_truth(w, h, gt.samples, classes);
    if (!truth) throw std::runtime_error("the host ground truth could not be made");
    guint32 *map = nullptr, *segmentation = nullptr;
    int failed = 0;
    // Without this a run that logs no time would show the one of the run before.
    log.training = log.classification = 0.0;
    log.run_log.clear();
    std::vector<guchar> param = block;  // the plug-in reads it only
    const double start = now_seconds();
    const guint32 status =
        fn.run(host_image.get(), nullptr, truth.get(), &map, &segmentation, param.data(), &failed);
    RunResult r;
    r.run_seconds = now_seconds() - start;
    // Taken after the plug-in has returned: wait_for_next_second needs the second in which the run
    // ended, not the one in which it started.
    last_end = std::time(nullptr);
    // Takes ownership before the failure test, so the map is freed when that test throws as well
    // as at the end of a good run.
    std::unique_ptr<guint32, decltype(&std::free)> owned(map, &std::free);
    // Any one of the three signs counts as failure; a null map must not reach the copy below.
    if (status != 1 || failed || !map) {
      throw std::runtime_error("the classification failed" +
                               std::string(o.runs > 1 ? " in run " + std::to_string(run) : "") +
                               " (the plug-in's log above says why)");
    }
    r.training_seconds = log.training;
    r.classification_seconds = log.classification;

    const double *after = get_image_data(truth.get());
    r.training.assign(classes + 1, 0);
    r.test.assign(classes + 1, 0);
    for (std::size_t p = 0; p < pixels; ++p) {
      const auto before = static_cast<std::size_t>(gt.samples[p]);
      const auto now = static_cast<std::size_t>(after[p]);
      // Tells the training pixels from the test pixels by what the run changed. A pixel labelled 3
      // before and 0 now was drawn for training and adds to training[3]; one that still reads 3
      // adds to test[3]. A pixel that was 0 from the start adds to neither.
      if (before != 0 && now == 0) ++r.training[before];
      if (now != 0) ++r.test[now];
    }
    std::vector<guint32> raw(map, map + pixels);
    // truth now has labels on the test pixels alone, so the accuracies leave out the pixels the
    // run was trained on.
    r.raw = confusion_of(truth.get(), raw, classes);
    std::vector<int> ints(raw.begin(), raw.end());
    if (o.smooth) {
      plugin.require(reinterpret_cast<const void *>(fn.spacialSmoothing), "spacialSmoothing");
      // One vote counter per class value 0 .. classes, the highest included.
      fn.spacialSmoothing(ints.data(), static_cast<int>(w), static_cast<int>(h),
                          static_cast<int>(classes) + 1);
      const std::vector<guint32> smoothed(ints.begin(), ints.end());
      r.smoothed = confusion_of(truth.get(), smoothed, classes);
    }
    if (progress) {
      std::fprintf(
          stderr, "elm-classify: run %d of %d: OA %.4f%s (%.2f s)\n", run, o.runs, r.raw.summary.OA,
          r.smoothed ? (", smoothed " + std::to_string(r.smoothed->summary.OA)).c_str() : "",
          r.run_seconds);
    }
    results.push_back(std::move(r));
    // Keeps the map of the last run, smoothed if that was asked for; the other runs survive as
    // figures in results. The move has to come after the last use of ints.
    if (run == o.runs) final_map = std::move(ints);
  }

  std::fputs(summary_text(setup, results).c_str(), stdout);
  std::fputs(unlabelled.c_str(), stdout);
  std::fflush(stdout);
  // Every output is complete before any of them takes its name.
  if (map_out) write_map(*map_out, *format, fn, final_map, w, h, setup.bands, georef, classes);
  // Built from the results of every run, while the map file holds just the last one.
  if (report_out) write_text(*report_out, make_report(setup, results).dump(2) + "\n");
  // Comes after both writes, so an exception in either leaves the function before a target is
  // replaced.
  publish_all({map_out.get(), report_out.get()});
  if (map_out) std::printf("map:    %s%s\n", o.map.c_str(), o.smooth ? " (smoothed)" : "");
  if (report_out) std::printf("report: %s\n", o.report.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  CLI::App app{
      "Classifies a hyperspectral image with the ELM plug-in (libelm.so), trained on pixels\n"
      "drawn from a ground truth, and reports the accuracy on the pixels not drawn.",
      "elm-classify"};
  app.add_option("IMAGE", o.image, "the image: rows x columns x bands")->required();
  app.add_option("GROUND_TRUTH", o.gt, "the labels: rows x columns, 0 = unlabelled")->required();
  app.add_option("-n,--neurons", o.neurons, "hidden neurons, 1 to 9999 (default 500)")
      ->type_name("N");
  // Taken as plain text: check_samples parses it later, when the slot width is known from the
  // plug-in.
  app.add_option("-s,--samples", o.samples,
                 "training pixels per class 1, 2, 3, ...; 0, negative or missing\n"
                 "values take half of the class (default: half of every class)")
      ->type_name("\"a;b;c\"");
  app.add_option("-m,--map", o.map, "write the class map: .png .tif .ppm .pgm .txt")
      ->type_name("FILE");
  app.add_option("-r,--report", o.report, "write a JSON report")->type_name("FILE");
  app.add_option("--runs", o.runs,
                 "classify N times on fresh copies of the ground truth, a\n"
                 "second apart (seeds come from the clock); report mean\n"
                 "and standard deviation of OA, AA, Kappa")
      ->type_name("N")
      ->check(CLI::Range(1, 1000));
  app.add_flag("--smooth", o.smooth,
               "smooth each map by neighbourhood majority and report the\n"
               "accuracy before and after; --map writes the smoothed map");
  app.add_option("-t,--threads", o.threads, "BLAS threads (default: the BLAS's own choice)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  app.add_option("--image-var", o.image_var, "the variable to read from a MATLAB image file")
      ->type_name("NAME");
  app.add_option("--gt-var", o.gt_var, "the variable to read from a MATLAB ground truth")
      ->type_name("NAME");
  add_ignore_label_option(app, o.ignore_labels);
  app.add_flag("-q,--quiet", o.quiet, "leave out the plug-in's log (the summary stays)");
  app.footer(kFooter);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version also arrive as exceptions, with exit code 0, and CLI11 finishes them.
    // Real parse errors are printed here and return 2 in place of the library's own codes.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "elm-classify: %s\nTry 'elm-classify --help'.\n", e.what());
    return 2;
  }
  // The string alone cannot tell --samples "" from no option at all, so the parser's count
  // decides.
  o.samples_given = app.count("--samples") > 0;

  try {
    // The order of the handlers matters: UsageError is a runtime_error, so the handler for
    // std::exception would catch it first and turn status 2 into 1. The two handlers without a
    // return fall through to the 1 at the end.
    return classify(o);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "elm-classify: %s\n", e.what());
    return 2;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "elm-classify: out of memory\n");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "elm-classify: %s\n", e.what());
  }
  return 1;
}
