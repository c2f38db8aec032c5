// How every tool runs: version, messages, status, end.
#include "tool_run.hpp"

#include "output_file.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace elm::apps {

// Runs a tool's body behind one chain of handlers that turns an escaping exception into a line on
// standard error and an exit status, and ends the process once the stdio buffers are flushed.
// Messages for standard output go through say and say_text, which read one flag kept in this file,
// so set_quiet has to run before the first message it is to silence.
const char *tool_version() { return ELM_VERSION; }

namespace {
bool quiet_run = false;
}  // namespace

void set_quiet(bool quiet) { quiet_run = quiet; }
bool quiet() { return quiet_run; }

void say(const char *format, ...) {
  if (quiet_run) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

void say_text(const std::string &text) {
  if (!quiet_run) std::fputs(text.c_str(), stdout);
}

int run_tool(const char *tool, const std::function<int()> &body) {
  try {
    return body();
  } catch (const raster::OutputClash &e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return 2;
  } catch (const UsageError &e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return 2;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: out of memory\n", tool);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: an unknown failure\n", tool);
  }
  return 1;
}

void end_process(int status) {
  // _exit does not flush stdio, so text still buffered would be lost without this call.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  std::exit(status);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  std::exit(status);
#endif
#endif
  _exit(status);
}

}  // namespace elm::apps
