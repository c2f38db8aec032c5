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
// scale_offset and scale_factor hold one value (global scaling, the same
// for every band) or d values (band scaling).
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace elm {

// A model file or a model's arrays that cannot be used; what() names the
// file (or "model") and the problem.
struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The hidden layer's transfer function, by the plug-in's codes.
enum class Activation { Sigmoid = 1, Sine = 2, Tanh = 3, Eelm = 4 };
enum class Scaling { Global, Band };
enum class Solver { Chain, Cholesky };

// The names used in files and on command lines: "sigmoid", "sine",
// "tanh", "eelm"; "global", "band"; "chain", "cholesky".
std::string_view name_of(Activation a);
std::string_view name_of(Scaling s);
std::string_view name_of(Solver s);
// The value named by text; false when text names none.
bool parse(std::string_view text, Activation &out);
bool parse(std::string_view text, Scaling &out);
bool parse(std::string_view text, Solver &out);

// The version of the file format this library writes and reads.
inline constexpr int kModelFormatVersion = 1;

struct Model {
  int format_version = kModelFormatVersion;
  Activation activation = Activation::Sigmoid;
  Scaling scaling = Scaling::Global;
  Solver solver = Solver::Cholesky;
  double ridge = 0.0;      // the lambda used, relative to the Gram diagonal's mean
  std::uint64_t seed = 0;  // the generator's seed for the draw, weights, biases

  std::size_t bands = 0;               // d
  std::vector<std::int64_t> classes;   // K real label values, distinct
  std::vector<double> input_weights;   // L x d
  std::vector<double> biases;          // L
  std::vector<double> output_weights;  // L x K
  std::vector<double> scale_offset;    // 1 (global) or d (band)
  std::vector<double> scale_factor;    // 1 (global) or d (band)

  // The training pixels' linear indices r * scene_cols + c in the training
  // scene (empty when not trained on a scene).
  std::vector<std::int64_t> training_pixels;
  std::uint64_t scene_rows = 0, scene_cols = 0;

  std::string tool_version;  // who wrote it, e.g. "elm-train 1.0"
  std::string created;       // UTC time, ISO 8601, e.g. "2026-12-23T22:50:00Z"
  // Further metadata: the text of a JSON object (empty for none), kept
  // under the key "extra" of the file's metadata.
  std::string extra;

  std::size_t neurons() const { return biases.size(); }
  std::size_t outputs() const { return classes.size(); }

  // Checks everything a file must satisfy: sizes agree with each other,
  // at least one neuron, band and class, values finite, classes distinct,
  // training pixels distinct and inside the scene, version known, extra a
  // JSON object. Throws ModelError "where: problem".
  void validate(const std::string &where = "model") const;
};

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
Model load_npz(const std::string &path);

}  // namespace elm
