// Small scenes written by the tests themselves in every input format of
// the tools: a cube whose sample (r, c, b) is value(r, c, b).
#pragma once

#include <cpl_conv.h>
#include <gdal.h>
#include <matio.h>
#include <ogr_srs_api.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_bytes.hpp"
#include "scratch.hpp"

namespace fixture {

struct Cube {
  std::uint32_t rows, cols, bands;
  std::function<double(std::uint32_t, std::uint32_t, std::uint32_t)> value;
};

inline Cube counting_cube() {
  return {4, 5, 3, [](std::uint32_t r, std::uint32_t c, std::uint32_t b) {
            return 100.0 * b + 10.0 * r + c;
          }};
}

// A cube whose samples tell row, column and band apart, none of them a
// whole number.
inline Cube distinct_cube(std::uint32_t rows, std::uint32_t cols, std::uint32_t bands) {
  return {rows, cols, bands, [](std::uint32_t r, std::uint32_t c, std::uint32_t b) {
            return r * 1000.0 + c * 10.0 + b + 0.25;
          }};
}

// A cube over pixel-major samples: (r, c, b) at (r * cols + c) * bands + b.
inline Cube pixels_cube(std::uint32_t rows, std::uint32_t cols, std::uint32_t bands,
                        std::vector<double> pixels) {
  auto held = std::make_shared<const std::vector<double>>(std::move(pixels));
  return {rows, cols, bands,
          [held, cols, bands](std::uint32_t r, std::uint32_t c, std::uint32_t b) {
            return (*held)[(static_cast<std::size_t>(r) * cols + c) * bands + b];
          }};
}

// A scene of three well-separated classes in vertical stripes with an
// unlabelled border row: labels(r, c) and a spectrum per class.
inline std::uint32_t stripe_label(std::uint32_t r, std::uint32_t c, std::uint32_t cols) {
  if (r == 0) return 0;
  return 1 + c * 3 / cols;
}
inline Cube stripe_scene(std::uint32_t rows = 12, std::uint32_t cols = 12,
                         std::uint32_t bands = 6) {
  return {rows, cols, bands, [cols](std::uint32_t r, std::uint32_t c, std::uint32_t b) {
            const std::uint32_t k = 1 + c * 3 / cols;  // the border row keeps its stripe's spectrum
            const std::uint32_t hash = (r * 73856093u) ^ (c * 19349663u) ^ (b * 83492791u);
            const double noise = static_cast<double>(hash % 1000u) / 1000.0;
            return 100.0 * k * (1.0 + 0.3 * ((b + k) % 3)) + 40.0 * noise;
          }};
}
inline Cube stripe_truth(std::uint32_t rows = 12, std::uint32_t cols = 12) {
  return {rows, cols, 1, [cols](std::uint32_t r, std::uint32_t c, std::uint32_t) {
            return static_cast<double>(stripe_label(r, c, cols));
          }};
}

// Column-major samples, as MATLAB and Fortran-order NumPy store them.
template <class T>
std::vector<T> column_major(const Cube &cube) {
  std::vector<T> out(static_cast<std::size_t>(cube.rows) * cube.cols * cube.bands);
  for (std::uint32_t b = 0; b < cube.bands; ++b)
    for (std::uint32_t c = 0; c < cube.cols; ++c)
      for (std::uint32_t r = 0; r < cube.rows; ++r)
        out[r + cube.rows * (c + static_cast<std::size_t>(cube.cols) * b)] =
            static_cast<T>(cube.value(r, c, b));
  return out;
}

// Pixel-major samples, as the model takes them and C-order NumPy stores
// them.
template <class T = double>
std::vector<T> pixel_major(const Cube &cube) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(cube.rows) * cube.cols * cube.bands);
  for (std::uint32_t r = 0; r < cube.rows; ++r)
    for (std::uint32_t c = 0; c < cube.cols; ++c)
      for (std::uint32_t b = 0; b < cube.bands; ++b)
        out.push_back(static_cast<T>(cube.value(r, c, b)));
  return out;
}

// A north-up 30 m grid and its projection, UTM zone 33N (EPSG:32633).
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

