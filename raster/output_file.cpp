// Temporary-then-rename output files (the checks of output names are in
// output_checks.cpp). Needs nothing but the C library, so that the Python
// module writes through it too.
#include "output_file.hpp"


#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace elm::raster {

namespace {

// Temporaries for the signal handler, every one of them: slots in blocks
// that are allocated outside the handler and never freed, linked through
// pointers the handler only reads. A slot's name is set before the slot is
// marked used, so the handler sees a whole name or none.
constexpr int kBlockSlots = 64;
struct Slot {
  char *path = nullptr;  // owned while used
  volatile sig_atomic_t used = 0;
  volatile sig_atomic_t output = 0;  // an output's temporary (not a private folder's)
};
struct SlotBlock {
  Slot slots[kBlockSlots];
  SlotBlock *volatile next = nullptr;
};
SlotBlock first_block;
// While publish_all renames, a fatal signal waits for it to end, so that
// the outputs appear all together or not at all.
volatile sig_atomic_t publishing = 0;
volatile sig_atomic_t deferred_signal = 0;
char tool_name[64] = "elm-classify";

constexpr const char *kTempMark = ".elm-tmp-";  // in ".NAME.elm-tmp-XXXXXX"
constexpr std::size_t kTempExtra = 1 + 9 + 6;   // ".", kTempMark, "XXXXXX"

// A slot (block index * kBlockSlots + index) holding temp; the handler
// removes it until release_slot.
std::mutex slots_mutex;  // claims from several threads; the handler takes no lock

int claim_slot(const std::string &temp, bool output = false) {
  const std::lock_guard<std::mutex> lock(slots_mutex);
  SlotBlock *block = &first_block;
  for (int base = 0;; base += kBlockSlots) {
    for (int i = 0; i < kBlockSlots; ++i) {
      Slot &s = block->slots[i];
      if (s.used) continue;
      char *copy = new char[temp.size() + 1];
      std::memcpy(copy, temp.c_str(), temp.size() + 1);
      delete[] s.path;
      s.path = copy;
      s.output = output;
      s.used = 1;
      return base + i;
    }
    if (!block->next) block->next = new SlotBlock;  // linked once complete
    block = block->next;
  }
}

void release_slot(int slot) {
  if (slot < 0) return;
  const std::lock_guard<std::mutex> lock(slots_mutex);
  SlotBlock *block = &first_block;
  for (; slot >= kBlockSlots; slot -= kBlockSlots) block = block->next;
  block->slots[slot].used = 0;
}

void put_text(const char *text) {
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// The decimal digits of n into text (at least 24 bytes).
void put_number(char *text, unsigned long n) {
  char digits[24];
  int k = 0;
  do digits[k++] = static_cast<char>('0' + n % 10); while ((n /= 10) && k < 23);
  for (int i = 0; i < k; ++i) text[i] = digits[k - 1 - i];
  text[k] = '\0';
}

// The signal handler's removals, over the blocks from the last claimed
// slot to the first (a block's successor first: it was claimed later).
void remove_files(SlotBlock *b, unsigned long &removed) {
  if (!b) return;
  remove_files(b->next, removed);
  for (int i = kBlockSlots - 1; i >= 0; --i) {
    Slot &s = b->slots[i];
    if (s.used && ::unlink(s.path) == 0 && s.output) ++removed;
  }
}
int remove_folders(SlotBlock *b) {
  if (!b) return 0;
  int removed = remove_folders(b->next);
  for (int i = kBlockSlots - 1; i >= 0; --i)
    if (b->slots[i].used && ::rmdir(b->slots[i].path) == 0) ++removed;
  return removed;
}

// Set by the first thread that handles a fatal signal.
volatile sig_atomic_t dying = 0;

extern "C" void remove_pending_and_die(int sig) {
  if (publishing) {
    deferred_signal = sig;
    return;
  }
  // A second signal (a shell signals the process group and the process)
  // taken by another thread waits for the first thread to end the process.
  if (__atomic_exchange_n(&dying, 1, __ATOMIC_SEQ_CST)) {
    for (;;) ::pause();
  }
  // Files first, then folders, the deepest (claimed last) first; again
  // while that empties more (a reused slot may hold a folder's subfolder).
  unsigned long removed = 0;
  remove_files(&first_block, removed);
  while (remove_folders(&first_block) > 0) {
  }
  // Say why the tool stops, and what it removed (write(2) is safe in a
  // handler).
  const char *why = sig == SIGINT    ? ": interrupted (SIGINT)"
                    : sig == SIGTERM ? ": terminated (SIGTERM)"
                    : sig == SIGQUIT ? ": quit (SIGQUIT)"
                    : sig == SIGPIPE ? ": broken pipe (SIGPIPE)"
                                     : ": hung up (SIGHUP)";
  put_text(tool_name);
  put_text(why);
  if (removed) {
    char count[24];
    put_number(count, removed);
    put_text("; ");
    put_text(count);
    put_text(removed == 1 ? " unfinished output file removed" : " unfinished output files removed");
  }
  put_text("\n");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

[[noreturn]] void fail(const std::string &path, const std::string &problem) {
  throw OutputError(path + ": " + problem);
}

}  // namespace

namespace {

struct SplitPath {
  std::string dir;   // with its trailing '/', "" for the current directory
  std::string base;  // the last component
};
SplitPath split(const std::string &path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// ".NAME.elm-tmp-" for base, NAME cut so that the whole temporary name fits
// the directory's limit on names.
std::string temp_prefix(const std::string &dir, const std::string &base) {
  long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = 255;
  const std::size_t room = static_cast<std::size_t>(limit) > kTempExtra
                               ? static_cast<std::size_t>(limit) - kTempExtra
                               : 1;
  return "." + base.substr(0, room) + kTempMark;
}

// The open descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or
// /proc/self/fd/N names, or -1.
int descriptor_named(const std::string &path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0 || path.size() == n ||
        path.find_first_not_of("0123456789", n) != std::string::npos)
      continue;
    const int fd = std::atoi(path.c_str() + n);
    return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1;
  }
  return -1;
}

std::string temp_directory() {
  const char *t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (split(path_).base.empty()) fail(path_, "names a directory, not a file");
  // Absolute, so that the tool may change its working directory meanwhile.
  std::error_code ec;
  target_ = std::filesystem::absolute(path_, ec).string();
  if (ec) target_ = path_;
  struct stat st;
  if (const int fd = descriptor_named(path_); fd >= 0) {
    // The tool's own standard output (or another open descriptor), whatever
    // it leads to: written through that descriptor, so that a shell's
    // "> file" gets the summary and this output one after the other.
    if (::fstat(fd, &st) != 0) fail(path_, std::string("cannot write: ") + std::strerror(errno));
    special_ = true;
    descriptor_ = fd;
  } else if (::stat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(path_, "is a directory, not a file");
    // A link is followed: the file it names is replaced, not the link.
    if (char *real = ::realpath(path_.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
    special_ = !S_ISREG(st.st_mode);
    if (!special_) old_mode_ = st.st_mode & 0777;
  }
  const SplitPath where = split(target_);
  const std::string dir = special_ ? temp_directory() : where.dir;
  std::string pattern = dir + temp_prefix(dir, where.base) + "XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    const int e = errno;
    const std::string given = split(path_).dir;
    const std::string shown = special_ ? dir : given.empty() ? "./" : given;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT)
      fail(path_, "its directory " + shown + " does not exist");
    fail(path_, "cannot create a file in " + shown + ": " + std::strerror(e));
  }
  ::close(fd);
  temp_ = pattern;
  slot_ = claim_slot(temp_, true);
}

OutputFile::~OutputFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  release_slot(slot_);
}

void OutputFile::finish(std::optional<std::uint64_t> expected) {
  struct stat st;
  if (::stat(temp_.c_str(), &st) != 0)
    fail(path_, std::string("lost while written: ") + std::strerror(errno));
  if (expected && static_cast<std::uint64_t>(st.st_size) != *expected) {
    fail(path_, "the write stopped after " + std::to_string(st.st_size) + " of " +
                    std::to_string(*expected) + " bytes (disk full or file-size limit?)");
  }
}

void OutputFile::put_in_place() {
  if (temp_.empty()) return;
  if (special_) {
    // Written in place: the node stays what it is.
    const int in = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ >= 0) std::fflush(nullptr);  // what the tool printed comes first
    const int out = descriptor_ >= 0 ? ::dup(descriptor_)
                                     : ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const int e = errno;
    bool ok = in >= 0 && out >= 0;
    int write_errno = ok ? 0 : e;
    char buf[1 << 16];
    while (ok) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        write_errno = errno;
        break;
      }
      for (ssize_t done = 0; ok && done < n;) {
        const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          write_errno = errno;
        } else {
          done += w;
        }
      }
    }
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0 && ok) {
      ok = false;
      write_errno = errno;
    }
    if (!ok) fail(path_, std::string("cannot write into it: ") + std::strerror(write_errno));
    ::unlink(temp_.c_str());
  } else {
    ::chmod(temp_.c_str(), old_mode_ ? *old_mode_ : 0666 & ~current_umask());
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
      fail(path_, std::string("cannot replace the file: ") + std::strerror(errno));
  }
  temp_.clear();
  release_slot(slot_);
  slot_ = -1;
}

