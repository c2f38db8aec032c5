// libelm.so seen from outside: loaded with dlopen into a process that
// provides the host services, called through dlsym, and its dynamic
// symbol table compared with the symbols the plug-in must export.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "standin.hpp"

namespace {

// Every symbol the plug-in exports: its two globals, then its functions.
const std::set<std::string> kDataSymbols = {"nclases", "mensaje"};
// Nine functions through which a host asks the plug-in about itself. ExportsNothingUnexpected
// already requires them, and AnswersTheDescriptorThroughDlsym calls each one.
const std::set<std::string> kDescriptorSymbols = {
    "ambito",      "num_param",     "parametros",     "tamano_total_param", "parametro_data",
    "plugin_name", "plugin_author", "plugin_version", "plugin_description"};
// Required by ExportsNothingUnexpected along with the descriptor; the tests call
// verifica_muestras_entrenamiento directly.
const std::set<std::string> kQuotaSymbols = {"parse_muestras_entrenamiento",
                                             "verifica_muestras_entrenamiento",
                                             "determinarNumeroEntrenamiento"};
// ExportsNothingUnexpected allows these names but does not ask for them; only
// ExportsExactlyTheInterface fails when one is absent. A new exported function has to be added to
// one of the groups, or both tests fail.
const std::set<std::string> kOtherFunctionSymbols = {"run",
                                                     "cargarEntrenamiento",
                                                     "cargarTest",
                                                     "guardarDatos",
                                                     "buscaMaximoELM",
                                                     "buscaMinimoELM",
                                                     "buscaMaximo2",
                                                     "buscaMinimo2",
                                                     "escalarMatriz",
                                                     "procesarTargets",
                                                     "producto_lapack",
                                                     "suma_lapack",
                                                     "funcActivacion",
                                                     "sigmoide",
                                                     "seno",
                                                     "tangenteh",
                                                     "activacionEELM",
                                                     "qSortComparar",
                                                     "pseudoinversa",
                                                     "pinv_chol",
                                                     "entrenamientoELM",
                                                     "clasificacionELM",
                                                     "calculaPrecision",
                                                     "imprimePrecision",
                                                     "spacialSmoothing",
                                                     "spacialSmoothing3",
                                                     "save_imagen_color",
                                                     "crear_imagen",
                                                     "guardarAleatorios",
                                                     "cargarAleatorios",
                                                     "leeDatos",
                                                     "guardarDatosClasificacion",
                                                     "guardarPrecisiones"};

// The host services, which the plug-in must take from the loading process.
const std::set<std::string> kHostServices = {
    "imprimir_mensaje", "get_image_width",      "get_image_height",
    "get_image_bands",  "get_image_data_type",  "exchange_pv_bv",
    "get_image_data",   "image_classes_number", "matriz_confusion"};

// Builds the whole interface from the four groups, so the groups stay the single place where names
// are listed.
std::set<std::string> all_exports() {
  std::set<std::string> all = kDataSymbols;
  for (const auto *group : {&kDescriptorSymbols, &kQuotaSymbols, &kOtherFunctionSymbols})
    all.insert(group->begin(), group->end());
  return all;
}

// One entry of the dynamic table. An import has defined false, and a hidden or local definition
// has defined true but exported false.
struct Symbol {
  bool defined;
  bool exported;  // defined, global or weak, visible from outside
  unsigned type;  // STT_*
  std::uint64_t size;
};

// What the plug-in's ELF file says about its symbols and dependencies.
struct ElfInfo {
  std::map<std::string, Symbol> dynamic;   // .dynsym
  std::set<std::string> defined_anywhere;  // .dynsym and .symtab
  std::vector<std::string> needed;         // DT_NEEDED
  // Empty when the file was read; read_elf reports problems here instead of throwing, and SetUp
  // turns them into a test failure.
  std::string error;
};

// Parses the file's bytes without loading it, so symbols can be checked even when dlopen would
// fail. The header pointers point into file and die with it, which is why names are copied into
// strings. A file that cannot be opened reads as empty and ends as "not a 64-bit ELF file".
ElfInfo read_elf(const char *path) {
  ElfInfo info;
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  // Bounds check for every structure read from the file. Testing offset first makes the
  // subtraction safe from wrapping, where offset + size could overflow. In a file of 100 bytes,
  // offset 90 with size 20 fails as 20 > 10 and gives null.
  auto at = [&](std::uint64_t offset, std::uint64_t size) -> const char * {
    return offset <= file.size() && size <= file.size() - offset ? file.data() + offset : nullptr;
  };
  const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(at(0, sizeof(Elf64_Ehdr)));
  if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
      eh->e_ident[EI_CLASS] != ELFCLASS64) {
    info.error = "not a 64-bit ELF file";
    return info;
  }
  const auto *sections = reinterpret_cast<const Elf64_Shdr *>(
      at(eh->e_shoff, std::uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr)));
  // The entry size has to match because sections is indexed as an array of Elf64_Shdr.
  if (!sections || eh->e_shentsize != sizeof(Elf64_Shdr)) {
    info.error = "no section headers";
    return info;
  }
  auto string_at = [&](const Elf64_Shdr &table, std::uint64_t offset) -> std::string {
    const char *base = at(table.sh_offset, table.sh_size);
    if (!base || offset >= table.sh_size) return {};
    // strnlen stops at the end of the table, so a name without its terminating zero cannot run on
    // into the bytes that follow.
    return std::string(base + offset, strnlen(base + offset, table.sh_size - offset));
  };
  for (unsigned s = 0; s < eh->e_shnum; ++s) {
    const Elf64_Shdr &sec = sections[s];
    // For symbol and dynamic sections sh_link is the index of their string table, so it is checked
    // before it is used to index sections.
    if (sec.sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr &strings = sections[sec.sh_link];
    if (sec.sh_type == SHT_DYNSYM || sec.sh_type == SHT_SYMTAB) {
      const auto *syms = reinterpret_cast<const Elf64_Sym *>(at(sec.sh_offset, sec.sh_size));
      if (!syms) continue;
      // Starts at 1 because entry 0 of an ELF symbol table is a reserved, empty symbol.
      for (std::size_t i = 1; i < sec.sh_size / sizeof(Elf64_Sym); ++i) {
        const Elf64_Sym &sym = syms[i];
        const std::string name = string_at(strings, sym.st_name);
        const bool defined = sym.st_shndx != SHN_UNDEF;
        // Taken from both tables and for any binding, so that even a static copy of a host service
        // is found when .symtab is present.
        if (defined) info.defined_anywhere.insert(name);
        if (sec.sh_type != SHT_DYNSYM) continue;
        const unsigned bind = ELF64_ST_BIND(sym.st_info);
        const unsigned vis = ELF64_ST_VISIBILITY(sym.st_other);
        // What another module can bind to: global, weak or unique binding together with default or
        // protected visibility. Hidden and internal symbols are left out even when they are
        // global.
        const bool visible = (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
                             (vis == STV_DEFAULT || vis == STV_PROTECTED);
        info.dynamic[name] = {defined, defined && visible, ELF64_ST_TYPE(sym.st_info), sym.st_size};
      }
    } else if (sec.sh_type == SHT_DYNAMIC) {
      const auto *dyn = reinterpret_cast<const Elf64_Dyn *>(at(sec.sh_offset, sec.sh_size));
      if (!dyn) continue;
      // DT_NULL ends the array, and entries after it are padding. The value of a DT_NEEDED entry
      // is an offset into the linked string table, not the name itself.
      for (std::size_t i = 0; i < sec.sh_size / sizeof(Elf64_Dyn) && dyn[i].d_tag != DT_NULL; ++i)
        if (dyn[i].d_tag == DT_NEEDED) info.needed.push_back(string_at(strings, dyn[i].d_un.d_val));
    }
  }
  // Kept as an error so that an unreadable table does not pass for a plug-in that exports nothing.
  if (info.dynamic.empty()) info.error = "no dynamic symbol table";
  return info;
}

// Imports drop out here, because exported is set only for defined symbols.
std::set<std::string> exported(const ElfInfo &info) {
  std::set<std::string> names;
  for (const auto &[name, sym] : info.dynamic)
    if (sym.exported) names.insert(name);
  return names;
}

// Text for failure messages: every name with a space before it, so it can follow a colon directly.
std::string listed(const std::set<std::string> &names) {
  std::string out;
  for (const auto &n : names) out += " " + n;
  return out.empty() ? " (none)" : out;
}

// Names in a but not in b; {x, y, z} minus {y} is {x, z}. set_difference needs sorted input, which
// std::set gives.
std::set<std::string> minus(const std::set<std::string> &a, const std::set<std::string> &b) {
  std::set<std::string> d;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(d, d.end()));
  return d;
}

