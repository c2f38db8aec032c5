// model.hpp: a trained Extreme Learning Machine, its .npz file, and the
// training and application of it.
//
// Storage convention (row-major, element (i, j) of an R x C matrix at
// i * C + j): patterns X are n x d (one row per pixel, one column per
// band); input_weights L x d; biases L; output_weights L x K; outputs Y
// n x K. A pixel x is classified as
//   x' = (x - scale_offset) * scale_factor          (element-wise)
//   h  = f(input_weights x' + biases)                (L values)
//   y  = output_weights^T h                          (K values)
//   class = classes[argmax y]                        (first maximum)
// A one-vs-one model has one output per pair of classes instead
// (output_weights L x K(K-1)/2); its K values y are the pairs' votes (see
// Multiclass).
// scale_offset and scale_factor hold one value (global scaling, the same
// for every band) or d values (band scaling).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/activation.hpp"
#include "core/rng.hpp"
#include "core/solvers.hpp"
#include "features.hpp"

namespace elm {

// What a caller can change to get past a failed training; each interface
// says it in its own words (a command-line flag, a Python parameter).
enum class Remedy {
  None,
  LargerRidge,        // a larger ridge, or one chosen by validation
  CholeskySolver,     // the cholesky solver (or fewer neurons)
  SmallerProblem,     // fewer neurons or training samples
  FewerSamples,       // ask for at most the pixels a class has
  SameScaling,        // the same range or statistics for every share
  DisjointShares,     // shares that do not overlap
  MoreFolds,          // several folds (or shares) for the ridge's validation, or a given ridge
  PartialSumsFile,    // a file of partial sums rather than a model
};

// A model file or a model's arrays that cannot be used; what() names the
// file (or "model") and the problem, remedy what to change, if anything.
struct ModelError : std::runtime_error {
  explicit ModelError(const std::string &what, Remedy remedy = Remedy::None)
      : std::runtime_error(what), remedy(remedy) {}
  Remedy remedy = Remedy::None;
};

// The hidden layer's transfer function, by the plug-in's codes.
using Activation = core::Activation;
enum class Scaling { Global, Band };
enum class Solver { Chain, Cholesky };
// The hidden layer's draw: the plug-in's (weights uniform in [-1, 1),
// biases in [0, 1)), or scaled to standardised inputs: weights uniform in
// +-a/sqrt(d) and biases in +-a, or normal with standard deviations
// a/sqrt(d) and a.
enum class WeightDraw { Plugin, Uniform, Normal };
// How the output layer separates K classes. One-vs-rest: one output per
// class, trained with +1 for its samples and -1 for all others. One-vs-one:
// one output per pair of classes a < b (in the order (0,1), (0,2) ..
// (0,K-1), (1,2) ..), trained on the two classes' samples alone, +1 for a
// and -1 for b, with a ridge of its own; a pixel's value for class c is the
// number of pairs it wins (output > 0 for a, <= 0 for b) plus s / (3 (|s| +
// 1)), s the sum of its outputs for c (negated where c is b): the votes
// decide, the margins break ties. Several classes that differ a little are
// separated better pair by pair than each against all the rest.
enum class Multiclass { OneVsRest, OneVsOne };

// The names used in files and on command lines: "sigmoid", "sine",
// "tanh", "eelm"; "global", "band"; "chain", "cholesky".
std::string_view name_of(Activation a);
std::string_view name_of(Scaling s);
std::string_view name_of(Solver s);
std::string_view name_of(WeightDraw w);  // "plugin", "uniform", "normal"
std::string_view name_of(Multiclass m);  // "ovr", "ovo"
// The value named by text; false when text names none.
bool parse(std::string_view text, Activation &out);
bool parse(std::string_view text, Scaling &out);
bool parse(std::string_view text, Solver &out);
bool parse(std::string_view text, WeightDraw &out);
bool parse(std::string_view text, Multiclass &out);

// The version of the file format this library writes and reads.
inline constexpr int kModelFormatVersion = 1;

struct Model {
  int format_version = kModelFormatVersion;
  Activation activation = Activation::Sigmoid;
  Scaling scaling = Scaling::Global;
  Solver solver = Solver::Cholesky;
  double ridge = 0.0;      // the lambda used, relative to the Gram diagonal's mean
                           // (one-vs-one with a chosen ridge: the pairs' median)
  std::uint64_t seed = 0;  // the generator's seed for the draw, weights, biases
  WeightDraw weight_draw = WeightDraw::Plugin;  // how the weights were drawn (a record)
  double weight_scale = 0.0;                    // a of the scaled draws (0 for the plug-in's)
  Multiclass multiclass = Multiclass::OneVsRest;

