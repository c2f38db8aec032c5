// valid_pixels.hpp: the pixels a tool skips, and the bands it uses.
//
// A pixel is skipped when a mask (--mask: pixels > 0 are classified) says
// so or when any band holds that band's NoData value (ENVI "data ignore
// value", GeoTIFF NoData; a NaN NoData matches NaN). Skipped pixels are
// never drawn for training, take no part in the scaling's range, and get
// class 0 (NoData) in every output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "readers.hpp"

namespace elm::raster {

// Pixels skipped, by reason (a pixel outside the mask is counted there
// only).
struct Skipped {
  std::uint64_t mask = 0, nodata = 0;
  std::uint64_t total() const { return mask + nodata; }
};

// Reads the mask in path: one band, the scene's rows and columns; 1 per
// pixel > 0 (classified), 0 else (NaN included). The files read are
// added to *files when given. Throws InputError.
std::vector<std::uint8_t> read_mask(const std::string &path, std::uint32_t width,
                                    std::uint32_t height, const std::string &image_path,
                                    std::vector<std::string> *files = nullptr);

// Whether the pixel's samples (one per band, `stride` apart) hold, in one
// of the bands listed, that band's NoData value; nodata as
// BandInfo::nodata (empty: none).
inline bool holds_nodata(const double *sample, std::size_t stride,
                         const std::vector<std::optional<double>> &nodata,
                         const std::vector<std::uint32_t> &bands) {
  if (nodata.empty()) return false;
  for (const std::uint32_t b : bands) {
    if (!nodata[b]) continue;
    const double v = sample[b * stride], n = *nodata[b];
    if (v == n || (v != v && n != n)) return true;
  }
  return false;
}

// Per pixel of image (row by row), 1 when it is skipped: outside mask
// (empty: no mask) or holding NoData in one of the bands used (the bands
// a model leaves out are not looked at). Counts into *counts.
std::vector<std::uint8_t> skipped_pixels(const Raster &image, const std::vector<std::uint8_t> &mask,
                                         const std::vector<std::uint32_t> &bands, Skipped *counts);

// Every band of a scene of `bands` bands, 0 to bands - 1.
std::vector<std::uint32_t> all_bands(std::uint32_t bands);

// ---- bands

// The bands (from 0) --bad-bands leaves in: "auto" drops the bands ENVI's
// bbl marks 0 (none when the file has no bbl); else a list of bands from
// 1, "1,5,100-110". Empty text keeps every band. Throws InputError
// (naming image_path) for a band outside 1..bands or a bad list.
std::vector<std::uint32_t> used_bands(const std::string &text, const BandInfo &info,
                                      std::uint32_t bands, const std::string &image_path);

// The first band (from 0) whose wavelength differs from the model's by
// more than tolerance times the model's (0.001: 1 nm at 1000 nm, whatever
// the unit), or the first band one list lacks; nullopt when all agree.
std::optional<std::size_t> first_wavelength_difference(const std::vector<double> &model,
                                                       const std::vector<double> &scene,
                                                       double tolerance);

}  // namespace elm::raster
