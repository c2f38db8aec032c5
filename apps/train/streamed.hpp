// streamed.hpp: elm-train's training read by row windows: the ground truth
// and the image are never held whole, so that a training set larger than
// memory trains in O(L^2 + one window + the drawn pixels) memory.
//
// The passes: the ground truth's labels counted (with the image, when a
// mask or NoData skips pixels); the draw decided from the counts alone
// (draw_ranks) and located by a second pass over the ground truth; the
// scaling statistics of the drawn pixels (band scaling) or the image's range
// (global scaling without --range); the sums, chunk by chunk (elm::SumsFeed);
// and, for a model, its training accuracy. Each pass over the image reads
// only the rows that hold the pixels it needs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "labels.hpp"
#include "model.hpp"
#include "readers.hpp"
#include "training_set.hpp"
#include "valid_pixels.hpp"

namespace elm::apps {

using raster::Raster;
using raster::Skipped;
using raster::Unlabelled;

// Where the training set lies and how it is read.
struct StreamSource {
  std::string image, image_var, gt, gt_var;
  std::vector<double> ignore;         // labels made unlabelled
  std::vector<std::uint32_t> bands;   // the image's bands used, from 0
  std::vector<std::uint8_t> mask;     // per scene pixel, 0 skipped; empty: none
  std::uint32_t first_row = 0, last_row = 0;  // the rows trained on; last 0: to the end
  std::uint32_t block_rows = 0;       // rows per window; 0: about 64 MiB of samples
};

// The label pass's findings.
struct StreamedLabels {
  Raster image, gt;  // headers only (sizes, format, band information, files)
  std::map<std::int64_t, std::uint64_t> counts;  // labelled pixels per class in the rows
  std::vector<std::int64_t> classes;             // the whole ground truth's classes
  std::vector<Unlabelled> unlabelled;
  Skipped skipped;                               // of the whole scene
  std::vector<std::int64_t> skipped_labelled;    // labelled pixels skipped, in the rows
};

// The image's and ground truth's headers (sizes checked against each other).
// Throws InputError.
void read_headers(StreamSource &source, StreamedLabels &out);
// The label pass (the image read too when source.mask or the bands' NoData
// skip pixels). Throws InputError as the whole read does.
void count_labels(const StreamSource &source, StreamedLabels &labels);

// The drawn pixels (scene indices, ascending) and their labels.
struct DrawnPixels {
  std::vector<std::int64_t> pixels;
  std::vector<std::int64_t> labels;
};
// The pixels the quotas' ranks name, by a pass over the ground truth.
DrawnPixels locate_drawn(const StreamSource &source, const StreamedLabels &labels,
                         const std::vector<elm::ClassQuota> &quotas,
                         std::vector<std::vector<std::uint64_t>> ranks);

// Calls visit(i, values) for every drawn pixel i (values: its bands used),
// in order, reading the image window by window (only the windows holding
// drawn pixels). A non-finite value is refused as the whole read refuses it.
void visit_drawn(const StreamSource &source, const DrawnPixels &drawn,
                 const std::function<void(std::size_t, const double *)> &visit);
// Calls visit(count, values) with the drawn pixels of each window together
// (count x bands values), for batched work such as classification.
void visit_drawn_windows(const StreamSource &source, const DrawnPixels &drawn,
                         const std::function<void(std::size_t, std::size_t, const double *)> &visit);

// The finite range of the bands used over the whole image (whole) or the
// rows trained on, skipped pixels left out (global scaling's range).
std::pair<double, double> streamed_range(const StreamSource &source, bool whole = true);

// The drawn pixels' total weight, per-band weighted mean and sum of squared
// deviations, merged window by window (equal to the whole computation to
// rounding).
struct DrawnStatistics {
  double weight = 0;
  std::vector<double> mean, m2;
};
DrawnStatistics streamed_statistics(const StreamSource &source, const DrawnPixels &drawn,
                                    const std::vector<double> &weights);

// Band scaling's constants from the drawn pixels (weights as frequencies,
// empty for 1): the mean and population deviation of each band.
void streamed_band_scaling(const StreamSource &source, const DrawnPixels &drawn,
                           const std::vector<double> &weights, elm::TrainOptions &t);

}  // namespace elm::apps
