// elm-train's training set read by row windows (see streamed.hpp).
#include "streamed.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "scene_windows.hpp"

namespace elm::apps {
namespace {

using namespace elm::raster;

// Rows [first, last) of the scene in windows of `rows` rows.
template <class Visit>
void for_each_window(std::uint32_t first, std::uint32_t last, std::uint32_t rows, Visit visit) {
  // The step is cut to the rows left, so r lands exactly on last and cannot wrap past it. Rows 10
  // to 35 in windows of 10 give (10, 10), (20, 10) and (30, 5). An empty range makes no visit;
  // rows must be at least 1 or r would not advance.
  for (std::uint32_t r = first; r < last; r += std::min(rows, last - r))
    visit(r, std::min(rows, last - r));
}

// The label passes count one band more than the image's, so that the ground truth's column has its
// share of the window's size. A block_rows set by the user is capped at the scene's height but
// stays at least 1, as for_each_window needs.
std::uint32_t window_rows(const StreamSource &s, std::uint32_t width, std::uint32_t height,
                          std::size_t bands) {
  if (s.block_rows) return std::min(s.block_rows, std::max(height, 1u));
  return default_block_rows(width, height, static_cast<std::uint32_t>(bands), 0, 0);
}

std::uint32_t last_row(const StreamSource &s, std::uint32_t height) {
  return s.last_row ? std::min(s.last_row, height) : height;
}

// The image as the training takes it: the bands used, skipped pixels NaN.
std::unique_ptr<SceneReader> open_selected(const StreamSource &s, Skipped *counts,
                                           std::function<void(std::size_t)> on_skip = {}) {
  std::unique_ptr<SceneReader> scene = open_scene(s.image, s.image_var);
  // Every band and no pixel skipped: the scene's windows as they are (no copy).
  bool plain = s.mask.empty() && s.bands.size() == scene->bands();
  const auto &nodata = scene->band_info().nodata;
  // The band list must be the identity, not merely of full length: {1, 0, 2} of three bands still
  // needs the reordering reader. The nodata list may be shorter than the bands; a band past its
  // end has no NoData value.
  for (std::size_t b = 0; plain && b < s.bands.size(); ++b)
    plain = s.bands[b] == b && (b >= nodata.size() || !nodata[b]);
  // On this path counts stays untouched and on_skip is never called, which is right because no
  // pixel can be skipped.
  if (plain) return scene;
  return select_pixels_and_bands(std::move(scene), s.bands, s.mask, counts, std::move(on_skip));
}

// NaN compares unequal to itself, so a NaN label needs its own test to match a NaN NoData value.
bool same_label(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// A window of the ground truth with its ignored and NoData labels made 0.
struct GtWindow {
  // Refilled by each read, so one GtWindow serves a whole pass and its buffer is reused from
  // window to window.
  Raster raster;
  std::vector<Unlabelled> unlabelled;
  void read(SceneReader &gt, std::uint32_t first, std::uint32_t count,
            const std::vector<double> &ignore) {
    raster.width = gt.width();
    raster.height = count;
    raster.bands = 1;
    raster.layout = Layout::PV;
    raster.samples.resize(static_cast<std::size_t>(count) * gt.width());
    // Set before unlabel, which gets the NoData value through the raster and the ignored labels as
    // an argument.
    if (!gt.band_info().nodata.empty()) raster.nodata = gt.band_info().nodata[0];
    gt.read_rows(first, count, raster.samples.data());
    unlabelled = unlabel(raster, ignore);
  }
};

}  // namespace

// Must run before count_labels, which takes the image's NoData values from out.image.
void read_headers(StreamSource &source, StreamedLabels &out) {
  const std::unique_ptr<SceneReader> image = open_scene(source.image, source.image_var);
  const std::unique_ptr<SceneReader> gt = open_scene(source.gt, source.gt_var);
  auto header = [](const SceneReader &r, Raster &h) {
    h.width = r.width();
    h.height = r.height();
    h.bands = r.bands();
    h.layout = Layout::PV;
    h.georef = r.georef();
    h.format = r.format();
    h.band_info = r.band_info();
    if (!h.band_info.nodata.empty()) h.nodata = h.band_info.nodata[0];
  };
  header(*image, out.image);
  header(*gt, out.gt);
  out.image.files = {source.image};
  // An ENVI header names a separate data file, so both are listed as the raster's files.
  if (raster_kind(source.image, source.image_var) == RasterKind::EnviHeader)
    out.image.files.push_back(envi_data_file(source.image));
  out.gt.files = {source.gt};
  if (raster_kind(source.gt, source.gt_var) == RasterKind::EnviHeader)
    out.gt.files.push_back(envi_data_file(source.gt));
  out.image.variable = source.image_var;
  out.gt.variable = source.gt_var;
  check_fits_image(out.gt, source.gt, out.image, source.image);
}

// One pass over the whole ground truth. Classes are gathered from all rows but counts from the
// trained rows alone, so a label found just outside them appears in out.classes and has no entry
// in out.counts.
void count_labels(const StreamSource &source, StreamedLabels &out) {
  const std::unique_ptr<SceneReader> gt = open_scene(source.gt, source.gt_var);
  const std::uint32_t width = gt->width(), height = gt->height();
  const std::uint32_t first = source.first_row, last = last_row(source, height);
  // Pixels are skipped by the mask or by a used band's NoData value.
  bool skips = !source.mask.empty();
  const auto &nodata = out.image.band_info.nodata;
  for (const std::uint32_t b : source.bands) skips |= b < nodata.size() && nodata[b].has_value();
  std::vector<std::size_t> skipped_now;
  std::unique_ptr<SceneReader> image;
  std::vector<double> samples;
  if (skips)
    image = open_selected(source, &out.skipped,
                          [&](std::size_t p) { skipped_now.push_back(p); });
  // Every candidate for unlabelling in unlabel's order: the NoData value,
  // then the ignored labels.
  std::vector<Unlabelled> candidates;
  if (!gt->band_info().nodata.empty() && gt->band_info().nodata[0])
    candidates.push_back({*gt->band_info().nodata[0], 0, true});
  // A label listed twice, or equal to the NoData value, gets one candidate: NoData 255 with ignore
  // {255, 7, 7} leaves 255 (as NoData) and 7.
  for (const double v : source.ignore) {
    bool seen = false;
    for (const Unlabelled &c : candidates) seen = seen || same_label(c.label, v);
    if (!seen) candidates.push_back({v, 0, false});
  }
  std::set<std::int64_t> classes;
  GtWindow window;
  // The ground truth's values are checked in every row; only windows
  // with the image's skipped pixels need the image.
  for_each_window(0, height, window_rows(source, width, height, source.bands.size() + 1),
                  [&](std::uint32_t r, std::uint32_t count) {
    window.read(*gt, r, count, source.ignore);
    // Each window reports its own tallies; they are summed here into the candidates for the whole
    // scene.
    for (const Unlabelled &u : window.unlabelled)
      for (Unlabelled &c : candidates)
        if (same_label(c.label, u.label) && c.nodata == u.nodata) c.pixels += u.pixels;
    // Checked after unlabelling, so an ignored or NoData value is already 0 here, and before the
    // labels are cast to integers below.
    check_label_values(window.raster, source.gt, r);
    std::vector<double> &labels = window.raster.samples;
    // The scene index of the window's first pixel, widened before multiplying: 50000 rows of
    // 100000 pixels pass 32 bits.
    const std::size_t base = static_cast<std::size_t>(r) * width;
    if (image) {
      samples.resize(labels.size() * source.bands.size());
      // read_rows fills this list through the callback given to open_selected, so the last
      // window's pixels must go first; p - base would be wrong for them.
      skipped_now.clear();
      image->read_rows(r, count, samples.data());
      for (const std::size_t p : skipped_now) {
        // An unlabelled pixel loses nothing by being skipped, and a pixel reported twice is
        // recorded once, since the first report sets its label to 0.
        if (labels[p - base] == 0) continue;
        // Made 0 so that the loop below neither counts the pixel nor takes its class.
        labels[p - base] = 0;
        const std::size_t row = p / width;
        if (row >= first && row < last) out.skipped_labelled.push_back(static_cast<std::int64_t>(p));
      }
    }
    // Whether the window overlaps the trained rows at all; a window may straddle either end, so
    // each pixel's row is still tested.
    const bool in_rows = r + count > first && r < last;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] == 0) continue;
      const auto label = static_cast<std::int64_t>(labels[i]);
      classes.insert(label);
      const std::size_t row = (base + i) / width;
      if (in_rows && row >= first && row < last) ++out.counts[label];
    }
  });
  // locate_drawn walks this list with a single forward cursor and needs it ascending.
  std::sort(out.skipped_labelled.begin(), out.skipped_labelled.end());
  if (classes.empty()) throw InputError(source.gt + ": no labelled pixel (every label is 0)");
  out.classes.assign(classes.begin(), classes.end());
  for (const Unlabelled &c : candidates)
    if (c.pixels) out.unlabelled.push_back(c);
}

