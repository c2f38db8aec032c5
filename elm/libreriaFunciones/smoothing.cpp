// Spatial smoothing of a class map by neighbourhood majority, swept
// column by column until a sweep changes nothing.
#include <cmath>
#include <cstdint>

#include "internal.hpp"

namespace {

// Smooths mapa (H x V, row by row) in place. A class k wins pixel p when
// more than ceil(T / 2.0) of its T neighbours inside the map hold k and
// allowed(p, k) is true. Changes take effect at once, so a pixel changed
// earlier in a sweep votes with its new value for the pixels after it.
//
// A neighbour whose value has no counter (below 0 or at or above
// clases) casts no vote but still counts in T; a pixel holding such a
// value can be won by a class like any other. Without memory for the
// counters the map is left as it is.
template <class Allowed>
void smooth(int *mapa, int H, int V, int clases, Allowed allowed) {
  elm::CBuffer<int> votos = elm::zeroed<int>(clases);
  if (!votos) return;
  int *contadorApariciones = votos.get();

  bool repetir = true;
  while (repetir) {
    repetir = false;
    for (int i = 0; i < H; ++i) {
      for (int j = 0; j < V; ++j) {
        for (int k = 0; k < clases; ++k) contadorApariciones[k] = 0;
        int T = 0;
        for (int dj = -1; dj <= 1; ++dj) {
          for (int di = -1; di <= 1; ++di) {
            const int ni = i + di;
            const int nj = j + dj;
            if ((di == 0 && dj == 0) || ni < 0 || ni >= H || nj < 0 || nj >= V) continue;
            ++T;
            const int valor = mapa[static_cast<std::int64_t>(nj) * H + ni];
            if (valor >= 0 && valor < clases) ++contadorApariciones[valor];
          }
        }
        const double umbral = std::ceil(T / 2.0);
        const std::int64_t p = static_cast<std::int64_t>(j) * H + i;
        for (int k = 0; k < clases; ++k) {
          if (static_cast<double>(contadorApariciones[k]) > umbral && mapa[p] != k &&
              allowed(p, k)) {
            mapa[p] = k;
            repetir = true;
          }
        }
      }
    }
  }
}

}  // namespace

extern "C" {

ELM_EXPORT void spacialSmoothing(int *mapa, int H, int V, int NumeroNeuronasSalida) {
  smooth(mapa, H, V, NumeroNeuronasSalida, [](std::int64_t, int) { return true; });
}

ELM_EXPORT void spacialSmoothing3(int *mapa, int *mapa2, int *mapa3, int H, int V,
                                  int NumeroNeuronasSalida) {
  // The winner is taken only where one of the other two maps proposes it.
  smooth(mapa, H, V, NumeroNeuronasSalida,
         [mapa2, mapa3](std::int64_t p, int k) { return mapa2[p] == k || mapa3[p] == k; });
}

}  // extern "C"
