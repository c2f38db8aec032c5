// elm-classify under faults: inputs that cannot be read whole, outputs
// that cannot be written, a full disk and an interrupted run. Each ends
// with one message saying what happened, a non-zero status and no output
// file, finished or partial, left behind. Tests run as root in CI, so
// permissions alone cannot make a file unreadable or a folder read-only:
// the cases use what fails for root as well (a symlink loop, sysfs, an
// immutable folder, a private tmpfs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scenes.hpp"
#include "scratch.hpp"
#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kTool = ELM_TOOLS_DIR "/elm-classify";
const std::string kSalinas = ELM_DATA_DIR "/salinasA/SalinasA_corrected.mat";
const std::string kSalinasGt = ELM_DATA_DIR "/salinasA/SalinasA_gt.mat";
const std::string kCorpus = ELM_DATA_DIR "/../fuzz/corpus/matlab/";

using fixture::write_stripes;
using tool::Outcome;

// Starts the tool; in_child runs first in the child (exit 77 there means
// "cannot").
pid_t start_tool(const std::vector<std::string> &args,
                 const std::function<void()> &in_child = nullptr) {
  tool::Setup setup;
  setup.in_child = in_child;
  return tool::start(kTool, args, setup);
}
Outcome finish_tool(pid_t pid) { return tool::finish(pid); }
Outcome run_tool(const std::vector<std::string> &args) { return tool::run(kTool, args); }
std::set<std::string> files_in(const std::string &dir) { return tool::files_under(dir); }
int tool_messages(const std::string &err) { return tool::messages(err, "elm-classify"); }

std::string cut(const std::string &bytes, std::size_t keep) { return bytes.substr(0, keep); }

// ---- Inputs that cannot be read whole.

struct InputFault {
  const char *name;
  std::function<void(const ScratchDir &)> setup;
  std::vector<std::string> args;
  const char *message;
};
void PrintTo(const InputFault &c, std::ostream *os) { *os << c.name; }