// Repeats the label pass over the trained rows and asks the locator about each labelled pixel in
// ascending scene order. The locator is told just the label, so a pixel's place within its class
// comes from the order and number of these calls.
DrawnPixels locate_drawn(const StreamSource &source, const StreamedLabels &labels,
                         const std::vector<elm::ClassQuota> &quotas,
                         std::vector<std::vector<std::uint64_t>> ranks) {
  DrawnPixels out;
  // Summed before the ranks are moved into the locator below.
  std::size_t total = 0;
  for (const auto &r : ranks) total += r.size();
  out.pixels.reserve(total);
  out.labels.reserve(total);
  elm::RankLocator locate(quotas, std::move(ranks));
  const std::unique_ptr<SceneReader> gt = open_scene(source.gt, source.gt_var);
  const std::uint32_t width = gt->width(), height = gt->height();
  // Kept outside the window visits, so the cursor carries on from one window to the next.
  auto skipped = labels.skipped_labelled.begin();
  GtWindow window;
  for_each_window(source.first_row, last_row(source, height),
                  window_rows(source, width, height, source.bands.size() + 1),
                  [&](std::uint32_t r, std::uint32_t count) {
    window.read(*gt, r, count, source.ignore);
    const std::size_t base = static_cast<std::size_t>(r) * width;
    const std::vector<double> &values = window.raster.samples;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto p = static_cast<std::int64_t>(base + i);
      while (skipped != labels.skipped_labelled.end() && *skipped < p) ++skipped;
      // The pixels left out here must be those count_labels left out, or the ranks shift. With
      // class 3 at pixels 4, 9 and 12 and 9 skipped, the class's second pixel is 12, not 9.
      if (values[i] == 0 || (skipped != labels.skipped_labelled.end() && *skipped == p)) continue;
      const auto label = static_cast<std::int64_t>(values[i]);
      if (locate.drawn(label)) {
        out.pixels.push_back(p);
        out.labels.push_back(label);
      }
    }
  });
  return out;
}

