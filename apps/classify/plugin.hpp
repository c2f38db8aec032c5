// plugin.hpp: the ELM plug-in as elm-classify loads it: dlopen by its
// fixed name, every function through dlsym.
#pragma once

#include <string>

#include "elm_d.h"
#include "libreriaFunciones.h"

namespace elm::apps {

// Every function the tool takes from the plug-in, in one block; the types
// come from the plug-in's own headers.
struct PluginFunctions {
  decltype(&::num_param) num_param = nullptr;
  decltype(&::parametros) parametros = nullptr;
  decltype(&::tamano_total_param) tamano_total_param = nullptr;
  decltype(&::parametro_data) parametro_data = nullptr;
  decltype(&::plugin_name) plugin_name = nullptr;
  decltype(&::plugin_version) plugin_version = nullptr;
  decltype(&::run) run = nullptr;
  decltype(&::spacialSmoothing) spacialSmoothing = nullptr;
  decltype(&::save_imagen_color) save_imagen_color = nullptr;
  decltype(&::crear_imagen) crear_imagen = nullptr;
  decltype(&::guardarDatosClasificacion) guardarDatosClasificacion = nullptr;
  // From the BLAS the plug-in brought in, when it is OpenBLAS.
  void (*openblas_set_num_threads)(int) = nullptr;
  int (*openblas_get_num_threads)() = nullptr;
};

class Plugin {
 public:
  // Loads "libelm.so" through the library search path (the tool's run
  // path finds the build's or the installed copy). Throws std::runtime_error
  // when it cannot be loaded or lacks a function the tool always needs.
  Plugin();
  ~Plugin();
  Plugin(const Plugin &) = delete;
  Plugin &operator=(const Plugin &) = delete;

  const PluginFunctions &fn() const { return fn_; }
  // The function named, or a runtime_error saying the plug-in lacks it.
  void require(const void *function, const char *name) const;
  std::string text(gboolean (*query)(gchar *)) const;

 private:
  void *handle_ = nullptr;
  PluginFunctions fn_;
};

}  // namespace elm::apps
