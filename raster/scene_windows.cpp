// Scene readers by windows of rows: GDAL, memory-mapped .npy, whole rasters.
#include "scene_windows.hpp"

#include <fcntl.h>
#include <gdal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "gdal_support.hpp"
#include "npy.hpp"
#include "valid_pixels.hpp"

namespace npy = elm::npy;

namespace elm::raster {
namespace {

[[noreturn]] void fail(const std::string &path, const std::string &problem) {
  throw InputError(path + ": " + problem);
}

// Keeps the dataset open for the reader's lifetime and goes back to it for each window. The
// constructor settles shape, sample types and file length, so read_rows has only read errors left
// to report.
class GdalScene final : public SceneReader {
 public:
  explicit GdalScene(const std::string &path) : path_(path) {
    GdalErrors quiet;
    ds_ = open_raster(path);
    if (!ds_) fail(path, "not a raster GDAL can read" + quiet.message());
    GDALDriverH driver = GDALGetDatasetDriver(ds_.get());
    format_ = std::string("GDAL ") + (driver ? GDALGetDriverShortName(driver) : "raster");
    const int bands = GDALGetRasterCount(ds_.get());
    if (bands == 0) fail(path, "the raster has no band");
    // GDAL numbers bands from 1. Complex bands are refused because reading them as GDT_Float64
    // would drop the imaginary part.
    for (int b = 1; b <= bands; ++b) {
      if (GDALDataTypeIsComplex(GDALGetRasterDataType(GDALGetRasterBand(ds_.get(), b))))
        fail(path, "band " + std::to_string(b) + " holds complex samples");
    }
    width_ = static_cast<std::uint32_t>(GDALGetRasterXSize(ds_.get()));
    height_ = static_cast<std::uint32_t>(GDALGetRasterYSize(ds_.get()));
    bands_ = static_cast<std::uint32_t>(bands);
    check_raw_extent(ds_.get(), path);
    double transform[6];
    if (GDALGetGeoTransform(ds_.get(), transform) == CE_None) {
      georef_.has_transform = true;
      std::copy(transform, transform + 6, georef_.transform.begin());
    }
    // The projection may come back null, which must not be assigned to a string.
    if (const char *wkt = GDALGetProjectionRef(ds_.get())) georef_.projection = wkt;
    band_info_ = read_band_info(ds_.get());
  }

  void read_rows(std::uint32_t first, std::uint32_t count, double *out) override {
    GdalErrors quiet;
    // Spacings are in bytes and make GDAL write pixel-major directly. With 3 bands and a width of
    // 100, the next pixel is 24 bytes on, the next row 2400 and the next band 8. The null band
    // list asks for the first bands_ bands, which is all of them. GSpacing is 64 bits wide, so
    // long rows do not overflow an int.
    const GSpacing pixel = static_cast<GSpacing>(sizeof(double)) * bands_;
    const CPLErr err = GDALDatasetRasterIOEx(
        ds_.get(), GF_Read, 0, static_cast<int>(first), static_cast<int>(width_),
        static_cast<int>(count), out, static_cast<int>(width_), static_cast<int>(count),
        GDT_Float64, static_cast<int>(bands_), nullptr, pixel, pixel * width_,
        static_cast<GSpacing>(sizeof(double)), nullptr);
    if (err != CE_None)
      fail(path_, "cannot read rows " + std::to_string(first) + " to " +
                      std::to_string(first + count - 1) + quiet.message());
  }

