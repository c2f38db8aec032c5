// Spatial smoothing of a class map by neighbourhood majority (the
// numerics in core/smoothing.hpp): H is the map's width, V its height.
// Without memory for the counters the map is left as it is.
#include "core/smoothing.hpp"
#include "internal.hpp"

extern "C" {

ELM_EXPORT void spacialSmoothing(int *mapa, int H, int V, int NumeroNeuronasSalida) {
  elm::core::majority_smooth(mapa, H, V, NumeroNeuronasSalida,
                             [](std::int64_t, int) { return true; });
}

ELM_EXPORT void spacialSmoothing3(int *mapa, int *mapa2, int *mapa3, int H, int V,
                                  int NumeroNeuronasSalida) {
  // The winner is taken only where one of the other two maps proposes it.
  elm::core::majority_smooth(
      mapa, H, V, NumeroNeuronasSalida,
      [mapa2, mapa3](std::int64_t p, int k) { return mapa2[p] == k || mapa3[p] == k; });
}

}  // extern "C"
