// palette.hpp: the colours of classes in every class map the toolkit
// writes (GeoTIFF and PNG, from the tools and from Python): entry 0 (no
// class) is black, entries 1 .. 32 are 32 colours told apart easily. A
// model's own class colours take precedence over these.
#pragma once

#include <array>
#include <cstdint>

namespace elm {

inline constexpr std::array<std::array<std::uint8_t, 3>, 33> kClassPalette = {{
    {0, 0, 0},        // no class
    {230, 25, 75},    // red
    {60, 180, 75},    // green
    {255, 225, 25},   // yellow
    {0, 130, 200},    // blue
    {245, 130, 48},   // orange
    {145, 30, 180},   // purple
    {70, 240, 240},   // cyan
    {240, 50, 230},   // magenta
    {210, 245, 60},   // lime
    {250, 190, 212},  // pink
    {0, 128, 128},    // teal
    {220, 190, 255},  // lavender
    {170, 110, 40},   // brown
    {255, 250, 200},  // beige
    {128, 0, 0},      // maroon
    {170, 255, 195},  // mint
    {128, 128, 0},    // olive
    {255, 215, 180},  // apricot
    {0, 0, 128},      // navy
    {128, 128, 128},  // grey
    {255, 255, 255},  // white
    {0, 90, 0},       // dark green
    {255, 120, 120},  // salmon
    {80, 0, 80},      // aubergine
    {0, 200, 140},    // jade
    {140, 150, 255},  // periwinkle
    {190, 0, 90},     // raspberry
    {64, 64, 64},     // dark grey
    {190, 160, 0},    // ochre
    {0, 60, 120},     // dark teal blue
    {255, 170, 0},    // amber
    {120, 60, 200},   // violet
}};

}  // namespace elm
