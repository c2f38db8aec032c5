// Small scenes written by the tests themselves, in the formats elm-predict reads.
#pragma once

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "npy.hpp"

namespace fixture {

// A sample that tells row, column and band apart.
inline double sample(std::uint32_t r, std::uint32_t c, std::uint32_t b) {
  return r * 1000.0 + c * 10.0 + b + 0.25;
}

// The scene as the model takes it: pixel-major, n x d row-major.
inline std::vector<double> pixel_major(std::uint32_t rows, std::uint32_t cols,
                                       std::uint32_t bands) {
  std::vector<double> out;
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < cols; ++c)
      for (std::uint32_t b = 0; b < bands; ++b) out.push_back(sample(r, c, b));
  return out;
}

inline const std::array<double, 6> kTransform = {500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0};

inline std::string utm_wkt() {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, 32633);
  char *wkt = nullptr;
  OSRExportToWkt(srs, &wkt);
  std::string out = wkt;
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  return out;
}

// Writes pixels (pixel-major doubles) through a GDAL driver ("ENVI",
// "GTiff") with creation options such as "INTERLEAVE=BIP"; georeferenced
// with kTransform and UTM 33N when georef is set.
inline void write_gdal(const std::string &path, const char *driver, std::uint32_t rows,
                       std::uint32_t cols, std::uint32_t bands, const std::vector<double> &pixels,
                       GDALDataType type, std::vector<const char *> options = {},
                       bool georef = false) {
  GDALAllRegister();
  options.push_back(nullptr);
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName(driver), path.c_str(), static_cast<int>(cols),
                               static_cast<int>(rows), static_cast<int>(bands), type,
                               const_cast<char **>(options.data()));
  if (georef) {
    double t[6];
    std::copy(kTransform.begin(), kTransform.end(), t);
    GDALSetGeoTransform(ds, t);
    GDALSetProjection(ds, utm_wkt().c_str());
  }
  const GSpacing pixel = sizeof(double) * bands;
  const CPLErr err = GDALDatasetRasterIOEx(
      ds, GF_Write, 0, 0, static_cast<int>(cols), static_cast<int>(rows),
      const_cast<double *>(pixels.data()), static_cast<int>(cols), static_cast<int>(rows),
      GDT_Float64, static_cast<int>(bands), nullptr, pixel, pixel * cols, sizeof(double), nullptr);
  GDALClose(ds);
  if (err != CE_None) throw std::runtime_error("cannot write " + path);
}

// A .npy file of shape (rows, cols, bands) holding T, C or Fortran order.
template <class T>
inline void write_npy(const std::string &path, std::uint32_t rows, std::uint32_t cols,
                      std::uint32_t bands, const std::vector<double> &pixels, bool fortran) {
  std::string header = elm::npy::make_header(elm::npy::descr_of<T>(), {rows, cols, bands});
  if (fortran) {
    // Same length: one more space of padding before the closing newline.
    header.replace(header.find("False"), 5, "True");
    header.insert(header.size() - 1, " ");
  }
  std::ofstream out(path, std::ios::binary);
  out << header;
  auto put = [&](std::size_t i) {
    const T v = static_cast<T>(pixels[i]);
    out.write(reinterpret_cast<const char *>(&v), sizeof v);
  };
  if (!fortran) {
    for (std::size_t i = 0; i < pixels.size(); ++i) put(i);
    return;
  }
  for (std::uint32_t b = 0; b < bands; ++b)
    for (std::uint32_t c = 0; c < cols; ++c)
      for (std::uint32_t r = 0; r < rows; ++r)
        put((static_cast<std::size_t>(r) * cols + c) * bands + b);
}

}  // namespace fixture
