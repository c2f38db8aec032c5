// Vector layers rasterised onto a scene's grid through GDAL's rasteriser.
#include "vector_labels.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <memory>
#include <sstream>

#include "gdal_support.hpp"

namespace elm::raster {
namespace {

// Every refusal in the anonymous namespace goes through here, so the message starts with the file
// at fault. Being noreturn, it lets choose_layer end on a call to it without a return value.
[[noreturn]] void fail(const std::string &path, const std::string &problem) {
  throw InputError(path + ": " + problem);
}

// Frees a CRS outright, so Srs may hold only handles made here by OSRNewSpatialReference or
// OSRClone. The CRS a layer hands out belongs to the layer and must stay a bare handle.
struct SrsCloser {
  void operator()(OGRSpatialReferenceH s) const noexcept { OSRDestroySpatialReference(s); }
};
using Srs = std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, SrsCloser>;
// Lets ToScene carry the transformation out of transform_to_scene and free it when
// rasterise_vector ends or throws.
struct TransformCloser {
  void operator()(OGRCoordinateTransformationH t) const noexcept {
    OCTDestroyCoordinateTransformation(t);
  }
};
using Transform =
    std::unique_ptr<std::remove_pointer_t<OGRCoordinateTransformationH>, TransformCloser>;
// Owns the clones kept in Shape. Lists of bare OGRGeometryH elsewhere borrow from these, so the
// shapes must outlive every burn.
struct GeometryCloser {
  void operator()(OGRGeometryH g) const noexcept { OGR_G_DestroyGeometry(g); }
};
using Geometry = std::unique_ptr<std::remove_pointer_t<OGRGeometryH>, GeometryCloser>;
// Frees a feature together with the geometry it owns, which is why read_shapes clones the geometry
// before moving to the next feature.
struct FeatureCloser {
  void operator()(OGRFeatureH f) const noexcept { OGR_F_Destroy(f); }
};
using Feature = std::unique_ptr<std::remove_pointer_t<OGRFeatureH>, FeatureCloser>;

// "EPSG:32633" when the CRS has an authority code, else its name.
std::string crs_name(OGRSpatialReferenceH srs) {
  // A null handle is a valid argument, since the error for an unknown CRS prints both sides and
  // either may be null.
  if (!srs) return "none";
  const char *authority = OSRGetAuthorityName(srs, nullptr);
  const char *code = OSRGetAuthorityCode(srs, nullptr);
  if (authority && code) return std::string(authority) + ":" + code;
  const char *name = OSRGetName(srs);
  return name && *name ? std::string("\"") + name + "\"" : "unnamed";
}

// Names come in layer index order; choose_layer uses the list both for its count and for its
// messages.
std::vector<std::string> layer_names(GDALDatasetH ds) {
  std::vector<std::string> names;
  for (int i = 0; i < GDALDatasetGetLayerCount(ds); ++i)
    names.emplace_back(OGR_L_GetName(GDALDatasetGetLayer(ds, i)));
  return names;
}

// Puts the separator before each item but the first, so "a" and "b" give "a, b" and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string> &items) {
  std::string out;
  for (const auto &s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// One feature as rasterised: its geometry in the scene's CRS, class and id.
struct Shape {
  // An own copy, independent of the feature it was read from, already in the scene's CRS when one
  // was needed.
  Geometry geometry;
  std::int64_t label = 0;
  std::int64_t fid = -1;
};

// The layer to read: the one named, else the file's only one.
OGRLayerH choose_layer(GDALDatasetH ds, const std::string &path, const std::string &name) {
  // Listed up front because each refusal but the empty file's prints the layers the user can
  // choose from. The handle returned belongs to ds and is valid only while ds is open.
  const std::vector<std::string> layers = layer_names(ds);
  if (!name.empty()) {
    OGRLayerH layer = GDALDatasetGetLayerByName(ds, name.c_str());
    if (!layer) fail(path, "no layer named " + name + " (its layers: " + joined(layers) + ")");
    return layer;
  }
  if (layers.size() == 1) return GDALDatasetGetLayer(ds, 0);
  if (layers.empty()) fail(path, "the file holds no layer");
  fail(path, "the file holds " + std::to_string(layers.size()) +
                 " layers; name one with --layer (" + joined(layers) + ")");
}

// The indexes of the class field (numeric) and of the name field (-1 when
// none is asked for).
struct FieldIndexes {
  int class_index = -1;
  int name_index = -1;
};
// Looks both fields up once, so that read_shapes can fetch values by index for each feature. A
// missing field is refused with the list of those the layer has.
FieldIndexes find_fields(OGRLayerH layer, const VectorSource &source,
                         const std::string &layer_name) {
  const std::string &path = source.path;
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
  FieldIndexes f;
  f.class_index = OGR_FD_GetFieldIndex(defn, source.class_field.c_str());
  std::vector<std::string> fields;
  for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i)
    fields.emplace_back(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i)));
  if (f.class_index < 0)
    fail(path, "layer " + layer_name + " has no field " + source.class_field +
                   " (its fields: " + joined(fields) + ")");
  const OGRFieldType class_type = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, f.class_index));
  // Real fields are let through because some formats store whole numbers that way; read_shapes
  // then refuses a value such as 2.5.
  if (class_type != OFTInteger && class_type != OFTInteger64 && class_type != OFTReal)
    fail(path, "the class field " + source.class_field + " holds " +
                   OGR_GetFieldTypeName(class_type) + " values; a numeric field expected");
  if (!source.name_field.empty()) {
    f.name_index = OGR_FD_GetFieldIndex(defn, source.name_field.c_str());
    if (f.name_index < 0)
      fail(path, "layer " + layer_name + " has no field " + source.name_field +
                     " (its fields: " + joined(fields) + ")");
  }
  return f;
}

