// Ground-truth labels: no-data marks made unlabelled, and the checks.
#include "labels.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parallel.hpp"

namespace elm::raster {

// Prepares ground-truth labels and checks them and the image, throwing InputError with the
// position of the first bad value. unlabel edits gt.samples in place, turning marks into 0, and
// returns how many pixels each matching mark changed, which describe_unlabelled turns into text.
// It has to run before check_labels or check_label_values if marks such as -9999 or NaN are to
// pass, since those reject them. check_fits_image compares shapes alone, and check_finite scans
// the image's samples in parallel.
std::vector<Unlabelled> unlabel(Raster &gt, const std::vector<double> &ignored) {
  std::vector<Unlabelled> changes;
  // The file's mark goes in first, so an equal ignored value is dropped as a duplicate and its
  // pixels count as NoData. With NoData 255 and ignored {255, 7}, labels 255, 7, 7, 1 become 0, 0,
  // 0, 1, with counts 1 and 2.
  if (gt.nodata) changes.push_back({*gt.nodata, 0, true});
  for (double v : ignored) {
    bool seen = false;
    for (const auto &c : changes)
      seen = seen || c.label == v || (std::isnan(c.label) && std::isnan(v));
    if (!seen) changes.push_back({v, 0, false});
  }
  if (changes.empty()) return changes;
  for (double &label : gt.samples) {
    // A 0 is unlabelled already, so a mark of 0 matches nothing and is left out of the result.
    if (label == 0.0) continue;
    for (auto &c : changes) {
      if (label == c.label || (std::isnan(label) && std::isnan(c.label))) {
        label = 0.0;
        ++c.pixels;
        break;
      }
    }
  }
  std::vector<Unlabelled> matched;
  for (const auto &c : changes)
    if (c.pixels > 0) matched.push_back(c);
  return matched;
}

std::string describe_unlabelled(const std::vector<Unlabelled> &changes) {
  std::string out;
  for (const auto &c : changes) {
    char line[160];
    std::snprintf(line, sizeof line, "label %g (%s): %llu pixels made unlabelled\n", c.label,
                  c.nodata ? "the file's NoData value" : "--ignore-label",
                  static_cast<unsigned long long>(c.pixels));
    out += line;
  }
  return out;
}

void check_fits_image(const Raster &gt, const std::string &gt_path, const Raster &image,
                      const std::string &image_path) {
  if (gt.bands != 1)
    throw InputError(gt_path + ": a ground truth has one label per pixel, this one has " +
                     std::to_string(gt.bands) + " bands");
  if (gt.width != image.width || gt.height != image.height)
    throw InputError(gt_path + ": the ground truth has " + std::to_string(gt.height) + " rows x " +
                     std::to_string(gt.width) + " columns but the image " + image_path + " has " +
                     std::to_string(image.height) + " rows x " + std::to_string(image.width));
}

namespace {

// The shortest decimal text that reads back as v, so that a label quoted
// in a remedy (--ignore-label V) matches the label itself.
std::string exact_text(double v) {
  char text[40];
  // 17 significant digits are enough to read back any finite double; 0.1 stops at the first try,
  // 1234567.5 at 8 digits. NaN never equals itself, so it runs through the loop and keeps its last
  // text.
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

}  // namespace

std::uint32_t check_labels(const Raster &gt, const std::string &path) {
  const std::uint32_t largest = check_label_values(gt, path);
  if (largest == 0) throw InputError(path + ": no labelled pixel (every label is 0)");
  return largest;
}

std::uint32_t check_label_values(const Raster &gt, const std::string &path,
                                 std::uint32_t first_row) {
  double largest = 0.0;
  for (std::size_t p = 0; p < gt.samples.size(); ++p) {
    const double label = gt.samples[p];
    const char *problem = nullptr;
    // NaN and infinities are tested first to get their own message: NaN would otherwise fail the
    // whole-number test, and +infinity the upper limit.
    if (std::isnan(label))
      problem = "not a number";
    else if (std::isinf(label))
      problem = "infinite";
    else if (label < 0.0)
      problem = "negative";
    else if (label != std::floor(label))
      problem = "not a whole number";
    else if (label > 2147483647.0)
      problem = "above 2147483647";
    if (problem) {
      const std::string value = exact_text(label);
      char text[320];
      // first_row shifts the reported row alone: sample 250 at width 100 with first_row 1000 is
      // row 1002, column 50.
      std::snprintf(text, sizeof text,
                    "the label at row %zu, column %zu (from 0) is %s: %s; labels "
                    "must be whole numbers, 0 for unlabelled (--ignore-label %s makes "
                    "such pixels unlabelled)",
                    p / gt.width + first_row, p % gt.width, value.c_str(), problem,
                    value.c_str());
      throw InputError(path + ": " + text);
    }
    if (label > largest) largest = label;
  }
  // The checks above keep largest within 0 to 2147483647 and whole, so the cast is exact; with no
  // samples it is 0.
  return static_cast<std::uint32_t>(largest);
}

void check_finite(const Raster &image, const std::string &path, unsigned threads) {
  const std::size_t n = image.samples.size();
  const double *s = image.samples.data();
  // A double is NaN or infinite when its exponent bits are all ones: one
  // integer pass that vectorises; the position is looked for on failure only.
  constexpr std::uint64_t kExponent = 0x7ff0000000000000u;
  std::atomic<bool> any{false};
  // Each range collects into its own found and sets the shared flag at most once, so threads do
  // not contend over it per sample.
  in_parallel(threads, n, [&](std::size_t first, std::size_t end) {
    std::uint64_t found = 0;
    for (std::size_t i = first; i < end; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, s + i, sizeof bits);
      found |= static_cast<std::uint64_t>((bits & kExponent) == kExponent);
    }
    if (found) any = true;
  });
  if (!any) return;
  // A non-finite sample is known to exist here, so the search needs no bound. It finds the first
  // in storage order, however the work was split.
  std::size_t bad = 0;
  while (std::isfinite(s[bad])) ++bad;
  const std::size_t pixels = image.pixels();
  // PV keeps a pixel's bands side by side; otherwise whole bands follow one another. With 3 bands
  // and 10 pixels, sample 7 is pixel 2, band 1 in PV, but pixel 7, band 0 otherwise.
  const std::size_t p = image.layout == Layout::PV ? bad / image.bands : bad % pixels;
  const std::size_t b = image.layout == Layout::PV ? bad % image.bands : bad / pixels;
  char text[240];
  std::snprintf(text, sizeof text,
                "the sample at row %zu, column %zu, band %zu (from 0) is %g; the image "
                "must hold finite numbers only",
                p / image.width, p % image.width, b, s[bad]);
  throw InputError(path + ": " + text);
}

}  // namespace elm::raster
