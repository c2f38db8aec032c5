// The feature recipes: kernels against a direct computation, windows that
// stack into the whole scene bit for bit, principal components, the
// recipe's text and its round trip through the model file.
#include "features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model.hpp"

namespace {

using elm::FeatureRecipe;

// The height and width differ, so rows and columns taken for one another would show. Both are
// smaller than the 15-pixel reach of mean:31, so that kernel runs past the edges from any pixel.
constexpr std::uint32_t kWidth = 11, kHeight = 13, kBands = 3;

// A scene of random values with a few pixels holding NaN (NoData).
std::vector<double> scene() {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-2.0, 5.0);
  std::vector<double> s(kWidth * kHeight * kBands);
  for (double &v : s) v = u(gen);
  // One band of each chosen pixel is lost: pixel 17 loses band 2, pixel 60 band 0. The whole pixel
  // must then count as missing. Pixels 0 and 142 are the first and last corners, and 17 and 18 lie
  // side by side.
  for (std::size_t p : {0u, 17u, 18u, 60u, 142u}) s[p * kBands + p % kBands] = NAN;
  return s;
}

// With pca 0 nothing is fitted and pca_mean stays empty, which direct and separable take to mean
// that the components are the input bands themselves.
FeatureRecipe recipe(const std::string &spatial, std::size_t pca, const std::vector<double> &s) {
  FeatureRecipe r;
  elm::parse_spatial(spatial, r);
  r.input_bands = kBands;
  if (pca) elm::fit_pca(s.data(), kWidth * kHeight, kBands, pca, r);
  return r;
}

// Mirrors an index into 0..n-1 with the edge pixel repeated: -1 becomes 0, and n becomes n - 1. It
// loops because a halo wider than the scene can need more than one reflection: for n = 11, -15
// becomes 14, which is still outside, and then 7.
long reflect(long i, long n) {
  while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - i - 1;
  return i;
}

// The features of pixel (r, c) by the definition: the components, then
// the kernel-weighted mean of the valid neighbours' components.
std::vector<double> direct(const FeatureRecipe &f, const std::vector<double> &s, long r, long c) {
  const std::size_t N = f.components();
  auto z = [&](long rr, long cc, std::vector<double> &out) {
    const double *x = s.data() + (rr * kWidth + cc) * kBands;
    for (std::size_t b = 0; b < kBands; ++b)
      if (!std::isfinite(x[b])) return false;
    // Reached only when every band is finite; a false return leaves out as it was, so callers must
    // not read it then.
    out.assign(N, 0.0);
    for (std::size_t k = 0; k < N; ++k)
      out[k] = f.pca_mean.empty()
                   ? x[k]
                   : [&] {
                       double v = 0;
                       for (std::size_t b = 0; b < kBands; ++b)
                         v += f.pca_components[k * kBands + b] * (x[b] - f.pca_mean[b]);
                       return v;
                     }();
    return true;
  };
  // Starting from NaN gives a pixel without valid data NaN in every output band, even where its
  // neighbours are valid. Otherwise the first N bands are the pixel's own components and, with a
  // kernel, the next N are the neighbourhood means.
  std::vector<double> out(f.output_bands(), NAN), centre;
  if (!z(r, c, centre)) return out;
  std::copy(centre.begin(), centre.end(), out.begin());
  if (f.kernel == elm::SpatialKernel::None) return out;
  const long h = f.halo();
  std::vector<double> sum(N, 0.0), v;
  double den = 0;
  for (long i = -h; i <= h; ++i)
    for (long j = -h; j <= h; ++j) {
      // A missing neighbour drops out of both the sum and the weights, so the mean is over the
      // valid ones only. The centre is known to be valid here and has weight 1, so den is never
      // zero.
      if (!z(reflect(r + i, kHeight), reflect(c + j, kWidth), v)) continue;
      const double w = f.kernel == elm::SpatialKernel::Gauss
                           ? std::exp(-0.5 * (i * i + j * j) / (f.sigma * f.sigma))
                           : 1.0;
      for (std::size_t k = 0; k < N; ++k) sum[k] += w * v[k];
      den += w;
    }
  for (std::size_t k = 0; k < N; ++k) out[N + k] = sum[k] / den;
  return out;
}

// The text that parse_spatial reads, and the number of principal components to keep, where 0 means
// no projection.
struct Case {
  const char *spatial;
  std::size_t pca;
};

class Features : public ::testing::TestWithParam<Case> {};

