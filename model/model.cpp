// Training and application of the model over the core numerics.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/kernels.hpp"
#include "core/network.hpp"
#include "core/rng.hpp"
#include "core/solvers.hpp"
#include "model.hpp"

namespace elm {
namespace {

// Samples per block of the training set's hidden layer: a multiple of 64
// (see core::classification_block), large enough for the BLAS threads to
// share one product as well as the whole one.
constexpr std::size_t kHiddenBlock = 4096;

[[noreturn]] void fail(const std::string &problem) { throw ModelError("training: " + problem); }

// x' = (x - offset) * factor for the rows [first, first + count) of X into
// out (count x d); bad[i] is set when row first + i holds a non-finite
// value. Returns whether any row is bad.
bool scale_rows(const Model &m, const double *X, std::size_t first, std::size_t count, double *out,
                std::vector<char> &bad) {
  const std::size_t d = m.bands;
  const bool band = m.scale_offset.size() > 1;
  bool any = false;
  bad.assign(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const double *x = X + (first + i) * d;
    double *y = out + i * d;
    bool finite = true;
    for (std::size_t b = 0; b < d; ++b) {
      const std::size_t s = band ? b : 0;
      finite &= std::isfinite(x[b]);
      y[b] = (x[b] - m.scale_offset[s]) * m.scale_factor[s];
    }
    if (!finite) {
      // A non-finite sample would spread through the product; the row's
      // outputs are overwritten afterwards.
      std::fill(y, y + d, 0.0);
      bad[i] = 1;
      any = true;
    }
  }
  return any;
}

// Runs the network over X block by block of core::classification_block(L)
// pixels (the blocks of core::classify, so every output has the bits of
// one whole product). Calls done(first, count, Y_block, bad) per block.
template <class Done>
void forward(const Model &m, const double *X, std::size_t n, double *Y, ForwardWork *keep,
             Done done) {
  // Sizes only: the values were checked when the model was made or loaded.
  const std::size_t scales = m.scaling == Scaling::Global ? 1 : m.bands;
  if (m.bands == 0 || m.neurons() == 0 || m.outputs() == 0 ||
      m.input_weights.size() != m.neurons() * m.bands ||
      m.output_weights.size() != m.neurons() * m.outputs() || m.scale_offset.size() != scales ||
      m.scale_factor.size() != scales || m.bands > INT_MAX || m.neurons() > INT_MAX ||
      m.outputs() > INT_MAX)
    m.validate();  // throws, naming the problem
  const int L = static_cast<int>(m.neurons()), K = static_cast<int>(m.outputs());
  const int d = static_cast<int>(m.bands);
  const std::size_t block = static_cast<std::size_t>(core::classification_block(L));
  const std::size_t rows = std::min(n, block);
  ForwardWork own;
  ForwardWork &w = keep ? *keep : own;
  // Grown only: a kept pair serves every later call of the same sizes.
  if (w.scaled.size() < rows * m.bands) w.scaled.resize(rows * m.bands);
  if (w.hidden.size() < static_cast<std::size_t>(L) * rows)
    w.hidden.resize(static_cast<std::size_t>(L) * rows);
  double *scaled = w.scaled.data(), *work = w.hidden.data();
  std::vector<double> own_y(Y ? 0 : rows * m.outputs());
  std::vector<char> bad;
  for (std::size_t first = 0; first < n; first += block) {
    const std::size_t count = std::min(block, n - first);
    const bool any_bad = scale_rows(m, X, first, count, scaled, bad);
    double *y = Y ? Y + first * m.outputs() : own_y.data();
    core::classify(scaled, static_cast<std::int64_t>(count), d, m.input_weights.data(),
                   m.biases.data(), L, m.activation, m.output_weights.data(), K, y, work);
    if (any_bad)
      for (std::size_t i = 0; i < count; ++i)
        if (bad[i]) std::fill(y + i * m.outputs(), y + (i + 1) * m.outputs(), NAN);
    done(first, count, y, bad);
  }
}

std::size_t argmax(const double *y, std::size_t K) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < K; ++k)
    if (y[k] > y[best]) best = k;
  return best;
}

