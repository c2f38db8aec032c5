// features.hpp: the features a model is trained on and applied to, formed
// from a scene's spectra: optionally the principal components of the
// training scene in place of the spectrum, then optionally a spatial
// kernel's band-wise weighted mean over each pixel's neighbourhood
// appended to it. elm-train, elm-predict and the Python package call these
// functions, so a model's recipe is applied the same way everywhere.
//
// Scenes are rows x columns x bands, pixel-interleaved (band b of the pixel
// in row r, column c at (r * width + c) * bands + b). Neighbourhoods cross
// the scene's borders by reflection (row -1 is row 0, row -2 row 1, row
// height row height - 1: NumPy's pad mode "symmetric"). A pixel holding a
// non-finite value in some band (NoData, masked) takes no part in its
// neighbours' means, and its own features are all NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elm {

enum class SpatialKernel { None, Mean, Gauss };

struct FeatureRecipe {
  SpatialKernel kernel = SpatialKernel::None;
  int size = 0;       // Mean: the side K of the K x K neighbourhood, odd
  double sigma = 0;   // Gauss: the standard deviation in pixels; radius ceil(3 sigma)
  // The scene's bands; 0 for a model without a recipe (the spectrum as it is).
  std::size_t input_bands = 0;
  // Principal components: pca_mean (input_bands) and pca_components
  // (N x input_bands, row-major); both empty without them.
  std::vector<double> pca_mean, pca_components;

  // True when the features are the spectrum itself.
  bool identity() const { return kernel == SpatialKernel::None && pca_mean.empty(); }
  // Values per pixel before the kernel: N components, or the bands.
  std::size_t components() const;
  // Values per pixel the model takes: components(), twice with a kernel.
  std::size_t output_bands() const;
  // Rows (and columns) of neighbourhood on either side of a pixel.
  int halo() const;
  // The kernel as on the command line: "none", "mean:5", "gauss:2".
  std::string spatial_text() const;
  // Throws std::invalid_argument naming the problem (even K, sigma out of
  // range, PCA arrays of the wrong sizes or not finite).
  void validate() const;
};

// Sets the kernel from "none", "mean:K" (K odd, 1 to 99) or "gauss:SIGMA"
// (0 < SIGMA <= 30). Throws std::invalid_argument.
void parse_spatial(std::string_view text, FeatureRecipe &recipe);

// Fits N principal components to the pixels of a scene (n x d, rows with a
// non-finite value left out): the mean and the N leading eigenvectors of
// the covariance, each with its largest-magnitude entry positive. Throws
// std::invalid_argument when N is not in 1 .. d or no pixel is finite.
void fit_pca(const double *pixels, std::size_t n, std::size_t d, std::size_t N,
             FeatureRecipe &recipe);

// The input rows that the features of rows [first, first + count) of a
// scene of height rows need: [first_in, first_in + count_in).
std::pair<std::uint32_t, std::uint32_t> input_rows(const FeatureRecipe &recipe,
                                                   std::uint32_t first, std::uint32_t count,
                                                   std::uint32_t height);

// The features (count * width * output_bands() values) of rows
// [first, first + count) of a scene of height x width pixels, from its
// input rows [in_first, in_first + in_count) (input_rows, or any range
// holding it) in `in`. Every value has the same bits whatever window it
// is formed in, and on however many threads (up to `threads`, the rows
// shared among them).
void form_features(const FeatureRecipe &recipe, const double *in, std::uint32_t in_first,
                   std::uint32_t in_count, std::uint32_t width, std::uint32_t height,
                   std::uint32_t first, std::uint32_t count, double *out, unsigned threads = 1);

// form_features in two steps, for a caller that keeps the input rows of one
// window for the next: project_pixels gives n input pixels' validity
// (valid[p]: finite in every band) and, with principal components, their
// components (z[p * components() + k]; z is not written without them);
// form_projected_features then forms the features from the input rows'
// components (or their spectra, without components) and validity, held
// from scene row in_first on as form_features's input rows. The bits are
// form_features's.
void project_pixels(const FeatureRecipe &recipe, const double *in, std::size_t n,
                    unsigned char *valid, double *z, unsigned threads = 1);
void form_projected_features(const FeatureRecipe &recipe, const double *z,
                             const unsigned char *valid, std::uint32_t in_first,
                             std::uint32_t width, std::uint32_t height, std::uint32_t first,
                             std::uint32_t count, double *out, unsigned threads = 1);

// The features of a whole scene held in memory.
std::vector<double> form_features(const FeatureRecipe &recipe, const double *scene,
                                  std::uint32_t width, std::uint32_t height, unsigned threads = 1);

}  // namespace elm