TEST_P(Features, MatchTheDefinitionAndStackFromWindows) {
  const std::vector<double> s = scene();
  const FeatureRecipe f = recipe(GetParam().spatial, GetParam().pca, s);
  const std::size_t F = f.output_bands();
  const std::vector<double> whole = elm::form_features(f, s.data(), kWidth, kHeight);
  ASSERT_EQ(whole.size(), kWidth * kHeight * F);
  for (long r = 0; r < static_cast<long>(kHeight); ++r)
    for (long c = 0; c < static_cast<long>(kWidth); ++c) {
      const std::vector<double> want = direct(f, s, r, c);
      for (std::size_t k = 0; k < F; ++k) {
        const double got = whole[(r * kWidth + c) * F + k];
        if (std::isnan(want[k]))
          EXPECT_TRUE(std::isnan(got)) << r << "," << c << "," << k;
        else
          EXPECT_NEAR(got, want[k], 1e-12 * (1 + std::fabs(want[k]))) << r << "," << c << "," << k;
      }
    }
  // Windows of every size, each read with the input rows it asks for.
  for (std::uint32_t rows : {1u, 2u, 5u, kHeight}) {
    std::vector<double> stacked(whole.size());
    for (std::uint32_t first = 0; first < kHeight; first += rows) {
      const std::uint32_t count = std::min(rows, kHeight - first);
      // The input rows reach beyond the window by what the kernel needs and stop at the scene's
      // edges; the check below guards the pointer arithmetic that follows.
      const auto [in_first, in_count] = elm::input_rows(f, first, count, kHeight);
      ASSERT_LE(in_first + in_count, kHeight);
      // The input pointer is moved to the first row read, in_first, while the output pointer is
      // moved to the window's own first row. Mixing up the two would shift the result by the halo.
      elm::form_features(f, s.data() + in_first * kWidth * kBands, in_first, in_count, kWidth,
                         kHeight, first, count, stacked.data() + first * kWidth * F);
    }
    // Bytes are compared, since NaN never equals itself and a tolerance would hide rounding that
    // depends on the window size.
    EXPECT_EQ(std::memcmp(stacked.data(), whole.data(), whole.size() * sizeof(double)), 0)
        << rows << "-row windows";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recipes, Features,
    ::testing::Values(Case{"none", 2}, Case{"mean:1", 0}, Case{"mean:3", 0}, Case{"mean:5", 2},
                      Case{"gauss:1.5", 0}, Case{"gauss:5", 3},  // a halo beyond the scene
                      Case{"mean:31", 0}));

// The plain separable computation, pixel by pixel: for each column of the
// neighbourhood the weighted sum of its valid pixels top to bottom (and of
// their weights), then the weighted sum of those left to right, over the
// sum of the weights. The optimised path must give these bits.
std::vector<double> separable(const FeatureRecipe &f, const double *s, long width, long height) {
  const std::size_t N = f.components(), F = f.output_bands(), d = f.input_bands;
  const long h = f.halo();
  // The Gaussian factorises: exp(-0.5 (i² + j²) / sigma²) is the product of the weights for i and
  // for j. So one list serves both directions, and for the mean every weight stays 1.
  std::vector<double> w(2 * h + 1, 1.0);
  if (f.kernel == elm::SpatialKernel::Gauss)
    for (long j = -h; j <= h; ++j) w[j + h] = std::exp(-0.5 * j * j / (f.sigma * f.sigma));
  // Every pixel's components and validity, as the definition above has them.
  std::vector<double> z(width * height * N, 0.0);
  std::vector<bool> valid(width * height);
  for (long p = 0; p < width * height; ++p) {
    const double *x = s + p * d;
    valid[p] = std::all_of(x, x + d, [](double v) { return std::isfinite(v); });
    // A missing pixel keeps zeros in z, but these are never used: every later read of z first
    // checks valid.
    for (std::size_t k = 0; valid[p] && k < N; ++k) {
      double v = 0;
      if (f.pca_mean.empty())
        v = x[k];
      else
        for (std::size_t b = 0; b < d; ++b)
          v += f.pca_components[k * d + b] * (x[b] - f.pca_mean[b]);
      z[p * N + k] = v;
    }
  }
  std::vector<double> out(width * height * F, NAN);
  for (long r = 0; r < height; ++r)
    for (long c = 0; c < width; ++c) {
      const long p = r * width + c;
      if (!valid[p]) continue;
      std::copy_n(z.begin() + p * N, N, out.begin() + p * F);
      if (f.kernel == elm::SpatialKernel::None) continue;
      std::vector<double> sum(N, 0.0);
      double den = 0;
      for (long j = -h; j <= h; ++j) {
        const long cc = reflect(c + j, width);
        // The column's sum and weight are completed before being scaled by w[j + h].
        // Floating-point addition depends on its order, so adding straight into sum would give the
        // same mean but perhaps other last bits.
        std::vector<double> column(N, 0.0);
        double weight = 0;
        for (long i = -h; i <= h; ++i) {
          const long q = reflect(r + i, height) * width + cc;
          if (!valid[q]) continue;
          for (std::size_t k = 0; k < N; ++k) column[k] += w[i + h] * z[q * N + k];
          weight += w[i + h];
        }
        for (std::size_t k = 0; k < N; ++k) sum[k] += w[j + h] * column[k];
        den += w[j + h] * weight;
      }
      for (std::size_t k = 0; k < N; ++k) out[p * F + N + k] = sum[k] / den;
    }
  return out;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// On a scene large enough for the rows (and the components' pixels) to be
// shared among threads, with NoData pixels scattered and a NoData row: the
// plain sums' bits whatever the threads and the windows.
TEST_P(Features, GiveThePlainSumsOnAnyThreads) {
  constexpr long W = 64, H = 300, d = 4;
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 3.0);
  std::vector<double> s(W * H * d);
  for (double &v : s) v = u(gen);
  // A step of 97 walks across the 64 columns and moves on one band each time: pixel 5 loses band
  // 1, pixel 102 band 2, pixel 199 band 3.
  for (long p = 5; p < W * H; p += 97) s[p * d + p % d] = NAN;
  for (long c = 0; c < W; ++c) s[(150 * W + c) * d] = NAN;
  // The recipe helper is bound to the small scene's size and three bands, so this one is put
  // together by hand for four.
  FeatureRecipe f;
  elm::parse_spatial(GetParam().spatial, f);
  f.input_bands = d;
  if (GetParam().pca) elm::fit_pca(s.data(), W * H, d, GetParam().pca, f);
  const std::vector<double> plain = separable(f, s.data(), W, H);
  for (unsigned threads : {1u, 4u}) {
    EXPECT_TRUE(same_bits(elm::form_features(f, s.data(), W, H, threads), plain))
        << threads << " threads";
    std::vector<double> stacked(plain.size());
    const std::size_t F = f.output_bands();
    // The windows start at rows 0, 128 and 256, and the last has only 44 rows. The NoData row,
    // 150, falls inside the second.
    for (std::uint32_t first = 0; first < H; first += 128) {
      const std::uint32_t count = std::min<std::uint32_t>(128, H - first);
      const auto [in_first, in_count] = elm::input_rows(f, first, count, H);
      elm::form_features(f, s.data() + in_first * W * d, in_first, in_count, W, H, first, count,
                         stacked.data() + first * W * F, threads);
    }
    EXPECT_TRUE(same_bits(stacked, plain)) << threads << " threads, windows of 128 rows";
  }
}

TEST(FeatureRecipe, ParsesKernelsAndRefusesBadOnes) {
  // One recipe is reused throughout, so each parse must replace the kernel and size left by the
  // one before. The halo of mean:7 is (7 - 1) / 2 = 3, and that of gauss:2 is three deviations, 6.
  FeatureRecipe r;
  elm::parse_spatial("mean:7", r);
  EXPECT_EQ(r.kernel, elm::SpatialKernel::Mean);
  EXPECT_EQ(r.halo(), 3);
  EXPECT_EQ(r.spatial_text(), "mean:7");
  elm::parse_spatial("gauss:2", r);
  EXPECT_EQ(r.halo(), 6);
  EXPECT_EQ(r.spatial_text(), "gauss:2");
  elm::parse_spatial("none", r);
  EXPECT_TRUE(r.identity());
  for (const char *bad : {"mean:4", "mean:0", "mean:2.5", "mean:", "mean:101", "gauss:0",
                          "gauss:-1", "gauss:31", "gauss:x", "box:3", ""})
    EXPECT_THROW(elm::parse_spatial(bad, r), std::invalid_argument) << bad;
}

TEST(FeatureRecipe, PrincipalComponentsAreOrthonormalAndSigned) {
  // Pixels along the direction (1, -3, 2) plus a small second spread.
  std::vector<double> s;
  // Here t runs from -25 to 24 and e cycles through -2..2, averaging 0, so band 1 has the mean 20
  // - 3 * (-0.5) = 21.5. Without e the pixels would lie on one line and the second component would
  // have no spread to follow.
  for (int i = 0; i < 50; ++i) {
    const double t = i - 25.0, e = (i % 5) - 2.0;
    s.insert(s.end(), {10 + t + 0.1 * e, 20 - 3 * t, 30 + 2 * t + 0.1 * e});
  }
  s.insert(s.end(), {NAN, 0, 0});  // left out
  FeatureRecipe r;
  elm::fit_pca(s.data(), 51, 3, 2, r);
  ASSERT_EQ(r.pca_components.size(), 6u);
  EXPECT_NEAR(r.pca_mean[1], 21.5, 1e-9);  // t averages -0.5
  // The largest entry made positive: (-1, 3, -2) / sqrt(14).
  EXPECT_NEAR(r.pca_components[0], -1 / std::sqrt(14.0), 1e-3);
  EXPECT_NEAR(r.pca_components[1], 3 / std::sqrt(14.0), 1e-3);
  // Each component is a row of three entries; a row times itself must give 1, and times the other
  // row 0.
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) {
      double dot = 0;
      for (int k = 0; k < 3; ++k) dot += r.pca_components[a * 3 + k] * r.pca_components[b * 3 + k];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
    }
  // Three bands cannot give four components, and a scene whose only pixel is missing a band leaves
  // nothing to fit.
  EXPECT_THROW(elm::fit_pca(s.data(), 51, 3, 4, r), std::invalid_argument);
  const double nan_only[] = {NAN, 1, 2};
  EXPECT_THROW(elm::fit_pca(nan_only, 1, 3, 1, r), std::invalid_argument);
}

