// feature_scene.hpp: a scene read as a model's features. Each window of
// rows is read with the halo rows its neighbourhoods need and its features
// formed (model/features), so the memory stays that of a window and every
// window's rows have the bits of the whole scene's.
#pragma once

#include <memory>

#include "features.hpp"
#include "scene_windows.hpp"

namespace elm::apps {

// The scene as the recipe's features (bands() = recipe.output_bands());
// the recipe's input bands must be the scene's. A window's features are
// formed on up to `threads` threads.
std::unique_ptr<raster::SceneReader> feature_scene(std::unique_ptr<raster::SceneReader> scene,
                                                   const elm::FeatureRecipe &recipe,
                                                   unsigned threads);

}  // namespace elm::apps
