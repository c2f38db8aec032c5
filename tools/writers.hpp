// writers.hpp: output files that appear whole or not at all, and the
// class-map writers elm-classify has of its own (PNG, GeoTIFF).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "readers.hpp"

namespace cli {

// An output the tool cannot write; what() names the file and the problem.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The 17-colour palette of the plug-in's PPM writer: class c in palette[c].
extern const std::array<std::array<std::uint8_t, 3>, 17> kPalette;

enum class MapFormat { Png, Tiff, Ppm, Pgm, Txt };
// The map format named by the file's extension, if any.
std::optional<MapFormat> map_format(const std::string &path);

// A file written under a temporary name in its target directory and
// renamed over path once complete. The constructor creates the temporary
// (so a missing or read-only directory shows at once); the destructor and
// a fatal signal remove it unless it was published.
class OutputFile {
 public:
  explicit OutputFile(std::string path);  // throws OutputError
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  const std::string &path() const { return path_; }
  const std::string &temp() const { return temp_; }
  // Checks that the temporary holds expected bytes (when given). Throws
  // OutputError.
  void finish(std::optional<std::uint64_t> expected = std::nullopt);
  // Gives the finished temporary the usual permissions and renames it
  // over path. Throws OutputError.
  void publish();

 private:
  std::string path_;
  std::string temp_;
  int slot_ = -1;  // entry in the signal handler's list
};

// Removes the temporaries of live OutputFiles when SIGINT, SIGTERM, SIGHUP
// or SIGPIPE ends the process, and ignores SIGXFSZ so that a file-size limit
// makes writes fail instead of killing the process.
void install_output_signal_handlers();

// Writes text into out's temporary, checking every step, and finishes it.
void write_text(OutputFile &out, const std::string &text);

// Class maps, width x height classes row by row; each finishes out after
// reading the file back.
// A paletted PNG whose pixel values are the class numbers (0 .. 16).
void write_png(OutputFile &out, const std::vector<int> &map, std::uint32_t width,
               std::uint32_t height);
// A GeoTIFF of the smallest unsigned type holding classes 0 .. classes,
// with the palette when it covers them and georef when it is not empty.
void write_geotiff(OutputFile &out, const std::vector<int> &map, std::uint32_t width,
                   std::uint32_t height, std::uint32_t classes, const Georef &georef);

// Sizes of the files the plug-in's writers produce, to check them by.
std::uint64_t ppm_size(std::uint32_t width, std::uint32_t height);
std::uint64_t pgm_size(std::uint32_t width, std::uint32_t height, std::uint32_t maxval);
std::uint64_t txt_size(const std::vector<int> &map);

}  // namespace cli
