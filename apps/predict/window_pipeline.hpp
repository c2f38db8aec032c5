// window_pipeline.hpp: models applied to a scene window of rows by window
// of rows, the classes going to map writers, the first model's scores to a
// scores writer and every model's classes to its confusion counter.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "accuracy.hpp"
#include "map_writers.hpp"
#include "model.hpp"
#include "progress.hpp"
#include "scene_windows.hpp"

namespace elm::apps {

// One model of the pass. reference, when not null, holds a label for every
// pixel of the scene (0: not scored); the classes of the model are counted
// against it in counter.
struct WindowModel {
  const elm::Model *model = nullptr;
  const std::int64_t *reference = nullptr;
  ConfusionCounter *counter = nullptr;
};

// Where the first model's classes and scores go, rows in order.
struct WindowSinks {
  std::vector<raster::MapWriter *> maps;
  raster::ScoresWriter *scores = nullptr;
  // Rows of the first model's outputs (rows * width pixels of K values,
  // NaN for a non-finite sample), in order, when set.
  std::function<void(std::uint32_t rows, const double *outputs)> outputs;
  Progress *progress = nullptr;
};

// Rows [first, last) of the scene, read block rows at a time.
struct WindowRange {
  std::uint32_t first = 0, last = 0, block = 1;
};

struct WindowTimes {
  double read_seconds = 0;            // the reading thread's, summed over windows
  double read_wait_seconds = 0;       // the classification waiting for a window
  double classification_seconds = 0;  // the models' forward passes
  double write_seconds = 0;           // counting and writing rows
  std::uint64_t non_finite = 0;       // pixels of the first model given class 0
};

// Applies every model to the rows of range, reading the next window while
// this one is classified. The writers are fed but not finished. Every
// output gets the bits of classifying the rows in one call. Throws what the
// reader and writers throw.
WindowTimes classify_windows(raster::SceneReader &scene, const WindowRange &range,
                             const std::vector<WindowModel> &models, const WindowSinks &sinks);

}  // namespace elm::apps
