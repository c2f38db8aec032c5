// Spectral-spatial features: principal components and neighbourhood means.
#include "features.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace elm {
namespace {

// Index i of 0 .. n - 1 reflected at both ends, as often as needed.
std::int64_t reflect(std::int64_t i, std::int64_t n) {
  if (n == 1) return 0;
  const std::int64_t period = 2 * n;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - 1 - i;
}

// The kernel's 2 * halo + 1 weights along one axis (the 2-D kernel is
// their outer product).
std::vector<double> weights_of(const FeatureRecipe &r) {
  const int h = r.halo();
  std::vector<double> w(static_cast<std::size_t>(2 * h + 1), 1.0);
  if (r.kernel == SpatialKernel::Gauss)
    for (int j = -h; j <= h; ++j)
      w[static_cast<std::size_t>(j + h)] = std::exp(-0.5 * j * j / (r.sigma * r.sigma));
  return w;
}

bool finite_row(const double *x, std::size_t d) {
  for (std::size_t b = 0; b < d; ++b)
    if (!std::isfinite(x[b])) return false;
  return true;
}

}  // namespace

std::size_t FeatureRecipe::components() const {
  return pca_mean.empty() ? input_bands : pca_components.size() / std::max<std::size_t>(1, input_bands);
}

std::size_t FeatureRecipe::output_bands() const {
  return components() * (kernel == SpatialKernel::None ? 1 : 2);
}

int FeatureRecipe::halo() const {
  switch (kernel) {
    case SpatialKernel::Mean:
      return (size - 1) / 2;
    case SpatialKernel::Gauss:
      return static_cast<int>(std::ceil(3.0 * sigma));
    default:
      return 0;
  }
}

std::string FeatureRecipe::spatial_text() const {
  switch (kernel) {
    case SpatialKernel::Mean:
      return "mean:" + std::to_string(size);
    case SpatialKernel::Gauss: {
      char text[40];
      std::snprintf(text, sizeof text, "gauss:%.17g", sigma);
      return text;
    }
    default:
      return "none";
  }
}

void FeatureRecipe::validate() const {
  if (kernel == SpatialKernel::Mean && (size < 1 || size > 99 || size % 2 == 0))
    throw std::invalid_argument("the mean kernel's size must be odd, 1 to 99");
  if (kernel == SpatialKernel::Gauss && !(sigma > 0 && sigma <= 30))
    throw std::invalid_argument("the Gaussian kernel's sigma must be in (0, 30]");
  if (pca_mean.empty() != pca_components.empty())
    throw std::invalid_argument("the principal components need both their mean and their axes");
  if (!pca_mean.empty()) {
    if (pca_mean.size() != input_bands || pca_components.size() % input_bands != 0 ||
        pca_components.size() / input_bands > input_bands)
      throw std::invalid_argument("the principal components' sizes disagree with the bands");
    for (double v : pca_mean)
      if (!std::isfinite(v)) throw std::invalid_argument("a principal component is not finite");
    for (double v : pca_components)
      if (!std::isfinite(v)) throw std::invalid_argument("a principal component is not finite");
  }
}

void parse_spatial(std::string_view text, FeatureRecipe &r) {
  const std::string t(text);
  auto number = [&](const std::string &part) {
    char *end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    if (part.empty() || *end != '\0' || !std::isfinite(v))
      throw std::invalid_argument(t + ": a number expected after ':'");
    return v;
  };
  FeatureRecipe out = r;
  if (t == "none") {
    out.kernel = SpatialKernel::None;
  } else if (t.rfind("mean:", 0) == 0) {
    const double k = number(t.substr(5));
    if (k != std::floor(k) || k < 1 || k > 99 || static_cast<int>(k) % 2 == 0)
      throw std::invalid_argument(t + ": the size K of mean:K is an odd whole number, 1 to 99");
    out.kernel = SpatialKernel::Mean;
    out.size = static_cast<int>(k);
  } else if (t.rfind("gauss:", 0) == 0) {
    const double s = number(t.substr(6));
    if (!(s > 0 && s <= 30))
      throw std::invalid_argument(t + ": sigma of gauss:SIGMA is above 0 and at most 30");
    out.kernel = SpatialKernel::Gauss;
    out.sigma = s;
  } else {
    throw std::invalid_argument(t + ": none, mean:K or gauss:SIGMA expected");
  }
  r = out;
}

