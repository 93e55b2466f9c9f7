#include "textfile.h"

#include <gtest/gtest.h>

#include "unprivileged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

class TextFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ts_textfile_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Folders made read-only by a test open again, so that they can be removed.
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0755);
    fs::remove_all(dir);
  }
  std::string Path(const char* name) const { return (dir / name).string(); }
  static std::string Bytes(const std::string& fn) {
    std::ifstream in(fn, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path dir;
};

}  // namespace

TEST_F(TextFile, FolderIsRefusedNotReadAsEmptyText) {
  EXPECT_THROW(rtl::ReadTextFile(dir.string()), rtl::ETextFileError);
  rtl::WriteTextFile(Path("empty.txt"), "");
  EXPECT_EQ(rtl::ReadTextFile(Path("empty.txt")), "");
}

TEST_F(TextFile, ReplacingKeepsPermissionsAndSymbolicLinks) {
  const std::string secret = Path("secret.json");
  rtl::WriteTextFile(secret, "old");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  rtl::WriteTextFile(secret, "new");
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Bytes(secret), "new");

  // Written through a link: the link stays, the file it names gets the text.
  const std::string link = Path("link.json");
  fs::create_symlink(secret, link);
  rtl::WriteTextFile(link, "through the link");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Bytes(secret), "through the link");
  EXPECT_EQ(rtl::ReadTextFile(link), "through the link");
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}

// The caller's permissions hold for the file and its folder: the check runs as an
// unprivileged user (root passes every permission check).
TEST_F(TextFile, PermissionsOfTheFileAndTheFolderAreKept) {
  using testperm::OwnAs;
  struct Case {
    const char* what;
    mode_t folderMode;
    bool folderOfCaller;
    bool fileExists;
    mode_t fileMode;
    bool fileOfCaller;
    bool written;
  } cases[] = {
      {"read-only file", 0755, true, true, 0444, true, false},
      {"writable file in a read-only folder", 0555, true, true, 0644, true, true},
      {"new file in a read-only folder", 0555, true, false, 0, true, false},
      {"writable file in a writable folder", 0755, true, true, 0640, true, true},
      {"new file in a writable folder", 0755, true, false, 0, true, true},
      // Files of another user (only where the test can make them: as root).
      {"another user's read-only file in the caller's folder", 0755, true, true, 0644, false, false},
      {"another user's writable file in the caller's folder", 0755, true, true, 0666, false, true},
      {"another user's writable file in a sticky folder", 01777, false, true, 0666, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((!c.fileOfCaller || !c.folderOfCaller) && !testperm::IsRoot()) continue;
    const fs::path folder = dir / ("case" + std::to_string(++n));
    fs::create_directory(folder);
    const std::string file = (folder / "f.json").string();
    if (c.fileExists) {
      std::ofstream(file, std::ios::binary) << "old";
      OwnAs(file, c.fileMode, c.fileOfCaller);
    }
    OwnAs(folder.string(), c.folderMode, c.folderOfCaller);
    struct stat before {};
    ::stat(file.c_str(), &before);

    bool threw = false;
    {
      testperm::Unprivileged as;
      try {
        rtl::WriteTextFile(file, "new");
      } catch (const rtl::ETextFileError&) {
        threw = true;
      }
    }
    EXPECT_EQ(threw, !c.written);
    EXPECT_EQ(Bytes(file), c.written ? "new" : c.fileExists ? "old" : "");
    struct stat after {};
    EXPECT_EQ(::stat(file.c_str(), &after) == 0, c.fileExists || c.written);
    if (c.fileExists) {
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << "mode kept";
      EXPECT_EQ(after.st_uid, before.st_uid) << "owner kept";
      EXPECT_EQ(after.st_gid, before.st_gid) << "group kept";
    }
    std::size_t entries = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, c.fileExists || c.written ? 1u : 0u) << "no temporary file is left behind";
  }
}
