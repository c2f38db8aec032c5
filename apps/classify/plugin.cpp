// Loading the plug-in.
#include "plugin.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <vector>

namespace elm::apps {
namespace {

// The function named, from the plug-in into slot (null when it lacks it).
template <class F>
void take(void *handle, F &slot, const char *name) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

Plugin::Plugin() {
  handle_ = dlopen("libelm.so", RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
  // The functions the tool always needs, then those it needs for some runs
  // only (require() checks them where they are used).
  const auto needed = [&](auto &slot, const char *name) {
    take(handle_, slot, name);
    require(reinterpret_cast<const void *>(slot), name);
  };
  needed(fn_.num_param, "num_param");
  needed(fn_.parametros, "parametros");
  needed(fn_.tamano_total_param, "tamano_total_param");
  needed(fn_.parametro_data, "parametro_data");
  needed(fn_.plugin_name, "plugin_name");
  needed(fn_.plugin_version, "plugin_version");
  needed(fn_.run, "run");
  take(handle_, fn_.spacialSmoothing, "spacialSmoothing");
  take(handle_, fn_.save_imagen_color, "save_imagen_color");
  take(handle_, fn_.crear_imagen, "crear_imagen");
  take(handle_, fn_.guardarDatosClasificacion, "guardarDatosClasificacion");
  take(handle_, fn_.openblas_set_num_threads, "openblas_set_num_threads");
  take(handle_, fn_.openblas_get_num_threads, "openblas_get_num_threads");
}

Plugin::~Plugin() {
  if (handle_) dlclose(handle_);
}

void Plugin::require(const void *function, const char *name) const {
  if (!function) throw std::runtime_error(std::string("the plug-in lacks the function ") + name);
}

std::string Plugin::text(gboolean (*query)(gchar *)) const {
  constexpr std::size_t kTextRoom = 1024;  // the plug-in appends texts far shorter
  std::vector<gchar> buf(kTextRoom, '\0');
  query(buf.data());
  return buf.data();
}

}  // namespace elm::apps