std::string failure_text(const core::Status &s, Solver solver) {
  switch (s.code) {
    case core::Code::NoMemory:
      return "not enough memory for the solver; use fewer neurons or training pixels";
    case core::Code::NonFinite:
      return std::string("the hidden layer or the targets hold a value that is not finite (") +
             s.what + ")";
    case core::Code::NotFactorable:
      return solver == Solver::Chain
                 ? "the hidden layer's Gram matrix cannot be factored (its rank is below the "
                   "smaller of neurons and training pixels); use --solver cholesky, or fewer "
                   "neurons"
                 : "the Gram matrix plus the ridge cannot be factored; use a larger --ridge or "
                   "--ridge auto";
    case core::Code::NonFiniteResult:
      return solver == Solver::Chain
                 ? "the pseudo-inverse gave values that are not finite (the hidden layer is "
                   "ill-conditioned); use --solver cholesky"
                 : "the solve gave values that are not finite; use a larger --ridge";
    default:
      return std::string("the solver failed: ") + s.what +
             (s.info ? " (LAPACK info " + std::to_string(s.info) + ")" : "");
  }
}

}  // namespace

Model fit(const double *X, const std::int64_t *y, std::size_t n, std::size_t d,
          const TrainOptions &o, const double *w, TrainInfo *info, core::Rng *rng) {
  if (n == 0) fail("no training sample");
  if (d == 0) fail("the samples have no band");
  if (o.neurons == 0) fail("at least 1 hidden neuron is needed");
  if (n > INT_MAX || d > INT_MAX || o.neurons > INT_MAX ||
      static_cast<unsigned long long>(o.neurons) * n > (1ull << 62))
    fail("the training set is too large (samples, bands and neurons must stay below 2^31)");
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < d; ++b)
      if (!std::isfinite(X[i * d + b]))
        fail("training sample " + std::to_string(i) + " holds a value that is not finite in band " +
             std::to_string(b) + "; mark such pixels unlabelled or repair the image");
  if (w) {
    if (o.solver == Solver::Chain) fail("the chain solver takes no sample weights");
    for (std::size_t i = 0; i < n; ++i)
      if (!(w[i] > 0) || !std::isfinite(w[i]))
        fail("sample weight " + std::to_string(i) + " is not a finite value > 0");
  }
  if (!o.ridge_auto && (!std::isfinite(o.ridge) || o.ridge < 0))
    fail("the ridge must be a finite value >= 0");
  if (o.weight_draw != WeightDraw::Plugin && !(o.weight_scale > 0 && o.weight_scale <= 1e6))
    fail("the weight scale must be a value above 0 (and at most 1e6)");

  Model m;
  m.activation = o.activation;
  m.scaling = o.scaling;
  m.solver = o.solver;
  m.seed = o.seed;
  // Chain keeps the plug-in's draw.
  m.weight_draw = o.solver == Solver::Chain ? WeightDraw::Plugin : o.weight_draw;
  m.weight_scale = m.weight_draw == WeightDraw::Plugin ? 0.0 : o.weight_scale;
  m.bands = d;
  m.classes.assign(y, y + n);
  std::sort(m.classes.begin(), m.classes.end());
  m.classes.erase(std::unique(m.classes.begin(), m.classes.end()), m.classes.end());
  if (m.classes.size() < 2)
    fail("every sample is of class " + std::to_string(m.classes[0]) +
         "; a classifier needs at least 2 classes");
  const std::size_t K = m.classes.size(), L = o.neurons;

  // Scaling constants.
  if (o.scaling == Scaling::Global) {
    double lo = o.range_min, hi = o.range_max;
    if (!o.range_given) {
      lo = *std::min_element(X, X + n * d);
      hi = *std::max_element(X, X + n * d);
    }
    m.scale_offset = {lo};
    m.scale_factor = {hi > lo ? 1.0 / (hi - lo) : 1.0};
  } else {
    // Mean and population deviation per band, w as frequencies.
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) total += w ? w[i] : 1.0;
    m.scale_offset.assign(d, 0.0);
    m.scale_factor.assign(d, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t b = 0; b < d; ++b) m.scale_offset[b] += (w ? w[i] : 1.0) * X[i * d + b];
    for (double &mean : m.scale_offset) mean /= total;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t b = 0; b < d; ++b) {
        const double dev = X[i * d + b] - m.scale_offset[b];
        m.scale_factor[b] += (w ? w[i] : 1.0) * dev * dev;
      }
    for (double &f : m.scale_factor) {
      const double sd = std::sqrt(f / total);
      f = sd > 0 && std::isfinite(1.0 / sd) ? 1.0 / sd : 1.0;
    }
  }

  // The hidden layer: weights, then biases, from the stream.
  core::Rng own(o.seed);
  core::Rng &r = rng ? *rng : own;
  m.input_weights.resize(L * d);
  m.biases.resize(L);
  if (m.weight_draw == WeightDraw::Plugin)
    core::draw_hidden_layer(r, static_cast<int>(L), static_cast<int>(d), m.input_weights.data(),
                            m.biases.data());
  else
    core::draw_scaled_hidden_layer(r, static_cast<int>(L), static_cast<int>(d), m.weight_scale,
                                   m.weight_draw == WeightDraw::Normal, m.input_weights.data(),
                                   m.biases.data());
  // H (L x n) block by block of kHiddenBlock samples, each scaled into a
  // small array (no scaled copy of the training set); the blocks start at
  // multiples of 64 columns, so H has the bits of one whole product. H is
  // written whole: calloc's lazily zeroed pages spare a fill pass.
  core::CBuffer<double> H = core::zeroed<double>(static_cast<std::int64_t>(L * n));
  const std::size_t block = std::min<std::size_t>(n, kHiddenBlock);
  core::CBuffer<double> scaled = core::zeroed<double>(static_cast<std::int64_t>(block * d));
  if (!scaled || !H) fail(failure_text(core::Status::failure(core::Code::NoMemory, ""), o.solver));
  std::vector<char> unused;
  for (std::size_t first = 0; first < n; first += block) {
    const std::size_t count = std::min(block, n - first);
    scale_rows(m, X, first, count, scaled.get(), unused);
    core::hidden_layer_columns(scaled.get(), static_cast<int>(count), static_cast<int>(d),
                               m.input_weights.data(), m.biases.data(), static_cast<int>(L),
                               m.activation, H.get() + first, static_cast<int>(n));
  }
  scaled.reset();

  std::vector<std::size_t> index(n);
  std::vector<double> T(K * n, -1.0);
  for (std::size_t i = 0; i < n; ++i) {
    index[i] = static_cast<std::size_t>(std::lower_bound(m.classes.begin(), m.classes.end(), y[i]) -
                                        m.classes.begin());
    T[index[i] * n + i] = 1.0;
  }

  m.output_weights.resize(L * K);
  core::Status s;
  core::RidgeInfo ridge;
  const int iL = static_cast<int>(L), iN = static_cast<int>(n), iK = static_cast<int>(K);
  if (o.solver == Solver::Chain) {
    s = core::solve_chain(H.get(), iL, iN, T.data(), iK, m.output_weights.data());
  } else if (o.ridge_auto) {
    s = core::solve_ridge_auto(H.get(), iL, iN, T.data(), iK, {}, m.output_weights.data(), &ridge,
                               w);
  } else {
    s = core::solve_ridge(H.get(), iL, iN, T.data(), iK, o.ridge, m.output_weights.data(), w,
                          &ridge);
  }
  if (!s.ok()) fail(failure_text(s, o.solver));
  if (!core::all_finite(m.output_weights.data(), m.output_weights.size()))
    fail(failure_text(core::Status::failure(core::Code::NonFiniteResult, ""), o.solver));
  m.ridge = o.solver == Solver::Chain ? 0.0 : ridge.lambda;
  if (o.log && o.solver == Solver::Cholesky) {
    char text[160];
    std::snprintf(text, sizeof text, "ridge %.6g%s (absolute %.6g, %s form)", ridge.lambda,
                  o.ridge_auto ? ", chosen by leave-one-out" : "", ridge.lambda_abs,
                  ridge.form == core::Form::Primal ? "primal" : "dual");
    o.log(text);
  }

  if (info) {
    // The training outputs from the hidden layer.
    std::vector<double> Y(n * K);
    core::gemm(H.get(), m.output_weights.data(), Y.data(), iN, iL, iK, true, false);
    std::size_t right = 0;
    for (std::size_t i = 0; i < n; ++i) right += argmax(&Y[i * K], K) == index[i];
    info->ridge = m.ridge;
    info->training_accuracy = static_cast<double>(right) / static_cast<double>(n);
  }
  return m;
}

void decision_function(const Model &m, const double *X, std::size_t n, double *Y,
                       ForwardWork *work) {
  forward(m, X, n, Y, work,
          [](std::size_t, std::size_t, const double *, const std::vector<char> &) {});
}

void predict_index(const Model &m, const double *X, std::size_t n, std::int64_t *index, double *Y,
                   ForwardWork *work) {
  const std::size_t K = m.outputs();
  forward(m, X, n, Y, work,
          [&](std::size_t first, std::size_t count, const double *y, const std::vector<char> &bad) {
            for (std::size_t i = 0; i < count; ++i)
              index[first + i] = bad[i] ? -1 : static_cast<std::int64_t>(argmax(y + i * K, K));
          });
}

void predict(const Model &m, const double *X, std::size_t n, std::int64_t *labels,
             std::int64_t no_class) {
  predict_index(m, X, n, labels);
  for (std::size_t i = 0; i < n; ++i)
    labels[i] = labels[i] < 0 ? no_class : m.classes[static_cast<std::size_t>(labels[i])];
}

}  // namespace elm
