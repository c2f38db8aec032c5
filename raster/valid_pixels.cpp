// Masks, NoData and the bands a model uses.
#include "valid_pixels.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace elm::raster {

// Goes through read_raster, so a mask may be in whichever format that reader takes. The band count
// and the size are checked before any value is used, which lets callers index the result with the
// image's own pixel numbers.
std::vector<std::uint8_t> read_mask(const std::string &path, std::uint32_t width,
                                    std::uint32_t height, const std::string &image_path,
                                    std::vector<std::string> *files) {
  const Raster m = read_raster(path, "");
  // Recorded before the checks, so a mask that is then refused is still listed.
  if (files) files->insert(files->end(), m.files.begin(), m.files.end());
  if (m.bands != 1)
    throw InputError(path + ": a mask has one band, this one has " + std::to_string(m.bands));
  if (m.width != width || m.height != height)
    throw InputError(path + ": the mask has " + std::to_string(m.height) + " rows x " +
                     std::to_string(m.width) + " columns but the image " + image_path + " has " +
                     std::to_string(height) + " rows x " + std::to_string(width));
  std::vector<std::uint8_t> keep(m.samples.size());
  for (std::size_t p = 0; p < keep.size(); ++p) keep[p] = m.samples[p] > 0 ? 1 : 0;
  return keep;
}

// A non-empty mask must have one entry per pixel of the image. The mask is tested first, so each
// skipped pixel adds to one counter only, and counts is added to, not reset.
std::vector<std::uint8_t> skipped_pixels(const Raster &image, const std::vector<std::uint8_t> &mask,
                                         const std::vector<std::uint32_t> &bands, Skipped *counts) {
  const std::size_t pixels = image.pixels();
  std::vector<std::uint8_t> skip(pixels, 0);
  const auto &nodata = image.band_info.nodata;
  const bool pv = image.layout == Layout::PV;
  // Distance between two bands of one pixel. With 3 bands and 100 pixels, band 2 of pixel 7 is
  // sample 7 * 3 + 2 = 23 in PV layout and 7 + 2 * 100 = 207 otherwise.
  const std::size_t stride = pv ? 1 : pixels;
  for (std::size_t p = 0; p < pixels; ++p) {
    if (!mask.empty() && !mask[p]) {
      skip[p] = 1;
      ++counts->mask;
    } else if (holds_nodata(image.samples.data() + (pv ? p * image.bands : p), stride, nodata,
                            bands)) {
      skip[p] = 1;
      ++counts->nodata;
    }
  }
  return skip;
}

std::vector<std::uint32_t> all_bands(std::uint32_t bands) {
  std::vector<std::uint32_t> all(bands);
  for (std::uint32_t b = 0; b < bands; ++b) all[b] = b;
  return all;
}

std::vector<std::uint32_t> used_bands(const std::string &text, const BandInfo &info,
                                      std::uint32_t bands, const std::string &image_path) {
  // One flag per band, all kept at first; both forms of the option only clear flags, so repeated
  // or overlapping ranges do no harm.
  std::vector<std::uint8_t> keep(bands, 1);
  if (text == "auto") {
    // A bbl of another length than the band count is ignored, and every band stays in.
    if (info.bbl.size() == bands)
      for (std::uint32_t b = 0; b < bands; ++b) keep[b] = info.bbl[b] != 0;
  } else if (!text.empty()) {
    std::size_t start = 0;
    // The <= gives a trailing comma its empty last item, which parse refuses; after the real last
    // item start is size + 1 and the loop ends.
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(',', start), text.size());
      const std::string item = text.substr(start, end - start);
      start = end + 1;
      const auto dash = item.find('-');
      const auto parse = [&](const std::string &s) -> std::uint64_t {
        // Ten digits at most keep strtoull far from overflow, and the digit test refuses signs and
        // spaces.
        if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
          throw InputError(image_path + ": --bad-bands " + text +
                           ": bands from 1, separated by commas, ranges as A-B (or auto)");
        const std::uint64_t v = std::strtoull(s.c_str(), nullptr, 10);
        if (v < 1 || v > bands)
          throw InputError(image_path + ": --bad-bands " + text + ": band " + s +
                           " is not one of the image's bands 1 to " + std::to_string(bands));
        return v;
      };
      const std::uint64_t a = parse(item.substr(0, dash));
      const std::uint64_t b = dash == std::string::npos ? a : parse(item.substr(dash + 1));
      if (b < a)
        throw InputError(image_path + ": --bad-bands " + text + ": the range " + item +
                         " runs backwards");
      // With 8 bands, "2,5-7" clears flags 1, 4, 5 and 6, and bands 0, 2, 3 and 7 remain.
      for (std::uint64_t k = a; k <= b; ++k) keep[k - 1] = 0;
    }
  }
  std::vector<std::uint32_t> used;
  for (std::uint32_t b = 0; b < bands; ++b)
    if (keep[b]) used.push_back(b);
  if (used.empty())
    throw InputError(image_path + ": --bad-bands " + text + " leaves no band to train on");
  return used;
}

std::optional<std::size_t> first_wavelength_difference(const std::vector<double> &model,
                                                       const std::vector<double> &scene,
                                                       double tolerance) {
  // Only the common length is compared; lists of 3 and 5 values that agree so far return 3. The
  // negated <= below makes a NaN count as a difference.
  const std::size_t n = std::min(model.size(), scene.size());
  for (std::size_t b = 0; b < n; ++b)
    if (!(std::fabs(model[b] - scene[b]) <= tolerance * std::fabs(model[b]))) return b;
  if (model.size() != scene.size()) return n;
  return std::nullopt;
}

}  // namespace elm::raster