// ---- GDAL: ENVI (INTERLEAVE=BSQ, BIL or BIP), GeoTIFF (PIXEL or BAND);
// options are further creation options such as "TILED=YES". Throws when
// the file cannot be written.
inline void write_gdal(const std::string &path, const Cube &cube, const char *driver,
                       GDALDataType type, const char *interleave = nullptr,
                       const double *transform = nullptr, const char *wkt = nullptr,
                       const double *nodata = nullptr, std::vector<std::string> options = {}) {
  GDALAllRegister();
  if (interleave) options.push_back(std::string("INTERLEAVE=") + interleave);
  std::vector<char *> list;
  for (auto &o : options) list.push_back(o.data());
  list.push_back(nullptr);
  GDALDatasetH ds =
      GDALCreate(GDALGetDriverByName(driver), path.c_str(), static_cast<int>(cube.cols),
                 static_cast<int>(cube.rows), static_cast<int>(cube.bands), type, list.data());
  if (!ds) throw std::runtime_error("cannot create " + path);
  std::vector<double> plane(static_cast<std::size_t>(cube.rows) * cube.cols);
  bool written = true;
  for (std::uint32_t b = 0; b < cube.bands && written; ++b) {
    for (std::uint32_t r = 0; r < cube.rows; ++r)
      for (std::uint32_t c = 0; c < cube.cols; ++c)
        plane[static_cast<std::size_t>(r) * cube.cols + c] = cube.value(r, c, b);
    written = GDALRasterIO(GDALGetRasterBand(ds, static_cast<int>(b) + 1), GF_Write, 0, 0,
                           static_cast<int>(cube.cols), static_cast<int>(cube.rows), plane.data(),
                           static_cast<int>(cube.cols), static_cast<int>(cube.rows), GDT_Float64, 0,
                           0) == CE_None;
  }
  if (transform) GDALSetGeoTransform(ds, const_cast<double *>(transform));
  if (wkt) GDALSetProjection(ds, wkt);
  if (nodata) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), *nodata);
  GDALClose(ds);
  if (!written) throw std::runtime_error("cannot write " + path);
}

// Band band (from 1) of a raster as doubles, row by row; empty when it
// cannot be read.
inline std::vector<double> read_band(const std::string &path, int band) {
  GDALAllRegister();
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  if (!ds) return {};
  const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
  std::vector<double> v(static_cast<std::size_t>(w) * h);
  if (GDALRasterIO(GDALGetRasterBand(ds, band), GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float64, 0,
                   0) != CE_None)
    v.clear();
  GDALClose(ds);
  return v;
}

// ---- MATLAB through matio (v5 compressed or not, v7.3).
template <class T>
void write_mat(const std::string &path, const std::vector<std::pair<std::string, Cube>> &vars,
               mat_ft version, matio_compression compression, matio_classes cls, matio_types type) {
  mat_t *mat = Mat_CreateVer(path.c_str(), nullptr, version);
  if (!mat) return;
  for (const auto &[name, cube] : vars) {
    std::vector<T> data = column_major<T>(cube);
    size_t dims[3] = {cube.rows, cube.cols, cube.bands};
    matvar_t *var =
        Mat_VarCreate(name.c_str(), cls, type, cube.bands > 1 ? 3 : 2, dims, data.data(), 0);
    Mat_VarWrite(mat, var, compression);
    Mat_VarFree(var);
  }
  Mat_Close(mat);
}

// ---- NumPy .npy, version 1.0, written by hand.
template <class T>
void write_npy(const std::string &path, const Cube &cube, const std::string &descr, bool fortran,
               bool big_endian = false) {
  std::ostringstream shape;
  shape << "(" << cube.rows << ", " << cube.cols;
  if (cube.bands > 1) shape << ", " << cube.bands;
  shape << ")";
  std::string header = "{'descr': '" + descr +
                       "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': " + shape.str() + ", }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  header += '\n';
  std::vector<T> data = fortran ? column_major<T>(cube) : pixel_major<T>(cube);
  if (big_endian) {
    for (T &v : data) {
      auto *p = reinterpret_cast<unsigned char *>(&v);
      std::reverse(p, p + sizeof(T));
    }
  }
  std::ofstream out(path, std::ios::binary);
  out.write("\x93NUMPY\x01\x00", 8);
  const std::uint16_t len = static_cast<std::uint16_t>(header.size());
  out.put(static_cast<char>(len & 0xff));
  out.put(static_cast<char>(len >> 8));
  out << header;
  out.write(reinterpret_cast<const char *>(data.data()),
            static_cast<std::streamsize>(data.size() * sizeof(T)));
}

// The stripe scene as .npy files in dir: image.npy (12 x 12 x 6 doubles)
// and gt.npy (bytes).
inline void write_stripes(const ScratchDir &dir) {
  write_npy<double>(dir.file("image.npy"), stripe_scene(), "<f8", false);
  write_npy<std::uint8_t>(dir.file("gt.npy"), stripe_truth(), "|u1", false);
}

inline void write_file(const std::string &path, const std::string &content) {
  write_all(path, content);
}
inline std::string read_file(const std::string &path) { return read_all(path); }

}  // namespace fixture
