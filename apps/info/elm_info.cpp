// elm-info: the inspection tool. Without arguments it loads the plug-in as
// a host does and prints its descriptor; given a model file, it prints the
// model's metadata, classes, bands and training protocol.
#include <dlfcn.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "global_data.h"
#include "model.hpp"
#include "options.hpp"
#include "tool_run.hpp"

namespace {

using namespace elm::apps;

// Prints either the plug-in's descriptor or a model's metadata, chosen by whether a model file was
// named. The descriptor path loads the shared library at run time, checks that the entry points it
// needs are there, and only then calls them through typed casts of their addresses. The model path
// loads the file once and prints from the resulting object. Both run inside run_tool, so an
// exception from either becomes a message and a status.
constexpr const char *kTool = "elm-info";

// dlsym gives an untyped address, so F has to match the exported function's real signature; the
// cast checks nothing. A missing name would give a null pointer, and show_plugin calls this only
// with names it has already found.
template <class F>
F symbol(void *lib, const char *name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

// The plug-in's descriptor, as a host reads it.
int show_plugin() {
  // RTLD_NOW resolves the library's function references here, so a missing dependency fails with a
  // message instead of at a later call. RTLD_LOCAL keeps its symbols out of the lookup of other
  // libraries.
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
  // The plug-in fills a buffer owned by the caller, so each text with its terminator has to fit in
  // 1024 bytes. Going through c_str() cuts the result at the first zero byte, which drops the
  // padding.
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
    // One byte more than the slot is wide keeps the text terminated when a default fills its slot:
    // a width of 4 gives 5 bytes, the last of which stays zero.
    std::string slot(width + 1, '\0');
    symbol<Default>(lib, "parametro_data")(static_cast<guint8>(s),
                                           reinterpret_cast<guchar *>(slot.data()));
    std::printf("  slot %u:    %u bytes, default \"%s\"\n", s, width, slot.c_str());
  }
  std::printf("\n%s", text("plugin_description").c_str());
  dlclose(lib);
  return 0;
}

// A model file's metadata, classes, bands and training protocol.
int show_model(const std::string &path) {
  const elm::Model m = elm::load_npz(path);
  std::printf("model:       %s (format version %d)\n", path.c_str(), m.format_version);
  std::printf("written by:  %s, %s\n", m.tool_version.empty() ? "unknown" : m.tool_version.c_str(),
              m.created.empty() ? "no date" : m.created.c_str());
  std::printf("bands:       %zu of the scene", m.scene_bands());
  // With an identity recipe the network takes the scene's bands as they are. Otherwise m.bands
  // counts features and differs in meaning from scene_bands(), so both are printed. An empty
  // pca_mean marks a recipe without principal components, shown as 0.
  if (!m.features.identity())
    std::printf("; the network takes %zu features (spatial %s, %zu principal components)",
                m.bands, m.features.spatial_text().c_str(),
                m.features.pca_mean.empty() ? std::size_t{0} : m.features.components());
  std::printf("\n");
  // The temporary strings behind the c_str() pointers, the one built inside the conditional
  // included, live until the end of the whole statement, so they are still valid while printf
  // reads them.
  std::printf("network:     %zu hidden neurons, %s activation, %s scaling, %s solver, ridge %.6g%s\n",
              m.neurons(), std::string(elm::name_of(m.activation)).c_str(),
              std::string(elm::name_of(m.scaling)).c_str(),
              std::string(elm::name_of(m.solver)).c_str(), m.ridge,
              m.multiclass == elm::Multiclass::OneVsOne
                  ? (" (median of the class pairs'); one-vs-one, " +
                     std::to_string(m.output_columns()) + " class pairs")
                        .c_str()
                  : "");
  std::printf("weights:     %s draw", std::string(elm::name_of(m.weight_draw)).c_str());
  if (m.weight_draw != elm::WeightDraw::Plugin) std::printf(", scale %.6g", m.weight_scale);
  std::printf("; seed %llu\n", static_cast<unsigned long long>(m.seed));
  // A split_blocks of 0 stands for pixels drawn one by one; another value is the side of the
  // square blocks, so 8 prints "drawn in blocks of 8 x 8 pixels".
  if (m.training_pixels.empty())
    std::printf("training:    no training pixels recorded\n");
  else
    std::printf("training:    %zu pixels of a scene of %llu rows x %llu columns, %s\n",
                m.training_pixels.size(), static_cast<unsigned long long>(m.scene_rows),
                static_cast<unsigned long long>(m.scene_cols),
                m.split_blocks ? ("drawn in blocks of " + std::to_string(m.split_blocks) + " x " +
                                  std::to_string(m.split_blocks) + " pixels")
                                     .c_str()
                               : "drawn pixel by pixel");
  std::printf("classes:     %zu\n", m.classes.size());
  for (const std::int64_t c : m.classes) {
    const auto colour = m.class_colours.find(c);
    std::printf("  %8lld  %s%s%s\n", static_cast<long long>(c), elm::class_name(m, c).c_str(),
                colour == m.class_colours.end() ? "" : "  ",
                colour == m.class_colours.end() ? "" : colour->second.c_str());
  }
  if (!m.extra.empty()) std::printf("extra:       %s\n", m.extra.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string model;
  CLI::App app{
      "Inspects the ELM plug-in or a model file.\n"
      "  elm-info             the plug-in's descriptor (name, version, parameter slots)\n"
      "  elm-info MODEL.npz   a model's metadata, classes, bands and training protocol",
      kTool};
  app.add_option("MODEL", model, "a model file written by elm-train")->type_name("MODEL.npz");
  add_version_flag(app, kTool);
  app.footer("Exit status: 0 done, 1 the plug-in or the model cannot be read, 2 bad command line.");
  // A status here ends the run before the plug-in or a model is opened; an empty optional means
  // the run goes on.
  if (const auto status = parse_command_line(app, argc, argv, kTool)) return *status;
  return run_tool(kTool, [&] { return model.empty() ? show_plugin() : show_model(model); });
}
