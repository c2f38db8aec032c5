// OutputFile and the output guards every tool shares: what publishing does
// to each kind of target, outputs that are inputs, temporaries' names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common.hpp"
#include "file_bytes.hpp"
#include "scratch.hpp"
#include "output_file.hpp"

namespace {

namespace fs = std::filesystem;

void write_and_publish(const std::string &path, const std::string &text) {
  cli::OutputFile out(path);
  cli::write_text(out, text);
  out.publish();
}

bool only_regular_files_named(const std::string &dir, const std::set<std::string> &names) {
  std::set<std::string> found;
  for (const auto &e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
  return found == names;
}

// ---- What publishing does to the target.

TEST(OutputFile, KeepsTheReplacedFilesPermissions) {
  ScratchDir dir(false);
  write_all("r.json", "old");
  ::chmod("r.json", 0600);
  write_and_publish("r.json", "new");
  struct stat st;
  ASSERT_EQ(::stat("r.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_all("r.json"), "new");
}

TEST(OutputFile, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  ScratchDir dir(false);
  fs::create_directory("real");
  write_all("real/r.json", "old");
  fs::create_symlink("real/r.json", "link.json");
  write_and_publish("link.json", "new");
  EXPECT_TRUE(fs::is_symlink("link.json"));
  EXPECT_EQ(read_all("real/r.json"), "new");
  EXPECT_TRUE(only_regular_files_named(dir.file("real"), {"r.json"}));
}

TEST(OutputFile, WritesIntoAFifoInPlace) {
  ScratchDir dir(false);
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  std::string got;
  std::thread reader([&] { got = read_all(dir.file("pipe")); });
  write_and_publish("pipe", "through the pipe");
  reader.join();
  EXPECT_EQ(got, "through the pipe");
  struct stat st;
  ASSERT_EQ(::lstat("pipe", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(only_regular_files_named(dir.path(), {"pipe"}));
}

TEST(OutputFile, WritesIntoACharacterDeviceInPlace) {
  ScratchDir dir(false);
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
  write_and_publish("/dev/fd/" + std::to_string(fd), "report\n");
  ASSERT_EQ(::write(fd, "done\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(read_all("all.txt"), "summary\nreport\ndone\n");
  struct stat after;
  ASSERT_EQ(::stat("all.txt", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(only_regular_files_named(dir.path(), {"all.txt"}));
}

// The temporary of a name that fits fits too, however long the name.
TEST(OutputFile, LongestLegalNameGetsATemporary) {
  ScratchDir dir(false);
  const long limit = ::pathconf(".", _PC_NAME_MAX);
  const std::string name = std::string(static_cast<std::size_t>(limit) - 4, 'm') + ".txt";
  cli::OutputFile out(name);
  EXPECT_LE(fs::path(out.temp()).filename().string().size(), static_cast<std::size_t>(limit));
  EXPECT_NE(out.temp().find(".elm-tmp-"), std::string::npos);
  cli::write_text(out, "x");
  out.publish();
  EXPECT_EQ(read_all(name), "x");
}

TEST(OutputFile, UnpublishedLeavesNothing) {
  ScratchDir dir(false);
  write_all("keep.txt", "old");
  { cli::OutputFile out("keep.txt"); }
  { cli::OutputFile out("new.txt"); }
  EXPECT_TRUE(only_regular_files_named(dir.path(), {"keep.txt"}));
  EXPECT_EQ(read_all("keep.txt"), "old");
}

// Temporaries have absolute names: a tool may change directory meanwhile.
TEST(OutputFile, TemporaryIsAbsolute) {
  ScratchDir dir(false);
  cli::OutputFile out("m.txt");
  EXPECT_EQ(out.temp().front(), '/');
  EXPECT_EQ(fs::path(out.temp()).parent_path(), fs::path(dir.path()));
}

// ---- Outputs that are inputs, or each other.

struct ApartCase {
  const char *name;
  std::function<void()> setup;
  std::vector<std::string> outputs;
  const char *message;  // "" when allowed
};
void PrintTo(const ApartCase &c, std::ostream *os) { *os << c.name; }

class OutputsApart : public ::testing::TestWithParam<ApartCase> {};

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
    cli::check_outputs_apart(GetParam().outputs, names, {"gt.npy", "image.tif"});
  } catch (const cli::UsageError &e) {
    message = e.what();
  }
  if (*GetParam().message == '\0')
    EXPECT_EQ(message, "");
  else
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
  EXPECT_EQ(read_all("gt.npy"), "labels");
}

std::vector<ApartCase> apart_cases() {
  auto none = [] {};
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
         fs::create_symlink("m.txt", "n.txt");
         write_all("m.txt", "");
       },
       {"m.txt", "n.txt"},
       "name the same file"},
      {"Distinct", none, {"m.tif", "r.json"}, ""},
  };
}

INSTANTIATE_TEST_SUITE_P(All, OutputsApart, ::testing::ValuesIn(apart_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Stale temporaries: ours only, only when asked.

TEST(StaleTemporaries, OnlyOurPatternForThatNameIsRemoved) {
  ScratchDir dir(false);
  for (const char *name : {".m.tif.elm-tmp-a1B2c3", ".m.tif.elm-tmp-zzzzzz", ".m.tif.XXXXXX",
                           ".m.tif.elm-tmp-toolong", ".other.tif.elm-tmp-a1B2c3", "m.tif"})
    write_all(name, "x");
  const auto removed = cli::remove_stale_temporaries("m.tif");
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_TRUE(only_regular_files_named(dir.path(), {".m.tif.XXXXXX", ".m.tif.elm-tmp-toolong",
                                                    ".other.tif.elm-tmp-a1B2c3", "m.tif"}));
}

}  // namespace
