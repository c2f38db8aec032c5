// elm-info: loads the plug-in as a host does and prints its descriptor.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "global_data.h"

namespace {

template <class F>
F symbol(void *lib, const char *name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

}  // namespace

int main() {
  void *lib = dlopen("libelm.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "elm-info: cannot load the plug-in: %s\n", dlerror());
    return 1;
  }
  using Text = gboolean (*)(gchar *);
  using Count = guint32 (*)();
  using Width = guint32 (*)(guint8);
  using Default = guint8 (*)(guint8, guchar *);
  const char *names[] = {"ambito",        "num_param",      "tamano_total_param",
                         "parametros",    "parametro_data", "plugin_name",
                         "plugin_author", "plugin_version", "plugin_description"};
  for (const char *name : names) {
    if (!dlsym(lib, name)) {
      std::fprintf(stderr, "elm-info: the plug-in lacks %s\n", name);
      return 1;
    }
  }
  auto text = [&](const char *name) {
    std::string buf(1024, '\0');
    symbol<Text>(lib, name)(buf.data());
    return std::string(buf.c_str());
  };
  std::printf("name:        %s\n", text("plugin_name").c_str());
  std::printf("version:     %s\n", text("plugin_version").c_str());
  std::printf("author:      %s\n", text("plugin_author").c_str());
  std::printf("scope:       %u\n", symbol<Count>(lib, "ambito")());
  const guint32 slots = symbol<Count>(lib, "num_param")();
  std::printf("parameters:  %u slots, %u bytes in all\n", slots,
              symbol<Count>(lib, "tamano_total_param")());
  for (guint32 s = 0; s < slots; ++s) {
    const guint32 width = symbol<Width>(lib, "parametros")(static_cast<guint8>(s));
    std::string slot(width + 1, '\0');
    symbol<Default>(lib, "parametro_data")(static_cast<guint8>(s),
                                           reinterpret_cast<guchar *>(slot.data()));
    std::printf("  slot %u:    %u bytes, default \"%s\"\n", s, width, slot.c_str());
  }
  std::printf("\n%s", text("plugin_description").c_str());
  dlclose(lib);
  return 0;
}