 private:
  std::string path_;
  Dataset ds_;
};

// A .npy file mapped into memory; C order (rows, columns[, bands]) reads a
// window as one run of samples, Fortran order gathers it column by column.
class NpyScene final : public SceneReader {
 public:
  // Maps the file, then checks header, shape and length in that order, each step relying on the
  // one before. After it, read_rows can compute offsets without testing them against the file
  // size.
  explicit NpyScene(const std::string &path) : path_(path) {
    format_ = "NumPy (memory-mapped)";
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail(path, std::string("cannot read: ") + std::strerror(errno));
    size_ = static_cast<std::size_t>(st.st_size);
    // Tested before mmap, which refuses a length of zero.
    if (size_ == 0) fail(path, "not a NumPy .npy file");
    void *m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) fail(path, std::string("cannot map: ") + std::strerror(errno));
    base_ = static_cast<const char *>(m);
    try {
      header_ = npy::parse_header(std::string_view(base_, size_));
    } catch (const npy::Error &e) {
      fail(path, e.what());
    }
    const auto &dims = header_.shape;
    if (dims.size() < 2 || dims.size() > 3)
      fail(path, "the array has " + std::to_string(dims.size()) +
                     " dimensions; rows x columns or rows x columns x bands expected");
    const std::uint64_t rows = dims[0], cols = dims[1], bands = dims.size() == 3 ? dims[2] : 1;
    // The limit holds for each dimension, not for the number of samples as in set_shape: only a
    // window is held as doubles, so the whole scene may exceed 2^31 - 1 samples.
    constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    if (rows == 0 || cols == 0 || bands == 0) fail(path, "the array is empty");
    if (rows > limit || cols > limit || bands > limit) fail(path, "the array is too large");
    if (header_.size <= 0) fail(path, "NumPy sample type " + header_.descr + " is not supported");
    const std::uint64_t bytes = rows * cols * bands * static_cast<std::uint64_t>(header_.size);
    // Dividing back detects a product that wrapped 64 bits. For 2^30 x 2^30 x 2 samples of 8 bytes
    // the product is 2^64 and wraps to 0; the divisions then give 0 instead of 2^30 rows, and the
    // file is refused rather than passing the length test with 0 bytes.
    if (bytes / static_cast<std::uint64_t>(header_.size) / bands / cols != rows ||
        size_ - header_.data_offset < bytes)
      fail(path, "truncated: the header promises " + std::to_string(rows * cols * bands) +
                     " samples, the file holds " + std::to_string(size_ - header_.data_offset) +
                     " bytes of data");
    height_ = static_cast<std::uint32_t>(rows);
    width_ = static_cast<std::uint32_t>(cols);
    bands_ = static_cast<std::uint32_t>(bands);
    ::madvise(const_cast<char *>(base_), size_, MADV_SEQUENTIAL);
    // Refuse an unsupported type now rather than at the first window.
    double probe;
    // The checks above ensure that at least one sample is there to decode.
    decode(base_ + header_.data_offset, 1, &probe);
  }
  ~NpyScene() override {
    if (base_) ::munmap(const_cast<char *>(base_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would unmap the same memory and close the same descriptor a second time.
  NpyScene(const NpyScene &) = delete;
  NpyScene &operator=(const NpyScene &) = delete;

  void read_rows(std::uint32_t first, std::uint32_t count, double *out) override {
    const std::size_t sample = static_cast<std::size_t>(header_.size);
    const char *data = base_ + header_.data_offset;
    const std::size_t row = static_cast<std::size_t>(width_) * bands_;
    if (!header_.fortran_order) {
      const char *from = data + static_cast<std::size_t>(first) * row * sample;
      // C order already is the pixel-major order of out, so the window is one contiguous run.
      decode(from, row * count, out);
      // Pages already used will not be needed again.
      const std::size_t done = static_cast<std::size_t>(from - base_) & ~std::size_t(4095);
      ::madvise(const_cast<char *>(base_), done, MADV_DONTNEED);
      return;
    }
    // Element (r, c, b) at r + rows * c + rows * cols * b.
    std::vector<double> run(count);
    for (std::uint32_t b = 0; b < bands_; ++b) {
      for (std::uint32_t c = 0; c < width_; ++c) {
        // With 100 rows and 50 columns, row 10 of column 2 in band 1 lies at 10 + 100 * (2 + 50 *
        // 1) = 5210. The count samples from there are consecutive rows of that column, so one
        // decode fetches them all.
        const std::size_t at =
            first + static_cast<std::size_t>(height_) * (c + static_cast<std::size_t>(width_) * b);
        decode(data + at * sample, count, run.data());
        for (std::uint32_t r = 0; r < count; ++r)
          out[(static_cast<std::size_t>(r) * width_ + c) * bands_ + b] = run[r];
      }
    }
    // A window touches pages all over the file: give them back, so that the
    // resident memory stays that of a window (they stay in the page cache).
    ::madvise(const_cast<char *>(base_), size_, MADV_DONTNEED);
  }

 private:
  // Turns npy::Error into the InputError that read_rows promises, with the path added.
  void decode(const char *from, std::size_t count, double *out) const {
    try {
      npy::decode(header_, from, count, out);
    } catch (const npy::Error &e) {
      fail(path_, e.what());
    }
  }

  std::string path_;
  int fd_ = -1;
  // Start of the mapping, hence of the file header; the samples begin header_.data_offset bytes
  // further on.
  const char *base_ = nullptr;
  std::size_t size_ = 0;
  npy::Header header_;
};

// A raster read whole (MATLAB): windows are copied out of memory.
class WholeScene final : public SceneReader {
 public:
  // The fields are copied from raster_, not from the parameter, which has been moved from by then.
  explicit WholeScene(Raster raster) : raster_(std::move(raster)) {
    width_ = raster_.width;
    height_ = raster_.height;
    bands_ = raster_.bands;
    georef_ = raster_.georef;
    format_ = raster_.format;
    band_info_ = raster_.band_info;
    streamed_ = false;
  }

  void read_rows(std::uint32_t first, std::uint32_t count, double *out) override {
    const std::size_t begin = static_cast<std::size_t>(first) * width_;
    const std::size_t n = static_cast<std::size_t>(count) * width_;
    // PV samples already lie as out wants them, so the window is a single copy.
    if (raster_.layout == Layout::PV) {
      std::copy_n(raster_.samples.data() + begin * bands_, n * bands_, out);
      return;
    }
    // In BV the window's pixel p is at begin + p in each plane. With a scene 4 wide and 3 high, a
    // window from row 2 has begin 8, and band 1 of its pixel 1 is sample 8 + 1 + 12 = 21.
    const std::size_t plane = raster_.pixels();
    for (std::size_t p = 0; p < n; ++p)
      for (std::uint32_t b = 0; b < bands_; ++b)
        out[p * bands_ + b] = raster_.samples[begin + p + plane * b];
  }

 private:
  Raster raster_;
};

// Wraps another reader: each window is read whole into whole_, then filtered pixel by pixel into
// out. bands() is the number of bands chosen, but band_info() stays that of the wrapped scene,
// indexed by its band numbers and not by position in used_.
class SelectedScene final : public SceneReader {
 public:
  SelectedScene(std::unique_ptr<SceneReader> scene, std::vector<std::uint32_t> bands,
                std::vector<std::uint8_t> mask, Skipped *counts,
                std::function<void(std::size_t)> on_skip)
      : scene_(std::move(scene)), used_(std::move(bands)), mask_(std::move(mask)),
        counts_(counts), on_skip_(std::move(on_skip)) {
    width_ = scene_->width();
    height_ = scene_->height();
    bands_ = static_cast<std::uint32_t>(used_.size());
    georef_ = scene_->georef();
    format_ = scene_->format();
    band_info_ = scene_->band_info();
    streamed_ = scene_->streamed();
  }

  void read_rows(std::uint32_t first, std::uint32_t count, double *out) override {
    select(first, count, out, true);
  }
  // Halo rows get the same values as in read_rows, but neither the counts nor on_skip hear of
  // them, so a pixel read again is not reported twice.
  void read_halo_rows(std::uint32_t first, std::uint32_t count, double *out) override {
    select(first, count, out, false);
  }

 private:
  void select(std::uint32_t first, std::uint32_t count, double *out, bool counted) {
    const std::uint32_t all = scene_->bands();
    const std::size_t n = static_cast<std::size_t>(count) * width_;
    // Kept between calls to reuse its memory, so two calls must not overlap.
    whole_.resize(n * all);
    scene_->read_rows(first, count, whole_.data());
    const auto &nodata = scene_->band_info().nodata;
    const std::size_t pixel0 = static_cast<std::size_t>(first) * width_;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i) {
      const double *x = whole_.data() + i * all;
      double *y = out + i * used_.size();
      bool skip = false;
      // The mask is tested first, so a pixel outside it that also holds NoData counts under mask
      // alone. counted adds 1 or 0.
      if (!mask_.empty() && !mask_[pixel0 + i]) {
        skip = true;
        counts_->mask += counted;
      } else if (holds_nodata(x, 1, nodata, used_)) {
        skip = true;
        counts_->nodata += counted;
      }
      // used_ maps output bands to scene bands: with used_ = {2, 0}, a pixel {5, 6, 7} becomes {7,
      // 5}.
      for (std::size_t b = 0; b < used_.size(); ++b) y[b] = skip ? kNaN : x[used_[b]];
      // The index is that of the scene, not of the window: at width 100, pixel 5 of a window
      // starting at row 20 is reported as 2005.
      if (skip && counted && on_skip_) on_skip_(pixel0 + i);
    }
  }

  std::unique_ptr<SceneReader> scene_;
  std::vector<std::uint32_t> used_;
  std::vector<std::uint8_t> mask_;
  Skipped *counts_;
  std::function<void(std::size_t)> on_skip_;
  std::vector<double> whole_;
};

}  // namespace

std::unique_ptr<SceneReader> select_pixels_and_bands(std::unique_ptr<SceneReader> scene,
                                                     std::vector<std::uint32_t> bands,
                                                     std::vector<std::uint8_t> mask,
                                                     Skipped *counts,
                                                     std::function<void(std::size_t)> on_skip) {
  return std::make_unique<SelectedScene>(std::move(scene), std::move(bands), std::move(mask),
                                         counts, std::move(on_skip));
}

// raster_kind also refuses a variable name for a file that is not MATLAB, so the other readers
// need not look at it.
std::unique_ptr<SceneReader> open_scene(const std::string &path, const std::string &variable) {
  switch (raster_kind(path, variable)) {
    case RasterKind::Matlab:
      return std::make_unique<WholeScene>(read_raster(path, variable));
    case RasterKind::Npy:
      return std::make_unique<NpyScene>(path);
    case RasterKind::EnviHeader:
      return std::make_unique<GdalScene>(envi_data_file(path));
    case RasterKind::Gdal:
      break;
  }
  return std::make_unique<GdalScene>(path);
}

std::uint32_t default_block_rows(std::uint32_t width, std::uint32_t height, std::uint32_t bands,
                                 std::uint64_t neurons, std::uint64_t classes) {
  constexpr std::uint64_t budget = 64ull << 20;
  // For 1000 columns, 100 bands, 400 neurons and 10 classes a row takes 1000 * 510 * 8 = 4080000
  // bytes, and 67108864 / 4080000 gives 16 rows. A row of zero bytes would divide by zero, so it
  // takes the full height instead.
  const std::uint64_t per_row =
      static_cast<std::uint64_t>(width) * (bands + neurons + classes) * sizeof(double);
  const std::uint64_t rows = per_row ? budget / per_row : height;
  // The upper bound is kept at 1 or more because clamp requires it not to be below the lower one,
  // even for a height of 0.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rows, 1, std::max(height, 1u)));
}

Georef window_georef(const Georef &scene, std::uint32_t first) {
  Georef out = scene;
  if (!out.has_transform) {
    out.has_transform = true;
    out.transform = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
  }
  auto &t = out.transform;
  // Going down one row adds t[2] to x and t[5] to y, so a rotated grid shifts in both. With t[3] =
  // 5000 and t[5] = -30, a window from row 10 starts at y = 4700.
  t[0] += first * t[2];
  t[3] += first * t[5];
  return out;
}

}  // namespace elm::raster