  // The features the network takes, formed from the scene's spectra
  // (identity: the spectrum itself). bands is their number per pixel.
  FeatureRecipe features;
  // The training split: 0 for pixels drawn one by one, else the side of
  // the square blocks drawn whole.
  std::uint64_t split_blocks = 0;

  std::size_t bands = 0;               // d
  std::vector<std::int64_t> classes;   // K real label values, distinct
  std::vector<double> input_weights;   // L x d
  std::vector<double> biases;          // L
  std::vector<double> output_weights;  // L x output_columns()
  std::vector<double> scale_offset;    // 1 (global) or d (band)
  std::vector<double> scale_factor;    // 1 (global) or d (band)

  // The training pixels' linear indices r * scene_cols + c in the training
  // scene (empty when not trained on a scene).
  std::vector<std::int64_t> training_pixels;
  std::uint64_t scene_rows = 0, scene_cols = 0;

  // Names and colours of classes, by label (each key one of classes; a
  // class may have neither): a name is 1 to 200 bytes of UTF-8 without
  // control characters, a colour "#rrggbb" (lower or upper case). Stored
  // in the metadata as "class_names" and "class_colours", objects keyed by
  // the label's decimal text.
  std::map<std::int64_t, std::string> class_names, class_colours;

  std::string tool_version;  // who wrote it, e.g. "elm-train 1.0"
  std::string created;       // UTC time, ISO 8601, e.g. "2026-12-23T22:50:00Z"
  // Further metadata: the text of a JSON object (empty for none), kept
  // under the key "extra" of the file's metadata.
  std::string extra;

  std::size_t neurons() const { return biases.size(); }
  std::size_t outputs() const { return classes.size(); }
  // The output layer's columns: K, or K(K-1)/2 pairs for one-vs-one.
  std::size_t output_columns() const {
    const std::size_t K = outputs();
    return multiclass == Multiclass::OneVsOne ? K * (K - 1) / 2 : K;
  }
  // The bands of the scenes the model is applied to.
  std::size_t scene_bands() const { return features.identity() ? bands : features.input_bands; }

