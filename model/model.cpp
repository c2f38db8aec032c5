// Training and application of the model over the core numerics.
#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <numeric>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <cblas.h>

#include "core/blas_threads.hpp"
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
  // Global scaling holds a single offset and factor, used for each band through index 0. A
  // one-band model also has a single pair, and index 0 is right there too.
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

// A one-vs-one model's K class values from its pair outputs F (n x P, P =
// K(K-1)/2, pairs in Model's order) into Y (n x K): votes, then the margins
// squashed into (-1/3, 1/3) so that they only break ties.
void pair_votes(const double *F, std::size_t n, std::size_t K, double *Y) {
  const std::size_t P = K * (K - 1) / 2;
  std::vector<double> margin(K);
  for (std::size_t i = 0; i < n; ++i) {
    const double *f = F + i * P;
    double *y = Y + i * K;
    std::fill(y, y + K, 0.0);
    std::fill(margin.begin(), margin.end(), 0.0);
    std::size_t p = 0;
    for (std::size_t a = 0; a < K; ++a)
      for (std::size_t b = a + 1; b < K; ++b, ++p) {
        // An output of exactly 0 votes for b, the later class of the pair. The margins still add
        // the raw output, so a narrow win weighs less than a clear one when votes are level.
        y[f[p] > 0 ? a : b] += 1.0;
        margin[a] += f[p];
        margin[b] -= f[p];
      }
    // Two squashed margins differ by less than 2/3, so they can't outweigh a whole vote. With K =
    // 3 and outputs 0.5, -0.2, 0.1 for the pairs (0,1), (0,2), (1,2), each class gets one vote and
    // the margins are 0.3, -0.4 and 0.1. The values become about 1.077, 0.905 and 1.030, and class
    // 0 wins.
    for (std::size_t c = 0; c < K; ++c) y[c] += margin[c] / (3.0 * (std::fabs(margin[c]) + 1.0));
  }
}

// Runs the network over X block by block of core::classification_block(L)
// pixels (the blocks of core::classify, so every output has the bits of
// one whole product). Calls done(first, count, Y_block, bad) per block.
template <class Done>
void forward(const Model &m, const double *X, std::size_t n, double *Y, ForwardWork *keep,
             Done done) {
  // Sizes only: the values were checked when the model was made or loaded.
  const std::size_t scales = m.scaling == Scaling::Global ? 1 : m.bands;
  // P is the width of the raw output: one column per pair for one-vs-one, otherwise the columns
  // that go straight into Y. The class values handed to done have m.outputs() columns in both
  // cases.
  const std::size_t P = m.output_columns();
  if (m.bands == 0 || m.neurons() == 0 || P == 0 ||
      m.input_weights.size() != m.neurons() * m.bands ||
      m.output_weights.size() != m.neurons() * P || m.scale_offset.size() != scales ||
      m.scale_factor.size() != scales || m.bands > INT_MAX || m.neurons() > INT_MAX ||
      P > INT_MAX)
    m.validate();  // throws, naming the problem
  const bool pairs = m.multiclass == Multiclass::OneVsOne;
  const int L = static_cast<int>(m.neurons());
  const int d = static_cast<int>(m.bands);
  const std::size_t block = static_cast<std::size_t>(core::classification_block(L));
  // The work buffers need to hold only the largest block that will occur, which is the whole input
  // when n is below the block size.
  const std::size_t rows = std::min(n, block);
  ForwardWork own;
  // With keep the buffers belong to the caller and are overwritten by each call, so one
  // ForwardWork must not serve two calls running at the same time.
  ForwardWork &w = keep ? *keep : own;
  // Grown only: a kept pair serves every later call of the same sizes.
  if (w.scaled.size() < rows * m.bands) w.scaled.resize(rows * m.bands);
  if (w.hidden.size() < static_cast<std::size_t>(L) * rows)
    w.hidden.resize(static_cast<std::size_t>(L) * rows);
  if (pairs && w.pairs.size() < rows * P) w.pairs.resize(rows * P);
  double *scaled = w.scaled.data(), *work = w.hidden.data();
  // Without Y, one block's worth of outputs is held here and reused for the next block. A done
  // callback must therefore take what it needs from y before it returns.
  std::vector<double> own_y(Y ? 0 : rows * m.outputs());
  std::vector<char> bad;
  for (std::size_t first = 0; first < n; first += block) {
    const std::size_t count = std::min(block, n - first);
    const bool any_bad = scale_rows(m, X, first, count, scaled, bad);
    double *y = Y ? Y + first * m.outputs() : own_y.data();
    // For one-vs-one the raw pair outputs go to w.pairs first, and pair_votes turns them into the
    // class values in y. Otherwise classify writes y directly.
    core::classify(scaled, static_cast<std::int64_t>(count), d, m.input_weights.data(),
                   m.biases.data(), L, m.activation, m.output_weights.data(),
                   static_cast<int>(P), pairs ? w.pairs.data() : y, work);
    if (pairs) pair_votes(w.pairs.data(), count, m.outputs(), y);
    // Rows with a non-finite value went through the network as zeros and so came out with
    // ordinary-looking numbers. They must become NaN before done sees them, and after pair_votes,
    // which would otherwise write over the NaN.
    if (any_bad)
      for (std::size_t i = 0; i < count; ++i)
        if (bad[i]) std::fill(y + i * m.outputs(), y + (i + 1) * m.outputs(), NAN);
    done(first, count, y, bad);
  }
}

std::size_t argmax(const double *y, std::size_t K) {
  // Ties go to the lowest index, because only a strictly larger value replaces the best.
  // Comparisons with NaN are false, so a row of NaN gives 0; predict_index checks bad before
  // calling this.
  std::size_t best = 0;
  for (std::size_t k = 1; k < K; ++k)
    if (y[k] > y[best]) best = k;
  return best;
}

// A failed solve: the problem, and what would get past it.
[[noreturn]] void fail_solve(const core::Status &s, Solver solver) {
  // The remedy attached to the error depends on the solver: the chain has no ridge to enlarge, so
  // its numerical failures point to the Cholesky solver, while the ridge solves point to a larger
  // ridge.
  const bool chain = solver == Solver::Chain;
  switch (s.code) {
    case core::Code::NoMemory:
      throw ModelError("training: not enough memory for the solver", Remedy::SmallerProblem);
    case core::Code::NonFinite:
      fail(std::string("the hidden layer or the targets hold a value that is not finite (") +
           s.what + ")");
    case core::Code::NotFactorable:
      throw ModelError(chain ? "training: the hidden layer's Gram matrix cannot be factored (its "
                               "rank is below the smaller of neurons and training pixels)"
                             : "training: the Gram matrix plus the ridge cannot be factored",
                       chain ? Remedy::CholeskySolver : Remedy::LargerRidge);
    case core::Code::NonFiniteResult:
      throw ModelError(chain ? "training: the pseudo-inverse gave values that are not finite (the "
                               "hidden layer is ill-conditioned)"
                             : "training: the solve gave values that are not finite",
                       chain ? Remedy::CholeskySolver : Remedy::LargerRidge);
    default:
      fail(std::string("the solver failed: ") + s.what +
           (s.info ? " (LAPACK info " + std::to_string(s.info) + ")" : ""));
  }
}

}  // namespace