TEST(FeatureRecipe, TravelsThroughTheModelFile) {
  const std::vector<double> s = scene();
  std::vector<double> X;
  std::vector<std::int64_t> y;
  const std::vector<double> f0 = elm::form_features(recipe("gauss:1.5", 2, s), s.data(), kWidth, kHeight);
  for (std::size_t p = 0; p < kWidth * kHeight; ++p) {
    // Looking at the first of the four features is enough, because a missing pixel is NaN in all
    // of them.
    if (std::isnan(f0[p * 4])) continue;
    X.insert(X.end(), f0.begin() + p * 4, f0.begin() + p * 4 + 4);
    y.push_back(1 + p % 3);
  }
  elm::TrainOptions o;
  o.neurons = 8;
  o.scaling = elm::Scaling::Band;
  o.weight_draw = elm::WeightDraw::Normal;
  o.weight_scale = 2.5;
  // The network is trained on the four formed features and is told nothing of the recipe, which
  // has to be attached afterwards. That is why scene_bands must come back as 3 and not 4.
  elm::Model m = elm::fit(X.data(), y.data(), y.size(), 4, o);
  EXPECT_EQ(m.weight_draw, elm::WeightDraw::Normal);
  m.features = recipe("gauss:1.5", 2, s);
  m.split_blocks = 4;
  const elm::Model back = elm::decode_npz(elm::encode_npz(m), "m");
  EXPECT_EQ(back.features.spatial_text(), "gauss:1.5");
  EXPECT_EQ(back.features.pca_components, m.features.pca_components);
  EXPECT_EQ(back.features.pca_mean, m.features.pca_mean);
  EXPECT_EQ(back.scene_bands(), kBands);
  EXPECT_EQ(back.split_blocks, 4u);
  EXPECT_EQ(back.weight_draw, elm::WeightDraw::Normal);
  EXPECT_EQ(back.weight_scale, 2.5);
  EXPECT_EQ(back.input_weights, m.input_weights);
  // A recipe that does not give the network's inputs is refused.
  m.features = recipe("mean:3", 0, s);
  // Without a projection, mean:3 gives 3 bands and their 3 means, six features for a network that
  // takes four.
  EXPECT_THROW(elm::encode_npz(m), elm::ModelError);
}

