// reader_support.hpp: what the format readers share (not for the tools):
// refusals, the shape check, the samples' memory, column-major storage,
// the sample types and a read-only memory map of a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parallel.hpp"
#include "readers.hpp"

namespace elm::raster::detail {

[[noreturn]] void fail(const std::string &path, const std::string &problem);

// Rows, columns and bands of an array of the given dimensions (2 or 3),
// checked against the plug-in's limit of 2^31 - 1 samples.
void set_shape(Raster &out, const std::string &path, const std::vector<std::uint64_t> &dims);

// Gives out.samples its pixels() x bands elements, asked first to live on
// huge pages: filling them then takes a page fault per 2 MiB, not per 4 KiB,
// and freeing them is as quick.
void size_samples(Raster &out);

// The integer and floating sample types the readers convert to doubles.
enum class SampleType { F64, F32, I8, U8, I16, U16, I32, U32, I64, U64 };
std::size_t sample_size(SampleType t);

// Calls f with a value of the C++ type of t (its value unused), so that one
// generic body serves every sample type.
template <class F>
void with_sample_type(SampleType t, F &&f) {
  switch (t) {
    case SampleType::F64:
      return f(double{});
    case SampleType::F32:
      return f(float{});
    case SampleType::I8:
      return f(std::int8_t{});
    case SampleType::U8:
      return f(std::uint8_t{});
    case SampleType::I16:
      return f(std::int16_t{});
    case SampleType::U16:
      return f(std::uint16_t{});
    case SampleType::I32:
      return f(std::int32_t{});
    case SampleType::U32:
      return f(std::uint32_t{});
    case SampleType::I64:
      return f(std::int64_t{});
    case SampleType::U64:
      return f(std::uint64_t{});
  }
}

// Stores a column-major (MATLAB, Fortran-order) array, element (r, c, b) at
// r + rows * c + rows * cols * b, as BV planes with pixels row by row, the
// columns of all bands shared out among `threads` threads. The shape of
// out is set.
template <class T>
void from_column_major(Raster &out, const T *data, unsigned threads) {
  const std::size_t rows = out.height, cols = out.width, plane = rows * cols;
  out.layout = Layout::BV;
  size_samples(out);
  double *dst = out.samples.data();
  in_parallel(threads, cols * out.bands, [&](std::size_t first, std::size_t end) {
    for (std::size_t j = first; j < end; ++j) {
      const std::size_t b = j / cols, c = j % cols;
      const T *src = data + rows * c + plane * b;
      double *col = dst + c + plane * b;
      for (std::size_t r = 0; r < rows; ++r) col[r * cols] = static_cast<double>(src[r]);
    }
  });
}

// A whole file mapped read-only; pages are read when touched. Throws
// InputError naming path when it cannot be opened or mapped.
class MappedFile {
 public:
  explicit MappedFile(const std::string &path);
  ~MappedFile();
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  std::string_view bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  const char *data_ = nullptr;
  std::size_t size_ = 0;
};

// The format readers; threads as read_raster's.
Raster read_matlab(const std::string &path, const std::string &variable, unsigned threads);
Raster read_npy(const std::string &path, unsigned threads);
Raster read_gdal(const std::string &path, unsigned threads);

}  // namespace elm::raster::detail