// Maps lo to 0 and hi to 1 once lo is subtracted: a range of 0 to 10000 gives 0.0001. A constant
// input would divide by zero, so it gets the factor 1 and its values become 0.
double range_factor(double lo, double hi) { return hi > lo ? 1.0 / (hi - lo) : 1.0; }

// Besides a constant band, this catches a deviation so small that its reciprocal overflows: 1e-310
// would give infinity, so the factor falls back to 1.
double band_factor(double sd) { return sd > 0 && std::isfinite(1.0 / sd) ? 1.0 / sd : 1.0; }

namespace {

void check_training_inputs(const double *X, std::size_t n, std::size_t d, const TrainOptions &o,
                           const double *w) {
  if (n == 0) fail("no training sample");
  if (d == 0) fail("the samples have no band");
  if (o.neurons == 0) fail("at least 1 hidden neuron is needed");
  // Samples, bands and neurons are later cast to int for the numeric routines, so each has to fit
  // in one.
  if (n > INT_MAX || d > INT_MAX || o.neurons > INT_MAX ||
      static_cast<unsigned long long>(o.neurons) * n > (1ull << 62))
    fail("the training set is too large (samples, bands and neurons must stay below 2^31)");
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < d; ++b)
      if (!std::isfinite(X[i * d + b]))
        fail("training sample " + std::to_string(i) + " holds a value that is not finite in band " +
             std::to_string(b) + "; mark such pixels unlabelled or repair the image");
  // Weights must be strictly positive, and the test is written as !(w > 0) so that NaN fails it as
  // well. A sample that should not count has to be left out, not given weight 0.
  if (w) {
    if (o.solver == Solver::Chain) fail("the chain solver takes no sample weights");
    for (std::size_t i = 0; i < n; ++i)
      if (!(w[i] > 0) || !std::isfinite(w[i]))
        fail("sample weight " + std::to_string(i) + " is not a finite value > 0");
  }
  // A fixed ridge may be 0. Under ridge_auto the given value is not checked, since the choice
  // replaces it.
  if (!o.ridge_auto && (!std::isfinite(o.ridge) || o.ridge < 0))
    fail("the ridge must be a finite value >= 0");
  if (o.weight_draw != WeightDraw::Plugin && !(o.weight_scale > 0 && o.weight_scale <= 1e6))
    fail("the weight scale must be a value above 0 (and at most 1e6)");
  // 0 folds means no k-fold validation, in which case an automatic ridge is chosen by
  // leave-one-out. A single fold would leave nothing to train on while it is held out.
  if (o.folds == 1 || o.folds < 0) fail("k-fold validation needs at least 2 folds");
  if (o.multiclass == Multiclass::OneVsOne && o.solver != Solver::Cholesky)
    fail("one-vs-one takes the cholesky solver");
  if (o.multiclass == Multiclass::OneVsOne && o.ridge_auto && o.folds >= 2)
    fail("one-vs-one chooses each pair's ridge by leave-one-out, not by k-fold validation");
  // Given fold ids need one entry per sample, and since they must be below o.folds they can't be
  // combined with folds = 0.
  if (!o.fold_of.empty()) {
    if (o.fold_of.size() != n) fail("the fold ids and the samples differ in number");
    for (const std::int32_t f : o.fold_of)
      if (f < 0 || f >= o.folds) fail("a fold id is outside 0 to folds - 1");
  }
}

// The model's options and classes, without scaling or weights.
Model model_shell(const TrainOptions &o, const std::int64_t *y, std::size_t n, std::size_t d) {
  Model m;
  m.activation = o.activation;
  m.scaling = o.scaling;
  m.solver = o.solver;
  m.seed = o.seed;
  // Chain keeps the plug-in's draw.
  m.weight_draw = o.solver == Solver::Chain ? WeightDraw::Plugin : o.weight_draw;
  // The plug-in's draw takes no scale, so 0 is recorded whatever the options hold.
  m.weight_scale = m.weight_draw == WeightDraw::Plugin ? 0.0 : o.weight_scale;
  m.multiclass = o.multiclass;
  m.bands = d;
  // Given classes may include some that y lacks, which lets a share of the data be reduced for the
  // full set of classes. Such a class simply has -1 as the target of every sample here.
  if (!o.classes.empty()) {
    m.classes = o.classes;
    // Sorted with no equal neighbours means strictly ascending. class_index relies on this for its
    // binary search, and a class's position in the list is its output's index.
    if (!std::is_sorted(m.classes.begin(), m.classes.end()) ||
        std::adjacent_find(m.classes.begin(), m.classes.end()) != m.classes.end())
      fail("the given classes must be sorted and distinct");
  } else {
    m.classes.assign(y, y + n);
    std::sort(m.classes.begin(), m.classes.end());
    m.classes.erase(std::unique(m.classes.begin(), m.classes.end()), m.classes.end());
  }
  if (m.classes.size() < 2)
    fail("every sample is of class " + std::to_string(m.classes[0]) +
         "; a classifier needs at least 2 classes");
  return m;
}

// The scaling constants: global from the given range or X's, band from the
// mean and population deviation of each band, w as frequencies.
void set_scaling(Model &m, const double *X, std::size_t n, const double *w,
                 const TrainOptions &o) {
  const std::size_t d = m.bands;
  // Given constants win over any computation, and neither this branch nor the given range below
  // touches X. make_network depends on that when it passes a null X with n = 0.
  if (!o.scale_offset.empty() || !o.scale_factor.empty()) {
    const std::size_t want = o.scaling == Scaling::Global ? 1 : d;
    if (o.scale_offset.size() != want || o.scale_factor.size() != want)
      fail("the given scaling constants are not " + std::to_string(want) + " offsets and factors");
    for (std::size_t i = 0; i < want; ++i)
      if (!std::isfinite(o.scale_offset[i]) || !std::isfinite(o.scale_factor[i]) ||
          !(o.scale_factor[i] > 0))
        fail("a given scaling constant is not finite, or a factor not above 0");
    m.scale_offset = o.scale_offset;
    m.scale_factor = o.scale_factor;
    return;
  }
  if (o.scaling == Scaling::Global) {
    double lo = o.range_min, hi = o.range_max;
    // Without a given range, the smallest and largest value over all bands together are used, so
    // the relative brightness of the bands is kept.
    if (!o.range_given) {
      lo = *std::min_element(X, X + n * d);
      hi = *std::max_element(X, X + n * d);
    }
    m.scale_offset = {lo};
    m.scale_factor = {range_factor(lo, hi)};
    return;
  }
  // A weight acts as a repeat count. The values 1 and 4 with weights 2 and 1 have the total 3, the
  // mean (2 + 4) / 3 = 2 and the variance (2 * 1 + 1 * 4) / 3 = 2, so the factor is 1 / sqrt(2),
  // about 0.707.
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) total += w ? w[i] : 1.0;
  m.scale_offset.assign(d, 0.0);
  m.scale_factor.assign(d, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < d; ++b) m.scale_offset[b] += (w ? w[i] : 1.0) * X[i * d + b];
  for (double &mean : m.scale_offset) mean /= total;
  // The deviations need the finished means, hence a second pass over the samples. Until the last
  // loop turns it into a factor, scale_factor holds each band's weighted sum of squares.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < d; ++b) {
      const double dev = X[i * d + b] - m.scale_offset[b];
      m.scale_factor[b] += (w ? w[i] : 1.0) * dev * dev;
    }
  for (double &f : m.scale_factor) f = band_factor(std::sqrt(f / total));
}

