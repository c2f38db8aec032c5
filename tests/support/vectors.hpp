// Vector layers written by the tests themselves through OGR: features
// given in the UTM 33N grid of scenes.hpp (kTransform), stored in the
// layer's own CRS.
#pragma once

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "scenes.hpp"

namespace fixture {

struct VectorFeature {
  std::string wkt;  // in EPSG:32633 coordinates
  std::int64_t label = 0;
  std::string name;  // empty: the name field left null
};

// The rectangle of whole pixels rows [r0, r1) x columns [c0, c1) of the
// kTransform grid, as WKT in its coordinates.
inline std::string pixel_box(int r0, int r1, int c0, int c1) {
  const double x0 = kTransform[0] + c0 * kTransform[1], x1 = kTransform[0] + c1 * kTransform[1];
  const double y0 = kTransform[3] + r0 * kTransform[5], y1 = kTransform[3] + r1 * kTransform[5];
  return "POLYGON((" + std::to_string(x0) + " " + std::to_string(y0) + "," + std::to_string(x1) +
         " " + std::to_string(y0) + "," + std::to_string(x1) + " " + std::to_string(y1) + "," +
         std::to_string(x0) + " " + std::to_string(y1) + "," + std::to_string(x0) + " " +
         std::to_string(y0) + "))";
}

// The centre of pixel (r, c) as a WKT point.
inline std::string pixel_point(int r, int c) {
  return "POINT(" + std::to_string(kTransform[0] + (c + 0.5) * kTransform[1]) + " " +
         std::to_string(kTransform[3] + (r + 0.5) * kTransform[5]) + ")";
}

// Writes a one-layer vector file (driver "GPKG", "GeoJSON", ...) holding
// features with an integer field "class" and a text field "name", its CRS
// EPSG:epsg (0: none; the coordinates are then left in EPSG:32633).
inline void write_vector(const std::string &path, const std::vector<VectorFeature> &features,
                         int epsg = 32633, const char *driver = "GPKG",
                         const char *layer_name = "fields") {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName(driver), path.c_str(), 0, 0, 0, GDT_Unknown,
                               nullptr);
  if (!ds) throw std::runtime_error("cannot create " + path);
  OGRSpatialReferenceH utm = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(utm, 32633);
  OSRSetAxisMappingStrategy(utm, OAMS_TRADITIONAL_GIS_ORDER);
  OGRSpatialReferenceH srs = nullptr;
  OGRCoordinateTransformationH to_layer = nullptr;
  if (epsg) {
    srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, epsg);
    OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
    if (epsg != 32633) to_layer = OCTNewCoordinateTransformation(utm, srs);
  }
  OGRLayerH layer = GDALDatasetCreateLayer(ds, layer_name, srs, wkbUnknown, nullptr);
  OGRFieldDefnH cls = OGR_Fld_Create("class", OFTInteger);
  OGR_L_CreateField(layer, cls, TRUE);
  OGR_Fld_Destroy(cls);
  OGRFieldDefnH name = OGR_Fld_Create("name", OFTString);
  OGR_L_CreateField(layer, name, TRUE);
  OGR_Fld_Destroy(name);
  for (const VectorFeature &f : features) {
    OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    OGR_F_SetFieldInteger64(feature, 0, f.label);
    if (!f.name.empty()) OGR_F_SetFieldString(feature, 1, f.name.c_str());
    OGRGeometryH g = nullptr;
    char *text = const_cast<char *>(f.wkt.c_str());
    OGR_G_CreateFromWkt(&text, nullptr, &g);
    if (to_layer) OGR_G_Transform(g, to_layer);
    OGR_F_SetGeometryDirectly(feature, g);
    const OGRErr created = OGR_L_CreateFeature(layer, feature);
    OGR_F_Destroy(feature);
    if (created != OGRERR_NONE) throw std::runtime_error("cannot write a feature to " + path);
  }
  if (to_layer) OCTDestroyCoordinateTransformation(to_layer);
  if (srs) OSRDestroySpatialReference(srs);
  OSRDestroySpatialReference(utm);
  GDALClose(ds);
}

}  // namespace fixture
