// The NumPy .npy reader: the header through elm_npy, the samples converted
// straight from a memory map of the file, by several threads at once.
#include <sstream>

#include "npy.hpp"
#include "reader_support.hpp"

namespace elm::raster::detail {

Raster read_npy(const std::string &path, unsigned threads) {
  const MappedFile file(path);
  try {
    const elm::npy::Header h = elm::npy::parse_header(file.bytes());
    Raster out;
    out.format = "NumPy";
    out.files = {path};
    set_shape(out, path, h.shape);
    const std::size_t count = out.pixels() * out.bands;
    const std::size_t have = file.size() - h.data_offset;
    const std::size_t size = static_cast<std::size_t>(h.size);
    if (have / size < count) {
      std::ostringstream s;
      s << "truncated: the header promises " << count << " samples of " << h.size
        << " bytes, the file holds " << have << " bytes of data";
      fail(path, s.str());
    }
    const char *data = file.bytes().data() + h.data_offset;
    if (!h.fortran_order) {
      // C order (rows, columns, bands): the bands of a pixel lie together.
      // Decoded as they lie, in one slice per thread.
      out.layout = out.bands > 1 ? Layout::PV : Layout::BV;
      size_samples(out);
      in_parallel(threads, count, [&](std::size_t first, std::size_t end) {
        elm::npy::decode(h, data + first * size, end - first, out.samples.data() + first);
      });
      return out;
    }
    // Fortran order: one column of one band at a time, decoded and stored
    // as the row-by-row planes of BV; the columns of all bands are shared
    // out among the threads.
    const std::size_t rows = out.height, cols = out.width, plane = rows * cols;
    out.layout = Layout::BV;
    size_samples(out);
    in_parallel(threads, cols * out.bands, [&](std::size_t first, std::size_t end) {
      std::vector<double> column(rows);
      for (std::size_t j = first; j < end; ++j) {
        const std::size_t b = j / cols, c = j % cols;
        elm::npy::decode(h, data + (rows * c + plane * b) * size, rows, column.data());
        double *dst = out.samples.data() + c + plane * b;
        for (std::size_t r = 0; r < rows; ++r) dst[r * cols] = column[r];
      }
    });
    return out;
  } catch (const elm::npy::Error &e) {
    fail(path, e.what());
  }
}

}  // namespace elm::raster::detail
