// The checks of output names every tool makes before it writes: outputs
// kept apart from the inputs and each other.
#include <sys/stat.h>

#include <filesystem>

#include "output_file.hpp"
#include "readers.hpp"

namespace elm::raster {

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// path without its extension (the dot included), or path when it has none.
std::string stem_of(const std::string &path) {
  const std::string ext = lower_extension(path);
  return ext.empty() ? path : path.substr(0, path.size() - ext.size() - 1);
}

}  // namespace

std::vector<Companion> companion_files(const std::string &input) {
  std::vector<Companion> out;
  auto add = [&](const std::string &path, const char *role) {
    if (path != input && exists(path)) out.push_back({path, role});
  };
  const std::string ext = lower_extension(input), stem = stem_of(input);
  if (ext == "hdr") {
    try {
      add(envi_data_file(input), "the ENVI data file");
    } catch (const InputError &) {
      // No data file: the reader refuses the header.
    }
  } else {
    add(input + ".hdr", "the ENVI header");
    add(stem + ".hdr", "the ENVI header");
  }
  add(input + ".aux.xml", "the .aux.xml");
  if (ext.size() >= 2) {
    add(stem + "." + ext.front() + ext.back() + "w", "the world file");
    add(stem + "." + ext + "w", "the world file");
  }
  add(stem + ".wld", "the world file");
  return out;
}

std::vector<Companion> sidecar_files(const std::string &output) {
  if (lower_extension(output) != "png") return {};
  return {{stem_of(output) + ".pgw", "the world file"}, {output + ".aux.xml", "the .aux.xml"}};
}

void check_outputs_apart(const std::vector<std::string> &outputs,
                         const std::vector<std::string> &names,
                         const std::vector<std::string> &inputs) {
  struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;   // resolved
    std::size_t owner;  // index of the input or output it belongs to
    std::string path;   // as named
    std::string role;   // "" for the input or output itself, else what it is of the owner
  };
  auto identify = [](const std::string &path, std::size_t owner, const std::string &role) {
    Identity id;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      id.exists = true;
      id.dev = st.st_dev;
      id.ino = st.st_ino;
    }
    std::error_code ec;
    id.name = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
    if (ec) id.name = path;
    id.owner = owner;
    id.path = path;
    id.role = role;
    return id;
  };
  auto same = [](const Identity &a, const Identity &b) {
    return a.exists && b.exists ? a.dev == b.dev && a.ino == b.ino : a.name == b.name;
  };
  // Every input with the files read beside it; every output with the
  // files it writes beside itself.
  std::vector<Identity> in, out;
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    in.push_back(identify(inputs[j], j, ""));
    for (const Companion &c : companion_files(inputs[j]))
      in.push_back(identify(c.path, j, c.role));
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    out.push_back(identify(outputs[i], i, ""));
    for (const Companion &c : sidecar_files(outputs[i])) out.push_back(identify(c.path, i, c.role));
  }
  auto label = [&](std::size_t i) {
    return (i < names.size() ? names[i] : std::string("an output")) + " " + outputs[i];
  };
  // "--map a.png" or "the world file a.pgw of --map a.png"
  auto output_text = [&](const Identity &o) {
    return o.role.empty() ? label(o.owner) : o.role + " " + o.path + " of " + label(o.owner);
  };
  for (std::size_t k = 0; k < out.size(); ++k) {
    const Identity &o = out[k];
    for (const Identity &i : in) {
      if (!same(o, i)) continue;
      const std::string input = inputs[i.owner];
      const std::string what =
          i.role.empty() ? "the input " + input : i.role + " " + i.path + " of the input " + input;
      throw OutputClash(output_text(o) + ": is " + what +
                       "; writing it would destroy that input (name another file)");
    }
    for (std::size_t m = 0; m < k; ++m) {
      const Identity &p = out[m];
      if (p.owner == o.owner || !same(o, p)) continue;
      if (o.role.empty() && p.role.empty())
        throw OutputClash((p.owner < names.size() ? names[p.owner] : "an output") + " and " +
                         (o.owner < names.size() ? names[o.owner] : "an output") +
                         " name the same file " + outputs[o.owner]);
      throw OutputClash(output_text(o) + " and " + output_text(p) +
                       " are the same file; one would overwrite the other (name another file)");
    }
  }
}

}  // namespace elm::raster