// One cursor, next, runs through drawn.pixels alongside the windows, so the pixels must be
// ascending and lie within the source's rows. Windows without a drawn pixel are not read, and
// visit is never called with a count of 0.
void visit_drawn_windows(const StreamSource &source, const DrawnPixels &drawn,
                         const std::function<void(std::size_t, std::size_t, const double *)> &visit) {
  Skipped unused;
  const std::unique_ptr<SceneReader> image = open_selected(source, &unused);
  const std::uint32_t width = image->width(), height = image->height();
  const std::size_t d = image->bands();
  std::vector<double> samples, batch;
  std::size_t next = 0;
  for_each_window(source.first_row, last_row(source, height), window_rows(source, width, height, d),
                  [&](std::uint32_t r, std::uint32_t count) {
    const auto base = static_cast<std::int64_t>(r) * width;
    const auto end = base + static_cast<std::int64_t>(count) * width;
    if (next == drawn.pixels.size() || drawn.pixels[next] >= end) return;  // none drawn here
    samples.resize(static_cast<std::size_t>(count) * width * d);
    image->read_rows(r, count, samples.data());
    const std::size_t start = next;
    batch.clear();
    for (; next < drawn.pixels.size() && drawn.pixels[next] < end; ++next) {
      // Samples lie pixel by pixel, d values each. With width 100, a window from row 20 has base
      // 2000, and pixel 2103 with 4 bands starts at sample 412.
      const double *x = samples.data() + static_cast<std::size_t>(drawn.pixels[next] - base) * d;
      for (std::size_t b = 0; b < d; ++b)
        if (!std::isfinite(x[b])) {
          // The band is named by its number in the image file, from 1, not by its place in the
          // selection: with bands {4, 6}, b = 1 is reported as band 7.
          const auto p = static_cast<std::uint64_t>(drawn.pixels[next]);
          throw InputError(source.image + ": the training pixel at row " +
                           std::to_string(p / width) + ", column " + std::to_string(p % width) +
                           " (from 0) holds " + std::to_string(x[b]) + " in band " +
                           std::to_string(source.bands[b] + 1) +
                           "; set its label to 0 or repair the image");
        }
      batch.insert(batch.end(), x, x + d);
    }
    // start indexes drawn.pixels, so a visitor can find the matching labels or weights. The values
    // are overwritten by the next window and must be used or copied before visit returns.
    visit(start, next - start, batch.data());
  });
}