// The input weights, then the biases, from the stream.
void draw_network(Model &m, std::size_t L, std::uint64_t seed, core::Rng *rng) {
  // With rng the draw continues the caller's stream and leaves it advanced, and seed has no effect
  // on the network; without it a fresh stream is started from seed.
  core::Rng own(seed);
  core::Rng &r = rng ? *rng : own;
  m.input_weights.resize(L * m.bands);
  m.biases.resize(L);
  const int iL = static_cast<int>(L), d = static_cast<int>(m.bands);
  if (m.weight_draw == WeightDraw::Plugin)
    core::draw_hidden_layer(r, iL, d, m.input_weights.data(), m.biases.data());
  else
    core::draw_scaled_hidden_layer(r, iL, d, m.weight_scale, m.weight_draw == WeightDraw::Normal,
                                   m.input_weights.data(), m.biases.data());
}

// The index in m.classes of every label (fails for a label not among them).
std::vector<std::size_t> class_index(const Model &m, const std::int64_t *y, std::size_t n) {
  std::vector<std::size_t> index(n);
  for (std::size_t i = 0; i < n; ++i) {
    // lower_bound gives the first class not below the label, so equality has to be tested too.
    // With classes 2, 5, 9 the label 5 has index 1, while 4 also lands on 5 and is refused.
    const auto it = std::lower_bound(m.classes.begin(), m.classes.end(), y[i]);
    if (it == m.classes.end() || *it != y[i])
      fail("training label " + std::to_string(y[i]) + " is not among the given classes");
    index[i] = static_cast<std::size_t>(it - m.classes.begin());
  }
  return index;
}

// Columns [0, count) of H (L x ldh): the hidden layer of the samples
// order[first .. first + count) (or first .. first + count when order is
// empty), in blocks of kHiddenBlock samples, each scaled into `scaled`.
// Blocks start at multiples of 64 columns, so the values have the bits of
// one whole product.
void hidden_columns(const Model &m, const double *X, const std::vector<std::size_t> &order,
                    std::size_t first, std::size_t count, double *H, std::size_t ldh,
                    std::vector<double> &scaled) {
  const std::size_t d = m.bands, L = m.neurons();
  const std::size_t block = std::min<std::size_t>(count, kHiddenBlock);
  scaled.resize(block * d);
  // The flags are ignored because the callers' samples have already been checked to be finite, by
  // check_training_inputs or SumsFeed::add.
  std::vector<char> unused;
  std::vector<double> rows(order.empty() ? 0 : block * d);
  for (std::size_t s = 0; s < count; s += block) {
    const std::size_t c = std::min(block, count - s);
    if (order.empty()) {
      scale_rows(m, X, first + s, c, scaled.data(), unused);
    } else {
      // scale_rows reads consecutive rows, so samples picked through order are first gathered into
      // a contiguous buffer. Column s + i of H then belongs to sample order[first + s + i], and
      // targets and weights must be gathered in the same order.
      for (std::size_t i = 0; i < c; ++i)
        std::copy_n(X + order[first + s + i] * d, d, rows.data() + i * d);
      scale_rows(m, rows.data(), 0, c, scaled.data(), unused);
    }
    // H is row by row with one row per neuron, so H + s is the column where this block starts and
    // ldh the step from one neuron to the next. Only c columns of each row are written, which lets
    // several chunks share one large H.
    core::hidden_layer_columns(scaled.data(), static_cast<int>(c), static_cast<int>(d),
                               m.input_weights.data(), m.biases.data(), static_cast<int>(L),
                               m.activation, H + s, static_cast<int>(ldh));
  }
}

// Targets (K x count, +1 / -1) of the samples order[first ..] (or first ..).
void target_columns(const std::vector<std::size_t> &index, const std::vector<std::size_t> &order,
                    std::size_t first, std::size_t count, std::size_t K, double *T) {
  std::fill(T, T + K * count, -1.0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t sample = order.empty() ? first + i : order[first + i];
    // T has one row per class. With count = 3, the third sample being of class 1 sets T[1 * 3 +
    // 2], which is T[5], and its entries in the other rows stay -1.
    T[index[sample] * count + i] = 1.0;
  }
}

core::CBuffer<double> whole_hidden_layer(const Model &m, const double *X, std::size_t n,
                                         Solver solver) {
  // This takes neurons * n doubles at once: 1000 neurons and 100000 samples need 800 MB. Failing
  // to get them is reported like a solver's lack of memory, with the remedy of a smaller problem.
  core::CBuffer<double> H = core::zeroed<double>(static_cast<std::int64_t>(m.neurons() * n));
  if (!H) fail_solve(core::Status::failure(core::Code::NoMemory, ""), solver);
  std::vector<double> scaled;
  hidden_columns(m, X, {}, 0, n, H.get(), n, scaled);
  return H;
}

// The fraction of samples whose largest output is their class, from the
// hidden layer H (L x count, leading dimension ldh) of those samples.
std::size_t right_classes(const Model &m, const double *H, std::size_t ldh, std::size_t count,
                          const std::vector<std::size_t> &index,
                          const std::vector<std::size_t> &order, std::size_t first) {
  // The result is a number of samples, which the callers divide by n; accuracy_by_chunks first
  // adds it up over its chunks. order and first must be the ones the columns of H were formed
  // with, or outputs would be compared with other samples' classes.
  const std::size_t K = m.outputs(), P = m.output_columns();
  std::vector<double> Y(count * P);
  // Multiplies the transposed H by the output weights, giving one row of raw outputs per sample.
  cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(count),
              static_cast<int>(P), static_cast<int>(m.neurons()), 1.0, H, static_cast<int>(ldh),
              m.output_weights.data(), static_cast<int>(P), 0.0, Y.data(), static_cast<int>(P));
  if (P != K) {
    std::vector<double> votes(count * K);
    pair_votes(Y.data(), count, K, votes.data());
    Y.swap(votes);
  }
  std::size_t right = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t sample = order.empty() ? first + i : order[first + i];
    // The comparison adds 1 for a match and 0 otherwise.
    right += argmax(&Y[i * K], K) == index[sample];
  }
  return right;
}

