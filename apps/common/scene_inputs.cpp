// Labels, masks and the bands of a model, as elm-train and elm-predict read them.
#include "scene_inputs.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tool_run.hpp"

namespace elm::apps {

using json = nlohmann::json;

// Handles what accompanies a scene: label and mask options, the labels themselves, and the record
// of bands kept in a model. After the command line is parsed, check_inputs_read refuses options
// that would have no effect, and read_labels returns raster or vector labels in one Labels
// structure. For models, store_inputs writes a ModelInputs into model.extra as JSON, model_inputs
// reads it back with checks, and bands_for_model uses the result to match a new scene. Bands count
// from 0 in memory and from 1 in the JSON and in messages.
void add_vector_options(CLI::App &app, VectorOptions &o) {
  app.add_option("--class-field", o.class_field,
                 "the labels are a vector file (GeoPackage, Shapefile, GeoJSON,\n"
                 "anything OGR reads): the integer field holding each feature's class")
      ->type_name("NAME");
  app.add_option("--layer", o.layer, "the vector file's layer (default: its only one)")
      ->type_name("L");
  app.add_option("--class-name-field", o.class_name_field,
                 "the vector's text field naming each class (kept in the model)")
      ->type_name("NAME");
  app.add_flag("--all-touched", o.all_touched,
               "burn every pixel a polygon touches, not only those whose centre\n"
               "it holds");
}

CLI::Option *add_mask_option(CLI::App &app, std::string &mask) {
  return app
      .add_option("--mask", mask,
                  "classify only the pixels where this one-band raster is > 0\n"
                  "(the others are skipped: class 0, never trained on)")
      ->type_name("FILE");
}

void check_inputs_read(const VectorOptions &v, const std::string &mask, const InputsRead &read) {
  if (!v.class_field.empty() && !read.labels)
    throw UsageError("--class-field reads " + read.labels_option +
                     " as a vector layer; no " + read.labels_option + " given");
  if (v.class_field.empty()) {
    // Picks the first option that needs --class-field, in this order, so one message names one
    // option: --layer together with --all-touched reports --layer. nullptr means none was given.
    const char *loose = !v.layer.empty()              ? "--layer"
                        : !v.class_name_field.empty() ? "--class-name-field"
                        : v.all_touched               ? "--all-touched"
                                                      : nullptr;
    if (loose)
      throw UsageError(std::string(loose) + " applies to labels read from a vector layer (" +
                       read.labels_option + " FILE --class-field NAME)");
  }
  if (!v.class_name_field.empty() && !read.class_names)
    throw UsageError("--class-name-field: " + read.no_class_names);
  if (!mask.empty() && !read.scene) throw UsageError("--mask: " + read.no_scene);
}

Labels read_labels(const std::string &path, const std::string &variable,
                   const VectorOptions &vector, const std::vector<double> &ignored,
                   std::uint32_t width, std::uint32_t height, const raster::Georef &georef,
                   const std::string &image_path,
                   const std::function<void(const raster::Raster &)> &check_fit, unsigned threads) {
  Labels out;
  if (vector.class_field.empty()) {
    // The cheap tests come first: is_vector_file is not asked when a variable is named or the
    // extension is mat or npy. A vector file found here lacks its class field, so the user is told
    // which option to add.
    if (variable.empty() && raster::lower_extension(path) != "mat" &&
        raster::lower_extension(path) != "npy" && raster::is_vector_file(path))
      throw UsageError(path + " is a vector file: name its class field with --class-field");
    out.raster = raster::read_raster(path, variable, threads);
    // The fit is checked before unlabel changes values, so a raster of the wrong shape is refused
    // by check_fit's exception before any labels are altered.
    check_fit(out.raster);
    out.unlabelled = raster::unlabel(out.raster, ignored);
    out.source = "raster";
    return out;
  }
  if (!variable.empty())
    throw UsageError("--gt-var names a MATLAB variable; " + path + " is read as a vector file");
  raster::VectorSource source{path, vector.layer, vector.class_field, vector.class_name_field,
                              vector.all_touched};
  // The features are burnt straight onto the scene's width, height and georef, so this branch has
  // no need of check_fit.
  raster::VectorLabels v = rasterise_vector(source, width, height, georef, image_path);
  out.raster = std::move(v.labels);
  out.feature = std::move(v.feature);
  out.class_names = std::move(v.class_names);
  // Only labels, feature and class_names were moved out of v; layer, features and reprojected are
  // still intact for this text.
  out.source = "layer " + v.layer + " of " + path + " (" + std::to_string(v.features) +
               " features" + (v.reprojected ? ", reprojected to the image's CRS" : "") + ")";
  return out;
}

void store_inputs(elm::Model &model, const ModelInputs &in) {
  // Starts from what extra already holds, so keys written by others survive. An empty field in the
  // input leaves an existing key of that name as it was; it does not erase it.
  json extra = model.extra.empty() ? json::object() : json::parse(model.extra);
  if (in.scene_bands) {
    json bands = {{"scene_bands", in.scene_bands}};
    json used = json::array();
    // Stored from 1: bands 0, 4 and 9 become 1, 5 and 10. model_inputs subtracts the 1 again.
    for (const std::uint32_t b : in.bands) used.push_back(b + 1);
    bands["used"] = used;
    if (!in.wavelengths.empty()) bands["wavelengths"] = in.wavelengths;
    if (!in.wavelength_units.empty()) bands["wavelength_units"] = in.wavelength_units;
    if (!in.band_names.empty()) bands["names"] = in.band_names;
    extra["bands"] = bands;
  }
  if (!in.class_weight.empty()) extra["class_weight"] = in.class_weight;
  if (!in.split.empty()) extra["training_split"] = in.split;
  // With nothing to record extra stays an empty string, not "{}", which model_inputs takes as no
  // record.
  model.extra = extra.empty() ? std::string() : extra.dump();
}

ModelInputs model_inputs(const elm::Model &model, const std::string &model_path) {
  ModelInputs in;
  if (model.extra.empty()) return in;
  // The false argument turns off exceptions: malformed text gives a discarded value, which is no
  // object, and so counts as no record. Only a "bands" entry that is present but inconsistent
  // raises an error.
  const json extra = json::parse(model.extra, nullptr, false);
  if (!extra.is_object()) return in;
  // Always throws, so the code after each call may rely on the condition just tested.
  const auto bad = [&](const std::string &what) {
    throw raster::InputError(model_path + ": the model's metadata \"bands\" " + what);
  };
  if (const auto it = extra.find("bands"); it != extra.end()) {
    const json &b = *it;
    // contains must come before each [] because b is const, and reading a missing key of a const
    // object is undefined. The unsigned test refuses -3 and 4.0.
    if (!b.is_object() || !b.contains("scene_bands") || !b["scene_bands"].is_number_unsigned() ||
        !b.contains("used") || !b["used"].is_array())
      bad("needs scene_bands and used");
    const std::uint64_t scene = b["scene_bands"].get<std::uint64_t>();
    // The upper bound, 2^31 - 1, also ensures that the cast to 32 bits loses nothing.
    if (scene == 0 || scene > 2147483647u) bad("gives scene_bands " + std::to_string(scene));
    in.scene_bands = static_cast<std::uint32_t>(scene);
    for (const json &u : b["used"]) {
      if (!u.is_number_unsigned() || u.get<std::uint64_t>() < 1 || u.get<std::uint64_t>() > scene)
        bad("lists a band outside 1 to " + std::to_string(scene));
      in.bands.push_back(static_cast<std::uint32_t>(u.get<std::uint64_t>() - 1));
    }
    // Two counts are in play: for a scene of 200 bands with 150 used, in.scene_bands is 200 while
    // model.scene_bands() is 150, the length this list must have.
    if (in.bands.size() != model.scene_bands())
      bad("lists " + std::to_string(in.bands.size()) + " bands; the model takes " +
          std::to_string(model.scene_bands()));
    if (const auto w = b.find("wavelengths"); w != b.end()) {
      // wavelengths[k] belongs to bands[k], so a list of another length could not be matched up.
      if (!w->is_array() || w->size() != in.bands.size())
        bad("has a wavelength list of another size");
      for (const json &v : *w) {
        if (!v.is_number()) bad("has a wavelength that is not a number");
        in.wavelengths.push_back(v.get<double>());
      }
    }
    if (const auto u = b.find("wavelength_units"); u != b.end() && u->is_string())
      in.wavelength_units = u->get<std::string>();
    // Names are optional: entries that are not text are passed over without an error, so
    // band_names can be shorter than bands.
    if (const auto n = b.find("names"); n != b.end() && n->is_array())
      for (const json &v : *n)
        if (v.is_string()) in.band_names.push_back(v.get<std::string>());
  }
  if (const auto it = extra.find("class_weight"); it != extra.end() && it->is_string())
    in.class_weight = it->get<std::string>();
  if (const auto it = extra.find("training_split"); it != extra.end() && it->is_string())
    in.split = it->get<std::string>();
  return in;
}

std::vector<std::uint32_t> bands_for_model(const ModelInputs &in, const elm::Model &model,
                                           const raster::BandInfo &scene, std::uint32_t scene_bands,
                                           bool ignore_wavelengths, const std::string &model_path,
                                           const std::string &image_path) {
  // Without a record the model takes every band, so the image must have exactly the model's own
  // count.
  if (!in.scene_bands) {
    if (scene_bands != model.scene_bands())
      throw raster::InputError(image_path + ": the image has " + std::to_string(scene_bands) +
                               " bands, the model " + model_path + " takes " +
                               std::to_string(model.scene_bands()));
    return raster::all_bands(scene_bands);
  }
  if (scene_bands != in.scene_bands)
    throw raster::InputError(image_path + ": the image has " + std::to_string(scene_bands) +
                             " bands; the model " + model_path + " was trained on a scene of " +
                             std::to_string(in.scene_bands) + " bands (" +
                             std::to_string(in.bands.size()) + " of them used)");
  // The scene's list must cover all its bands, since it is indexed by band number below; a partial
  // list skips the check.
  if (!ignore_wavelengths && !in.wavelengths.empty() &&
      scene.wavelengths.size() == scene_bands) {
    std::vector<double> used;
    // Picks the scene's wavelengths in the model's band order, so both lists line up position by
    // position. At 650 the tolerance is about 0.65.
    for (const std::uint32_t b : in.bands) used.push_back(scene.wavelengths[b]);
    if (const auto k =
            raster::first_wavelength_difference(in.wavelengths, used, kWavelengthTolerance)) {
      char text[400];
      // k is a position in the list of used bands, not a band number; in.bands[*k] + 1 gives the
      // band as the user counts it.
      std::snprintf(text, sizeof text,
                    ": band %u has wavelength %g %s, the model %s was trained on %g %s there "
                    "(beyond 0.1%%); another sensor or processing? --ignore-wavelengths "
                    "applies the model all the same",
                    in.bands[*k] + 1, used[*k], scene.wavelength_units.c_str(),
                    model_path.c_str(), in.wavelengths[*k], in.wavelength_units.c_str());
      throw raster::InputError(image_path + text);
    }
  }
  return in.bands;
}

std::string describe_skipped(const raster::Skipped &s) {
  // Empty text lets a caller test whether there is anything to report.
  if (!s.total()) return "";
  char text[160];
  std::snprintf(text, sizeof text, "%llu pixels skipped (%llu outside the mask, %llu holding NoData)",
                static_cast<unsigned long long>(s.total()), static_cast<unsigned long long>(s.mask),
                static_cast<unsigned long long>(s.nodata));
  return text;
}

}  // namespace elm::apps
