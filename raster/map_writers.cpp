// Class maps and scores written window by window: GeoTIFF, PNG, .npy, and
// the PPM, PGM and text formats of the plug-in.
#include "map_writers.hpp"

#include <cpl_string.h>
#include <gdal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "gdal_support.hpp"
#include "npy.hpp"

namespace elm::raster {

// Turns rows of class labels or scores into checked output files. make_map_writer picks a writer
// from the extension once the model's labels are known to fit the format; the caller then passes
// rows from the top down, each call continuing where the last one stopped, and ends with one
// finish(). GeoTIFF maps and ScoresWriter share TiffFile, which drives GDAL; .npy, PPM, PGM and
// text go through StreamedMap and Stream; a PNG is held in memory until finish(). Data goes to the
// temporary of an OutputFile, whose own finish() is called only after the writer's checks, and
// failures throw OutputError.
const std::array<std::array<std::uint8_t, 3>, 17> kPpmPalette = {{
    {0, 0, 0},
    {0, 0, 191},
    {0, 0, 255},
    {0, 64, 255},
    {0, 128, 255},
    {0, 191, 255},
    {0, 255, 255},
    {64, 255, 191},
    {128, 255, 128},
    {191, 255, 64},
    {255, 255, 0},
    {255, 191, 0},
    {255, 128, 0},
    {255, 64, 0},
    {255, 0, 0},
    {191, 0, 0},
    {128, 0, 0},
}};

namespace {

// Marked noreturn so that callers may use it as the last statement of a function that returns a
// value, as make_map_writer does.
[[noreturn]] void fail(const std::string &path, const std::string &problem) {
  throw OutputError(path + ": " + problem);
}

// NAME=VALUE options: the defaults, each replaced by a given option of the
// same NAME, then the given ones of other names.
std::vector<std::string> merge_options(const std::vector<std::string> &defaults,
                                       const std::vector<std::string> &given) {
  // The name is what stands before the first '=', in upper case, so "compress=LZW" replaces
  // "COMPRESS=DEFLATE". An option without '=' is compared whole.
  auto name = [](const std::string &o) {
    std::string n = o.substr(0, o.find('='));
    for (char &c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
  };
  std::vector<std::string> out;
  for (const std::string &d : defaults) {
    bool replaced = false;
    for (const std::string &g : given) replaced |= name(g) == name(d);
    if (!replaced) out.push_back(d);
  }
  // Given options are appended as they were typed, duplicates included; only defaults are ever
  // dropped.
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

// GDAL takes options as a null-terminated array of C strings. The pointers borrow from options,
// which must therefore outlive the list and stay unchanged; a temporary vector must not be passed
// here.
std::vector<const char *> option_list(const std::vector<std::string> &options) {
  std::vector<const char *> list;
  for (const std::string &o : options) list.push_back(o.c_str());
  list.push_back(nullptr);
  return list;
}

// True only when access() succeeds, so a path that cannot be looked up counts as absent too.
bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// The GeoTIFF of a map or of scores. It is written window by window
// through GDAL's GTiff driver, tiled and compressed, the block cache
// holding the tiles of the current tile row until they are whole: into the
// output's temporary, or for a COG into a scratch file beside it that the
// COG driver copies at the end (its layout, tiles then overviews, is made
// whole). GDAL keeps what a GeoTIFF cannot hold (category names) in
// NAME.aux.xml, moved to an output of its own.
class TiffFile {
 public:
  // aux, when not null, is the output GDAL's side file goes to.
  TiffFile(OutputFile &out, const TiffOptions &options, OutputFile *aux)
      : out_(out), options_(options), aux_(aux) {
    // The scratch file exists only for a COG, and written() tests for it to tell where create()
    // has to write.
    if (options.cog) scratch_ = std::make_unique<OutputFile>(out.path() + ".part.tif");
  }

  // Creates the dataset the rows are written into and returns it to the caller, who must hand the
  // same dataset to finish(). floating only picks the compression predictor: 3 is TIFF's
  // floating-point one, 2 the differencing of integers, so it has to agree with type.
  Dataset create(std::uint32_t width, std::uint32_t height, int bands, GDALDataType type,
                 const Georef &georef, bool floating) {
    gdal_register();
    GdalErrors quiet;
    GDALDriverH tiff = GDALGetDriverByName("GTiff");
    if (!tiff) fail(out_.path(), "GDAL has no GeoTIFF driver");
    const std::vector<std::string> defaults = {"TILED=YES",
                                               "BLOCKXSIZE=256",
                                               "BLOCKYSIZE=256",
                                               "COMPRESS=DEFLATE",
                                               floating ? "PREDICTOR=3" : "PREDICTOR=2",
                                               "BIGTIFF=IF_SAFER",
                                               "INTERLEAVE=PIXEL"};
    // The given options go to the driver that writes the output.
    const std::vector<std::string> options =
        options_.cog ? defaults : merge_options(defaults, options_.creation);
    auto list = option_list(options);
    // For a COG the given options belong to the COG driver, which sees them only in finish(); here
    // they would be judged against the wrong driver's list.
    if (!options_.cog) check_options(tiff, list, "GTiff");
    Dataset ds(GDALCreate(tiff, written().c_str(), static_cast<int>(width),
                          static_cast<int>(height), bands, type, const_cast<char **>(list.data())));
    if (!ds) fail(out_.path(), "cannot create" + quiet.message());
    set_georef(ds.get(), georef);
    return ds;
  }

  // Closes ds, adds the overviews, makes the COG, and checks the output:
  // no error while writing or closing, and its last row reads back (a
  // write cut short by a full disk fails there). Returns whether GDAL
  // wrote a side file (then finished in aux).
  bool finish(Dataset &ds, std::uint32_t width, std::uint32_t height, bool average) {
    // Declared before anything is closed, because the checks after each reset() ask it about
    // errors that closing raised.
    GdalErrors quiet;
    // Averaging suits scores, but the average of labels 2 and 4 would be 3, a class that may occur
    // nowhere near; maps therefore take the nearest pixel.
    const char *resampling = average ? "AVERAGE" : "NEAREST";
    if (options_.overviews && !options_.cog) {
      std::vector<int> levels;
      // Factors double until the longer side of an overview is at most 256 pixels. For a side of
      // 1000, factor 2 is added (1000 > 256), then 4 (500 > 256), and 8 is not (250), so the
      // smallest overview is 250 pixels wide. A side of 256 or less gets none. A COG skips this,
      // as its driver builds overviews itself with the RESAMPLING option.
      for (std::uint32_t f = 2, side = std::max(width, height); side / (f / 2) > 256; f *= 2)
        levels.push_back(static_cast<int>(f));
      if (!levels.empty() &&
          GDALBuildOverviews(ds.get(), resampling, static_cast<int>(levels.size()), levels.data(),
                             0, nullptr, nullptr, nullptr) != CE_None)
        fail(out_.path(), "cannot build the overviews" + quiet.message());
    }
    // Closing writes out the tiles still in GDAL's block cache, and reset() returns no status, so
    // a failed write at this point shows only in quiet.
    ds.reset();
    if (quiet.failed()) fail(out_.path(), "write failed" + quiet.message());
    if (options_.cog) {
      GDALDriverH cog = GDALGetDriverByName("COG");
      if (!cog) fail(out_.path(), "GDAL has no COG driver (GDAL 3.1 or later)");
      // The copy reads from the finished scratch file, so this must come after ds is closed:
      // before that, its last tiles may not be on disk.
      Dataset src(open_raster(scratch_->temp()));
      if (!src) fail(out_.path(), "the written file cannot be read back" + quiet.message());
      const std::vector<std::string> options = merge_options(
          {"COMPRESS=DEFLATE", "BLOCKSIZE=256", "BIGTIFF=IF_SAFER", "PREDICTOR=YES",
           std::string("RESAMPLING=") + resampling},
          options_.creation);
      auto list = option_list(options);
      // Checks the merged list against the driver that writes the output, the step create() left
      // out for a COG.
      check_options(cog, list, "COG");
      Dataset copy(GDALCreateCopy(cog, out_.temp().c_str(), src.get(), FALSE,
                                  const_cast<char **>(list.data()), nullptr, nullptr));
      if (!copy) fail(out_.path(), "cannot write the COG" + quiet.message());
      // The copy is closed before the error check because closing flushes it, and src is closed
      // before its scratch file is removed below.
      copy.reset();
      src.reset();
      if (quiet.failed()) fail(out_.path(), "write failed" + quiet.message());
      ::unlink((scratch_->temp() + ".aux.xml").c_str());
      scratch_.reset();  // removes the scratch file
    }
    // Opens the output afresh rather than trusting the handle that wrote it, so that what is read
    // comes from the file and not from the closed dataset's cache.
    Dataset back(open_raster(out_.temp().c_str()));
    if (!back)
      fail(out_.path(), "the written file cannot be read back (disk full?)" + quiet.message());
    std::vector<double> row(width);
    // GDAL numbers bands from 1. Reading as Float64 lets one buffer serve every sample type; the
    // values are dropped, only success counts. The row height - 1 requires a raster of at least
    // one row.
    for (int b = 1; b <= GDALGetRasterCount(back.get()); ++b) {
      if (GDALRasterIO(GDALGetRasterBand(back.get(), b), GF_Read, 0, static_cast<int>(height - 1),
                       static_cast<int>(width), 1, row.data(), static_cast<int>(width), 1,
                       GDT_Float64, 0, 0) != CE_None)
        fail(out_.path(),
             "the written file is incomplete (disk full or file-size limit?)" + quiet.message());
    }
    back.reset();
    out_.finish();
    const std::string gdal_aux = out_.temp() + ".aux.xml";
    // GDAL names its side file after the temporary it wrote, so it is renamed to the temporary of
    // aux_, which then goes through the same finish() as any output. Without aux_ the side file is
    // deleted and its contents are given up.
    if (aux_ && exists(gdal_aux)) {
      if (::rename(gdal_aux.c_str(), aux_->temp().c_str()) != 0)
        fail(aux_->path(), std::string("cannot write: ") + std::strerror(errno));
      aux_->finish();
      return true;
    }
    ::unlink(gdal_aux.c_str());
    return false;
  }

 private:
  // The given options must be the driver's: GDAL would only warn of a
  // misspelt one and write without it.
  void check_options(GDALDriverH driver, std::vector<const char *> &list, const char *name) {
    // Only runs the validation when the user gave options, since the defaults alone need none.
    // list holds defaults and given options together.
    GdalErrors quiet;
    if (!options_.creation.empty() &&
        !GDALValidateCreationOptions(driver, const_cast<char **>(list.data())))
      fail(out_.path(), std::string("a --co creation option is not one the ") + name +
                            " driver takes" + quiet.message());
  }

  // The file the GTiff driver writes: the scratch file's temporary for a COG, otherwise the
  // output's own.
  const std::string &written() const { return scratch_ ? scratch_->temp() : out_.temp(); }

  // out_ and aux_ are borrowed: the map or scores writer owns both, and they must live until
  // finish() has returned.
  OutputFile &out_;
  TiffOptions options_;
  OutputFile *aux_;
  std::unique_ptr<OutputFile> scratch_;
};

// The colour table of a map: the palette's colours (0 black, 1 .. 32),
// the model's colours over them, for labels up to 32, or up to 255 when
// the model gives colours (labels without one black). Empty: none.
std::vector<std::array<std::uint8_t, 3>> map_colours(const MapShape &shape) {
  std::vector<std::array<std::uint8_t, 3>> table;
  // Model colours extend the limit to 255 labels. With them, a max_label past the palette's end
  // grows the table to max_label + 1 entries; without them, such a map gets an empty table instead
  // of a partial one.
  const bool given = !shape.colours.empty();
  if (shape.max_label >= static_cast<std::int64_t>(kClassPalette.size()) &&
      !(given && shape.max_label <= 255))
    return table;
  table.assign(kClassPalette.begin(), kClassPalette.end());
  if (shape.max_label >= static_cast<std::int64_t>(table.size()))
    table.resize(static_cast<std::size_t>(shape.max_label) + 1, {0, 0, 0});
  // Entries outside the table or not seven characters long are skipped and keep the colour already
  // there. The rest are read as '#' and three pairs of hex digits: "#ff8000" gives substrings at
  // 1, 3 and 5, that is 255, 128, 0.
  for (const auto &[label, hex] : shape.colours) {
    if (label < 0 || label >= static_cast<std::int64_t>(table.size()) || hex.size() != 7) continue;
    for (int c = 0; c < 3; ++c)
      table[static_cast<std::size_t>(label)][c] =
          static_cast<std::uint8_t>(std::stoi(hex.substr(1 + 2 * c, 2), nullptr, 16));
  }
  return table;
}

// The category names of a map: entry v names value v ("no class" for 0,
// the class's name, "class LABEL" for a class without one, "" for values
// that are no class). Empty without names or for labels above 65535.
std::vector<std::string> category_names(const MapShape &shape) {
  std::vector<std::string> names;
  if (shape.names.empty() || shape.max_label > 65535) return names;
  // The position in the vector is the label, so gaps must stay as empty strings. Names for labels
  // 1 and 3 with max_label 3 give four entries: "no class", the name of 1, "", the name of 3.
  names.assign(static_cast<std::size_t>(shape.max_label) + 1, "");
  names[0] = "no class";
  for (const auto &[label, name] : shape.names)
    if (label > 0 && label <= shape.max_label) names[static_cast<std::size_t>(label)] = name;
  return names;
}

// The GeoTIFF form of a map: one band in the smallest unsigned type that holds max_label, with 0
// as NoData. files_[0] is the map and files_[1], present only when there are category names, takes
// GDAL's side file.
class TiffMap final : public MapWriter {
 public:
  TiffMap(std::unique_ptr<OutputFile> file, const MapShape &shape) : shape_(shape) {
    files_.push_back(std::move(file));
    const std::vector<std::string> categories = category_names(shape);
    if (!categories.empty())
      files_.push_back(std::make_unique<OutputFile>(files_[0]->path() + ".aux.xml"));
    // TiffFile keeps references to the OutputFile objects themselves, which sit on the heap, so
    // they stay valid when files_ grows or is moved.
    tiff_ = std::make_unique<TiffFile>(*files_[0], shape.tiff,
                                       categories.empty() ? nullptr : files_[1].get());
    GdalErrors quiet;
    // Chosen from the model's largest label, not from the pixels, which are not known yet: 255
    // still fits a byte, 256 needs 16 bits, 65536 needs 32.
    const GDALDataType type = shape.max_label <= 255     ? GDT_Byte
                              : shape.max_label <= 65535 ? GDT_UInt16
                                                         : GDT_UInt32;
    ds_ = tiff_->create(shape.width, shape.height, 1, type, shape.georef, false);
    GDALRasterBandH band = GDALGetRasterBand(ds_.get(), 1);
    // NoData, colours and names are set before the first row is written, while the header can
    // still take them without rewriting the file.
    GDALSetRasterNoDataValue(band, 0.0);
    const auto colours = map_colours(shape);
    if (!colours.empty()) set_palette(band, colours.data(), colours.size());
    if (!categories.empty()) {
      std::vector<const char *> list;
      for (const std::string &c : categories) list.push_back(c.c_str());
      list.push_back(nullptr);
      GDALSetRasterCategoryNames(band, const_cast<char **>(list.data()));
    }
  }

  void write_rows(std::uint32_t count, const std::int64_t *labels) override {
    write_checked(count, labels);
  }

  void finish() override {
    // Without a side file from GDAL, its output goes (removing its temporary).
    if (!tiff_->finish(ds_, shape_.width, shape_.height, false) && files_.size() > 1)
      files_.pop_back();
  }

 private:
  // GDAL 3.6 has no 64-bit integer buffer type for the GeoTIFF driver's
  // conversions: the labels (at most 2^32 - 1, checked) go through a
  // 32-bit copy of the rows.
  void write_checked(std::uint32_t count, const std::int64_t *labels) {
    // Widened before multiplying, so that a large window does not overflow 32 bits.
    const std::size_t n = static_cast<std::size_t>(count) * shape_.width;
    buffer_.resize(n);
    for (std::size_t i = 0; i < n; ++i) buffer_[i] = static_cast<std::uint32_t>(labels[i]);
    GdalErrors quiet;
    if (GDALRasterIO(GDALGetRasterBand(ds_.get(), 1), GF_Write, 0, static_cast<int>(next_),
                     static_cast<int>(shape_.width), static_cast<int>(count), buffer_.data(),
                     static_cast<int>(shape_.width), static_cast<int>(count), GDT_UInt32, 0,
                     0) != CE_None)
      fail(files_[0]->path(), "write failed" + quiet.message());
    // Moves on only after a successful write. Rows carry no position of their own, so windows must
    // arrive in order and without gaps.
    next_ += count;
  }

  MapShape shape_;
  std::unique_ptr<TiffFile> tiff_;
  // Declared after tiff_ and so destroyed before it: a writer dropped without finish() closes the
  // dataset before the scratch file of a COG goes away.
  Dataset ds_;
  std::vector<std::uint32_t> buffer_;
  std::uint32_t next_ = 0;
};

// A file written front to back through stdio, every step checked.
class Stream {
 public:
  explicit Stream(OutputFile &out) : out_(out), f_(std::fopen(out.temp().c_str(), "wb")) {
    if (!f_) fail(out.path(), std::string("cannot write: ") + std::strerror(errno));
  }
  // Reached with an open file only when close() was not called, as after an exception; the data is
  // abandoned then, so the result of fclose is not looked at.
  ~Stream() {
    if (f_) std::fclose(f_);
  }
  // A copy would hold the same FILE pointer and close it a second time.
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  void put(const void *data, std::size_t size) {
    // stdio buffers, so success here does not yet mean the bytes reached the disk; a full disk may
    // show only in close().
    if (std::fwrite(data, 1, size, f_) != size)
      fail(out_.path(), std::string("write failed: ") + std::strerror(errno));
    written_ += size;
  }
  void put(const std::string &text) { put(text.data(), text.size()); }
  void close() {
    // Flushes first, as this is where buffered bytes are written and a late error appears. f_ is
    // cleared before any throw, because fclose releases the file even when it fails and the
    // destructor must not close it again.
    const bool flushed = std::fflush(f_) == 0;
    const int e = errno;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (!flushed || !closed) fail(out_.path(), std::string("write failed: ") + std::strerror(e));
    // Passes on the number of bytes put, so the OutputFile knows what size the file must have.
    out_.finish(written_);
  }

 private:
  OutputFile &out_;
  std::FILE *f_;
  std::uint64_t written_ = 0;
};

// Formats written front to back: a header, then every pixel in order.
class StreamedMap : public MapWriter {
 public:
  // Opens the stream but writes nothing: a subclass with a header has to put it in its own
  // constructor, before the first rows, as nothing can be inserted later.
  StreamedMap(std::unique_ptr<OutputFile> file, const MapShape &shape) : shape_(shape) {
    files_.push_back(std::move(file));
    stream_ = std::make_unique<Stream>(*files_[0]);
  }
  void write_rows(std::uint32_t count, const std::int64_t *labels) override {
    // Emptied but not released, so windows of equal size reuse the same memory. encode() relies on
    // finding it empty: TxtMap appends to it.
    bytes_.clear();
    encode(static_cast<std::size_t>(count) * shape_.width, labels, bytes_);
    stream_->put(bytes_.data(), bytes_.size());
  }
  void finish() override { stream_->close(); }

 protected:
  // Turns n labels into the bytes of the format, without row breaks or padding. Labels must lie in
  // 0 .. max_label; encoders do not check them again.
  virtual void encode(std::size_t n, const std::int64_t *labels, std::string &bytes) const = 0;
  void header(const std::string &text) { stream_->put(text); }
  MapShape shape_;

 private:
  std::unique_ptr<Stream> stream_;
  std::string bytes_;
};

// T is picked by make_map_writer so that max_label fits, which makes the cast in encode()
// lossless. The shape is given as height, then width, matching rows written one after another.
template <class T>
class NpyMap final : public StreamedMap {
 public:
  NpyMap(std::unique_ptr<OutputFile> file, const MapShape &shape)
      : StreamedMap(std::move(file), shape) {
    header(elm::npy::make_header(elm::npy::descr_of<T>(), {shape.height, shape.width}));
  }

 private:
  void encode(std::size_t n, const std::int64_t *labels, std::string &bytes) const override {
    bytes.resize(n * sizeof(T));
    for (std::size_t i = 0; i < n; ++i) {
      const T v = static_cast<T>(labels[i]);
      // memcpy instead of a cast pointer, because a string's bytes need not be aligned for T.
      std::memcpy(&bytes[i * sizeof(T)], &v, sizeof(T));
    }
  }
};

// The plug-in's formats, byte for byte as its writers make them.
class PpmMap final : public StreamedMap {
 public:
  // ppm_size() repeats this header to predict the file's size; a change here must be made there
  // too.
  PpmMap(std::unique_ptr<OutputFile> file, const MapShape &shape)
      : StreamedMap(std::move(file), shape) {
    header("P6\n#CREADOR yo\n" + std::to_string(shape.width) + " " + std::to_string(shape.height) +
           "\n255\n");
  }

 private:
  void encode(std::size_t n, const std::int64_t *labels, std::string &bytes) const override {
    // Three bytes of red, green and blue per pixel. The label indexes kPpmPalette directly, which
    // holds because largest_label() caps the model's labels at 16, the last of 17 entries.
    bytes.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i)
      std::memcpy(&bytes[3 * i], kPpmPalette[static_cast<std::size_t>(labels[i])].data(), 3);
  }
};

// One byte per pixel, the label itself as the grey value, with max_label as the header's maxval.
// The header is repeated in pgm_size() and must stay the same in both.
class PgmMap final : public StreamedMap {
 public:
  PgmMap(std::unique_ptr<OutputFile> file, const MapShape &shape)
      : StreamedMap(std::move(file), shape) {
    header("P5\n#CREADOR yo\n" + std::to_string(shape.width) + " " + std::to_string(shape.height) +
           "\n" + std::to_string(shape.max_label) + "\n");
  }

 private:
  void encode(std::size_t n, const std::int64_t *labels, std::string &bytes) const override {
    bytes.resize(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(labels[i]);
  }
};

// No header and no mark between rows: a reader needs the width from elsewhere. Labels 0 and 12
// become "0\n12\n".
class TxtMap final : public StreamedMap {
 public:
  using StreamedMap::StreamedMap;

 private:
  void encode(std::size_t n, const std::int64_t *labels, std::string &bytes) const override {
    for (std::size_t i = 0; i < n; ++i) {
      bytes += std::to_string(labels[i]);
      bytes += '\n';
    }
  }
};

std::string format_transform(const std::array<double, 6> &t, const char *separator) {
  std::string text;
  char number[40];
  for (int i = 0; i < 6; ++i) {
    // 17 significant digits are enough to read back the very same double. The longest such text,
    // with sign, point and three-digit exponent, has 24 characters and fits the buffer.
    std::snprintf(number, sizeof number, "%.17g", t[i]);
    if (i) text += separator;
    text += number;
  }
  return text;
}

// A paletted PNG, built in memory (its format is written whole), with a
// world file and GDAL's .aux.xml beside it when the map is georeferenced.
class PngMap final : public MapWriter {
 public:
  PngMap(std::unique_ptr<OutputFile> file, const MapShape &shape) : shape_(shape) {
    const std::string path = file->path();
    files_.push_back(std::move(file));
    // finish() walks files_ in this order, PNG, world file, .aux.xml, and repeats both conditions;
    // they must be kept alike or a text would land in the wrong file.
    if (shape.georef.has_transform) {
      const auto dot = path.find_last_of('.');
      files_.push_back(std::make_unique<OutputFile>(path.substr(0, dot) + ".pgw"));
    }
    if (!shape.georef.empty() || !category_names(shape).empty())
      files_.push_back(std::make_unique<OutputFile>(path + ".aux.xml"));
    // The whole map stays in memory at one byte per pixel until finish(), whatever the size of the
    // windows.
    map_.reserve(static_cast<std::size_t>(shape.width) * shape.height);
  }

  void write_rows(std::uint32_t count, const std::int64_t *labels) override {
    const std::size_t n = static_cast<std::size_t>(count) * shape_.width;
    for (std::size_t i = 0; i < n; ++i) map_.push_back(static_cast<std::uint8_t>(labels[i]));
  }

  // Builds an in-memory raster from map_ and has the PNG driver copy it, since that driver makes
  // files only by copying a whole dataset. All rows must have been written before: GDAL reads
  // width times height bytes from map_.
  void finish() override {
    OutputFile &out = *files_[0];
    {
      gdal_register();
      GdalErrors quiet;
      GDALDriverH mem = GDALGetDriverByName("MEM");
      GDALDriverH png = GDALGetDriverByName("PNG");
      if (!mem || !png) fail(out.path(), "GDAL has no PNG driver");
      Dataset src(GDALCreate(mem, "", static_cast<int>(shape_.width),
                             static_cast<int>(shape_.height), 1, GDT_Byte, nullptr));
      if (!src) fail(out.path(), "cannot build the image" + quiet.message());
      GDALRasterBandH band = GDALGetRasterBand(src.get(), 1);
      if (GDALRasterIO(band, GF_Write, 0, 0, static_cast<int>(shape_.width),
                       static_cast<int>(shape_.height), map_.data(), static_cast<int>(shape_.width),
                       static_cast<int>(shape_.height), GDT_Byte, 0, 0) != CE_None)
        fail(out.path(), "cannot build the image" + quiet.message());
      const auto colours = map_colours(shape_);
      // A paletted PNG needs some table, so where a GeoTIFF would go without one (labels past the
      // palette, no model colours) kClassPalette is used.
      set_palette(band, colours.empty() ? kClassPalette.data() : colours.data(),
                  colours.empty() ? kClassPalette.size() : colours.size());
      // The world file is written below through its own OutputFile, so the driver must not make
      // another beside the temporary.
      const char *options[] = {"WORLDFILE=NO", nullptr};
      Dataset ds(GDALCreateCopy(png, out.temp().c_str(), src.get(), FALSE,
                                const_cast<char **>(options), nullptr, nullptr));
      if (!ds) fail(out.path(), "write failed" + quiet.message());
      // Clears what the copy may have reported, so that the check after closing speaks of the
      // closing alone.
      quiet.reset();
      ds.reset();
      if (quiet.failed()) fail(out.path(), "write failed" + quiet.message());
      ::unlink((out.temp() + ".aux.xml").c_str());
      Dataset back(open_raster(out.temp().c_str()));
      // Reads back every pixel and compares it with map_, a stronger test than TiffFile's last
      // row, affordable because the map is in memory anyway.
      std::vector<std::uint8_t> pixels(map_.size());
      if (!back ||
          GDALRasterIO(GDALGetRasterBand(back.get(), 1), GF_Read, 0, 0,
                       static_cast<int>(shape_.width), static_cast<int>(shape_.height),
                       pixels.data(), static_cast<int>(shape_.width),
                       static_cast<int>(shape_.height), GDT_Byte, 0, 0) != CE_None ||
          pixels != map_)
        fail(out.path(),
             "the written file is incomplete (disk full or file-size limit?)" + quiet.message());
      out.finish();
    }
    std::size_t next = 1;
    const Georef &g = shape_.georef;
    if (g.has_transform) {
      // A world file gives the centre of the top-left pixel.
      const auto &t = g.transform;
      // World file order is x size, two rotation terms, y size, then the centre. A transform
      // {500000, 10, 0, 4200000, 0, -10} gives 10, 0, 0, -10, 500005, 4199995: half a pixel in
      // from the corner on both axes.
      const std::array<double, 6> world = {
          t[1], t[4], t[2], t[5], t[0] + 0.5 * t[1] + 0.5 * t[2], t[3] + 0.5 * t[4] + 0.5 * t[5]};
      write_text(*files_[next++], format_transform(world, "\n") + "\n");
    }
    const std::vector<std::string> categories = category_names(shape_);
    if (!g.empty() || !categories.empty()) {
      // Written by hand in the form GDAL reads as a side file. Unlike the world file, its
      // GeoTransform keeps the corner of the top-left pixel, unshifted.
      std::string xml = "<PAMDataset>\n";
      if (!g.projection.empty()) {
        // Escaped because projection texts and class names may hold quotes, '<' or '&'. The
        // returned string belongs to the caller and is freed with GDAL's own CPLFree.
        char *escaped = CPLEscapeString(g.projection.c_str(), -1, CPLES_XML);
        xml += std::string("  <SRS>") + escaped + "</SRS>\n";
        CPLFree(escaped);
      }
      if (g.has_transform)
        xml += "  <GeoTransform>" + format_transform(g.transform, ", ") + "</GeoTransform>\n";
      if (!categories.empty()) {
        xml += "  <PAMRasterBand band=\"1\">\n    <CategoryNames>\n";
        // Empty names are written as well: GDAL takes the position in the list as the pixel value.
        for (const std::string &c : categories) {
          char *escaped = CPLEscapeString(c.c_str(), -1, CPLES_XML);
          xml += std::string("      <Category>") + escaped + "</Category>\n";
          CPLFree(escaped);
        }
        xml += "    </CategoryNames>\n  </PAMRasterBand>\n";
      }
      xml += "</PAMDataset>\n";
      write_text(*files_[next], xml);
    }
  }

 private:
  MapShape shape_;
  std::vector<std::uint8_t> map_;
};

// What the formats are called in messages, in MapFormat's order.
constexpr const char *kFormatNames[] = {"a GeoTIFF map", "a PNG map", "a .npy map",
                                        "a PPM map",     "a PGM map", "a text map"};

// Judges the model's labels, not the pixels, so a map that cannot be held is refused before any
// row is computed. A model with labels up to 20 fails for a PPM, whose largest is 16.
void require_labels(const std::string &path, const MapShape &shape, std::int64_t largest,
                    const char *format) {
  if (shape.min_label < 1)
    fail(path, "the model has the class label " + std::to_string(shape.min_label) +
                   ", which a map cannot hold: 0 is its \"no class\"");
  if (shape.max_label > largest)
    fail(path, std::string(format) + " holds labels up to " + std::to_string(largest) +
                   "; the model has " + std::to_string(shape.max_label));
}

}  // namespace

// The pointers are borrowed from the writer. TiffMap::finish() may drop its side file, so a list
// taken before finish() can hold a pointer that is gone; ask again afterwards.
std::vector<OutputFile *> MapWriter::files() {
  std::vector<OutputFile *> out;
  for (auto &f : files_) out.push_back(f.get());
  return out;
}

// Decides by the name alone, never by content. Empty for an extension that is none of these, which
// callers must handle.
std::optional<MapFormat> map_format(const std::string &path) {
  const std::string ext = lower_extension(path);
  if (ext == "tif" || ext == "tiff") return MapFormat::Tiff;
  if (ext == "png") return MapFormat::Png;
  if (ext == "npy") return MapFormat::Npy;
  if (ext == "ppm") return MapFormat::Ppm;
  if (ext == "pgm") return MapFormat::Pgm;
  if (ext == "txt") return MapFormat::Txt;
  return std::nullopt;
}

std::int64_t largest_label(MapFormat format) {
  switch (format) {
    case MapFormat::Tiff:
      return std::numeric_limits<std::uint32_t>::max();
    case MapFormat::Png:
    case MapFormat::Pgm:
      return 255;
    case MapFormat::Ppm:
      return static_cast<std::int64_t>(kPpmPalette.size()) - 1;
    // Neither format sets a limit of its own: text writes any number and .npy widens its type up
    // to 64 bits.
    case MapFormat::Npy:
    case MapFormat::Txt:
      break;
  }
  return std::numeric_limits<std::int64_t>::max();
}

// Checks the name and the labels before the OutputFile is made, so a refused map does not touch
// the output's place. The overload called at the end checks once more, since it can also be called
// directly.
std::unique_ptr<MapWriter> make_map_writer(const std::string &path, const MapShape &shape) {
  const auto format = map_format(path);
  if (!format) fail(path, "unknown map format; name a .tif, .png, .npy, .ppm, .pgm or .txt file");
  require_labels(path, shape, largest_label(*format), kFormatNames[static_cast<int>(*format)]);
  return make_map_writer(std::make_unique<OutputFile>(path), shape);
}

std::unique_ptr<MapWriter> make_map_writer(std::unique_ptr<OutputFile> file, const MapShape &shape) {
  // Copied, because file is moved into the writer below.
  const std::string path = file->path();
  const auto format = map_format(path);
  if (!format) fail(path, "unknown map format; name a .tif, .png, .npy, .ppm, .pgm or .txt file");
  require_labels(path, shape, largest_label(*format), kFormatNames[static_cast<int>(*format)]);
  switch (*format) {
    case MapFormat::Tiff:
      return std::make_unique<TiffMap>(std::move(file), shape);
    case MapFormat::Png:
      return std::make_unique<PngMap>(std::move(file), shape);
    case MapFormat::Ppm:
      return std::make_unique<PpmMap>(std::move(file), shape);
    case MapFormat::Pgm:
      return std::make_unique<PgmMap>(std::move(file), shape);
    case MapFormat::Txt:
      return std::make_unique<TxtMap>(std::move(file), shape);
    case MapFormat::Npy:
      // Takes the narrowest type that holds max_label: 255 gives uint8, 256 gives uint16, 70000
      // gives uint32, and anything above 2^32 - 1 gives int64.
      if (shape.max_label <= 255) return std::make_unique<NpyMap<std::uint8_t>>(std::move(file), shape);
      if (shape.max_label <= 65535)
        return std::make_unique<NpyMap<std::uint16_t>>(std::move(file), shape);
      if (shape.max_label <= std::numeric_limits<std::uint32_t>::max())
        return std::make_unique<NpyMap<std::uint32_t>>(std::move(file), shape);
      return std::make_unique<NpyMap<std::int64_t>>(std::move(file), shape);
  }
  fail(path, "unknown map format");
}

// The exact size in bytes of the file PpmMap writes. For 100 by 50 pixels the header has 26 bytes
// and the pixels 15000, together 15026. 3ull makes the product 64-bit.
std::uint64_t ppm_size(std::uint32_t width, std::uint32_t height) {
  const std::string header =
      "P6\n#CREADOR yo\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  return header.size() + 3ull * width * height;
}

// As ppm_size(), for one byte per pixel and with maxval in the header: 100 by 50 with maxval 9 is
// 24 + 5000 = 5024 bytes.
std::uint64_t pgm_size(std::uint32_t width, std::uint32_t height, std::uint32_t maxval) {
  const std::string header = "P5\n#CREADOR yo\n" + std::to_string(width) + " " +
                             std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
  return header.size() + 1ull * width * height;
}

// The digits of each label plus its newline, as TxtMap writes them: {0, 12} takes 2 + 3 = 5 bytes.
// It has to look at every label, as the width of a line depends on it.
std::uint64_t txt_size(const std::vector<int> &map) {
  std::uint64_t size = 0;
  for (int v : map) size += std::to_string(v).size() + 1;
  return size;
}


// Defined here so that the class itself needs only a pointer to it and TiffFile can stay private
// to this source.
struct ScoresWriter::Handle {
  Dataset ds;
  std::unique_ptr<TiffFile> tiff;
};

namespace {

// Makes one band per class, described "class 3" for label 3. Descriptions and labels keep the same
// order, which the constructor relies on when it pairs them by index.
ScoreBands class_bands(const std::vector<std::int64_t> &labels, const TiffOptions &tiff) {
  ScoreBands b;
  for (const std::int64_t l : labels) b.descriptions.push_back("class " + std::to_string(l));
  b.labels = labels;
  b.tiff = tiff;
  return b;
}

}  // namespace

ScoresWriter::ScoresWriter(const std::string &path, std::uint32_t width, std::uint32_t height,
                           const std::vector<std::int64_t> &labels, const Georef &georef,
                           const TiffOptions &tiff)
    : ScoresWriter(path, width, height, class_bands(labels, tiff), georef) {}

// The number of bands is that of the descriptions; labels must be empty or just as many, since
// both are indexed by band. No side output is passed to TiffFile, so a side file from GDAL is
// deleted in finish().
ScoresWriter::ScoresWriter(const std::string &path, std::uint32_t width, std::uint32_t height,
                           const ScoreBands &bands, const Georef &georef)
    : file_(path),
      ds_(std::make_unique<Handle>()),
      width_(width),
      height_(height),
      classes_(static_cast<int>(bands.descriptions.size())),
      tiff_(bands.tiff) {
  const std::string ext = lower_extension(path);
  if (ext != "tif" && ext != "tiff") fail(path, "scores are written as a GeoTIFF; name a .tif file");
  GdalErrors quiet;
  ds_->tiff = std::make_unique<TiffFile>(file_, bands.tiff, nullptr);
  ds_->ds = ds_->tiff->create(width, height, classes_, bands.uint16 ? GDT_UInt16 : GDT_Float32,
                              georef, !bands.uint16);
  for (int k = 0; k < classes_; ++k) {
    GDALRasterBandH band = GDALGetRasterBand(ds_->ds.get(), k + 1);
    GDALSetDescription(band, bands.descriptions[static_cast<std::size_t>(k)].c_str());
    if (!bands.labels.empty())
      GDALSetMetadataItem(band, "CLASS",
                          std::to_string(bands.labels[static_cast<std::size_t>(k)]).c_str(),
                          nullptr);
    if (bands.uint16) {
      // Scale and offset are only recorded for readers, value = stored * scale: with a scale of
      // 0.0001, 2500 stands for 0.25. GDAL does not apply them when writing, so write_rows() must
      // be given the stored numbers, 65535 meaning no data.
      GDALSetRasterNoDataValue(band, 65535.0);
      GDALSetRasterScale(band, bands.scale);
      GDALSetRasterOffset(band, 0.0);
    } else {
      // A floating-point band can mark missing scores by NaN, which no real score equals.
      GDALSetRasterNoDataValue(band, std::numeric_limits<double>::quiet_NaN());
    }
  }
}

// Defined where Handle is complete, as deleting it through the unique_ptr requires.
ScoresWriter::~ScoresWriter() = default;

void ScoresWriter::write_rows(std::uint32_t count, const double *scores) {
  GdalErrors quiet;
  // scores holds all bands of a pixel together, pixel after pixel. With 3 classes and a width of
  // 100, the next pixel is 24 bytes on, the next row 2400 and the next band 8. The cast comes
  // first so that the products are 64-bit.
  const GSpacing pixel = static_cast<GSpacing>(sizeof(double)) * classes_;
  if (GDALDatasetRasterIOEx(ds_->ds.get(), GF_Write, 0, static_cast<int>(next_),
                            static_cast<int>(width_), static_cast<int>(count),
                            const_cast<double *>(scores), static_cast<int>(width_),
                            static_cast<int>(count), GDT_Float64, classes_, nullptr, pixel,
                            pixel * width_, sizeof(double), nullptr) != CE_None)
    fail(file_.path(), "write failed" + quiet.message());
  // As in TiffMap, windows must follow one another from the top, and a failed write leaves the
  // position where it was.
  next_ += count;
}

// Passes true for average, so overviews of scores hold means of the pixels they cover.
void ScoresWriter::finish() { ds_->tiff->finish(ds_->ds, width_, height_, true); }

std::vector<OutputFile *> ScoresWriter::files() { return {&file_}; }

bool cog_name(const std::string &path) {
  std::string lower = path;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](const std::string &tail) {
    // Requires something before the ending: "map.COG.TIF" counts, a bare ".cog.tif" does not. The
    // size test also comes first to keep the unsigned subtraction from wrapping on short names.
    return lower.size() > tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends(".cog.tif") || ends(".cog.tiff");
}

}  // namespace elm::raster