// What the solve step hands back besides the output weights.
struct Solved {
  core::RidgeInfo ridge;
  // Stays 0 unless the caller asked for the accuracy, which fit does only when it was given an
  // info to fill.
  double accuracy = 0.0;
  std::vector<double> pair_ridges;  // one-vs-one: each pair's ridge, ascending
};

// Chain, leave-one-out and the dual form: the whole hidden layer at once.
Solved solve_whole(Model &m, const double *X, std::size_t n, const std::vector<std::size_t> &index,
                   const TrainOptions &o, const double *w, bool accuracy) {
  const std::size_t L = m.neurons(), K = m.outputs();
  core::CBuffer<double> H = whole_hidden_layer(m, X, n, o.solver);
  std::vector<double> T(K * n);
  target_columns(index, {}, 0, n, K, T.data());
  Solved out;
  core::Status s;
  const int iL = static_cast<int>(L), iN = static_cast<int>(n), iK = static_cast<int>(K);
  // The chain takes neither ridge nor weights, and check_training_inputs has refused weights for
  // it. The two ridge solves differ only in whether lambda is chosen or given, and both report it
  // in out.ridge.
  if (o.solver == Solver::Chain)
    s = core::solve_chain(H.get(), iL, iN, T.data(), iK, m.output_weights.data());
  else if (o.ridge_auto)
    s = core::solve_ridge_auto(H.get(), iL, iN, T.data(), iK, {}, m.output_weights.data(),
                               &out.ridge, w);
  else
    s = core::solve_ridge(H.get(), iL, iN, T.data(), iK, o.ridge, m.output_weights.data(), w,
                          &out.ridge);
  if (!s.ok()) fail_solve(s, o.solver);
  // The hidden layer is used again here, so a solver put in this place has to leave H unchanged.
  if (accuracy)
    out.accuracy = static_cast<double>(right_classes(m, H.get(), n, n, index, {}, 0)) /
                   static_cast<double>(n);
  return out;
}

// One pair's solve on the columns of its two classes: +1 for the first, -1
// for the second (a second, negated target row gives the leave-one-out
// choice a class to count). beta (L) is the first column of the solve.
struct PairSolve {
  std::vector<double> beta;
  double lambda = 0.0;
  core::Status status;
};
PairSolve solve_pair(const double *H, std::size_t L, std::size_t n,
                     const std::vector<std::size_t> &first, const std::vector<std::size_t> &second,
                     const TrainOptions &o, const double *w) {
  PairSolve out;
  const std::size_t na = first.size(), nab = na + second.size();
  out.beta.assign(L, 0.0);
  // NaN marks a pair for which no ridge was chosen, and solve_pairs leaves such pairs out of the
  // median. With a fixed ridge, even an empty pair reports that ridge.
  out.lambda = o.ridge_auto ? std::numeric_limits<double>::quiet_NaN() : o.ridge;
  if (nab == 0) return out;  // neither class has a sample: the pair's output stays 0
  // T holds two target rows and beta two columns, the second being the mirror image of the first.
  // Only the first column is kept.
  std::vector<double> Hp(L * nab), T(2 * nab), wp(w ? nab : 0), beta(L * 2);
  for (std::size_t j = 0; j < nab; ++j) {
    T[j] = j < na ? 1.0 : -1.0;
    T[nab + j] = -T[j];
    if (w) wp[j] = w[j < na ? first[j] : second[j - na]];
  }
  // Picks the pair's samples out of each neuron's row, the first class in columns 0 to na - 1 and
  // the second after it. T and wp are laid out the same way, so all three have to change together.
  for (std::size_t l = 0; l < L; ++l) {
    const double *h = H + l * n;
    double *row = Hp.data() + l * nab;
    for (std::size_t j = 0; j < na; ++j) row[j] = h[first[j]];
    for (std::size_t j = na; j < nab; ++j) row[j] = h[second[j - na]];
  }
  const int iL = static_cast<int>(L), iN = static_cast<int>(nab);
  core::RidgeInfo info;
  out.status = o.ridge_auto ? core::solve_ridge_auto(Hp.data(), iL, iN, T.data(), 2, {},
                                                     beta.data(), &info, w ? wp.data() : nullptr)
                            : core::solve_ridge(Hp.data(), iL, iN, T.data(), 2, o.ridge,
                                                beta.data(), w ? wp.data() : nullptr, &info);
  if (!out.status.ok()) return out;
  // beta is L x 2 row by row, so the first column is every other value.
  for (std::size_t l = 0; l < L; ++l) out.beta[l] = beta[l * 2];
  out.lambda = info.lambda;
  return out;
}

// One-vs-one: the whole hidden layer once, then every pair's solve. The
// pairs are shared among as many threads as the BLAS had, each pair solved
// on one BLAS thread (small solves gain little from more), so a pair's
// bits do not depend on which thread took it.
Solved solve_pairs(Model &m, const double *X, std::size_t n, const std::vector<std::size_t> &index,
                   const TrainOptions &o, const double *w, bool accuracy) {
  const std::size_t L = m.neurons(), K = m.outputs(), P = m.output_columns();
  core::CBuffer<double> H = whole_hidden_layer(m, X, n, o.solver);
  std::vector<std::vector<std::size_t>> members(K);
  // Going through the samples once in order leaves each class's list ascending, so the columns of
  // a pair's matrix have a fixed order whatever the threads do.
  for (std::size_t i = 0; i < n; ++i) members[index[i]].push_back(i);
  // The position in this list is the pair's output column, and pair_votes walks the pairs in the
  // same nested order. For K = 4 it is (0,1), (0,2), (0,3), (1,2), (1,3), (2,3); changing one loop
  // without the other would credit votes to the wrong classes.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < K; ++a)
    for (std::size_t b = a + 1; b < K; ++b) pairs.emplace_back(a, b);
  std::vector<PairSolve> solved(P);
  // Each worker takes the next unsolved pair from this counter and writes only to that pair's slot
  // in solved, so the results need no lock.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t p; (p = next++) < P;) {
      try {
        solved[p] = solve_pair(H.get(), L, n, members[pairs[p].first], members[pairs[p].second],
                               o, w);
      } catch (const std::bad_alloc &) {
        // An exception that left a thread's function would end the process. Lack of memory is
        // therefore stored as the pair's status and raised on the calling thread after the join.
        solved[p].status = core::Status::failure(core::Code::NoMemory, "");
      }
    }
  };
  // The BLAS thread count has to be read before OneBlasThread takes effect below, otherwise it
  // would be 1 and the pairs would be solved one after another.
  const std::size_t threads = std::min<std::size_t>(std::max(1, openblas_get_num_threads()), P);
  {
    // The guard is declared before the pool and its block ends after the join, so it covers the
    // work of all the threads.
    const core::OneBlasThread one;
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error &) {
        break;  // no further thread: the ones started and this one share the pairs
      }
    }
    // The calling thread takes pairs as well, so the work gets done even if no other thread could
    // be started.
    work();
    for (std::thread &t : pool) t.join();
  }
  Solved out;
  std::vector<double> lambdas;
  for (std::size_t p = 0; p < P; ++p) {
    // Statuses are checked in pair order, so with several failures the error reported is that of
    // the first pair, not of whichever thread failed first.
    if (!solved[p].status.ok()) fail_solve(solved[p].status, o.solver);
    for (std::size_t l = 0; l < L; ++l) m.output_weights[l * P + p] = solved[p].beta[l];
    if (!std::isnan(solved[p].lambda)) lambdas.push_back(solved[p].lambda);
  }
  // The record: the pairs' median ridge (the given one when not chosen).
  std::sort(lambdas.begin(), lambdas.end());
  // For an even number this takes the upper of the two middle values: of four ridges, the third.
  // It is only the figure put on record, as each pair was solved with its own ridge.
  out.ridge.lambda = lambdas.empty() ? o.ridge : lambdas[lambdas.size() / 2];
  out.pair_ridges = lambdas;
  if (accuracy)
    out.accuracy = static_cast<double>(right_classes(m, H.get(), n, n, index, {}, 0)) /
                   static_cast<double>(n);
  return out;
}