void fit_pca(const double *X, std::size_t n, std::size_t d, std::size_t N, FeatureRecipe &r) {
  if (N < 1 || N > d)
    throw std::invalid_argument("the number of principal components must be 1 to the bands (" +
                                std::to_string(d) + ")");
  std::vector<double> mean(d, 0.0);
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (finite_row(X + i * d, d)) {
      for (std::size_t b = 0; b < d; ++b) mean[b] += X[i * d + b];
      ++used;
    }
  if (used == 0) throw std::invalid_argument("no pixel of the scene is finite in every band");
  for (double &m : mean) m /= static_cast<double>(used);
  // Covariance (lower triangle) from blocks of centred rows.
  constexpr std::size_t kBlock = 1024;
  std::vector<double> block(kBlock * d), C(d * d, 0.0);
  const int id = static_cast<int>(d);
  for (std::size_t i = 0; i < n;) {
    std::size_t rows = 0;
    for (; i < n && rows < kBlock; ++i)
      if (finite_row(X + i * d, d)) {
        for (std::size_t b = 0; b < d; ++b) block[rows * d + b] = X[i * d + b] - mean[b];
        ++rows;
      }
    if (rows)
      cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, id, static_cast<int>(rows), 1.0,
                  block.data(), id, 1.0, C.data(), id);
  }
  std::vector<double> eigenvalues(d);
  if (LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'L', id, C.data(), id, eigenvalues.data()) != 0)
    throw std::invalid_argument("the scene's covariance could not be decomposed");
  // Eigenvalues ascending: component k is column d - 1 - k.
  std::vector<double> axes(N * d);
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t col = d - 1 - k;
    std::size_t big = 0;
    for (std::size_t b = 0; b < d; ++b)
      if (std::fabs(C[b * d + col]) > std::fabs(C[big * d + col])) big = b;
    const double sign = C[big * d + col] < 0 ? -1.0 : 1.0;
    for (std::size_t b = 0; b < d; ++b) axes[k * d + b] = sign * C[b * d + col];
  }
  r.input_bands = d;
  r.pca_mean = std::move(mean);
  r.pca_components = std::move(axes);
}

std::pair<std::uint32_t, std::uint32_t> input_rows(const FeatureRecipe &r, std::uint32_t first,
                                                   std::uint32_t count, std::uint32_t height) {
  const std::int64_t h = r.halo();
  std::int64_t lo = first, hi = static_cast<std::int64_t>(first) + count - 1;
  if (h >= height) return {0, height};
  // A reflected row lies within [0, h) above the scene and within
  // [height - h, height) below it, both inside the nearer of the ranges.
  lo = std::max<std::int64_t>(0, lo - h);
  hi = std::min<std::int64_t>(height - 1, hi + h);
  if (static_cast<std::int64_t>(first) - h < 0) hi = std::max<std::int64_t>(hi, h - first - 1);
  if (static_cast<std::int64_t>(first) + count + h > height)
    lo = std::min<std::int64_t>(lo, 2 * static_cast<std::int64_t>(height) -
                                        (static_cast<std::int64_t>(first) + count + h));
  return {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi - lo + 1)};
}

