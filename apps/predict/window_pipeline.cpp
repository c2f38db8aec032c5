// window_pipeline.cpp: the window-by-window pass of elm-predict.
#include "window_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <future>

namespace elm::apps {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pixels are classified in runs that start at multiples of kAlign
// pixels of the scene, where one in-memory call's blocks start too, so that
// every output has the bits of the in-memory classification; the pixels of
// a window past its last whole run wait for the next window.
constexpr std::size_t kAlign = 64;

// Rows not yet whole: the maps and the scores writer take whole rows.
class RowQueue {
 public:
  RowQueue(std::uint32_t width, const WindowSinks &sinks, std::size_t classes)
      : width_(width), sinks_(sinks), classes_(classes) {}

  void push(const std::int64_t *labels, const double *scores, std::size_t n) {
    labels_.insert(labels_.end(), labels, labels + n);
    const std::size_t ready = labels_.size() / width_;
    if (ready)
      for (raster::MapWriter *m : sinks_.maps)
        m->write_rows(static_cast<std::uint32_t>(ready), labels_.data());
    labels_.erase(labels_.begin(), labels_.begin() + static_cast<std::ptrdiff_t>(ready * width_));
    if (!sinks_.scores && !sinks_.outputs) return;
    scores_.insert(scores_.end(), scores, scores + n * classes_);
    if (ready && sinks_.scores)
      sinks_.scores->write_rows(static_cast<std::uint32_t>(ready), scores_.data());
    if (ready && sinks_.outputs) sinks_.outputs(static_cast<std::uint32_t>(ready), scores_.data());
    scores_.erase(scores_.begin(),
                  scores_.begin() + static_cast<std::ptrdiff_t>(ready * width_ * classes_));
  }

 private:
  std::uint32_t width_;
  const WindowSinks &sinks_;
  std::size_t classes_;
  std::vector<std::int64_t> labels_;
  std::vector<double> scores_;
};

// A model's per-window work arrays: class indices and labels.
struct ModelWork {
  std::vector<std::int64_t> index, labels;
};

}  // namespace

WindowTimes classify_windows(raster::SceneReader &scene, const WindowRange &range,
                             const std::vector<WindowModel> &models, const WindowSinks &sinks) {
  const std::uint32_t width = scene.width(), bands = scene.bands();
  const std::uint32_t first = range.first, last = range.last, block = range.block;
  const std::size_t capacity = static_cast<std::size_t>(block) * width + kAlign;
  const std::size_t K = models[0].model->classes.size();
  std::vector<double> window_a(capacity * bands), window_b(capacity * bands);
  double *windows[2] = {window_a.data(), window_b.data()};
  const bool want_outputs = sinks.scores || sinks.outputs;
  std::vector<double> outputs(want_outputs ? capacity * K : 0);
  std::vector<ModelWork> work(models.size());
  for (ModelWork &w : work) w.index.resize(capacity), w.labels.resize(capacity);
  RowQueue queue(width, sinks, K);
  WindowTimes times;
  auto read_window = [&](double *into, std::uint32_t at) {
    const std::uint32_t count = std::min(block, last - at);
    return std::async(std::launch::async, [&scene, &times, into, at, count] {
      const auto start = Clock::now();
      scene.read_rows(at, count, into);
      times.read_seconds += seconds_since(start);
    });
  };
  // Declared after the windows: an early exit waits for the read before
  // they are freed.
  std::future<void> pending = read_window(windows[0], first);
  elm::ForwardWork forward_work;  // the models' block arrays, for every window
  std::size_t carry = 0;          // pixels at the start of the current window from the one before
  std::size_t done = 0;           // pixels classified
  int current = 0;
  for (std::uint32_t at = first; at < last; at += block, current = 1 - current) {
    const std::uint32_t count = std::min(block, last - at);
    const auto wait_start = Clock::now();
    pending.get();
    times.read_wait_seconds += seconds_since(wait_start);
    const bool final = at + count >= last;
    const std::size_t total = carry + static_cast<std::size_t>(count) * width;
    // X[0] is the scene's pixel start; runs end at multiples of kAlign.
    const std::size_t start = static_cast<std::size_t>(first) * width + done;
    const std::size_t end = (start + total) / kAlign * kAlign;
    const std::size_t n = final ? total : end > start ? end - start : 0;
    double *X = windows[current];
    double *other = windows[1 - current];
    std::copy_n(X + n * bands, (total - n) * bands, other);
    if (!final) pending = read_window(other + (total - n) * bands, at + count);

    const auto classify_start = Clock::now();
    for (std::size_t i = 0; i < models.size() && n; ++i)
      elm::predict_index(*models[i].model, X, n, work[i].index.data(),
                         i == 0 && want_outputs ? outputs.data() : nullptr, &forward_work);
    times.classification_seconds += seconds_since(classify_start);

    const auto write_start = Clock::now();
    for (std::size_t i = 0; i < models.size(); ++i) {
      const std::vector<std::int64_t> &classes = models[i].model->classes;
      ModelWork &w = work[i];
      for (std::size_t p = 0; p < n; ++p)
        w.labels[p] = w.index[p] < 0 ? 0 : classes[static_cast<std::size_t>(w.index[p])];
      if (models[i].reference) models[i].counter->add(n, models[i].reference + start, w.labels.data());
    }
    for (std::size_t p = 0; p < n; ++p) times.non_finite += work[0].index[p] < 0;
    queue.push(work[0].labels.data(), outputs.data(), n);
    times.write_seconds += seconds_since(write_start);
    carry = total - n;
    done += n;
    if (sinks.progress) sinks.progress->update(at + count - first);
  }
  return times;
}

}  // namespace elm::apps
