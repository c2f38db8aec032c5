// feature_scene.hpp: a scene read as a model's features. Each window of
// rows is formed from its rows and the halo rows its neighbourhoods need
// (model/features), so the memory stays that of a window and every
// window's rows have the bits of the whole scene's. The input rows already
// read for the window before (its last rows and its halo below) are kept,
// so that windows asked for in order read every input row once.
#pragma once

#include <cstdint>
#include <memory>

#include "features.hpp"
#include "scene_windows.hpp"

namespace elm::apps {

// The scene as the recipe's features (bands() = recipe.output_bands());
// the recipe's input bands must be the scene's. A window's features are
// formed on up to `threads` threads. Rows [first, last) are those the
// caller asks for (each once): they are read from scene as its own rows
// (read_rows, counted), every other input row as a halo row.
std::unique_ptr<raster::SceneReader> feature_scene(std::unique_ptr<raster::SceneReader> scene,
                                                   const elm::FeatureRecipe &recipe,
                                                   unsigned threads, std::uint32_t first,
                                                   std::uint32_t last);

}  // namespace elm::apps