namespace {

// The shared inputs of one form_features call.
struct FeatureJob {
  const FeatureRecipe &r;
  const double *in;           // the input rows' values
  std::uint32_t in_first;     // the scene row of the first input row
  std::size_t width, height;  // the scene's
  const double *z = nullptr;  // the input rows' components (or their spectra)
  const unsigned char *valid = nullptr;
  std::vector<double> w;      // the kernel's weights along one axis
};

// The validity of input pixels [p0, p1) and, with principal components,
// their components into own.
void project(const FeatureJob &job, std::size_t p0, std::size_t p1, unsigned char *valid,
             double *own) {
  const FeatureRecipe &r = job.r;
  const std::size_t d = r.input_bands, N = r.components();
  const bool pca = !r.pca_mean.empty();
  std::vector<double> centred(pca ? d : 0);
  for (std::size_t p = p0; p < p1; ++p) {
    const double *x = job.in + p * d;
    valid[p] = finite_row(x, d);
    if (!pca) continue;
    double *o = own + p * N;
    if (!valid[p]) {
      std::fill(o, o + N, 0.0);
      continue;
    }
    for (std::size_t b = 0; b < d; ++b) centred[b] = x[b] - r.pca_mean[b];
    for (std::size_t k = 0; k < N; ++k) {
      const double *axis = r.pca_components.data() + k * d;
      double s = 0.0;
      for (std::size_t b = 0; b < d; ++b) s += axis[b] * centred[b];
      o[k] = s;
    }
  }
}

// Output rows [i0, i1) (of the call's count), scene rows first + i, into
// out. For each row: every column's weighted sum over the rows of the
// neighbourhood (A: W x N, their weights Wv), then each pixel's weighted
// sum of those over the columns of its neighbourhood. Each sum adds its
// terms in neighbourhood order (top to bottom, then left to right) and
// depends only on the pixel, whatever the window or the thread.
void feature_rows(const FeatureJob &job, std::uint32_t first, std::uint32_t i0, std::uint32_t i1,
                  double *out) {
  const FeatureRecipe &r = job.r;
  const std::size_t N = r.components(), F = r.output_bands(), W = job.width;
  const bool spatial = r.kernel != SpatialKernel::None;
  const int h = r.halo();
  const double *z = job.z, *w = job.w.data();
  const unsigned char *valid = job.valid;
  std::vector<double> A(spatial ? W * N : 0), Wv(spatial ? W : 0);
  std::vector<std::size_t> src(static_cast<std::size_t>(2 * h + 1));
  for (std::uint32_t i = i0; i < i1; ++i) {
    const std::int64_t row = static_cast<std::int64_t>(first) + i;
    const std::size_t local = static_cast<std::size_t>(row - job.in_first);
    double *o = out + static_cast<std::size_t>(i) * W * F;
    if (spatial) {
      for (int j = -h; j <= h; ++j)
        src[static_cast<std::size_t>(j + h)] = static_cast<std::size_t>(
            reflect(row + j, static_cast<std::int64_t>(job.height)) - job.in_first);
      std::fill(A.begin(), A.end(), 0.0);
      std::fill(Wv.begin(), Wv.end(), 0.0);
      for (std::size_t t = 0; t < src.size(); ++t) {
        const double wj = w[t];
        for (std::size_t c = 0; c < W; ++c) {
          const std::size_t p = src[t] * W + c;
          if (!valid[p]) continue;
          const double *zp = z + p * N;
          double *a = A.data() + c * N;
          for (std::size_t k = 0; k < N; ++k) a[k] += wj * zp[k];
          Wv[c] += wj;
        }
      }
    }
    for (std::size_t c = 0; c < W; ++c) {
      const std::size_t p = local * W + c;
      double *of = o + c * F;
      if (!valid[p]) {
        std::fill(of, of + F, NAN);
        continue;
      }
      std::copy_n(z + p * N, N, of);
      if (!spatial) continue;
      double *mean = of + N;
      std::fill(mean, mean + N, 0.0);
      double den = 0.0;
      for (int j = -h; j <= h; ++j) {
        const auto cc = static_cast<std::size_t>(reflect(static_cast<std::int64_t>(c) + j,
                                                         static_cast<std::int64_t>(W)));
        const double wj = w[static_cast<std::size_t>(j + h)];
        const double *a = A.data() + cc * N;
        for (std::size_t k = 0; k < N; ++k) mean[k] += wj * a[k];
        den += wj * Wv[cc];
      }
      for (std::size_t k = 0; k < N; ++k) mean[k] /= den;
    }
  }
}

// Runs body(begin, end) over [0, n) in up to `threads` contiguous parts,
// each at least `grain` long, on threads of their own (the first part on
// the caller's, and any part whose thread cannot be started, when memory
// or the process's threads run short).
template <class Body>
void in_parts(std::size_t n, unsigned threads, std::size_t grain, const Body &body) {
  std::size_t parts = std::min<std::size_t>(std::max(1u, threads), n / std::max<std::size_t>(1, grain));
  parts = std::max<std::size_t>(1, parts);
  std::vector<std::thread> pool;
  std::exception_ptr failure;
  std::mutex failed;
  auto run = [&](std::size_t k) {
    try {
      body(n * k / parts, n * (k + 1) / parts);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failed);
      if (!failure) failure = std::current_exception();
    }
  };
  for (std::size_t k = 1; k < parts; ++k) {
    try {
      pool.emplace_back(run, k);
    } catch (...) {
      run(k);
    }
  }
  run(0);
  for (auto &t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void project_pixels(const FeatureRecipe &r, const double *in, std::size_t n,
                    unsigned char *valid, double *z, unsigned threads) {
  const FeatureJob job{r, in, 0, 0, 0, nullptr, nullptr, {}};
  in_parts(n, threads, 4096,
           [&](std::size_t p0, std::size_t p1) { project(job, p0, p1, valid, z); });
}

void form_projected_features(const FeatureRecipe &r, const double *z,
                             const unsigned char *valid, std::uint32_t in_first,
                             std::uint32_t width, std::uint32_t height, std::uint32_t first,
                             std::uint32_t count, double *out, unsigned threads) {
  FeatureJob job{r, nullptr, in_first, width, height, z, valid, weights_of(r)};
  // Rows of about 64k values a part at least, so that small windows run
  // on the caller's thread.
  const std::size_t row_values = static_cast<std::size_t>(width) * r.output_bands();
  in_parts(count, threads, std::max<std::size_t>(1, 65536 / std::max<std::size_t>(1, row_values)),
           [&](std::size_t i0, std::size_t i1) {
             feature_rows(job, first, static_cast<std::uint32_t>(i0),
                          static_cast<std::uint32_t>(i1), out);
           });
}

void form_features(const FeatureRecipe &r, const double *in, std::uint32_t in_first,
                   std::uint32_t in_count, std::uint32_t width, std::uint32_t height,
                   std::uint32_t first, std::uint32_t count, double *out, unsigned threads) {
  // The components (or the spectra) of the input rows and which pixels are
  // valid; an invalid pixel's components are 0.
  const std::size_t in_pixels = static_cast<std::size_t>(in_count) * width;
  std::vector<unsigned char> valid(in_pixels);
  std::vector<double> own(r.pca_mean.empty() ? 0 : in_pixels * r.components());
  project_pixels(r, in, in_pixels, valid.data(), own.data(), threads);
  form_projected_features(r, own.empty() ? in : own.data(), valid.data(), in_first, width,
                          height, first, count, out, threads);
}

std::vector<double> form_features(const FeatureRecipe &r, const double *scene,
                                  std::uint32_t width, std::uint32_t height, unsigned threads) {
  std::vector<double> out(static_cast<std::size_t>(width) * height * r.output_bands());
  if (height) form_features(r, scene, 0, height, width, height, 0, height, out.data(), threads);
  return out;
}

}  // namespace elm
