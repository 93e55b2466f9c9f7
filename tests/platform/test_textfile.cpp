/*
 * Checks reading and replacing whole text files in a scratch directory that the fixture creates
 * before each test and removes after it. Writes are judged from outside the library, by raw bytes,
 * permission bits, link status and the number of directory entries.
 */
#include "textfile.h"

#include <gtest/gtest.h>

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
    // The process id keeps test processes running at the same time apart; leftovers under the same
    // name are cleared before use.
    dir = fs::temp_directory_path() / ("ts_textfile_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const char* name) const { return (dir / name).string(); }
  // Reads the raw bytes without ReadTextFile, so a check of the writer does not depend on the
  // reader.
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
  // The mask drops the file type bits that st_mode also carries.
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
  // The two entries are secret.json and link.json.
  EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}
