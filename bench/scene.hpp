// scene.hpp: the scenes of the benchmarks: the bundled Salinas-A and two
// synthetic scenes made deterministically at the sizes of Indian Pines and
// Pavia University.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct Scene {
  std::string name;
  unsigned width = 0;           // h, pixels per row
  unsigned height = 0;          // v, rows
  unsigned bands = 0;           // b
  unsigned classes = 0;         // labelled classes (label 0 not counted)
  std::vector<double> samples;  // band-sequential: band k of pixel p at p + width * height * k
  std::vector<double> labels;   // one per pixel, row by row; 0 unlabelled

  std::size_t pixels() const { return static_cast<std::size_t>(width) * height; }
  std::size_t labelled() const;
};

// Names accepted by make_scene.
const std::vector<std::string> &scene_names();

// "salinasA" (read from data_dir/salinasA), "indianCrop" (the 70 x 70
// crop of Indian Pines, from data_dir/indianPinesSubset), "indian16" (the whole
// 16-class Indian Pines scene, from data_dir/indianPines16), "indian" (145 x 145 x 200, 16
// classes) or "pavia" (610 x 340 x 103, 9 classes). Throws
// std::runtime_error when the scene is unknown or cannot be read.
Scene make_scene(const std::string &name, const std::string &data_dir);

// Writes the scene for the NumPy peer: dir/meta.txt ("width height bands
// classes"), dir/samples.f64 and dir/labels.f64 (native doubles, in the
// layouts above). Throws std::runtime_error on failure.
void write_scene(const Scene &scene, const std::string &dir);

}  // namespace bench
