#include "exefolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

TEST(ExeFolder, OverrideForTests) {
  SetExeFolderForTesting("/tmp/fake/");
  EXPECT_EQ(ExeFolder(), "/tmp/fake");
  EXPECT_EQ(ExePath(), "/tmp/fake/platform_test_exefolder");
  EXPECT_EQ(JoinPath(ExeFolder(), "brel/brel.json"), "/tmp/fake/brel/brel.json");
  SetExeFolderForTesting("");
  EXPECT_NE(ExeFolder(), "/tmp/fake");
}

TEST(ExeFolder, PathHelpers) {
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
  struct Join {
    const char *a, *b, *joined;
  } joins[] = {{"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
               {"a//", "//b", "a/b"}, {"", "b", "b"}, {"a", "", "a"}, {"/", "b", "/b"}};
  for (const auto& j : joins) EXPECT_EQ(JoinPath(j.a, j.b), j.joined) << j.a << " + " << j.b;
}
