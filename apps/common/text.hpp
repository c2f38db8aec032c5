// text.hpp: texts for messages and reports: byte counts, a file's bytes,
// file names made safe for JSON, the command line.
#pragma once

#include <string>

namespace elm::apps {

// A byte count for a message: "512 MiB", "8.7 GiB".
std::string readable_bytes(double bytes);

// The bytes of a file, read in blocks; "" when it cannot be read.
std::string read_whole_file(const std::string &path);

// The command line as one text, each argument quoted for a POSIX shell
// when it needs it; invalid UTF-8 bytes escaped as in json_text().
std::string command_line(int argc, char **argv);

// text with every byte that is not part of valid UTF-8 written as \xHH
// and every backslash as \\, so that any file name goes into a JSON report
// and can be recovered from it exactly.
std::string json_text(const std::string &text);

}  // namespace elm::apps
