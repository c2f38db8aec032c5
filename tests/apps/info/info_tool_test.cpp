// elm-info as a process: the plug-in's descriptor, a model file's metadata,
// --help, --version and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenes.hpp"
#include "scratch.hpp"
#include "tool_process.hpp"

namespace {

using tool::Outcome;

const std::string kInfo = ELM_TOOLS_DIR "/elm-info";
const std::string kTrain = ELM_TOOLS_DIR "/elm-train";

TEST(InfoTool, ShowsThePluginsDescriptor) {
  ScratchDir dir(false);
  // No arguments at all selects the descriptor; naming a model file, as the next test does,
  // selects that file's metadata instead.
  const Outcome o = tool::run(kInfo, {});
  ASSERT_EQ(o.status, 0) << o.err;
  // The newline inside the pattern ends the value, so a longer name starting with ELM would fail.
  EXPECT_NE(o.out.find("name:        ELM\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("parameters:  "), std::string::npos) << o.out;
}

TEST(InfoTool, ShowsAModelsMetadataClassesAndTraining) {
  ScratchDir dir(false);
  fixture::write_stripes(dir);
  // The values given here come back in the text checked below: -n 17 as "17 hidden neurons",
  // --seed 42 as "seed 42". ASSERT ends the test if training fails, since m.npz is then not there
  // to show.
  ASSERT_EQ(tool::run(kTrain, {"image.npy", "gt.npy", "-n", "17", "--seed", "42", "--model",
                               "m.npz", "-q"})
                .status,
            0);
  const Outcome o = tool::run(kInfo, {"m.npz"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The tool version after "elm-train " is left open, while the class row is matched from line
  // break to line break, padding included.
  for (const char *part : {"model:       m.npz (format version 1)", "written by:  elm-train ",
                           "17 hidden neurons", "seed 42", "drawn pixel by pixel", "classes:     3",
                           "\n         1  class 1\n"})
    EXPECT_NE(o.out.find(part), std::string::npos) << part << "\n" << o.out;
}

TEST(InfoTool, HelpVersionAndRefusals) {
  ScratchDir dir(false);
  Outcome o = tool::run(kInfo, {"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("MODEL.npz"), std::string::npos) << o.out;
  o = tool::run(kInfo, {"--version"});
  EXPECT_EQ(o.status, 0);
  // rfind from position 0 can match only at the very start, giving 0 or npos.
  EXPECT_EQ(o.out.rfind("elm-info ", 0), 0u) << o.out;
  o = tool::run(kInfo, {"a.npz", "b.npz"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("Try 'elm-info --help'."), std::string::npos) << o.err;
  // A well-formed command whose file cannot be read exits with 1; the surplus argument above is a
  // usage error, 2.
  o = tool::run(kInfo, {"missing.npz"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("elm-info: missing.npz: "), std::string::npos) << o.err;
}

}  // namespace