// The way from the layer's CRS to the scene's, both with x = easting /
// longitude; to_scene is null when the two are the same.
struct ToScene {
  Transform to_scene;
  std::string scene_crs;
};
// Checks that the layer can be placed on the scene before any feature is read: the scene needs a
// geotransform, and both CRSs must be known. The transformation is made only when the two CRSs
// differ, so a null to_scene tells read_shapes to leave coordinates alone.
ToScene transform_to_scene(OGRLayerH layer, const Georef &georef, const std::string &path,
                           const std::string &scene_path, const GdalErrors &errors) {
  if (!georef.has_transform)
    fail(scene_path, "the scene has no geotransform, so the vector " + path +
                         " cannot be placed on its pixels");
  OGRSpatialReferenceH layer_srs = OGR_L_GetSpatialRef(layer);
  // A GeoPackage layer written without a CRS reads back as GDAL's
  // "Undefined geographic SRS" / "Undefined Cartesian SRS": no CRS either.
  if (layer_srs && !OSRGetAuthorityCode(layer_srs, nullptr)) {
    // Only a CRS without an authority code is judged by its name. Clearing the bare handle frees
    // nothing, as the layer still owns the object.
    const char *name = OSRGetName(layer_srs);
    if (name && std::string(name).rfind("Undefined ", 0) == 0) layer_srs = nullptr;
  }
  Srs scene_srs;
  if (!georef.projection.empty()) {
    // A projection text that OSR cannot parse ends as a null scene_srs, the same as an empty one,
    // and the check below reports it as "none".
    scene_srs.reset(OSRNewSpatialReference(nullptr));
    if (OSRSetFromUserInput(scene_srs.get(), georef.projection.c_str()) != OGRERR_NONE)
      scene_srs.reset();
  }
  if (!layer_srs || !scene_srs)
    fail(path, "the layer's CRS is " + crs_name(layer_srs) + " and the scene's (" + scene_path +
                   ") is " + crs_name(scene_srs.get()) +
                   "; both must be known to place the polygons on the pixels");
  // Cloned because the axis order is about to be changed, and the layer's own CRS object must not
  // be altered.
  Srs from(OSRClone(layer_srs));
  // Without this, a CRS such as EPSG:4326 takes latitude first, and x and y would be swapped
  // against the geotransform. Both sides are set before OSRIsSame, so the comparison is made
  // between CRSs with the same axis convention.
  OSRSetAxisMappingStrategy(from.get(), OAMS_TRADITIONAL_GIS_ORDER);
  OSRSetAxisMappingStrategy(scene_srs.get(), OAMS_TRADITIONAL_GIS_ORDER);
  ToScene out;
  out.scene_crs = crs_name(scene_srs.get());
  if (!OSRIsSame(from.get(), scene_srs.get())) {
    out.to_scene.reset(OCTNewCoordinateTransformation(from.get(), scene_srs.get()));
    if (!out.to_scene)
      fail(path, "no transformation from the layer's CRS " + crs_name(from.get()) +
                     " to the scene's " + out.scene_crs + errors.message());
  }
  return out;
}