// Tests on the file as it lies on disk. The parsed result is shared by the whole suite and only
// read, so the tests do not depend on their order.
class PluginSymbols : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { elf_ = new ElfInfo(read_elf(ELM_PLUGIN_PATH)); }
  static void TearDownTestSuite() {
    delete elf_;
    elf_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies can use elf_ without
  // checking for errors again.
  void SetUp() override { ASSERT_EQ(elf_->error, "") << ELM_PLUGIN_PATH; }
  static ElfInfo *elf_;
};
ElfInfo *PluginSymbols::elf_ = nullptr;

// Holds while parts of the plug-in are still missing: whatever it exports
// is one of its interface's symbols, of the right kind, the descriptor and
// the quota operations among them; it carries no copy of the host services.
TEST_F(PluginSymbols, ExportsNothingUnexpected) {
  const std::set<std::string> actual = exported(*elf_);
  // One direction only: names outside the interface fail here, while absent ones are looked at
  // below and only for the required groups.
  EXPECT_EQ(minus(actual, all_exports()), std::set<std::string>{})
      << "exported but not in the interface:" << listed(minus(actual, all_exports()));
  std::set<std::string> required = kDataSymbols;
  required.insert(kDescriptorSymbols.begin(), kDescriptorSymbols.end());
  required.insert(kQuotaSymbols.begin(), kQuotaSymbols.end());
  EXPECT_EQ(minus(required, actual), std::set<std::string>{})
      << "missing:" << listed(minus(required, actual));

  for (const auto &name : actual) {
    // at() finds every name, since actual was drawn from the keys of this same map.
    const Symbol &sym = elf_->dynamic.at(name);
    if (kDataSymbols.count(name)) {
      EXPECT_EQ(sym.type, unsigned{STT_OBJECT}) << name;
      // The size in the symbol table shows whether a global still has the type hosts expect: 4
      // bytes for the guint32, 8 for a pointer in a 64-bit file.
      EXPECT_EQ(sym.size, name == "nclases" ? sizeof(guint32) : sizeof(char *)) << name;
    } else {
      EXPECT_EQ(sym.type, unsigned{STT_FUNC}) << name;
    }
  }

  // Looks in defined_anywhere and not in the exports, because a private copy would be used in
  // place of the host's without ever being exported.
  for (const auto &service : kHostServices)
    EXPECT_EQ(elf_->defined_anywhere.count(service), 0u) << service << " defined in the plug-in";
  for (const auto &lib : elf_->needed)
    EXPECT_EQ(lib.find("global_data"), std::string::npos) << "the plug-in needs " << lib;
}

