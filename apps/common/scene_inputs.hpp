// scene_inputs.hpp: what elm-train and elm-predict read beside the image
// the same way: labels from a raster or a vector layer, a mask, the bands
// a model uses, and what the model's metadata says of its bands and
// classes.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "labels.hpp"
#include "model.hpp"
#include "readers.hpp"
#include "valid_pixels.hpp"
#include "vector_labels.hpp"

namespace elm::apps {

// --class-field, --layer, --class-name-field, --all-touched: how a vector
// file of labels is read.
struct VectorOptions {
  std::string class_field, layer, class_name_field;
  bool all_touched = false;
};
void add_vector_options(CLI::App &app, VectorOptions &o);

// --mask FILE: pixels > 0 are classified.
CLI::Option *add_mask_option(CLI::App &app, std::string &mask);

// What a run reads the vector and mask options for, to refuse those it
// would silently ignore.
struct InputsRead {
  std::string labels_option;  // the option giving the labels, e.g. "--ground-truth"
  bool labels = false;        // it is given
  bool class_names = false;   // the run keeps class names (--class-name-field applies)
  std::string no_class_names;  // else why not, for the message
  bool scene = false;         // a scene is classified or drawn from (--mask applies)
  std::string no_scene;       // else why not
};

// Refuses (UsageError, exit status 2) --class-field without the labels
// option, --layer, --class-name-field or --all-touched without
// --class-field, --class-name-field where no names are kept and --mask
// where no scene is read, each naming the option and why.
void check_inputs_read(const VectorOptions &vector, const std::string &mask,
                       const InputsRead &read);

// A ground truth or reference, raster or vector, on the scene's grid.
struct Labels {
  raster::Raster raster;              // one band, 0 unlabelled
  std::vector<std::int64_t> feature;  // vector: each pixel's feature id (-1 none); else empty
  std::map<std::int64_t, std::string> class_names;  // vector with --class-name-field
  std::vector<raster::Unlabelled> unlabelled;  // what NoData and --ignore-label made 0 (rasters)
  std::string source;  // for the summary: "raster" or "layer L of F (N features[, reprojected])"
};

// Reads the labels in path onto the scene's grid (width x height,
// georef): a vector layer when vector.class_field is given, else a raster
// (variable: its MATLAB variable) that check_fit accepts (one band, the
// scene's rows and columns; it throws), ignored and NoData labels made 0.
// A vector file without --class-field is refused (UsageError). Throws
// InputError.
Labels read_labels(const std::string &path, const std::string &variable,
                   const VectorOptions &vector, const std::vector<double> &ignored,
                   std::uint32_t width, std::uint32_t height, const raster::Georef &georef,
                   const std::string &image_path,
                   const std::function<void(const raster::Raster &)> &check_fit,
                   unsigned threads = 1);

// What a model records of the scene it was trained on, under its extra
// metadata: the scene's band count and the bands used (from 0, in the
// model's order), their wavelengths, units and names (each list empty
// when the scene had none), and the names of the classes.
struct ModelInputs {
  std::uint32_t scene_bands = 0;  // 0: not recorded (the model takes every band)
  std::vector<std::uint32_t> bands;
  std::vector<double> wavelengths;
  std::string wavelength_units;
  std::vector<std::string> band_names;
  std::string class_weight;  // "balanced", or empty
  std::string split;         // "by-polygon", or empty
};

// Merges inputs into model.extra: keys "bands" ({"scene_bands", "used" (from
// 1), "wavelengths", "wavelength_units", "names"}), "class_weight",
// "training_split"; keys absent for what is empty. (Class names are the
// model's own class_names.)
void store_inputs(elm::Model &model, const ModelInputs &inputs);

// What model.extra records; throws InputError naming model_path when the
// record contradicts the model (bands out of the scene, a count that is
// not the model's).
ModelInputs model_inputs(const elm::Model &model, const std::string &model_path);

// The scene's bands (from 0) the model takes, checked: the scene must have
// the model's scene_bands (or, without a record, the model's bands); the
// wavelengths of the bands used must agree with the model's within a
// relative 0.1% (kWavelengthTolerance) unless ignore_wavelengths, the
// first band that differs named. A model or scene without wavelengths
// skips that check. Throws InputError.
inline constexpr double kWavelengthTolerance = 0.001;
std::vector<std::uint32_t> bands_for_model(const ModelInputs &inputs, const elm::Model &model,
                                           const raster::BandInfo &scene, std::uint32_t scene_bands,
                                           bool ignore_wavelengths, const std::string &model_path,
                                           const std::string &image_path);

// "12 pixels skipped (5 outside the mask, 7 holding NoData)", "" for none.
std::string describe_skipped(const raster::Skipped &s);

}  // namespace elm::apps