// Every feature with a geometry: its class checked, its geometry
// reprojected, its name (when a name field is asked for) kept in names.
std::vector<Shape> read_shapes(OGRLayerH layer, const VectorSource &source,
                               const std::string &layer_name, const FieldIndexes &fields,
                               const ToScene &crs, const GdalErrors &errors,
                               std::map<std::int64_t, std::string> &names) {
  const std::string &path = source.path;
  std::vector<Shape> shapes;
  std::map<std::int64_t, std::int64_t> named_by;  // class -> the feature that named it
  // Starts from the first feature, whatever has been read from the layer before.
  OGR_L_ResetReading(layer);
  // Each reset frees the previous feature, so nothing borrowed from it may be kept past the loop
  // body.
  for (Feature f(OGR_L_GetNextFeature(layer)); f; f.reset(OGR_L_GetNextFeature(layer))) {
    OGRGeometryH g = OGR_F_GetGeometryRef(f.get());
    // Comes before the class check, so a feature without a geometry may lack a class and is not
    // counted in features.
    if (!g || OGR_G_IsEmpty(g)) continue;
    const std::int64_t fid = OGR_F_GetFID(f.get());
    const std::string where = "feature " + std::to_string(fid) + " of layer " + layer_name;
    // OGR reads an unset or null number as 0, so without this test the message would speak of a
    // class 0 nobody wrote.
    if (!OGR_F_IsFieldSetAndNotNull(f.get(), fields.class_index))
      fail(path, where + " has no value in the class field " + source.class_field);
    const double value = OGR_F_GetFieldAsDouble(f.get(), fields.class_index);
    // Written as a negated condition so that NaN is refused too. 3 and 3.0 pass; 0, -1 and 2.5 do
    // not. The upper limit is 2^31 - 1, which a double holds exactly, so the cast below loses
    // nothing.
    if (!(value >= 1 && value <= 2147483647.0 && value == std::floor(value))) {
      std::ostringstream s;
      // Prints the field's own text, not the double, so the user sees the value as OGR shows it.
      s << where << " has class " << OGR_F_GetFieldAsString(f.get(), fields.class_index) << " in "
        << source.class_field << "; classes are whole numbers from 1 to 2147483647";
      fail(path, s.str());
    }
    Shape shape;
    shape.label = static_cast<std::int64_t>(value);
    shape.fid = fid;
    // g belongs to the feature and goes with it; the clone is also what gets reprojected, in
    // place.
    shape.geometry.reset(OGR_G_Clone(g));
    if (crs.to_scene && OGR_G_Transform(shape.geometry.get(), crs.to_scene.get()) != OGRERR_NONE)
      fail(path,
           where + " cannot be reprojected to the scene's CRS " + crs.scene_crs + errors.message());
    // A feature without a name is accepted; the class takes its name from whichever feature gives
    // one.
    if (fields.name_index >= 0 && OGR_F_IsFieldSetAndNotNull(f.get(), fields.name_index)) {
      const std::string name = OGR_F_GetFieldAsString(f.get(), fields.name_index);
      // emplace leaves an existing entry alone, so the first name stands and later ones are
      // compared with it. If feature 10 names class 3 "forest", feature 12 may repeat "forest" or
      // leave it null, but "wood" is refused with both ids.
      const auto [it, added] = names.emplace(shape.label, name);
      if (added) {
        named_by[shape.label] = fid;
      } else if (it->second != name) {
        fail(path, "class " + std::to_string(shape.label) + " is named \"" + it->second +
                       "\" in feature " + std::to_string(named_by[shape.label]) + " and \"" + name +
                       "\" in feature " + std::to_string(fid) + " (" + source.name_field + ")");
      }
    }
    shapes.push_back(std::move(shape));
  }
  // OGR_L_GetNextFeature returns null at the end of the layer and on a read error alike, so the
  // loop alone cannot tell a complete layer from a cut one. This check can.
  if (errors.failed()) fail(path, "cannot read layer " + layer_name + errors.message());
  return shapes;
}