// The samples in the order of their folds (stable), and where each fold
// begins in it (folds + 1 offsets); without folds, one run of all samples.
struct FoldRuns {
  std::vector<std::size_t> order;  // empty: the samples as given
  std::vector<std::size_t> start;
};
FoldRuns fold_runs(std::size_t n, const TrainOptions &o, bool kfold) {
  FoldRuns r;
  if (!kfold) {
    r.start = {0, n};
    return r;
  }
  // With more folds than samples, some folds would necessarily be empty.
  if (static_cast<std::size_t>(o.folds) > n) fail("more folds than training samples");
  if (o.fold_of.empty()) {
    r.start.assign(1, 0);
    // Consecutive folds keep the samples as they stand, so order stays empty and only the
    // boundaries are needed: 10 samples in 3 folds give the starts 0, 3, 6, 10.
    for (const std::size_t size : consecutive_folds(n, o.folds)) r.start.push_back(r.start.back() + size);
    return r;
  }
  r.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) r.order[i] = i;
  // Fold ids 1, 0, 1, 0 give the order 1, 3, 0, 2 and the starts 0, 2, 4. The stable sort keeps
  // samples of one fold in their given order, so the sums are built up in the same order each
  // time.
  std::stable_sort(r.order.begin(), r.order.end(),
                   [&](std::size_t a, std::size_t b) { return o.fold_of[a] < o.fold_of[b]; });
  r.start.assign(1, 0);
  for (int f = 0; f < o.folds; ++f)
    r.start.push_back(r.start.back() + static_cast<std::size_t>(std::count(
                                           o.fold_of.begin(), o.fold_of.end(), f)));
  return r;
}

std::size_t chunk_samples(const TrainOptions &o, std::size_t L) {
  const std::size_t unit = kHiddenBlock;
  std::size_t c = o.chunk;
  // By default a chunk's hidden layer takes about 64 MiB, within 4096 to 65536 samples. For 1000
  // neurons that is 8388608 / 1000 = 8388 samples, which the next line rounds up to 12288.
  if (c == 0) c = std::clamp<std::size_t>((std::size_t{64} << 20) / 8 / L, unit, 16 * unit);
  // Whole multiples of kHiddenBlock keep the blocks inside a chunk at multiples of 64 columns,
  // which hidden_columns relies on. A chunk size given by the caller is rounded up as well.
  return (c + unit - 1) / unit * unit;
}

// The chunked reduction: the hidden layer chunk by chunk into per-fold
// sums, the whole of it kept in H when it is not null.
std::vector<core::GramSums> reduce_chunks(const Model &m, const double *X,
                                          const std::vector<std::size_t> &index,
                                          const FoldRuns &runs, std::size_t chunk,
                                          const double *w, double *H, Solver solver) {
  const std::size_t L = m.neurons(), K = m.outputs(), n = runs.start.back();
  const std::size_t folds = runs.start.size() - 1;
  std::vector<core::GramSums> sums(folds);
  // calloc's lazily zeroed pages: no fill pass before the first chunk.
  core::CBuffer<double> own =
      core::zeroed<double>(H ? 0 : static_cast<std::int64_t>(L * std::min(chunk, n)));
  if (!own) fail_solve(core::Status::failure(core::Code::NoMemory, ""), solver);
  std::vector<double> T(K * std::min(chunk, n)), scaled, wc;
  for (std::size_t f = 0; f < folds; ++f) {
    core::Status st = core::make_sums(static_cast<int>(L), static_cast<int>(K), &sums[f]);
    // Chunks never cross a fold's boundary, because each one is added to a single fold's sums. A
    // fold of 10000 samples in chunks of 4096 is taken as 4096, 4096 and 1808. The first failure
    // ends the loop and is raised below it.
    for (std::size_t first = runs.start[f]; st.ok() && first < runs.start[f + 1]; first += chunk) {
      const std::size_t count = std::min(chunk, runs.start[f + 1] - first);
      // When the whole layer is kept, the chunk goes to its own columns of H, whose rows are n
      // long. Otherwise the same small buffer is refilled and packed to count columns, so ldh has
      // to follow the choice.
      double *Hc = H ? H + first : own.get();
      const std::size_t ldh = H ? n : count;
      hidden_columns(m, X, runs.order, first, count, Hc, ldh, scaled);
      target_columns(index, runs.order, first, count, K, T.data());
      const double *wp = nullptr;
      if (w) {
        // The weights are gathered in the order of the chunk's columns, which is not the caller's
        // order when fold ids were given.
        wc.resize(count);
        for (std::size_t i = 0; i < count; ++i)
          wc[i] = w[runs.order.empty() ? first + i : runs.order[first + i]];
        wp = wc.data();
      }
      st = core::add_samples(Hc, static_cast<int>(ldh), T.data(), static_cast<int>(count),
                             static_cast<int>(count), wp, &sums[f]);
    }
    if (!st.ok()) fail_solve(st, solver);
  }
  return sums;
}

