// map_writers.hpp: the one family of class-map writers every tool uses,
// and the class scores, written window by window.
//
// A map holds one class label per pixel, rows in order, 0 meaning "no
// class" (a pixel with a non-finite sample). Every writer creates its
// temporary files when it is made (so a missing or read-only directory
// shows before any work) and writes the rows as they come, so that no
// more than a window, or the map itself for the formats that are written
// whole (PNG), is held in memory.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "palette.hpp"
#include "readers.hpp"
#include "output_file.hpp"

namespace elm::raster {

// Colours of the classes in GeoTIFF and PNG maps (palette.hpp).
using elm::kClassPalette;

// The 17 colours of the plug-in's PPM writer, class c in entry c; the .ppm
// maps keep them.
extern const std::array<std::array<std::uint8_t, 3>, 17> kPpmPalette;

enum class MapFormat { Tiff, Png, Npy, Ppm, Pgm, Txt };
// The format named by the file's extension (.tif/.tiff, .png, .npy, .ppm,
// .pgm, .txt), if any.
std::optional<MapFormat> map_format(const std::string &path);

// How GeoTIFF outputs are written: GDAL's GTiff driver (tiled 256 x 256,
// DEFLATE) or a Cloud Optimized GeoTIFF (the COG driver, from a GTiff
// written first beside it), creation options NAME=VALUE passed to the
// driver over the defaults, and overviews.
struct TiffOptions {
  bool cog = false;
  std::vector<std::string> creation;  // NAME=VALUE, each replacing a default of NAME
  // GTiff: internal overviews (2, 4, ... until under 256 pixels a side),
  // nearest for class maps and average for scores. COG: the driver's own
  // (AUTO) whatever this says, with the same resampling.
  bool overviews = false;
};

// Whether path asks for a COG by its name (".cog.tif", ".cog.tiff").
bool cog_name(const std::string &path);

struct MapShape {
  std::uint32_t width = 0, height = 0;
  std::int64_t min_label = 1, max_label = 1;  // of the classes the map may hold
  Georef georef;                              // empty: none written
  // The classes' names and colours ("#rrggbb") by label: GeoTIFF and PNG
  // maps take the colours over the palette's, GeoTIFF maps the names as
  // the band's category names (in GDAL's NAME.aux.xml beside the file).
  std::map<std::int64_t, std::string> names, colours;
  TiffOptions tiff;
};

class MapWriter {
 public:
  virtual ~MapWriter() = default;
  // Writes count rows of labels (count * width values, row by row) after
  // the rows already written. Throws OutputError.
  virtual void write_rows(std::uint32_t count, const std::int64_t *labels) = 0;
  // Completes and checks the files once every row is written. Throws
  // OutputError.
  virtual void finish() = 0;
  // The files to publish once finished (the map and its side files).
  std::vector<OutputFile *> files();

 protected:
  std::vector<std::unique_ptr<OutputFile>> files_;
};

// The writer for path's format: GeoTIFF (tiled, compressed, palette when
// the labels are at most 32, NoData 0, georeferencing), PNG (paletted,
// labels at most 255; world file .pgw and .aux.xml beside it when
// georeferenced), .npy (rows x columns of the smallest unsigned type
// holding the labels), and elm-classify's .ppm (its 17-colour palette,
// labels at most 16), .pgm (grey level = label, at most 255) and .txt (one
// label per line). Throws OutputError for an unknown extension, labels the
// format cannot hold, or a temporary that cannot be created.
std::unique_ptr<MapWriter> make_map_writer(const std::string &path, const MapShape &shape);
// The same over a map file already created (its temporary made early); the
// side files are created here.
std::unique_ptr<MapWriter> make_map_writer(std::unique_ptr<OutputFile> file, const MapShape &shape);

// The largest label a map of this format holds (the .ppm palette's, the
// byte of .png and .pgm, GeoTIFF's 32 bits, any for .npy and .txt).
std::int64_t largest_label(MapFormat format);

// Sizes of the files the plug-in's writers produce, to check them by.
std::uint64_t ppm_size(std::uint32_t width, std::uint32_t height);
std::uint64_t pgm_size(std::uint32_t width, std::uint32_t height, std::uint32_t maxval);
std::uint64_t txt_size(const std::vector<int> &map);

// The bands of a scores GeoTIFF: float32 (NoData NaN), or UInt16 holding
// round(value / scale) (NoData 65535, the scale in GDAL's band scale, so
// that a reader's unscaled value is the value), one description per band
// and, for class bands, the class label in the band's metadata CLASS.
struct ScoreBands {
  std::vector<std::string> descriptions;
  std::vector<std::int64_t> labels;  // empty: not class bands
  bool uint16 = false;
  double scale = 1.0;
  TiffOptions tiff;
};

// Scores of every pixel as a GeoTIFF of one band per score, written window
// by window (overviews by average).
class ScoresWriter {
 public:
  // The K scores of classes: bands described "class <labels[k]>", float32.
  ScoresWriter(const std::string &path, std::uint32_t width, std::uint32_t height,
               const std::vector<std::int64_t> &labels, const Georef &georef,
               const TiffOptions &tiff = {});
  ScoresWriter(const std::string &path, std::uint32_t width, std::uint32_t height,
               const ScoreBands &bands, const Georef &georef);
  ~ScoresWriter();
  ScoresWriter(const ScoresWriter &) = delete;
  ScoresWriter &operator=(const ScoresWriter &) = delete;
  // Writes count rows of scores (count * width pixels of K values,
  // pixel-major; for UInt16 bands the stored integers) after the rows
  // already written. Throws OutputError.
  void write_rows(std::uint32_t count, const double *scores);
  void finish();
  OutputFile &file() { return file_; }
  std::vector<OutputFile *> files();  // the file and its side files

 private:
  struct Handle;
  OutputFile file_;
  std::unique_ptr<Handle> ds_;
  std::uint32_t width_, height_, next_ = 0;
  int classes_;
  TiffOptions tiff_;
};

}  // namespace elm::raster