TEST(WeightDraw, ScaledToTheBands) {
  elm::core::Rng rng(3);
  const int L = 400, d = 25;
  std::vector<double> W(L * d), b(L);
  // With scale 3 and 25 bands, weights must stay within 3 / sqrt(25) = 0.6 and biases within 3.
  // The lower bounds show that the draw fills its range: among 10000 weights one beyond 0.59 is
  // all but certain.
  elm::core::draw_scaled_hidden_layer(rng, L, d, 3.0, false, W.data(), b.data());
  double wmax = 0, bmax = 0;
  for (double v : W) wmax = std::max(wmax, std::fabs(v));
  for (double v : b) bmax = std::max(bmax, std::fabs(v));
  EXPECT_LT(wmax, 3.0 / 5.0);
  EXPECT_GT(wmax, 0.59);
  EXPECT_LT(bmax, 3.0);
  EXPECT_GT(bmax, 2.9);
  elm::core::draw_scaled_hidden_layer(rng, L, d, 3.0, true, W.data(), b.data());
  double ss = 0;
  for (double v : W) ss += v * v;
  // The root mean square of 10000 normal draws with deviation 0.6 strays by about 0.004, so 0.02
  // leaves ample room.
  EXPECT_NEAR(std::sqrt(ss / W.size()), 3.0 / 5.0, 0.02);  // deviation a / sqrt(d)
}

}  // namespace
