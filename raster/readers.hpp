// readers.hpp: the rasters the tools read, whatever their format.
//
// A raster is rows x columns x bands samples held as doubles, in the
// layout of the file: PV when the file interleaves by pixel (band k of
// pixel p at p * bands + k), BV otherwise (band k of pixel p at
// p + rows * columns * k). Pixels are numbered row by row, p = r * width + c.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "georef.hpp"

namespace elm::raster {

// An input the tool cannot use; what() names the file and the problem.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How the samples of a raster lie in memory (the host's names for them):
// PV interleaved by pixel, BV band-sequential.
enum class Layout { BV, PV };

// What a file says of its bands (GDAL rasters; empty for MATLAB and .npy).
// Each list is empty or holds one entry per band.
struct BandInfo {
  std::vector<std::string> names;    // ENVI "band names", else GDAL band descriptions
  std::vector<double> wavelengths;   // ENVI "wavelength", GDAL band metadata "wavelength"
  std::string wavelength_units;      // as the file gives them ("Nanometers", ...)
  std::vector<int> bbl;              // ENVI bad-band list: 1 good, 0 bad
  // Each band's NoData value (ENVI "data ignore value", GeoTIFF NoData);
  // unset for a band without one.
  std::vector<std::optional<double>> nodata;
  bool any_nodata() const {
    for (const auto &v : nodata)
      if (v) return true;
    return false;
  }
};

struct Raster {
  std::uint32_t width = 0;   // columns
  std::uint32_t height = 0;  // rows
  std::uint32_t bands = 0;
  Layout layout = Layout::BV;
  std::vector<double> samples;
  Georef georef;
  std::string format;    // e.g. "MATLAB v5", "MATLAB v7.3", "NumPy", "GDAL ENVI"
  std::string variable;  // the MATLAB variable read, else empty
  // The first band's NoData value when the file has one (GDAL rasters).
  std::optional<double> nodata;
  BandInfo band_info;
  // Every file the samples came from (for an ENVI scene, its header and
  // data file), so that no output replaces one of them.
  std::vector<std::string> files;

  std::size_t pixels() const { return static_cast<std::size_t>(width) * height; }
  // Band b of the pixel in row r, column c, whatever the layout.
  double at(std::uint32_t r, std::uint32_t c, std::uint32_t b) const {
    const std::size_t p = static_cast<std::size_t>(r) * width + c;
    return layout == Layout::PV ? samples[p * bands + b] : samples[p + pixels() * b];
  }
};

// Reads the raster in path: a MATLAB file (v4, v5 compressed or not, v7.3)
// through matio, a NumPy .npy file, or anything GDAL reads (ENVI in BSQ,
// BIL or BIP, GeoTIFF, ...). The format is chosen by the file's first
// bytes, then by its extension. An ENVI scene may be named by its .hdr.
// variable picks a MATLAB variable; empty takes the file's one numeric
// array. Arrays are rows x columns (one band) or rows x columns x bands.
// Up to `threads` threads share the decoding and reordering of the
// samples (and, for ENVI and GeoTIFF, the reading); the samples are the
// same whatever their number. Throws InputError.
Raster read_raster(const std::string &path, const std::string &variable, unsigned threads = 1);

// How read_raster reads path, from the file's first bytes, then its
// extension. Throws InputError for a file that cannot be opened and for a
// variable named for a file that is not MATLAB.
enum class RasterKind { Matlab, Npy, EnviHeader, Gdal };
RasterKind raster_kind(const std::string &path, const std::string &variable);

// The data file beside an ENVI header. Throws InputError.
std::string envi_data_file(const std::string &hdr);

// Refuses (InputError) a raw raster (ENVI, ...) opened as dataset (a
// GDALDatasetH) whose data file is shorter than its header says: GDAL
// would read zeros past its end without an error.
void check_raw_extent(void *dataset, const std::string &path);

// The extension of a file name after its last dot, in lower case; "" when none.
std::string lower_extension(const std::string &path);

}  // namespace elm::raster
