// windows.hpp: a scene read in windows of whole rows, as a model takes it.
//
// A window of rows [first, first + count) is written pixel-major: sample b
// of the window's pixel p = (r - first) * width + c at out[p * bands + b],
// the n x d row-major matrix a model classifies. Rasters GDAL reads (ENVI,
// GeoTIFF, ...) are read window by window from the file; a NumPy .npy file
// is memory-mapped; a MATLAB file is read whole first, as its format needs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readers.hpp"

namespace elm::raster {

class SceneReader {
 public:
  virtual ~SceneReader() = default;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t bands() const { return bands_; }
  const Georef &georef() const { return georef_; }
  const std::string &format() const { return format_; }
  // Names, wavelengths, bad bands and NoData of the bands (GDAL rasters).
  const BandInfo &band_info() const { return band_info_; }
  // False when the whole scene was read into memory at open (MATLAB).
  bool streamed() const { return streamed_; }

  // Reads rows [first, first + count) into out (count * width * bands
  // doubles). On entry first + count <= height. Throws InputError. Calls
  // may come from another thread than the one that opened the scene, one
  // at a time.
  virtual void read_rows(std::uint32_t first, std::uint32_t count, double *out) = 0;
  // The same for rows read again as a neighbourhood's halo: a reader that
  // counts what it reads (skipped pixels) does not count them.
  virtual void read_halo_rows(std::uint32_t first, std::uint32_t count, double *out) {
    read_rows(first, count, out);
  }

 protected:
  std::uint32_t width_ = 0, height_ = 0, bands_ = 0;
  Georef georef_;
  std::string format_;
  BandInfo band_info_;
  bool streamed_ = true;
};

// Opens the scene in path, the format chosen as read_raster chooses it;
// variable names a MATLAB variable. Throws InputError.
std::unique_ptr<SceneReader> open_scene(const std::string &path, const std::string &variable);

// A scene seen through a mask, its bands' NoData and a choice of bands:
// rows are read from scene whole, then each pixel keeps the bands listed
// (in that order); a pixel outside mask (one flag per scene pixel, row by
// row; empty for none) or holding a band's NoData in one of those bands
// gets NaN in every band, so that a model gives it no class. Pixels so
// skipped are counted in *counts (which must outlive the reader), for the
// rows read, and on_skip (when given) hears each one's scene pixel index,
// on the thread that reads.
struct Skipped;
std::unique_ptr<SceneReader> select_pixels_and_bands(
    std::unique_ptr<SceneReader> scene, std::vector<std::uint32_t> bands,
    std::vector<std::uint8_t> mask, Skipped *counts,
    std::function<void(std::size_t)> on_skip = {});

// The default rows per window: about 64 MiB of samples and hidden-layer
// values per window (width * (bands + neurons + classes) doubles per
// row), at least one row and at most the scene's height.
std::uint32_t default_block_rows(std::uint32_t width, std::uint32_t height, std::uint32_t bands,
                                 std::uint64_t neurons, std::uint64_t classes);

// The georeferencing of the window starting at row first: the origin moved
// down first rows. A scene without a geotransform gets the pixel grid
// (0, 1, 0, -first, 0, -1), so that windows stack where they lie when put
// together (gdalbuildvrt, gdal_merge.py).
Georef window_georef(const Georef &scene, std::uint32_t first);

}  // namespace elm::raster
