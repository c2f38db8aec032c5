// OutputFile and the output guards every tool shares: what publishing does
// to each kind of target, outputs that are inputs, temporaries' names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "file_bytes.hpp"
#include "scratch.hpp"
#include "output_file.hpp"

namespace {

namespace fs = std::filesystem;

// The whole life of an output in one call: the constructor prepares it, write_text fills it and
// publish makes it the target. Without publish the destructor would drop the text.
void write_and_publish(const std::string &path, const std::string &text) {
  elm::raster::OutputFile out(path);
  elm::raster::write_text(out, text);
  out.publish();
}

// Compares the names of all entries, hidden ones included, so a temporary left behind makes it
// false. It does not look into subfolders, and it goes by name alone: the tests also pass it a
// pipe and a device.
bool only_regular_files_named(const std::string &dir, const std::set<std::string> &names) {
  std::set<std::string> found;
  for (const auto &e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
  return found == names;
}

// ---- What publishing does to the target.

TEST(OutputFile, KeepsTheReplacedFilesPermissions) {
  // Relative names in these tests land in the scratch folder, so "r.json" and dir.file("r.json")
  // are the same file.
  ScratchDir dir(false);
  write_all("r.json", "old");
  ::chmod("r.json", 0600);
  write_and_publish("r.json", "new");
  struct stat st;
  ASSERT_EQ(::stat("r.json", &st), 0);
  // The mask drops the file type bits. A newly created file would normally be readable by others,
  // so 0600 shows that the mode was taken from the old file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_all("r.json"), "new");
}

TEST(OutputFile, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  ScratchDir dir(false);
  fs::create_directory("real");
  write_all("real/r.json", "old");
  fs::create_symlink("real/r.json", "link.json");
  // Renaming onto link.json would replace the link itself and leave real/r.json old, so the target
  // has to be resolved first.
  write_and_publish("link.json", "new");
  EXPECT_TRUE(fs::is_symlink("link.json"));
  EXPECT_EQ(read_all("real/r.json"), "new");
  EXPECT_TRUE(only_regular_files_named(dir.file("real"), {"r.json"}));
}

TEST(OutputFile, WritesIntoAFifoInPlace) {
  ScratchDir dir(false);
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  std::string got;
  // Opening a pipe for writing waits until someone opens it for reading, so the reader needs a
  // thread of its own. It stops when the writer closes its end.
  std::thread reader([&] { got = read_all(dir.file("pipe")); });
  write_and_publish("pipe", "through the pipe");
  // got belongs to the reader until the thread is joined.
  reader.join();
  EXPECT_EQ(got, "through the pipe");
  struct stat st;
  // lstat looks at the entry itself: a rename onto it would have left a regular file here.
  ASSERT_EQ(::lstat("pipe", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(only_regular_files_named(dir.path(), {"pipe"}));
}

TEST(OutputFile, WritesIntoACharacterDeviceInPlace) {
  ScratchDir dir(false);
  // The node has the numbers of Linux's null device, so the text is discarded and the test can
  // check just that the node survived.
  if (::mknod("null", S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here (needs root)";
  write_and_publish("null", "discarded");
  struct stat st;
  ASSERT_EQ(::lstat("null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_TRUE(only_regular_files_named(dir.path(), {"null"}));
}

// /dev/fd/N (and /dev/stdout) is the tool's own descriptor: a shell's
// "> file" keeps what the tool printed before and the same file.
TEST(OutputFile, WritesThroughAnOpenDescriptorAfterWhatItHolds) {
  ScratchDir dir(false);
  const int fd = ::open("all.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "summary\n", 8), 8);
  struct stat before;
  ASSERT_EQ(::fstat(fd, &before), 0);
  // Truncating the file would lose "summary", and writing from an offset of its own would
  // overwrite it. The report has to go in at the descriptor's current position and move it on, so
  // that "done" follows.
  write_and_publish("/dev/fd/" + std::to_string(fd), "report\n");
  ASSERT_EQ(::write(fd, "done\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(read_all("all.txt"), "summary\nreport\ndone\n");
  struct stat after;
  ASSERT_EQ(::stat("all.txt", &after), 0);
  // The same inode means the file was written in place, not replaced; after a replacement, fd
  // would still point at the old file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(only_regular_files_named(dir.path(), {"all.txt"}));
}

// The temporary of a name that fits fits too, however long the name.
TEST(OutputFile, LongestLegalNameGetsATemporary) {
  ScratchDir dir(false);
  const long limit = ::pathconf(".", _PC_NAME_MAX);
  // Exactly at the limit: with 255 bytes allowed, 251 letters and ".txt". Adding the marker to the
  // full name would pass the limit, so the temporary's name has to be shortened.
  const std::string name = std::string(static_cast<std::size_t>(limit) - 4, 'm') + ".txt";
  elm::raster::OutputFile out(name);
  EXPECT_LE(fs::path(out.temp()).filename().string().size(), static_cast<std::size_t>(limit));
  EXPECT_NE(out.temp().find(".elm-tmp-"), std::string::npos);
  elm::raster::write_text(out, "x");
  out.publish();
  EXPECT_EQ(read_all(name), "x");
}

// An output that goes out of scope unpublished removes its temporary, whether its target exists
// already or not, and leaves an existing target as it was.
TEST(OutputFile, UnpublishedLeavesNothing) {
  ScratchDir dir(false);
  write_all("keep.txt", "old");
  { elm::raster::OutputFile out("keep.txt"); }
  { elm::raster::OutputFile out("new.txt"); }
  EXPECT_TRUE(only_regular_files_named(dir.path(), {"keep.txt"}));
  EXPECT_EQ(read_all("keep.txt"), "old");
}

// Temporaries have absolute names: a tool may change directory meanwhile.
TEST(OutputFile, TemporaryIsAbsolute) {
  ScratchDir dir(false);
  elm::raster::OutputFile out("m.txt");
  EXPECT_EQ(out.temp().front(), '/');
  // The temporary lies in its target's folder, since a rename cannot cross file systems.
  EXPECT_EQ(fs::path(out.temp()).parent_path(), fs::path(dir.path()));
}

// ---- Outputs that are inputs, or each other.

struct ApartCase {
  const char *name;
  // Runs in the scratch folder once gt.npy and image.tif exist, so it can link to them.
  std::function<void()> setup;
  // The first is passed as --map, any other as --report; the messages quote these names.
  std::vector<std::string> outputs;
  const char *message;  // "" when allowed
  // A case that lists no inputs of its own keeps these two.
  std::vector<std::string> inputs = {"gt.npy", "image.tif"};
};
// Makes gtest print the case's name in place of its raw bytes.
void PrintTo(const ApartCase &c, std::ostream *os) { *os << c.name; }

class OutputsApart : public ::testing::TestWithParam<ApartCase> {};

// Runs each case's outputs through check_outputs_apart and keeps the message of the refusal, if
// there is one. The check looks at names and links before anything is written, so the input has to
// be intact afterwards.
TEST_P(OutputsApart, RefuseAnInputOrATwin) {
  ScratchDir dir(false);
  write_all("gt.npy", "labels");
  write_all("image.tif", "samples");
  GetParam().setup();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < GetParam().outputs.size(); ++i)
    names.push_back(i == 0 ? "--map" : "--report");
  std::string message;
  try {
    elm::raster::check_outputs_apart(GetParam().outputs, names, GetParam().inputs);
  } catch (const elm::raster::OutputClash &e) {
    message = e.what();
  }
  // An allowed case needs its own branch: a search for an empty text succeeds in any message, so a
  // refusal would pass unnoticed.
  if (*GetParam().message == '\0')
    EXPECT_EQ(message, "");
  else
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
  EXPECT_EQ(read_all("gt.npy"), "labels");
}

// Covers one file under two names, by spelling or by link, then the companions of inputs and of
// outputs. An input's companion counts when it exists: image.hdr and image.tfw are allowed because
// neither is there. A map's own companions count before they are written, so a.pgw clashes with
// a.png at once.
std::vector<ApartCase> apart_cases() {
  auto none = [] {};
  auto envi = [] { write_all("scene.hdr", "ENVI"), write_all("scene.img", "samples"); };
  return {
      {"SameName", none, {"gt.npy"}, "--map gt.npy: is the input gt.npy"},
      {"OtherSpelling", none, {"./x/../gt.npy"}, "is the input gt.npy"},
      {"SymbolicLink",
       [] { fs::create_symlink("gt.npy", "alias.json"); },
       {"alias.json"},
       "--map alias.json: is the input gt.npy"},
      {"HardLink",
       [] { fs::create_hard_link("image.tif", "twin.tif"); },
       {"twin.tif"},
       "is the input image.tif"},
      {"TwoOutputsOneFile",
       none,
       {"m.txt", "./m.txt"},
       "--map and --report name the same file ./m.txt"},
      {"TwoOutputsLinked",
       [] {
         // The link is made first and points at nothing until the next line creates m.txt.
         fs::create_symlink("m.txt", "n.txt");
         write_all("m.txt", "");
       },
       {"m.txt", "n.txt"},
       "name the same file"},
      {"Distinct", none, {"m.tif", "r.json"}, ""},
      // An input's companion files are the input.
      {"EnviDataFileOfAHeader",
       envi,
       {"m.tif", "scene.img"},
       "--report scene.img: is the ENVI data file scene.img of the input scene.hdr",
       {"scene.hdr"}},
      {"EnviHeaderOfADataFile",
       envi,
       {"scene.hdr"},
       "--map scene.hdr: is the ENVI header scene.hdr of the input scene.img",
       {"scene.img"}},
      {"EnviHeaderNamedWhole",
       [] { write_all("gt.raw", "labels"), write_all("gt.raw.hdr", "ENVI"); },
       {"gt.raw.hdr"},
       "is the ENVI header gt.raw.hdr of the input gt.raw",
       {"scene.tif", "gt.raw"}},
      {"WorldFileOfAnInput",
       [] { write_all("scene.png", "png"), write_all("scene.pgw", "1\n0\n0\n-1\n0\n0\n"); },
       {"scene.pgw"},
       "is the world file scene.pgw of the input scene.png",
       {"scene.png"}},
      {"AuxXmlOfAnInput",
       [] { write_all("image.tif.aux.xml", "<PAMDataset/>"); },
       {"m.png", "image.tif.aux.xml"},
       "--report image.tif.aux.xml: is the .aux.xml image.tif.aux.xml of the input image.tif"},
      {"NoCompanionNoRefusal", none, {"image.hdr", "image.tfw"}, ""},
      // The files an output writes beside itself are the output.
      {"ReportOnAMapsWorldFile",
       none,
       {"a.png", "a.pgw"},
       "--report a.pgw and the world file a.pgw of --map a.png are the same file"},
      {"ReportOnAMapsAuxXml",
       none,
       {"a.png", "a.png.aux.xml"},
       "--report a.png.aux.xml and the .aux.xml a.png.aux.xml of --map a.png"},
      {"MapsWorldFileOnAnInput",
       [] { write_all("a.pgw", "labels"); },
       {"a.png"},
       "the world file a.pgw of --map a.png: is the input a.pgw",
       {"a.pgw"}},
      {"TwoMapsOneWorldFile",
       none,
       {"a.png", "a.PNG"},
       "the world file a.pgw of --report a.PNG and the world file a.pgw of --map a.png"},
  };
}

// The case names become part of the test names, so they have to be unique and without spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(All, OutputsApart, ::testing::ValuesIn(apart_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A fatal signal: every temporary goes, the message says what went.

struct SignalCase {
  const char *name;
  int signal;
  // Also the number the message has to give; with 0 it says nothing of files.
  int outputs;  // OutputFiles alive when the signal comes
  const char *message;
};
void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class SignalCleanup : public ::testing::TestWithParam<SignalCase> {};

// A child process sets up outputs and a private folder, then raises the signal. The parent checks
// how it died, what it printed and that both folders are empty.
TEST_P(SignalCleanup, RemovesEveryTemporaryAndSaysOnlyWhatHappened) {
  ScratchDir dir(false);
  fs::create_directory("out");
  fs::create_directory("tmp");
  // The signal has to end a process, so a child takes it and the test program lives on to check.
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's standard error goes to a file, so the parent can compare the message to the
    // letter.
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    // Puts the private folder under tmp, where the parent can see whether it was removed.
    setenv("TMPDIR", "tmp", 1);
    elm::raster::install_output_signal_handlers("tool");
    std::vector<std::unique_ptr<elm::raster::OutputFile>> outputs;
    for (int i = 0; i < GetParam().outputs; ++i)
      outputs.push_back(
          std::make_unique<elm::raster::OutputFile>("out/m" + std::to_string(i) + ".txt"));
    outputs.push_back(nullptr);  // a published one leaves its slot free
    elm::raster::PrivateFolder folder("private", {"a/b"}, {"a/b/log.txt"});
    // A folder has to be empty before it can be removed, so the log and then a/b and a have to go
    // first.
    write_all(folder.path() + "/a/b/log.txt", "log");
    ::raise(GetParam().signal);
    // Reached if the signal did not end the child; the parent then sees a normal exit and fails.
    // _exit runs no destructors, so they cannot do the cleanup in the handler's place.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child has to die of the signal itself, not exit with a code, so that a calling shell can
  // tell it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal);
  EXPECT_EQ(read_all("stderr.txt"), GetParam().message);
  EXPECT_TRUE(only_regular_files_named(dir.file("out"), {}));
  EXPECT_TRUE(only_regular_files_named(dir.file("tmp"), {}));
}

INSTANTIATE_TEST_SUITE_P(
    All, SignalCleanup,
    ::testing::Values(
        SignalCase{"ManyOutputs", SIGTERM, 300,
                   "tool: terminated (SIGTERM); 300 unfinished output files removed\n"},
        SignalCase{"OneOutput", SIGINT, 1,
                   "tool: interrupted (SIGINT); 1 unfinished output file removed\n"},
        SignalCase{"BrokenPipeWithoutOutputs", SIGPIPE, 0, "tool: broken pipe (SIGPIPE)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Stale temporaries: ours only, only when asked.

TEST(StaleTemporaries, OnlyOurPatternForThatNameIsRemoved) {
  ScratchDir dir(false);
  for (const char *name : {".m.tif.elm-tmp-a1B2c3", ".m.tif.elm-tmp-zzzzzz", ".m.tif.XXXXXX",
                           ".m.tif.elm-tmp-toolong", ".other.tif.elm-tmp-a1B2c3", "m.tif"})
    write_all(name, "x");
  // The two removed have six characters after the marker. Those kept lack the marker, have seven
  // characters after it, belong to other.tif or are the map itself.
  const auto removed = elm::raster::remove_stale_temporaries("m.tif");
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_TRUE(only_regular_files_named(dir.path(), {".m.tif.XXXXXX", ".m.tif.elm-tmp-toolong",
                                                    ".other.tif.elm-tmp-a1B2c3", "m.tif"}));
}

}  // namespace
