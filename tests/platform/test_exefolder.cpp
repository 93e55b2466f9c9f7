/*
 * Checks how the program finds its own executable and how the path helpers split and join paths.
 * The folder override is state shared by the whole process, so the tests that need the real
 * location reset it first. The removal test copies the running binary and starts the copy with an
 * environment variable set; the same test body then acts as parent or as child, and a report file
 * carries the child's answers back.
 */
#include "exefolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace rtl;

TEST(ExeFolder, RealPathOfTheTestExecutable) {
  SetExeFolderForTesting("");
  std::string path = ExePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(ExeFileName(), "platform_test_exefolder");
  EXPECT_EQ(ExeBaseName(), "platform_test_exefolder");
  EXPECT_EQ(JoinPath(ExeFolder(), ExeFileName()), path);
  EXPECT_EQ(::access(path.c_str(), X_OK), 0);
}

// Run in a copy of this executable that removes itself first (as a rebuild or an
// upgrade does to a running program): the link then reads "<path> (deleted)".
TEST(ExeFolder, RemovedExecutableKeepsItsNameAndFolder) {
  // The child takes this branch, with the report path in the variable. It has to come before the
  // copying below, or each child would start another one.
  if (const char* out = std::getenv("TS_EXEFOLDER_REPORT")) {
    ASSERT_EQ(::unlink(ExePath().c_str()), 0);
    std::ofstream(out) << ExeFolder() << "\n" << ExeFileName() << "\n" << ExePath() << "\n";
    return;
  }
  SetExeFolderForTesting("");
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("ts_exefolder_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  dir = fs::canonical(dir);  // the link names the real folder
  const fs::path copy = dir / "copied_exe";
  const fs::path report = dir / "report.txt";
  fs::copy_file(ExePath(), copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all);
  // The filter keeps the child to this single test, and the quotes hold paths with spaces
  // together.
  const std::string cmd = "TS_EXEFOLDER_REPORT='" + report.string() + "' '" + copy.string() +
                          "' --gtest_filter=ExeFolder.RemovedExecutableKeepsItsNameAndFolder >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(report);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Must be read before remove_all, which deletes the copy anyway. The clean-up in turn comes
  // before the ASSERT, which would leave the function and the folder behind.
  const bool removed = !fs::exists(copy);
  fs::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  EXPECT_TRUE(removed);
  EXPECT_EQ(text, dir.string() + "\ncopied_exe\n" + copy.string() + "\n");
}

TEST(ExeFolder, OverrideForTests) {
  // The trailing slash is dropped, and only the folder is replaced: the file name is still that of
  // the running executable.
  SetExeFolderForTesting("/tmp/fake/");
  EXPECT_EQ(ExeFolder(), "/tmp/fake");
  EXPECT_EQ(ExePath(), "/tmp/fake/platform_test_exefolder");
  EXPECT_EQ(JoinPath(ExeFolder(), "brel/brel.json"), "/tmp/fake/brel/brel.json");
  SetExeFolderForTesting("");
  EXPECT_NE(ExeFolder(), "/tmp/fake");
}

TEST(ExeFolder, PathHelpers) {
  // Only the last dot starts an extension, so c.tar.gz gives c.tar and .gz, while a dot that opens
  // the name does not count. A file in the root keeps "/" as its folder.
  struct Case {
    const char *path, *name, *dir, *base, *ext;
  } cases[] = {
      {"/a/b/c.tar.gz", "c.tar.gz", "/a/b", "c.tar", ".gz"},
      {"/a/b/", "", "/a/b", "", ""},
      {"/x", "x", "/", "x", ""},
      {"plain", "plain", "", "plain", ""},
      {"/d/.hidden", ".hidden", "/d", ".hidden", ""},
      {"rel/f.json", "f.json", "rel", "f", ".json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFileDir(c.path), c.dir);
    EXPECT_EQ(ExtractBaseName(c.path), c.base);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
  }
  // Slashes on both sides of the seam shrink to one, and an empty side adds no separator.
  struct Join {
    const char *a, *b, *joined;
  } joins[] = {{"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
               {"a//", "//b", "a/b"}, {"", "b", "b"}, {"a", "", "a"}, {"/", "b", "/b"}};
  for (const auto& j : joins) EXPECT_EQ(JoinPath(j.a, j.b), j.joined) << j.a << " + " << j.b;
}