  // Checks everything a file must satisfy: sizes agree with each other,
  // at least one neuron, band and class, values finite, classes distinct,
  // training pixels distinct and inside the scene, names and colours of
  // known classes and well formed, version known, extra a JSON object.
  // Throws ModelError "where: problem".
  void validate(const std::string &where = "model") const;
};

// The name of class label in maps, legends and reports: its recorded name,
// else "class LABEL".
std::string class_name(const Model &model, std::int64_t label);

// A class table's text: one class a line, "value,name[,colour]" (a
// header line whose first field is not an integer is skipped; fields may
// be double-quoted, "" inside for a quote; blank lines and lines starting
// with # are skipped). Sets model.class_names (and class_colours where a
// colour is given) for the model's classes; a value that is not one of
// them, a repeated value or a malformed line is refused. Throws
// ModelError "where: line N: problem".
void apply_class_table(Model &model, std::string_view text, const std::string &where);

// ---- the .npz file: a zip of .npy members, readable with numpy.load.
// Members: input_weights, biases, output_weights, scale_offset,
// scale_factor (float64), classes, training_pixels (int64), metadata
// (uint8, UTF-8 JSON text).

// The file's bytes. Throws ModelError when the model does not validate.
std::string encode_npz(const Model &model);
// Writes the file at path (through a temporary renamed over it).
// Throws ModelError naming path.
void save_npz(const Model &model, const std::string &path);
// Reads a model from a file's bytes; name is used in messages. Validates
// everything (zip, members, .npy headers and dtypes, shapes, values,
// metadata). Throws ModelError "name: problem".
Model decode_npz(std::string_view bytes, const std::string &name);

// A further float64 member (at most 2 dimensions) of a file that extends
// the model file, such as elm-train's partial sums.
struct NpzArray {
  std::string name;  // without ".npy"
  std::vector<double> values;
  std::vector<std::uint64_t> shape;
};
// The model's file with the further members after its own.
std::string encode_npz(const Model &model, const std::vector<NpzArray> &extra);
// A further member of the given shape (anything else fails "name: problem").
std::vector<double> decode_npz_member(std::string_view bytes, const std::string &name,
                                      const std::string &member,
                                      const std::vector<std::uint64_t> &shape);
Model load_npz(const std::string &path);

// ---- training and application

// Sink for the messages of a long step (the chosen ridge, ...); may be empty.
using LogSink = std::function<void(std::string_view)>;

// The defaults are elm-train's and the estimator's, chosen by measurement
// on the 16-class Indian Pines scene (docs/accuracy.md): 1000 neurons,
// band scaling, weights uniform in +-3/sqrt(d), the ridge by leave-one-out.
struct TrainOptions {
  std::size_t neurons = 1000;
  Activation activation = Activation::Sigmoid;
  Solver solver = Solver::Cholesky;
  // The ridge lambda relative to the mean of the Gram matrix's diagonal
  // (cholesky); ignored by chain. ridge_auto chooses it by leave-one-out.
  double ridge = 1e-8;
  bool ridge_auto = true;
  Scaling scaling = Scaling::Band;
  // Global scaling: the range of the whole image (min, max) when the
  // caller has it; otherwise the range of X. Unused by band scaling.
  bool range_given = false;
  double range_min = 0.0, range_max = 0.0;
  // The hidden layer's draw and its scale a (see WeightDraw); chain always
  // takes the plug-in's draw.
  WeightDraw weight_draw = WeightDraw::Uniform;
  double weight_scale = 3.0;
  // One-vs-one takes the cholesky solver and a given ridge or leave-one-out
  // (each pair chooses its own), with the whole hidden layer in memory.
  Multiclass multiclass = Multiclass::OneVsRest;
  std::uint64_t seed = 0;
  LogSink log;
  // The classes (sorted, distinct) when the caller knows them, e.g. a job
  // that trains on a share of the scene; empty: the distinct values of y.
  std::vector<std::int64_t> classes;
  // Cholesky's primal form reduces the hidden layer chunk by chunk of this
  // many samples (rounded up to a multiple of 4096) into the Gram matrix and
  // the right-hand side; 0: about 64 MiB of hidden layer per chunk, at
  // least 4096 and at most 65536 samples. The chunking changes the model by
  // rounding only.
  std::size_t chunk = 0;
  // The whole hidden layer is kept (for the training accuracy) when it
  // takes at most this many bytes; otherwise one chunk is held at a time
  // and the training accuracy takes a second pass over the samples. The
  // model is the same either way.
  std::size_t keep_hidden_bytes = std::size_t{1} << 30;
  // ridge_auto by k-fold validation from per-fold sums when folds >= 2
  // (fold_of, or else folds consecutive runs of the samples as given);
  // 0: leave-one-out, which needs the whole hidden layer.
  int folds = 0;
  // The fold (0 to folds - 1) of every sample, or empty.
  std::vector<std::int32_t> fold_of;
  // Scaling constants given (1 value for global scaling, d for band), as
  // statistics over a training set held elsewhere; empty: computed (global
  // from the range above or X's, band from X).
  std::vector<double> scale_offset, scale_factor;
};

// What fit measured besides the model.
struct TrainInfo {
  double ridge = 0.0;            // the lambda used (the chosen one with ridge_auto)
  double training_accuracy = 0;  // fraction of X's rows classified as their y
};

// Trains a model on n samples X (n x d, row-major) with class labels y
// (any int64 values; the model's classes are the distinct ones, sorted
// ascending). sample_weight (n values > 0, or null for 1) weights the
// ridge solver's squared errors and band scaling's mean and deviation;
// chain does not take weights. The input weights are drawn first, row by
// row as 2u - 1 (u uniform on [0, 1) from the generator seeded with
// options.seed, or from *rng when given, which then continues the stream
// of the training draw), then the biases as u. Throws ModelError for
// non-finite samples, a failed factorisation (saying what to change) or
// a bad option; never returns a model holding NaN. The log sink hears the
// ridge used by cholesky.
Model fit(const double *X, const std::int64_t *y, std::size_t n, std::size_t d,
          const TrainOptions &options, const double *sample_weight = nullptr,
          TrainInfo *info = nullptr, core::Rng *rng = nullptr);

// ---- training in shares (scheduler jobs) and their reduction
//
// The primal Cholesky solve needs only sums over the training samples, so a
// training set may be split into shares, each reduced to its sums by a job
// of its own, and the sums added and solved once. Every share must build the
// same network: the input weights and biases come from options.seed alone
// (as fit draws them without an rng), the scaling from given constants
// (options.range_* for global scaling) and the classes from options.classes.

// A share's sums: the network (classes, scaling, input weights and biases,
// output weights zero; training pixels, scene size and tool as the caller
// sets them) and the sums of each of its folds.
struct PartialSums {
  Model network;
  std::vector<core::GramSums> folds;
};

// The sums of n samples, one fold or (options.folds >= 2) the folds of
// fit's k-fold validation. Cholesky only. Throws ModelError as fit does.
PartialSums fit_partial(const double *X, const std::int64_t *y, std::size_t n, std::size_t d,
                        const TrainOptions &options, const double *sample_weight = nullptr);

// The scaling factor of global scaling over [lo, hi], and of band scaling for
// a band of population deviation sd; 1 where the range or the band is flat.
double range_factor(double lo, double hi);
double band_factor(double sd);

// The network of a training, without the solve: options.classes and the
// scaling constants (options.scale_offset / scale_factor, or the range for
// global scaling) must be given; input weights and biases from the seed;
// output weights zero. The sums of n samples for it, in chunks of
// options.chunk (one fold). Both throw ModelError.
Model make_network(std::size_t d, const TrainOptions &options);
core::GramSums network_sums(const Model &network, const double *X, const std::int64_t *y,
                            std::size_t n, const double *sample_weight,
                            const TrainOptions &options);

// The samples of each of folds consecutive runs of n samples (fit's
// k-fold runs without fold ids): run f ends at n * (f + 1) / folds.
std::vector<std::size_t> consecutive_folds(std::size_t n, int folds);

// The sums of a training set fed sample by sample in the order fit takes
// them, reduced in fit's chunks (a chunk ends at the end of every fold and
// every options.chunk samples within one), so that a caller that streams
// the samples (a scene read window by window) gets the sums fit forms from
// the samples held. Memory: one chunk of samples and hidden layer.
class SumsFeed {
 public:
  // folds: the samples of each fold, in order (their total is the number
  // of samples to come); weighted: add() takes each sample's weight.
  SumsFeed(const Model &network, const TrainOptions &options, std::vector<std::size_t> folds,
           bool weighted = false);
  ~SumsFeed();
  SumsFeed(const SumsFeed &) = delete;
  SumsFeed &operator=(const SumsFeed &) = delete;
  // One sample: its network.bands values (unscaled, finite), its label (one
  // of network.classes) and, weighted, its weight (finite, > 0).
  void add(const double *x, std::int64_t label, double weight = 1.0);
  // The folds' sums once every sample came. Throws ModelError.
  std::vector<core::GramSums> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The model of one share's sums, solved as fit solves its chunked sums:
// options.ridge, or with options.ridge_auto the k-fold choice over the
// folds (at least 2). info->training_accuracy is NaN. Throws ModelError.
Model solve_partial(const PartialSums &partial, const TrainOptions &options,
                    TrainInfo *info = nullptr);

// The partial-sums file: a model file (the network; metadata extra
// "partial_sums" with the folds' counts) with further members gram
// (folds * L x L), rhs (folds * L x K) and fold_stats (folds x 3: the
// target squares, the weight and the samples of each fold).
std::string encode_partial(const PartialSums &partial);
// Throws ModelError "name: problem", also for a model file without sums.
PartialSums decode_partial(std::string_view bytes, const std::string &name);
PartialSums load_partial(const std::string &path);

// Adds the partials and solves once: options.ridge, or with
// options.ridge_auto the k-fold choice over every fold of every partial (at
// least 2 in all). Refuses (ModelError naming both files) partials of
// another network (seed, neurons, draw, activation, features, bands),
// scaling or class list, and partials of one scene sharing a training
// pixel (overlapping shares). The model's training pixels are the
// partials' together when they are of one scene size, else none.
// info->training_accuracy is NaN: no sample is at hand.
Model reduce_partials(const std::vector<PartialSums> &partials,
                      const std::vector<std::string> &names, const TrainOptions &options,
                      TrainInfo *info = nullptr);

// The work arrays of the functions below (one block's scaled pixels and
// hidden layer, tens of MiB with many BLAS threads). A caller that
// classifies a scene window by window keeps one, so that they are obtained
// and first touched once rather than for every window.
struct ForwardWork {
  std::vector<double> scaled, hidden, pairs;
};

// The K outputs of n pixels X (n x d, raw, unscaled) into Y (n x K); the
// scaling is applied inside, block by block of
// core::classification_block(L) pixels (about 2 MiB of hidden layer with
// one BLAS thread, 4 MiB per thread with several; the work arrays hold one
// block). A row holding a non-finite value gets NaN outputs. Throws
// ModelError when the model's sizes disagree.
void decision_function(const Model &model, const double *X, std::size_t n, double *Y,
                       ForwardWork *work = nullptr);

// The class index (0 .. K-1, into model.classes, the first maximum) of n
// pixels; -1 for a row holding a non-finite value. With Y (n x K) the
// outputs of decision_function are written too, from the same pass.
void predict_index(const Model &model, const double *X, std::size_t n, std::int64_t *index,
                   double *Y = nullptr, ForwardWork *work = nullptr);

// The class label (model.classes[index]) of n pixels; no_class for a row
// holding a non-finite value.
void predict(const Model &model, const double *X, std::size_t n, std::int64_t *labels,
             std::int64_t no_class = 0);

// ---- probabilities, confidence and smoothing of the outputs

// The softmax of each row of Y (n x K outputs) into P (n x K; may be Y).
// The first maximum of each row of P is where the row's first maximum of
// Y is, as the class map has it: where rounding ties another class's
// probability with the winner's, that one is set one unit in the last
// place below it. A row holding NaN (a non-finite sample) stays NaN.
void softmax(const double *Y, std::size_t n, std::size_t K, double *P);

// The confidence of each row of P (n x K probabilities): the largest minus
// the second largest, in [0, 1] (1 with one class); NaN for a NaN row.
void confidence(const double *P, std::size_t n, std::size_t K, double *C);

// Smooths a class-index map (width x height, row by row; values 0 .. K-1
// into model.classes, -1 for no class) in place by the plug-in's
// neighbourhood majority (core/smoothing.hpp): a pixel without a class
// casts no vote, still counts among its neighbours and keeps no class.
// Throws ModelError when the map is too large or memory is short.
void smooth_index_map(std::int64_t *index, std::size_t width, std::size_t height, std::size_t K);

}  // namespace elm