// The training accuracy by a second pass over the samples, chunk by chunk.
double accuracy_by_chunks(const Model &m, const double *X, std::size_t n,
                          const std::vector<std::size_t> &index, std::size_t chunk) {
  core::CBuffer<double> H =
      core::zeroed<double>(static_cast<std::int64_t>(m.neurons() * std::min(chunk, n)));
  if (!H) fail_solve(core::Status::failure(core::Code::NoMemory, ""), Solver::Cholesky);
  std::vector<double> scaled;
  std::size_t right = 0;
  for (std::size_t first = 0; first < n; first += chunk) {
    const std::size_t count = std::min(chunk, n - first);
    // The samples are taken as given, without regard to folds, since the order makes no difference
    // to a count of correct samples.
    hidden_columns(m, X, {}, first, count, H.get(), count, scaled);
    right += right_classes(m, H.get(), count, count, index, {}, first);
  }
  return static_cast<double>(right) / static_cast<double>(n);
}

// Cholesky's primal form from sums of chunks (k-fold when folds >= 2).
Solved solve_chunked(Model &m, const double *X, std::size_t n,
                     const std::vector<std::size_t> &index, const TrainOptions &o, const double *w,
                     bool accuracy) {
  const std::size_t L = m.neurons();
  const std::size_t chunk = chunk_samples(o, L);
  // The samples are split only when the folds will choose the ridge; with a fixed ridge one run is
  // enough and a single set of sums is held.
  const FoldRuns runs = fold_runs(n, o, o.ridge_auto && o.folds >= 2);
  core::CBuffer<double> H;
  // Keeping the hidden layer avoids computing it twice, but only within keep_hidden_bytes. If the
  // allocation fails, H stays null and the accuracy comes from a second pass, so this is not an
  // error.
  if (accuracy && L * n * sizeof(double) <= o.keep_hidden_bytes)
    H = core::zeroed<double>(static_cast<std::int64_t>(L * n));  // null: a second pass
  std::vector<core::GramSums> sums = reduce_chunks(m, X, index, runs, chunk, w, H.get(), o.solver);
  Solved out;
  double lambda = o.ridge;
  if (o.ridge_auto) {
    // The ridge has to be chosen while the folds' sums are still separate, because the loop below
    // merges all of them into sums[0]. The final solve then uses every sample.
    const core::Status st = core::choose_ridge_folds(sums, {}, &out.ridge);
    if (!st.ok()) fail_solve(st, o.solver);
    lambda = out.ridge.lambda;
  }
  for (std::size_t f = 1; f < sums.size(); ++f) core::add_sums(sums[f], &sums[0]);
  const core::Status st = core::solve_sums(sums[0], lambda, m.output_weights.data(), &out.ridge);
  if (!st.ok()) fail_solve(st, o.solver);
  // The kept H has its columns in fold order, so runs.order has to be passed along to match each
  // column with its sample's class.
  if (accuracy)
    out.accuracy = H ? static_cast<double>(right_classes(m, H.get(), n, n, index, runs.order, 0)) /
                           static_cast<double>(n)
                     : accuracy_by_chunks(m, X, n, index, chunk);
  return out;
}

void log_ridge(const TrainOptions &o, const core::RidgeInfo &ridge) {
  // The chain has no ridge to report.
  if (!o.log || o.solver != Solver::Cholesky) return;
  char text[160];
  const char *how = !o.ridge_auto ? ""
                    : o.folds >= 2 ? ", chosen by k-fold validation"
                                   : ", chosen by leave-one-out";
  std::snprintf(text, sizeof text, "ridge %.6g%s (absolute %.6g, %s form)", ridge.lambda, how,
                ridge.lambda_abs, ridge.form == core::Form::Primal ? "primal" : "dual");
  o.log(text);
}

void log_pair_ridges(const TrainOptions &o, const std::vector<double> &ridges) {
  // solve_pairs hands the ridges over in ascending order, so the front, back and middle entries
  // are the smallest, the largest and the median.
  if (!o.log || ridges.empty()) return;
  char text[200];
  if (o.ridge_auto)
    std::snprintf(text, sizeof text,
                  "ridges of %zu class pairs, each chosen by leave-one-out: %.6g to %.6g, median "
                  "%.6g",
                  ridges.size(), ridges.front(), ridges.back(), ridges[ridges.size() / 2]);
  else
    std::snprintf(text, sizeof text, "ridge %.6g for each of %zu class pairs", ridges.front(),
                  ridges.size());
  o.log(text);
}

}  // namespace

Model fit(const double *X, const std::int64_t *y, std::size_t n, std::size_t d,
          const TrainOptions &o, const double *w, TrainInfo *info, core::Rng *rng) {
  // The steps depend on one another: the checks make the later int casts valid, the classes fix
  // the number of outputs, and the scaling and the draw must be in place before any hidden layer
  // is formed.
  check_training_inputs(X, n, d, o, w);
  Model m = model_shell(o, y, n, d);
  const std::vector<std::size_t> index = class_index(m, y, n);
  set_scaling(m, X, n, w, o);
  draw_network(m, o.neurons, o.seed, rng);
  // The solvers write into this memory, so it needs its full size, neurons x output columns,
  // before any of them runs.
  m.output_weights.assign(o.neurons * m.output_columns(), 0.0);
  // The primal Cholesky solve needs only sums over chunks; the chain, the
  // dual form (fewer samples than neurons), leave-one-out and one-vs-one
  // need the whole hidden layer.
  const bool whole = o.solver == Solver::Chain || n < o.neurons || (o.ridge_auto && o.folds < 2);
  const Solved solved = m.multiclass == Multiclass::OneVsOne
                            ? solve_pairs(m, X, n, index, o, w, info != nullptr)
                        : whole ? solve_whole(m, X, n, index, o, w, info != nullptr)
                                : solve_chunked(m, X, n, index, o, w, info != nullptr);
  // A last check over all weights, whichever path produced them, so that no model with NaN or
  // infinite output weights is returned.
  if (!core::all_finite(m.output_weights.data(), m.output_weights.size()))
    fail_solve(core::Status::failure(core::Code::NonFiniteResult, ""), o.solver);
  // The ridge goes into the model itself; the chain, which has none, records 0.
  m.ridge = o.solver == Solver::Chain ? 0.0 : solved.ridge.lambda;
  if (m.multiclass == Multiclass::OneVsOne)
    log_pair_ridges(o, solved.pair_ridges);
  else
    log_ridge(o, solved.ridge);
  if (info) {
    info->ridge = m.ridge;
    info->training_accuracy = solved.accuracy;
  }
  return m;
}