void visit_drawn(const StreamSource &source, const DrawnPixels &drawn,
                 const std::function<void(std::size_t, const double *)> &visit) {
  const std::size_t d = source.bands.size();
  visit_drawn_windows(source, drawn, [&](std::size_t first, std::size_t count, const double *x) {
    for (std::size_t i = 0; i < count; ++i) visit(first + i, x + i * d);
  });
}

std::pair<double, double> streamed_range(const StreamSource &source, bool whole) {
  Skipped unused;
  const std::unique_ptr<SceneReader> image = open_selected(source, &unused);
  const std::uint32_t width = image->width(), height = image->height();
  const std::size_t d = image->bands();
  // Returned as they are, lo above hi, when no finite value is found.
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  std::vector<double> samples;
  for_each_window(whole ? 0 : source.first_row, whole ? height : last_row(source, height),
                  window_rows(source, width, height, d), [&](std::uint32_t r, std::uint32_t count) {
    samples.resize(static_cast<std::size_t>(count) * width * d);
    image->read_rows(r, count, samples.data());
    // Skipped pixels arrive as NaN and drop out here, as do infinite values.
    for (const double v : samples)
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  });
  return {lo, hi};
}

// Weights, when given, run parallel to drawn.pixels, and those of each window must sum to more
// than 0 because its mean is divided by them.
DrawnStatistics streamed_statistics(const StreamSource &source, const DrawnPixels &drawn,
                                    const std::vector<double> &weights) {
  const std::size_t d = source.bands.size();
  // Each window's weighted mean and sum of squared deviations, merged into
  // the running ones by the parallel update (Chan et al.).
  DrawnStatistics out;
  out.mean.assign(d, 0.0);
  out.m2.assign(d, 0.0);
  std::vector<double> wmean(d), wm2(d);
  visit_drawn_windows(source, drawn, [&](std::size_t first, std::size_t count, const double *x) {
    double w = 0;
    std::fill(wmean.begin(), wmean.end(), 0.0);
    std::fill(wm2.begin(), wm2.end(), 0.0);
    for (std::size_t i = 0; i < count; ++i) {
      const double wi = weights.empty() ? 1.0 : weights[first + i];
      w += wi;
      for (std::size_t b = 0; b < d; ++b) wmean[b] += wi * x[i * d + b];
    }
    // The window's mean is finished before the second loop takes deviations from it.
    for (double &m : wmean) m /= w;
    for (std::size_t i = 0; i < count; ++i) {
      const double wi = weights.empty() ? 1.0 : weights[first + i];
      for (std::size_t b = 0; b < d; ++b) {
        const double dev = x[i * d + b] - wmean[b];
        wm2[b] += wi * dev * dev;
      }
    }
    const double merged = out.weight + w;
    for (std::size_t b = 0; b < d; ++b) {
      // Taken before the running mean moves, since both updates use the old difference. Merging
      // {5} into {1, 3} (weight 2, mean 2, m2 2) gives delta 3, mean 2 + 3 * 1 / 3 = 3 and m2 2 +
      // 9 * 2 * 1 / 3 = 8. For the first window the old weight is 0, so its own figures are taken
      // over.
      const double delta = wmean[b] - out.mean[b];
      out.mean[b] += delta * w / merged;
      out.m2[b] += wm2[b] + delta * delta * out.weight * w / merged;
    }
    // Updated after the band loop, as each band's merge needs the weight from before this window.
    out.weight = merged;
  });
  return out;
}

void streamed_band_scaling(const StreamSource &source, const DrawnPixels &drawn,
                           const std::vector<double> &weights, elm::TrainOptions &t) {
  const DrawnStatistics s = streamed_statistics(source, drawn, weights);
  t.scale_offset = s.mean;
  t.scale_factor.resize(s.mean.size());
  // The squared deviations are divided by the total weight, not by one less: m2 8 with weight 3
  // gives a deviation of about 1.633, which band_factor turns into the scale.
  for (std::size_t b = 0; b < s.mean.size(); ++b)
    t.scale_factor[b] = elm::band_factor(std::sqrt(s.m2[b] / s.weight));
}

}  // namespace elm::apps