// A scratch raster of the scene's grid that GDAL's rasteriser burns
// geometries into, read back whole after each burn.
class BurnGrid {
 public:
  // path and errors are kept as references and must outlive the grid. The cells are Float64, so
  // that class flags and feature ids go through the same band.
  BurnGrid(std::uint32_t width, std::uint32_t height, const Georef &georef, bool all_touched,
           const std::string &path, const GdalErrors &errors)
      : width_(width),
        height_(height),
        path_(path),
        errors_(errors),
        burnt_(static_cast<std::size_t>(width) * height) {
    grid_.reset(GDALCreate(GDALGetDriverByName("MEM"), "", static_cast<int>(width),
                           static_cast<int>(height), 1, GDT_Float64, nullptr));
    if (!grid_) fail(path, "cannot make a raster to burn it into" + errors.message());
    double transform[6];
    // GDAL takes a geotransform as a plain array of six doubles. It is what ties the geometries'
    // coordinates to pixels, so it must be set before the first burn.
    std::copy(georef.transform.begin(), georef.transform.end(), transform);
    GDALSetGeoTransform(grid_.get(), transform);
    if (all_touched) options_.push_back("ALL_TOUCHED=TRUE");
    // GDAL's option lists end with a null pointer; the other entry is a string literal, so nothing
    // here needs freeing.
    options_.push_back(nullptr);
  }

  // The grid after burning values[i] where geometries[i] lies (0 elsewhere).
  const std::vector<double> &burn(const std::vector<OGRGeometryH> &geometries,
                                  const std::vector<double> &values) {
    GDALRasterBandH band = GDALGetRasterBand(grid_.get(), 1);
    // Clears the previous burn; without it, pixels of one class would show up again in the next
    // class's result.
    GDALFillRaster(band, 0.0, 0.0);
    int band_list[1] = {1};
    // With no geometries the rasteriser is not called and the result is all zeros. The null
    // transformer makes GDAL use the grid's own geotransform, and values holds one number per
    // geometry because one band is burnt.
    if (!geometries.empty() &&
        GDALRasterizeGeometries(grid_.get(), 1, band_list, static_cast<int>(geometries.size()),
                                const_cast<OGRGeometryH *>(geometries.data()), nullptr, nullptr,
                                values.data(), const_cast<char **>(options_.data()), nullptr,
                                nullptr) != CE_None)
      fail(path_, "GDAL's rasteriser failed" + errors_.message());
    // The buffer has the size of the grid, so pixels are copied one to one, row by row, without
    // resampling.
    if (GDALRasterIO(band, GF_Read, 0, 0, static_cast<int>(width_), static_cast<int>(height_),
                     burnt_.data(), static_cast<int>(width_), static_cast<int>(height_),
                     GDT_Float64, 0, 0) != CE_None)
      fail(path_, "cannot read the burnt raster back" + errors_.message());
    // A reference to the one shared buffer: the next burn overwrites it, so callers must be done
    // with it by then.
    return burnt_;
  }

 private:
  std::uint32_t width_, height_;
  // Refers to the caller's string, as errors_ does to the caller's object; a temporary passed to
  // the constructor would leave it dangling.
  const std::string &path_;
  const GdalErrors &errors_;
  Dataset grid_;
  std::vector<const char *> options_;
  std::vector<double> burnt_;
};

// The labels of the grid's pixels: one burn per class, so that a pixel
// reached by features of two classes is seen and refused.
void burn_classes(BurnGrid &grid, const std::vector<Shape> &shapes, std::uint32_t width,
                  const std::string &path, const std::string &scene_path,
                  std::vector<double> &labels) {
  // Groups borrowed geometry handles by class, in ascending class order, so the result does not
  // depend on the order of the features.
  std::map<std::int64_t, std::vector<OGRGeometryH>> by_class;
  for (const Shape &s : shapes) by_class[s.label].push_back(s.geometry.get());
  std::uint64_t conflicts = 0;
  std::size_t first_conflict = 0;
  double conflict_classes[2] = {0, 0};
  for (const auto &[label, geometries] : by_class) {
    // Burns the value 1 as a plain "covered" flag; the class itself is written from label. One
    // burn of all the classes together would let later features silently overwrite earlier ones.
    const std::vector<double> &burnt =
        grid.burn(geometries, std::vector<double>(geometries.size(), 1.0));
    for (std::size_t p = 0; p < labels.size(); ++p) {
      if (burnt[p] == 0.0) continue;
      // labels must come in all zero, since a value other than 0 here means that an earlier class
      // has claimed the pixel. If class 1 and class 4 both cover it, the pass for 4 finds 1 and
      // records a conflict.
      if (labels[p] != 0.0 && labels[p] != static_cast<double>(label)) {
        if (conflicts++ == 0) {
          first_conflict = p;
          conflict_classes[0] = labels[p];
          conflict_classes[1] = static_cast<double>(label);
        }
        continue;
      }
      labels[p] = static_cast<double>(label);
    }
  }
  // Raised after all the classes are burnt, so the message can give a count. Pixels are numbered
  // row by row: at width 100, pixel 250 is row 2, column 50.
  if (conflicts) {
    std::ostringstream s;
    s << conflicts << " pixel" << (conflicts == 1 ? " lies" : "s lie")
      << " inside features of two classes, the first at row " << first_conflict / width
      << ", column " << first_conflict % width << " (from 0) of " << scene_path << ": classes "
      << conflict_classes[0] << " and " << conflict_classes[1]
      << "; a pixel takes one class only: mend the overlapping features";
    fail(path, s.str());
  }
}

}  // namespace