PartialSums fit_partial(const double *X, const std::int64_t *y, std::size_t n, std::size_t d,
                        const TrainOptions &o, const double *w) {
  // The sums serve only the primal ridge solve, so a solver or scheme that needs the whole hidden
  // layer is refused before any work is done.
  if (o.solver != Solver::Cholesky) fail("partial sums are for the cholesky solver only");
  if (o.multiclass != Multiclass::OneVsRest)
    fail("training from sums (shares, streaming, Dask) is one-vs-rest only");
  check_training_inputs(X, n, d, o, w);
  PartialSums p;
  p.network = model_shell(o, y, n, d);
  Model &m = p.network;
  const std::vector<std::size_t> index = class_index(m, y, n);
  // Sums from several shares can be added meaningfully only if all shares use the same classes,
  // scaling constants, seed and network options. Without given constants or a given range, the
  // scaling here comes from this share's own samples.
  set_scaling(m, X, n, w, o);
  draw_network(m, o.neurons, o.seed, nullptr);
  // The network has no solution yet; the zeros stay until solve_partial fills in its copy.
  m.output_weights.assign(o.neurons * m.outputs(), 0.0);
  // Here the folds are kept apart whenever there are at least 2, even with a fixed ridge, so that
  // solve_partial can still choose a ridge from them later.
  p.folds = reduce_chunks(m, X, index, fold_runs(n, o, o.folds >= 2), chunk_samples(o, o.neurons),
                          w, nullptr, o.solver);
  return p;
}

Model solve_partial(const PartialSums &p, const TrainOptions &o, TrainInfo *info) {
  Model m = p.network;
  // add_sums below accumulates into the first entry, so the solve works on its own list while p
  // stays constant for the caller.
  std::vector<core::GramSums> sums = p.folds;
  if (sums.empty()) fail("no sums to solve");
  Solved out;
  double lambda = o.ridge;
  if (o.ridge_auto) {
    // Validation holds one fold out and needs at least one other to fit on, so sums formed without
    // folds can only be solved with a given ridge.
    if (sums.size() < 2)
      throw ModelError("training: a ridge chosen by validation needs at least 2 folds",
                       Remedy::MoreFolds);
    const core::Status st = core::choose_ridge_folds(sums, {}, &out.ridge);
    if (!st.ok()) fail_solve(st, Solver::Cholesky);
    lambda = out.ridge.lambda;
  } else if (!(lambda >= 0) || !std::isfinite(lambda)) {
    fail("the ridge must be a finite value >= 0");
  }
  for (std::size_t f = 1; f < sums.size(); ++f) core::add_sums(sums[f], &sums[0]);
  m.solver = Solver::Cholesky;
  m.output_weights.assign(m.neurons() * m.outputs(), 0.0);
  const core::Status st = core::solve_sums(sums[0], lambda, m.output_weights.data(), &out.ridge);
  if (!st.ok()) fail_solve(st, Solver::Cholesky);
  if (!core::all_finite(m.output_weights.data(), m.output_weights.size()))
    fail_solve(core::Status::failure(core::Code::NonFiniteResult, ""), Solver::Cholesky);
  m.ridge = out.ridge.lambda;
  // The log line should describe what was done here, so the solver and the number of folds come
  // from the sums and not from the caller's options.
  TrainOptions logged = o;
  logged.solver = Solver::Cholesky;
  logged.folds = static_cast<int>(sums.size());
  log_ridge(logged, out.ridge);
  if (info) {
    info->ridge = m.ridge;
    // The samples are no longer at hand, only their sums, so the training accuracy is unknown; NaN
    // keeps it from being read as 0.
    info->training_accuracy = std::numeric_limits<double>::quiet_NaN();
  }
  return m;
}

Model make_network(std::size_t d, const TrainOptions &o) {
  if (o.multiclass != Multiclass::OneVsRest)
    fail("training from sums (shares, streaming, Dask) is one-vs-rest only");
  if (o.classes.size() < 2) fail("the network needs its classes (at least 2) given");
  // There are no pixels to derive the scaling from. Global scaling can use a given range instead
  // of constants, while band scaling always needs the constants.
  if (o.scale_offset.empty() && !(o.scaling == Scaling::Global && o.range_given))
    fail("the network needs its scaling constants given");
  if (d == 0 || d > INT_MAX || o.neurons == 0 || o.neurons > INT_MAX)
    fail("the network needs 1 to 2^31 - 1 bands and neurons");
  // The classes stand in for the labels only to fill the arguments; since o.classes is not empty,
  // model_shell doesn't read them as samples.
  Model m = model_shell(o, o.classes.data(), o.classes.size(), d);
  set_scaling(m, nullptr, 0, nullptr, o);
  draw_network(m, o.neurons, o.seed, nullptr);
  m.output_weights.assign(o.neurons * m.outputs(), 0.0);
  return m;
}

core::GramSums network_sums(const Model &m, const double *X, const std::int64_t *y,
                            std::size_t n, const double *w, const TrainOptions &o) {
  // The network decides the number of neurons, so the checks and the chunk size follow m and not
  // what the options say.
  TrainOptions check = o;
  check.neurons = m.neurons();
  check.solver = Solver::Cholesky;
  core::GramSums sums;
  // An empty share is not an error: it gives fresh sums of the right size, which can be added to
  // the others. check_training_inputs would refuse n = 0, so this has to come first.
  if (n == 0) {
    const core::Status st =
        core::make_sums(static_cast<int>(m.neurons()), static_cast<int>(m.outputs()), &sums);
    if (!st.ok()) fail_solve(st, Solver::Cholesky);
    return sums;
  }
  check_training_inputs(X, n, m.bands, check, w);
  const std::vector<std::size_t> index = class_index(m, y, n);
  std::vector<core::GramSums> folds =
      reduce_chunks(m, X, index, fold_runs(n, check, false), chunk_samples(check, m.neurons()), w,
                    nullptr, Solver::Cholesky);
  // fold_runs was asked for no folds, so there is exactly one set of sums and it covers all the
  // samples.
  return std::move(folds[0]);
}

std::vector<std::size_t> consecutive_folds(std::size_t n, int folds) {
  std::vector<std::size_t> sizes;
  // Each size is the difference of two rounded-down boundaries, so the sizes always add up to n
  // and differ by at most 1: 10 samples in 3 folds give 3, 3 and 4. Less than 1 fold counts as 1.
  for (std::size_t f = 0; f < static_cast<std::size_t>(std::max(folds, 1)); ++f)
    sizes.push_back(n * (f + 1) / static_cast<std::size_t>(std::max(folds, 1)) -
                    n * f / static_cast<std::size_t>(std::max(folds, 1)));
  return sizes;
}

struct SumsFeed::State {
  // Held by reference, so the network passed to SumsFeed has to outlive the feed and stay
  // unchanged while samples are added.
  const Model &m;
  std::vector<std::size_t> folds;
  // fold is the fold being filled and in_fold the samples it has received; count is the samples
  // waiting in the buffers, below chunk between calls; added counts all samples and serves the
  // error messages.
  std::size_t chunk = 0, fold = 0, in_fold = 0, count = 0, added = 0;
  bool weighted = false;
  std::vector<double> X, w, T, scaled;
  std::vector<std::size_t> index;
  core::CBuffer<double> H;
  std::vector<core::GramSums> sums;
  core::Status status;

