// vector_labels.hpp: training and reference labels from a vector layer
// (GeoPackage, Shapefile, GeoJSON, anything OGR reads), rasterised onto a
// scene's grid by GDAL's rasteriser.
//
// Each feature's class is an integer field (1, 2, ...; 0 stays
// unlabelled). Geometries are reprojected from the layer's CRS to the
// scene's when they differ; a pixel is burnt when its centre lies inside a
// polygon (or, with all_touched, when the polygon touches it), points and
// lines burn the pixels they touch. A pixel inside features of two
// different classes is refused, never given to one of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readers.hpp"

namespace elm::raster {

struct VectorSource {
  std::string path;
  std::string layer;        // empty: the file's only layer
  std::string class_field;  // integer field of the class
  std::string name_field;   // optional text field naming the class
  bool all_touched = false;
};

struct VectorLabels {
  // One band, the scene's rows and columns: the class of every pixel, 0
  // outside every feature. format "OGR <driver>"; files the vector's.
  Raster labels;
  // Per pixel (row by row), the id (FID) of the feature it was burnt from,
  // -1 outside every feature. Where features of one class overlap, the
  // one read last.
  std::vector<std::int64_t> feature;
  // Class -> name, from name_field (empty without one).
  std::map<std::int64_t, std::string> class_names;
  std::string layer;         // the layer read
  std::uint64_t features = 0;  // features read (with a geometry)
  bool reprojected = false;  // the layer's CRS differed from the scene's
};

// Rasterises source onto the grid of a scene of width x height pixels
// with georeferencing georef (read from scene_path, named in messages).
// Throws InputError naming the file for: a file OGR cannot open, a layer
// missing or not named among several, a class field missing or not
// numeric, a class that is not a whole number from 1 to 2^31 - 1 or is
// missing, a class named two ways, a layer or scene without a CRS (both
// CRSs named), a scene without a geotransform, no pixel labelled, and a
// pixel inside features of two classes (the first such pixel, its
// classes and the count of such pixels named).
VectorLabels rasterise_vector(const VectorSource &source, std::uint32_t width,
                              std::uint32_t height, const Georef &georef,
                              const std::string &scene_path);

// Whether path opens as a vector dataset (and not as a raster).
bool is_vector_file(const std::string &path);

}  // namespace elm::raster