std::vector<InputFault> input_faults() {
  const std::string gt_mat = fixture::read_file(kSalinasGt);
  return {
      // Unreadable for root too: opening it never ends in a file.
      {"SymlinkLoop",
       [](const ScratchDir &d) { fs::create_symlink("loop.npy", d.file("loop.npy")); },
       {"loop.npy", "gt.npy"},
       "loop.npy: cannot open: Too many levels of symbolic links"},
      // matio reads these "successfully", zeros or garbage in place of the
      // lost data; the reader must refuse them.
      {"TruncatedCompressedMat",
       [gt_mat](const ScratchDir &d) { fixture::write_file(d.file("gt.mat"), cut(gt_mat, 300)); },
       {kSalinas, "gt.mat"},
       "gt.mat: truncated: the element at byte 128 needs 459 bytes"},
      {"CorruptedMatHeader",
       [gt_mat](const ScratchDir &d) {
         std::string bytes = gt_mat;
         for (std::size_t i = 150; i < 170; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
         fixture::write_file(d.file("gt.mat"), bytes);
       },
       {kSalinas, "gt.mat"},
       "gt.mat: is truncated or corrupted ("},
      {"CorruptedMatData",
       [gt_mat](const ScratchDir &d) {
         std::string bytes = gt_mat;
         for (std::size_t i = 450; i < 470; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
         fixture::write_file(d.file("gt.mat"), bytes);
       },
       {kSalinas, "gt.mat"},
       "gt.mat: variable 'salinasA_gt' is truncated or corrupted ("},
      {"TruncatedMat",
       [](const ScratchDir &d) {
         fixture::write_mat<double>(d.file("full.mat"), {{"cube", fixture::stripe_scene()}},
                                    MAT_FT_MAT5, MAT_COMPRESSION_NONE, MAT_C_DOUBLE, MAT_T_DOUBLE);
         const std::string bytes = fixture::read_file(d.file("full.mat"));
         fixture::write_file(d.file("s.mat"), cut(bytes, bytes.size() / 2));
         fs::remove(d.file("full.mat"));
       },
       {"s.mat", "gt.npy"},
       "s.mat: "},
      // Fuzzing findings: headers that made matio allocate 8 GB (dimensions'
      // byte count), 1.7 GB (a v4 name length) and 2.2 GB (a v5 name length)
      // for files of some hundred bytes.
      {"MatDimensionsClaim8GB",
       [](const ScratchDir &d) {
         fs::copy_file(kCorpus + "finding_dims_claim_8gb", d.file("d.mat"));
       },
       {"d.mat", "gt.npy"},
       "d.mat: corrupted: the dimensions of an array claim 4143972107 bytes"},
      {"MatV4NameClaim1700MB",
       [](const ScratchDir &d) {
         fs::copy_file(kCorpus + "finding_v4_name_1700mb", d.file("n.mat"));
       },
       {"n.mat", "gt.npy"},
       "n.mat: not a MATLAB file"},
      {"MatNameClaim2GB",
       [](const ScratchDir &d) {
         fs::copy_file(kCorpus + "finding_name_claim_2gb", d.file("m.mat"));
       },
       {"m.mat", "gt.npy"},
       "m.mat: corrupted: the name of an array claim 2264924160 bytes"},
      // libhdf5 crashes on this corrupted v7.3 file (another finding).
      {"MatV73CrashesHdf5",
       [](const ScratchDir &d) { fs::copy_file(kCorpus + "finding_hdf5_segv", d.file("h.mat")); },
       {"h.mat", "gt.npy"},
       "h.mat: is corrupted: the HDF5 library"},
      {"TruncatedEnvi",
       [](const ScratchDir &d) {
         fixture::write_gdal(d.file("scene.img"), fixture::stripe_scene(), "ENVI", GDT_Float32,
                             "BIP");
         const std::string bytes = fixture::read_file(d.file("scene.img"));
         fixture::write_file(d.file("scene.img"), cut(bytes, bytes.size() - 100));
       },
       {"scene.hdr", "gt.npy"},
       "scene.img: truncated"},
      // Tiled, read through a map of the file: the missing tiles are an
      // error, not zeros or a crash.
      {"TruncatedTiledGeoTiff",
       [](const ScratchDir &d) {
         fixture::write_gdal(d.file("scene.tif"), fixture::stripe_scene(), "GTiff", GDT_Float64,
                             "BAND", nullptr, nullptr, nullptr,
                             {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"});
         const std::string bytes = fixture::read_file(d.file("scene.tif"));
         fixture::write_file(d.file("scene.tif"), cut(bytes, bytes.size() / 2));
       },
       {"scene.tif", "gt.npy"},
       "scene.tif: cannot read its samples"},
      // A v5 array of 12 x 12 x 6 doubles whose data element (and the
      // array element around it) holds half of them: matio would leave the
      // rest of its buffer as the heap held it.
      {"MatDataElementHalfFull",
       [](const ScratchDir &d) {
         fixture::write_mat<double>(d.file("full.mat"), {{"cube", fixture::stripe_scene()}},
                                    MAT_FT_MAT5, MAT_COMPRESSION_NONE, MAT_C_DOUBLE, MAT_T_DOUBLE);
         std::string bytes = fixture::read_file(d.file("full.mat"));
         fs::remove(d.file("full.mat"));
         const std::uint32_t full = 12 * 12 * 6 * 8, half = full / 2;
         auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<char *>(&v), 4); };
         const auto tag = bytes.find(u32(9) + u32(full));  // miDOUBLE, its byte count
         ASSERT_NE(tag, std::string::npos);
         bytes.replace(tag + 4, 4, u32(half));
         std::uint32_t matrix;
         std::memcpy(&matrix, bytes.data() + 132, 4);
         bytes.replace(132, 4, u32(matrix - half));
         fixture::write_file(d.file("half.mat"), bytes.substr(0, bytes.size() - half));
       },
       {"half.mat", "gt.npy"},
       "half.mat: truncated or corrupted: an array of 864 samples needs 6912 bytes of data, its "
       "data element holds 3456"},
      // GDAL reads an unknown interleave as BSQ, and a header offset past
      // the data file as none.
      {"EnviMisspeltInterleave",
       [](const ScratchDir &d) {
         fixture::write_gdal(d.file("scene.img"), fixture::stripe_scene(), "ENVI", GDT_Float32,
                             "BIP");
         std::string hdr = fixture::read_file(d.file("scene.hdr"));
         hdr.replace(hdr.find("interleave = bip"), 16, "interleave = bpi");
         fixture::write_file(d.file("scene.hdr"), hdr);
       },
       {"scene.hdr", "gt.npy"},
       "interleave = bpi; it must be bsq, bil or bip"},
      {"EnviHeaderOffsetPastTheFile",
       [](const ScratchDir &d) {
         fixture::write_gdal(d.file("scene.img"), fixture::stripe_scene(), "ENVI", GDT_Float32,
                             "BSQ");
         fixture::write_file(d.file("scene.hdr"),
                             fixture::read_file(d.file("scene.hdr")) + "header offset = 999999\n");
       },
       {"scene.img", "gt.npy"},
       "gives header offset = 999999, past the end of the data file"},
      {"NpyObjectArray",
       [](const ScratchDir &d) {
         std::string header = "{'descr': '|O', 'fortran_order': False, 'shape': (12, 12, 6), }";
         header += std::string(117 - header.size(), ' ') + "\n";
         fixture::write_file(d.file("o.npy"), std::string("\x93NUMPY\x01\x00", 8) +
                                                  static_cast<char>(header.size()) + '\0' + header +
                                                  std::string(64, '\0'));
       },
       {"o.npy", "gt.npy"},
       "o.npy: NumPy sample type '|O' is not supported"},
      {"NpyHeaderPastTheEnd",
       [](const ScratchDir &d) {
         fixture::write_file(d.file("h.npy"), std::string("\x93NUMPY\x01\x00\xff\x7f{'descr'", 18));
       },
       {"h.npy", "gt.npy"},
       "h.npy: truncated NumPy header"},
      {"NpyShapeGarbage",
       [](const ScratchDir &d) {
         std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (12, x, 6), }";
         header += std::string(118 - header.size(), ' ') + "\n";
         fixture::write_file(d.file("g.npy"), std::string("\x93NUMPY\x01\x00", 8) +
                                                  static_cast<char>(header.size()) + '\0' + header +
                                                  std::string(12 * 12 * 6 * 8, '\0'));
       },
       {"g.npy", "gt.npy"},
       "g.npy: unreadable NumPy shape"},
  };
}

class InputFaults : public ::testing::TestWithParam<InputFault> {};

TEST_P(InputFaults, AreNamedAndLeaveNothing) {
  ScratchDir dir(false);
  write_stripes(dir);
  GetParam().setup(dir);
  const auto before = files_in(dir.path());
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"-n", "20", "--map", "out.png", "--report", "out.json"});
  const Outcome o = run_tool(args);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  EXPECT_EQ(tool_messages(o.err), 1) << o.err;
  EXPECT_EQ(o.err.find("classification failed"), std::string::npos) << o.err;
  EXPECT_EQ(files_in(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(All, InputFaults, ::testing::ValuesIn(input_faults()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Outputs that cannot be written.

// sysfs refuses to create files, whoever asks.
TEST(OutputFaults, FolderThatRefusesNewFilesEvenToRoot) {
  ScratchDir dir(false);
  write_stripes(dir);
  const auto before = files_in(dir.path());
  const Outcome o = run_tool({"image.npy", "gt.npy", "-n", "20", "--map", "/sys/elm-map.png"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("/sys/elm-map.png: cannot create a file in /sys/"), std::string::npos)
      << o.err;
  EXPECT_EQ(tool_messages(o.err), 1) << o.err;
  EXPECT_FALSE(fs::exists("/sys/elm-map.png"));
  EXPECT_EQ(files_in(dir.path()), before);
}

// A "folder" that is a file is named as such, not as a missing folder.
TEST(OutputFaults, FolderThatIsAFile) {
  ScratchDir dir(false);
  write_stripes(dir);
  const auto before = files_in(dir.path());
  const Outcome o = run_tool({"image.npy", "gt.npy", "-n", "20", "--map", "gt.npy/m.png"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("gt.npy/m.png: cannot create a file in gt.npy/: Not a directory"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(tool_messages(o.err), 1) << o.err;
  EXPECT_EQ(files_in(dir.path()), before);
}

// An immutable folder (chattr +i) is read-only for root as well.
TEST(OutputFaults, ImmutableFolder) {
  ScratchDir dir(false);
  write_stripes(dir);
  fs::create_directory(dir.file("ro"));
  const std::string ro = dir.file("ro");
  if (std::system(("chattr +i '" + ro + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available on this file system";
  struct Mutable {
    std::string path;
    ~Mutable() { (void)std::system(("chattr -i '" + path + "'").c_str()); }
  } restore{ro};
  const auto before = files_in(dir.path());
  const Outcome o =
      run_tool({"image.npy", "gt.npy", "-n", "20", "--map", "m.png", "--report", "ro/r.json"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("ro/r.json: cannot create a file in ro/"), std::string::npos) << o.err;
  EXPECT_EQ(tool_messages(o.err), 1) << o.err;
  EXPECT_EQ(files_in(dir.path()), before);  // nor the map, whose folder was writable
}

// A full disk: the outputs go to a 4 KiB tmpfs mounted in a mount
// namespace of the tool's own, which ends with it.
TEST(OutputFaults, DiskFull) {
  ScratchDir dir(false);
  write_stripes(dir);
  fs::create_directory(dir.file("full"));
  const std::string full = dir.file("full");
  const std::string listing = dir.file("listing");
  // In the child: a private tmpfs over full/, then the tool in a grandchild,
  // then what it left in full/ written to listing.
  const pid_t pid = start_tool({}, [&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4k") != 0)
      _exit(77);
    const std::vector<std::string> args = {kTool,   "image.npy",  "gt.npy",   "-n",         "20",
                                           "--map", "full/m.txt", "--report", "full/r.json"};
    const pid_t tool = fork();
    if (tool == 0) {
      std::vector<char *> argv;
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(kTool.c_str(), argv.data());
      _exit(127);
    }
    int wstatus = 0;
    waitpid(tool, &wstatus, 0);
    std::string names;
    for (const auto &e : fs::directory_iterator(full)) names += e.path().filename().string() + "\n";
    fixture::write_file(listing, names);
    _exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
  });
  // The tool's exit status comes through the child.
  const Outcome o = finish_tool(pid);
  if (o.status == 77)
    GTEST_SKIP() << "cannot mount a tmpfs here (the file-size limit test covers writes that fail)";
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
  EXPECT_EQ(tool_messages(o.err), 1) << o.err;
  EXPECT_EQ(fixture::read_file(listing), "") << "left in the full folder";
}

// ---- Interrupted: the unfinished outputs go, the message says why.

struct Signal {
  int number;
  const char *message;
};
void PrintTo(const Signal &s, std::ostream *os) { *os << s.message; }

class Interrupted : public ::testing::TestWithParam<Signal> {};

TEST_P(Interrupted, LeavesNoOutputAndSaysWhy) {
  const int sig = GetParam().number;
  ScratchDir dir(false);
  fs::create_directory(dir.file("out"));
  fs::create_directory(dir.file("tmp"));  // the plug-in's private folder goes there
  const std::string tmp = dir.file("tmp");
  const pid_t pid = start_tool({kSalinas, kSalinasGt, "-n", "100", "--runs", "20", "--map",
                                "out/m.png", "--report", "out/r.json"},
                               [&] { setenv("TMPDIR", tmp.c_str(), 1); });
  // Wait until the plug-in has started its first run (its banner is out)
  // and the temporaries exist.
  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = fixture::read_file(dir.file(".tool-stdout")).find("###") != std::string::npos &&
              files_in(dir.file("out")).size() == 2;
  }
  ASSERT_TRUE(running) << "the tool did not start its run";
  kill(pid, sig);
  const Outcome o = finish_tool(pid);
  EXPECT_EQ(o.status, 128 + sig) << o.err;
  EXPECT_NE(o.err.find(std::string("elm-classify: ") + GetParam().message +
                       "; 2 unfinished output files removed"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(files_in(dir.file("out")), std::set<std::string>{});
  EXPECT_EQ(files_in(tmp), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(Signal{SIGINT, "interrupted (SIGINT)"},
                                           Signal{SIGTERM, "terminated (SIGTERM)"},
                                           Signal{SIGQUIT, "quit (SIGQUIT)"},
                                           Signal{SIGHUP, "hung up (SIGHUP)"},
                                           Signal{SIGPIPE, "broken pipe (SIGPIPE)"}),
                         [](const auto &info) {
                           const std::string m = info.param.message;
                           return m.substr(m.find('(') + 1, m.find(')') - m.find('(') - 1);
                         });

}  // namespace
