// output_file.hpp: output files that appear whole or not at all.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "readers.hpp"

namespace elm::raster {

// An output the tool cannot write; what() names the file and the problem.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Outputs asked for that cannot all be written as named (one is an input,
// or two are the same file); nothing was written. A tool reports it as a bad
// command line.
struct OutputClash : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file written under a temporary name and put in place once complete.
//
// The temporary is ".NAME.elm-tmp-XXXXXX" in the target's directory (NAME
// cut short when the whole would not fit the directory's name limit, so
// that any name that fits gets a temporary that fits). A target that is a
// symbolic link is resolved: the file it names is replaced, the link kept.
// A target that exists and is not a regular file (a FIFO, a character
// device such as /dev/null) is never renamed over: its temporary lives in
// $TMPDIR (or /tmp) and publish() copies the bytes into it in place; so
// for /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N, written
// through the tool's own descriptor (after what it printed). A replaced
// regular file keeps its permission bits.
//
// The constructor creates the temporary (so a missing or read-only
// directory shows at once); the destructor and a fatal signal remove it
// unless it was published.
class OutputFile {
 public:
  explicit OutputFile(std::string path);  // throws OutputError
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  const std::string &path() const { return path_; }
  const std::string &temp() const { return temp_; }
  // The file that publish() replaces or writes into: path() with its
  // symbolic links resolved when it exists.
  const std::string &target() const { return target_; }
  // Checks that the temporary holds expected bytes (when given). Throws
  // OutputError.
  void finish(std::optional<std::uint64_t> expected = std::nullopt);
  // Puts the finished temporary in place (see publish_all). Throws
  // OutputError.
  void publish();

 private:
  friend void publish_all(const std::vector<OutputFile *> &outputs);
  void put_in_place();

  std::string path_;
  std::string target_;
  std::string temp_;
  bool special_ = false;            // the target exists and is not a regular file
  int descriptor_ = -1;             // the open descriptor the name stands for, if any
  std::optional<mode_t> old_mode_;  // the replaced file's permission bits
  int slot_ = -1;                   // entry in the signal handler's list
};

// Puts every finished output in place, all of them or (after a fatal
// signal) none: the signals that end the tool are held while the regular
// files are renamed, and one that arrived before ends the tool with nothing
// published. Special files are written after the renames. Throws
// OutputError.
void publish_all(const std::vector<OutputFile *> &outputs);

// A file that belongs to an input or output besides the one named.
struct Companion {
  std::string path;
  std::string role;  // "the ENVI header", "the world file", ...
};

// The existing files read with an input: an ENVI header's data file (as
// the reader finds it) or a data file's header (NAME.hdr, STEM.hdr), and
// NAME.aux.xml and a world file (STEM.pgw-style, STEM.EXTw, STEM.wld).
std::vector<Companion> companion_files(const std::string &input);

// The files an output writes beside itself: a PNG's world file (STEM.pgw)
// and NAME.aux.xml, whether or not this map will carry georeferencing.
std::vector<Companion> sidecar_files(const std::string &output);

// Refuses (OutputClash) an output that is the same file as an input or as
// another output: same device and inode after resolving links, or the same
// resolved name for a file that does not exist yet. An input's companion
// files count as the input; an output's sidecars as the output. names[i]
// labels outputs[i] in the message ("--map", "--report", ...).
void check_outputs_apart(const std::vector<std::string> &outputs,
                         const std::vector<std::string> &names,
                         const std::vector<std::string> &inputs);

// Removes the temporaries this tool left beside path by an earlier run
// that was killed (files ".NAME.elm-tmp-XXXXXX" of path's name). Returns
// the names removed. Only when the user asks: another run may be writing.
std::vector<std::string> remove_stale_temporaries(const std::string &path);

// A private folder in $TMPDIR (or /tmp), "PREFIX-XXXXXX", with the given
// subfolders, for files a tool does not keep (the plug-in's sample log).
// It goes, with what it holds, when the object does or a fatal signal ends
// the tool. The files named in expected (relative to the folder) are
// removed by the signal handler too.
class PrivateFolder {
 public:
  PrivateFolder(const std::string &prefix, const std::vector<std::string> &subfolders,
                const std::vector<std::string> &expected);  // throws OutputError
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder &) = delete;
  PrivateFolder &operator=(const PrivateFolder &) = delete;

  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::vector<int> slots_;
};

// Makes dir the working directory for one scope, then goes back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string &dir);  // throws OutputError
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory &) = delete;
  WorkingDirectory &operator=(const WorkingDirectory &) = delete;

 private:
  int previous_ = -1;
};

// Removes the temporaries of live OutputFiles when SIGINT, SIGTERM, SIGQUIT,
// SIGHUP or SIGPIPE ends the process (saying which signal on standard
// error, with tool's name), and ignores SIGXFSZ so that a file-size limit
// makes writes fail instead of killing the process.
void install_output_signal_handlers(const char *tool = "elm-classify");

// Writes text into out's temporary, checking every step, and finishes it.
void write_text(OutputFile &out, const std::string &text);

}  // namespace elm::raster