// The complete interface: exactly its symbols, and every host
// service taken from the process.
TEST_F(PluginSymbols, ExportsExactlyTheInterface) {
  const std::set<std::string> actual = exported(*elf_);
  const std::set<std::string> expected = all_exports();
  // 2 globals, 9 descriptor, 3 quota and 33 other functions. The number is written out so that a
  // name dropped from both the plug-in and the lists above is still noticed.
  EXPECT_EQ(actual.size(), 47u);
  EXPECT_EQ(actual, expected) << "missing:" << listed(minus(expected, actual))
                              << "\nunexpected:" << listed(minus(actual, expected));
  for (const auto &service : kHostServices) {
    const auto it = elf_->dynamic.find(service);
    // The name has to be in the dynamic table but undefined there, which is how ELF marks a symbol
    // the loader must find elsewhere.
    EXPECT_TRUE(it != elf_->dynamic.end() && !it->second.defined)
        << service << " is not imported from the host";
  }
}

// ---- Loaded as a host loads it.

class LoadedPlugin : public ::testing::Test {
 protected:
  // RTLD_NOW resolves every function at load time, so a host service this process does not offer
  // makes dlopen fail here and not in the middle of a test. RTLD_LOCAL keeps the plug-in's names
  // out of the global scope, so they are reached through this handle.
  static void SetUpTestSuite() { lib_ = dlopen(ELM_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL); }
  static void TearDownTestSuite() {
    // The library is loaded once for the suite, so the plug-in's globals keep their values from
    // one test to the next until this point.
    if (lib_) dlclose(lib_);
    lib_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(lib_, nullptr) << dlerror(); }

