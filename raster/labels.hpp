// labels.hpp: ground-truth labels as every tool reads them.
//
// A ground truth is a one-band raster of whole numbers: 0 unlabelled,
// 1, 2, ... the classes. Rasters often mark "no data" with a label of their
// own (65535 in uint16 files, -1, 255): such labels are made 0 before any
// tool counts classes, or the largest of them would size every per-class
// array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readers.hpp"

namespace elm::raster {

// Pixels a ground truth had with each label that unlabel() made 0.
struct Unlabelled {
  double label = 0.0;
  std::uint64_t pixels = 0;
  bool nodata = false;  // the raster's own NoData value (else --ignore-label)
};

// Sets to 0 every label of gt equal to one of ignored or to gt's NoData
// value (a NaN NoData matches NaN labels). Returns, per value that matched
// any pixel, how many it made 0, in the order given (NoData first).
std::vector<Unlabelled> unlabel(Raster &gt, const std::vector<double> &ignored);

// One line per entry of unlabel's result, for a tool's summary:
// "label 65535 (the file's NoData value): 14 pixels made unlabelled".
std::string describe_unlabelled(const std::vector<Unlabelled> &changes);

// Checks that gt (read from gt_path) has one band and the rows and columns
// of image (read from image_path); throws InputError saying what differs.
void check_fits_image(const Raster &gt, const std::string &gt_path, const Raster &image,
                      const std::string &image_path);

// Checks that every sample of a ground truth is a whole number from 0 up
// (finite, below 2^31) and returns the largest. Throws InputError naming
// the first pixel that is not, and suggests --ignore-label for a value
// that looks like a no-data mark.
std::uint32_t check_labels(const Raster &gt, const std::string &path);
// The same checks of the rows of a ground truth read from row first_row on
// (a window), which may hold no labelled pixel: returns the largest, 0 for none.
std::uint32_t check_label_values(const Raster &gt, const std::string &path,
                                 std::uint32_t first_row = 0);

// Checks that every sample of an image is finite, the samples shared out
// among `threads` threads. Throws InputError naming the first pixel (row,
// column) and band that is not.
void check_finite(const Raster &image, const std::string &path, unsigned threads = 1);

}  // namespace elm::raster
