/*
 * Checks how the program's own folder is derived from argv[0], PATH and the working directory, and
 * how a value is quoted for the shell. exePathFrom gets all three as arguments, so the test
 * changes neither its environment nor its directory. The result ends in a slash, and is empty if
 * no executable is found.
 */
#include "tool/tool.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using tavro::tool::exePathFrom;
using tavro::tool::shellQuote;
namespace fs = std::filesystem;

TEST(ExePath, ResolvesLikeAShellWithoutFollowingLinks) {
  testutil::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "elsewhere");
  testutil::writeFile(dir / "bin/agent", "#!/bin/sh\n");
  // Sets the execute bit, which is what sets agent apart from the plain file beside it.
  fs::permissions(dir / "bin/agent", fs::perms::owner_all);
  fs::create_symlink(dir / "bin/agent", dir / "elsewhere/agent");
  testutil::writeFile(dir / "bin/plain", "not executable");

  struct Case {
    std::string argv0, pathEnv, cwd, want;
  };
  std::string d = dir.path();
  for (const Case& c : {
           Case{"./agent", "", d + "/bin", d + "/bin/"},
           Case{"bin/../bin/./agent", "", d, d + "/bin/"},
           Case{"..//bin/agent", "", d + "/elsewhere", d + "/bin/"},
           // Through a link in another folder: the link's folder.
           Case{d + "/elsewhere/agent", "", "/", d + "/elsewhere/"},
           Case{"agent", "/nonexistent:" + d + "/elsewhere", "/", d + "/elsewhere/"},
           Case{"agent", "/nonexistent", "/", ""},
           Case{"./plain", "", d + "/bin", ""},
           Case{"./missing", "", d + "/bin", ""},
           Case{"", "", d, ""},
       }) {
    EXPECT_EQ(exePathFrom(c.argv0, c.pathEnv, c.cwd), c.want) << c.argv0 << " in " << c.cwd;
  }
}

TEST(ShellQuote, KeepsEveryValueOneWord) {
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  // A single quote cannot be escaped inside single quotes, so the quoted part is closed, \' is
  // added outside it, and a new part is opened.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("$(rm -rf /);&|"), "'$(rm -rf /);&|'");
}