  template <class F>
  static F fn(const char *name) {
    // dlsym knows no types: F has to match the function's real signature, as neither the compiler
    // nor the loader can check it. A name that is not found is recorded as a failure and comes
    // back as null.
    void *sym = dlsym(lib_, name);
    EXPECT_NE(sym, nullptr) << name;
    return reinterpret_cast<F>(sym);
  }
  static std::string text(const char *name) {
    auto f = fn<gboolean (*)(gchar *)>(name);
    if (!f) return {};
    // The plug-in is not told the size of the buffer. 1024 bytes hold the longest text, the
    // description of 781 characters, with its terminator.
    std::vector<char> buf(1024, '\0');
    EXPECT_EQ(f(buf.data()), 1) << name;
    return buf.data();
  }
  static void *lib_;
};
void *LoadedPlugin::lib_ = nullptr;

TEST_F(LoadedPlugin, AnswersTheDescriptorThroughDlsym) {
  using Count = guint32 (*)();
  EXPECT_EQ(fn<Count>("ambito")(), 3u);
  EXPECT_EQ(fn<Count>("num_param")(), 2u);
  // The sum of the two widths checked below, 4 + 256.
  EXPECT_EQ(fn<Count>("tamano_total_param")(), 260u);
  auto width = fn<guint32 (*)(guint8)>("parametros");
  EXPECT_EQ(width(0), 4u);
  EXPECT_EQ(width(1), 256u);
  // Parameters are numbered from 0, so 2 is the first index past the end and has width 0.
  EXPECT_EQ(width(2), 0u);

  // Filled with 0xFF so that a byte the plug-in fails to write differs from the zeros expected.
  std::vector<guchar> block(260, 0xFF);
  auto slot_default = fn<guint8 (*)(guint8, guchar *)>("parametro_data");
  EXPECT_EQ(slot_default(0, block.data()), 0);
  // Slot 1 starts right after the 4 bytes of slot 0.
  EXPECT_EQ(slot_default(1, block.data() + 4), 0);
  // An index past the end returns 1, and the comparison below also shows that it wrote nothing
  // into the block.
  EXPECT_EQ(slot_default(2, block.data()), 1);
  std::vector<guchar> expected(260, 0);
  // Slot 0 is the text "500" with its terminating zero, exactly 4 bytes; all 256 bytes of slot 1
  // are zero.
  std::memcpy(expected.data(), "500", 3);
  EXPECT_EQ(block, expected);

  EXPECT_EQ(text("plugin_name"), "ELM");
  EXPECT_EQ(text("plugin_version"), "1.0");
  // Only the length of this text is compared, so a change that keeps 22 characters goes unnoticed.
  EXPECT_EQ(text("plugin_author").size(), 22u);
  const std::string help = text("plugin_description");
  EXPECT_EQ(help.size(), 781u);
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 17);
  EXPECT_EQ(help.substr(0, 42), "Extreme learning machines are feedforward\n");

  // The globals before any run.
  const auto *classes = static_cast<const guint32 *>(dlsym(lib_, "nclases"));
  // dlsym gives the address of the variable, and as mensaje is itself a char *, one more level of
  // pointer is needed to read it.
  auto *const *buffer = static_cast<char *const *>(dlsym(lib_, "mensaje"));
  ASSERT_NE(classes, nullptr);
  ASSERT_NE(buffer, nullptr);
  // Holds only while no earlier test in this suite has made the plug-in set its globals, since the
  // library stays loaded between tests.
  EXPECT_EQ(*classes, 0u);
  EXPECT_EQ(*buffer, nullptr);
}

TEST_F(LoadedPlugin, UsesTheHostServicesOfTheLoadingProcess) {
  // The plug-in reads the ground truth and prints through this process's
  // stand-in.
  auto verify = fn<void (*)(int *, image_struct *, int)>("verifica_muestras_entrenamiento");
  ASSERT_NE(verify, nullptr);
  // Six pixels in one row: one unlabelled, four of class 1 and one of class 2. These are the
  // totals 4 and 1 in the messages expected below.
  auto gt = host::make_ground_truth(6, 1, {0, 1, 1, 1, 1, 2}, 2);
  // Has to exist before the call, as it collects what the plug-in prints through the host's
  // message service.
  host::MessageCapture log;
  // Samples asked for per class, class 1 first. Both requests can be met, 3 out of 4 and 0 out of
  // 1, so the checks after the call expect them unchanged.
  int ntrain[2] = {3, 0};
  verify(ntrain, gt.get(), 2);
  EXPECT_EQ(ntrain[0], 3);
  EXPECT_EQ(ntrain[1], 0);
  // Compares the exact text, tabs and line ends included, with one message per class in class
  // order.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Total training data in class 1 = 4 \t Selected = 3 - \n",
                                      "Total training data in class 2 = 1 \t Selected = 0 - \n"}));
}

}  // namespace