// The raster side is tried first, so a container that opens as both, as a GeoPackage can, counts
// as a raster. A dataset that opens but has no layers is not a vector file either.
bool is_vector_file(const std::string &path) {
  GdalErrors quiet;
  Dataset raster = open_raster(path);
  if (raster) return false;
  Dataset vector(
      GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  return vector && GDALDatasetGetLayerCount(vector.get()) > 0;
}

VectorLabels rasterise_vector(const VectorSource &source, std::uint32_t width, std::uint32_t height,
                              const Georef &georef, const std::string &scene_path) {
  // Declared first so that it outlives the dataset and the BurnGrid, which keeps a reference to
  // it.
  GdalErrors errors;
  const std::string &path = source.path;
  Dataset ds(
      GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  if (!ds) fail(path, "not a vector file OGR can read" + errors.message());
  VectorLabels out;
  char **files = GDALGetFileList(ds.get());
  // GDAL may return a null list, hence the test on f; the list belongs to the caller and is freed
  // below once its strings are copied.
  for (char **f = files; f && *f; ++f) out.labels.files.emplace_back(*f);
  CSLDestroy(files);
  // Keeps the list of files read from being empty for sources GDAL reports no files for.
  if (out.labels.files.empty()) out.labels.files.push_back(path);

  OGRLayerH layer = choose_layer(ds.get(), path, source.layer);
  // Set before the fields are looked up, as the messages need the real name even when source.layer
  // was left empty.
  out.layer = OGR_L_GetName(layer);
  GDALDriverH driver = GDALGetDatasetDriver(ds.get());
  out.labels.format = std::string("OGR ") + (driver ? GDALGetDriverShortName(driver) : "vector");
  const FieldIndexes fields = find_fields(layer, source, out.layer);
  const ToScene crs = transform_to_scene(layer, georef, path, scene_path, errors);
  out.reprojected = static_cast<bool>(crs.to_scene);
  const std::vector<Shape> shapes =
      read_shapes(layer, source, out.layer, fields, crs, errors, out.class_names);
  out.features = shapes.size();

  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  out.labels.width = width;
  out.labels.height = height;
  out.labels.bands = 1;
  out.labels.georef = georef;
  // burn_classes relies on these zeros to tell free pixels from claimed ones, so this has to come
  // before it.
  out.labels.samples.assign(pixels, 0.0);
  BurnGrid grid(width, height, georef, source.all_touched, path, errors);
  // Done before the ids are burnt: once it returns, no pixel is shared by two classes, so the id
  // that wins at an overlap always belongs to the pixel's class.
  burn_classes(grid, shapes, width, path, scene_path, out.labels.samples);

  // One more burn gives each pixel its feature's id + 1.
  std::vector<OGRGeometryH> all;
  std::vector<double> ids;
  // The + 1 keeps feature 0 apart from the background. Feature 0 is burnt as 1 and read back as 0,
  // while an untouched pixel holds 0 and becomes -1.
  for (const Shape &s : shapes) all.push_back(s.geometry.get()), ids.push_back(s.fid + 1.0);
  const std::vector<double> &burnt = grid.burn(all, ids);
  out.feature.resize(pixels);
  std::uint64_t labelled = 0;
  for (std::size_t p = 0; p < pixels; ++p) {
    out.feature[p] = static_cast<std::int64_t>(burnt[p]) - 1;
    labelled += out.labels.samples[p] != 0.0;
  }
  // Also reached when the layer gave no shapes at all, in which case the message says 0 features
  // read.
  if (labelled == 0)
    fail(path, "no feature of layer " + out.layer + " covers a pixel of the scene " + scene_path +
                   " (" + std::to_string(out.features) + " features read)");
  return out;
}

}  // namespace elm::raster