void OutputFile::publish() { publish_all({this}); }

void publish_all(const std::vector<OutputFile *> &outputs) {
  struct Window {
    Window() { publishing = 1; }
    ~Window() {
      publishing = 0;
      if (deferred_signal) remove_pending_and_die(deferred_signal);
    }
  };
  {
    Window window;
    for (OutputFile *out : outputs)
      if (out && !out->special_) out->put_in_place();
  }
  for (OutputFile *out : outputs)
    if (out && out->special_) out->put_in_place();
}

std::vector<std::string> remove_stale_temporaries(const std::string &path) {
  const SplitPath where = split(path);
  const std::string dir = where.dir.empty() ? "." : where.dir;
  const std::string prefix = temp_prefix(where.dir, where.base);
  std::vector<std::string> removed;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
        e.is_regular_file(ec) && ::unlink(e.path().c_str()) == 0)
      removed.push_back(e.path().string());
  }
  return removed;
}

PrivateFolder::PrivateFolder(const std::string &prefix, const std::vector<std::string> &subfolders,
                             const std::vector<std::string> &expected) {
  std::string pattern = temp_directory() + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data()))
    fail(pattern, std::string("cannot create a private folder: ") + std::strerror(errno));
  path_ = pattern;
  slots_.push_back(claim_slot(path_));
  for (const auto &sub : subfolders) {
    // Each level is made and claimed in turn, so that the signal handler,
    // going backwards, empties every folder before removing it.
    for (std::size_t end = sub.find('/');; end = sub.find('/', end + 1)) {
      const std::string dir = path_ + "/" + sub.substr(0, end);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        fail(dir, std::string("cannot create it: ") + std::strerror(errno));
      slots_.push_back(claim_slot(dir));
      if (end == std::string::npos) break;
    }
  }
  for (const auto &file : expected) slots_.push_back(claim_slot(path_ + "/" + file));
}