  State(const Model &network) : m(network) {}
  // The chunk held, reduced into its fold's sums.
  void flush() {
    // A failure sticks: once a reduction has failed, nothing more is summed, and add raises the
    // stored status.
    if (count == 0 || !status.ok()) return;
    const std::size_t K = m.outputs();
    hidden_columns(m, X.data(), {}, 0, count, H.get(), count, scaled);
    target_columns(index, {}, 0, count, K, T.data());
    status = core::add_samples(H.get(), static_cast<int>(count), T.data(), static_cast<int>(count),
                               static_cast<int>(count), weighted ? w.data() : nullptr,
                               &sums[fold]);
    count = 0;
  }
};

SumsFeed::SumsFeed(const Model &network, const TrainOptions &o, std::vector<std::size_t> folds,
                   bool weighted)
    : state_(std::make_unique<State>(network)) {
  State &s = *state_;
  const Model &m = network;
  if (m.bands == 0 || m.neurons() == 0 || m.outputs() < 2 || m.bands > INT_MAX ||
      m.neurons() > INT_MAX || m.input_weights.size() != m.neurons() * m.bands)
    fail("the network to sum for has no bands, neurons or classes, or other sizes");
  if (folds.empty()) fail("at least one fold is needed");
  s.folds = std::move(folds);
  s.weighted = weighted;
  const std::size_t total = std::accumulate(s.folds.begin(), s.folds.end(), std::size_t{0});
  // The buffers need never be larger than all the samples together, so small sets stay cheap. The
  // minimum of 1 keeps the size above 0 when all folds are empty.
  s.chunk = std::min(chunk_samples(o, m.neurons()), std::max<std::size_t>(total, 1));
  const std::size_t d = m.bands, L = m.neurons(), K = m.outputs();
  s.X.resize(s.chunk * d);
  s.index.resize(s.chunk);
  s.T.resize(s.chunk * K);
  if (weighted) s.w.resize(s.chunk);
  s.H = core::zeroed<double>(static_cast<std::int64_t>(L * s.chunk));
  if (!s.H) fail_solve(core::Status::failure(core::Code::NoMemory, ""), Solver::Cholesky);
  s.sums.resize(s.folds.size());
  // All folds' sums are allocated up front, so running out of memory for them shows before the
  // first sample is read.
  for (core::GramSums &g : s.sums) {
    const core::Status st = core::make_sums(static_cast<int>(L), static_cast<int>(K), &g);
    if (!st.ok()) fail_solve(st, Solver::Cholesky);
  }
  while (s.fold < s.folds.size() && s.folds[s.fold] == 0) ++s.fold;
}

// Defined here, where State is a complete type, because destroying the unique_ptr to it requires
// that.
SumsFeed::~SumsFeed() = default;

void SumsFeed::add(const double *x, std::int64_t label, double weight) {
  State &s = *state_;
  // Samples must arrive fold by fold, in the order and the numbers given to the constructor, since
  // a sample's fold follows only from its position.
  if (s.fold >= s.folds.size()) fail("more samples than the folds hold");
  const std::size_t d = s.m.bands;
  // All the checks come before the first write, so a refused sample leaves the buffers and
  // counters untouched.
  for (std::size_t b = 0; b < d; ++b)
    if (!std::isfinite(x[b]))
      fail("training sample " + std::to_string(s.added) +
           " holds a value that is not finite in band " + std::to_string(b) +
           "; mark such pixels unlabelled or repair the image");
  if (s.weighted && (!(weight > 0) || !std::isfinite(weight)))
    fail("sample weight " + std::to_string(s.added) + " is not a finite value > 0");
  const auto it = std::lower_bound(s.m.classes.begin(), s.m.classes.end(), label);
  if (it == s.m.classes.end() || *it != label)
    fail("training label " + std::to_string(label) + " is not among the given classes");
  std::copy_n(x, d, s.X.data() + s.count * d);
  s.index[s.count] = static_cast<std::size_t>(it - s.m.classes.begin());
  if (s.weighted) s.w[s.count] = weight;
  ++s.count;
  ++s.added;
  // A fold's end forces a flush even of a part-filled chunk, and it has to happen before fold
  // moves on, because flush adds to sums[fold]. With folds of 5000, 0 and 3000 and a chunk of
  // 4096, the flushes hold 4096, 904 and 3000 samples, and the empty fold is skipped.
  if (++s.in_fold == s.folds[s.fold]) {
    s.flush();
    s.in_fold = 0;
    ++s.fold;
    while (s.fold < s.folds.size() && s.folds[s.fold] == 0) ++s.fold;
  } else if (s.count == s.chunk) {
    s.flush();
  }
  if (!s.status.ok()) fail_solve(s.status, Solver::Cholesky);
}

std::vector<core::GramSums> SumsFeed::finish() {
  State &s = *state_;
  // fold reaches the end only after the last sample's flush, so at this point no samples are left
  // waiting in the buffers.
  if (s.fold != s.folds.size()) fail("fewer samples than the folds hold");
  // The sums are moved out, so the feed is used up after this call.
  return std::move(s.sums);
}

void decision_function(const Model &m, const double *X, std::size_t n, double *Y,
                       ForwardWork *work) {
  // The outputs land in Y directly, so nothing remains to be done per block. Rows with a
  // non-finite value come back as NaN.
  forward(m, X, n, Y, work,
          [](std::size_t, std::size_t, const double *, const std::vector<char> &) {});
}

void predict_index(const Model &m, const double *X, std::size_t n, std::int64_t *index, double *Y,
                   ForwardWork *work) {
  const std::size_t K = m.outputs();
  // With a null Y only one block of outputs exists at a time, which is enough because each block
  // is reduced to indices inside the callback. Bad rows get -1, since argmax over their NaN would
  // name class 0.
  forward(m, X, n, Y, work,
          [&](std::size_t first, std::size_t count, const double *y, const std::vector<char> &bad) {
            for (std::size_t i = 0; i < count; ++i)
              index[first + i] = bad[i] ? -1 : static_cast<std::int64_t>(argmax(y + i * K, K));
          });
}

void predict(const Model &m, const double *X, std::size_t n, std::int64_t *labels,
             std::int64_t no_class) {
  // labels first receives the class indices and is then translated in place. With classes 2, 5, 9
  // the index 1 becomes 5, and -1 becomes no_class, which should differ from every class value if
  // the caller is to tell them apart.
  predict_index(m, X, n, labels);
  for (std::size_t i = 0; i < n; ++i)
    labels[i] = labels[i] < 0 ? no_class : m.classes[static_cast<std::size_t>(labels[i])];
}

}  // namespace elm