PrivateFolder::~PrivateFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  for (int slot : slots_) release_slot(slot);
}

WorkingDirectory::WorkingDirectory(const std::string &dir) {
  previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous_ < 0 || ::chdir(dir.c_str()) != 0) {
    const int e = errno;
    if (previous_ >= 0) ::close(previous_);
    fail(dir, std::string("cannot work in it: ") + std::strerror(e));
  }
}

WorkingDirectory::~WorkingDirectory() {
  if (::fchdir(previous_) != 0) {
    // Nothing else can be done: later relative names would resolve there.
  }
  ::close(previous_);
}

void install_output_signal_handlers(const char *tool) {
  std::snprintf(tool_name, sizeof tool_name, "%s", tool);
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = remove_pending_and_die;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) ::sigaction(sig, &sa, nullptr);
}

void write_text(OutputFile &out, const std::string &text) {
  std::FILE *f = std::fopen(out.temp().c_str(), "wb");
  if (!f) fail(out.path(), std::string("cannot write: ") + std::strerror(errno));
  const std::size_t put = std::fwrite(text.data(), 1, text.size(), f);
  const int write_errno = errno;
  const bool flushed = std::fflush(f) == 0;
  const int flush_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (put != text.size() || !flushed || !closed)
    fail(out.path(), std::string("write failed: ") +
                         std::strerror(put != text.size() ? write_errno : flush_errno));
  out.finish(text.size());
}

}  // namespace elm::raster
