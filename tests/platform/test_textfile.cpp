#include "textfile.h"

#include <gtest/gtest.h>

#include "unprivileged.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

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

namespace {

// Lets no file of this process grow past `bytes` while it lives. SIGXFSZ keeps the
// disposition the caller gave it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
};

// A folder holding one file "f.json" with the text "old", set up so that a write of it
// takes one route: a temporary file renamed over it, or the file rewritten in place.
struct Route {
  const char* what;
  mode_t folderMode;
  bool folderOfCaller;
  mode_t fileMode;
  bool fileOfCaller;
};

const Route kRoutes[] = {
    {"replaced through a temporary file", 0755, true, 0644, true},
    {"in place: a read-only folder", 0555, true, 0644, true},
    // Only where the test can make another user's files (as root).
    {"in place: another user's file, whose owner a new file could not keep", 0755, true, 0666, false},
    {"in place: a sticky folder forbids the rename", 01777, false, 0666, false},
};

bool RouteAvailable(const Route& r) { return (r.fileOfCaller && r.folderOfCaller) || testperm::IsRoot(); }

std::string MakeRoute(const fs::path& folder, const Route& r, const std::string& old) {
  fs::create_directory(folder);
  const std::string file = (folder / "f.json").string();
  std::ofstream(file, std::ios::binary) << old;
  testperm::OwnAs(file, r.fileMode, r.fileOfCaller);
  testperm::OwnAs(folder.string(), r.folderMode, r.folderOfCaller);
  return file;
}

std::size_t EntriesIn(const fs::path& folder) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

// A text larger than the process's file-size limit is refused on every route before the
// old content is touched. SIGXFSZ is ignored here, as a process that sets it so would
// see it; the test below keeps its default.
TEST_F(TextFile, AWriteRefusedByTheFileSizeLimitKeepsTheOldContent) {
  const std::string old(400, 'o');
  const std::string text(4000, 'n');
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  int n = 0;
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.what);
    if (!RouteAvailable(r)) continue;
    const fs::path folder = dir / ("route" + std::to_string(++n));
    const std::string file = MakeRoute(folder, r, old);
    std::string error;
    {
      FileSizeLimit limit(1000);
      testperm::Unprivileged as;
      try {
        rtl::WriteTextFile(file, text);
      } catch (const rtl::ETextFileError& e) {
        error = e.what();
      }
    }
    EXPECT_NE(error.find("Cannot write file"), std::string::npos) << error;
    const std::string after = Bytes(file);
    EXPECT_TRUE(after == old) << "the file now holds " << after.size() << " bytes, " << after.substr(0, 8) << "...";
    EXPECT_EQ(EntriesIn(folder), 1u) << "no temporary file is left behind";
    // Within the limit the same route writes.
    {
      FileSizeLimit limit(text.size());
      testperm::Unprivileged as;
      EXPECT_NO_THROW(rtl::WriteTextFile(file, text));
    }
    EXPECT_TRUE(Bytes(file) == text);
  }
  std::signal(SIGXFSZ, oldSignal);
}

// With SIGXFSZ at its default (the process ends) a write past the limit is refused and
// the process goes on. Run in a child process, which the signal would end.
TEST_F(TextFile, AWritePastTheFileSizeLimitDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int n = 0;
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.what);
    if (!RouteAvailable(r)) continue;
    const fs::path folder = dir / ("route" + std::to_string(++n));
    const std::string file = MakeRoute(folder, r, "old");
    EXPECT_EXIT(
        {
          std::signal(SIGXFSZ, SIG_DFL);
          FileSizeLimit limit(1000);
          testperm::Unprivileged as;
          bool refused = false;
          try {
            rtl::WriteTextFile(file, std::string(4000, 'n'));
          } catch (const rtl::ETextFileError&) {
            refused = true;
          }
          std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Bytes(file), "old");
  }
}

// A full disk refuses an in-place write before the old content is touched: in a mount
// namespace of a child process, a small file system that a filler file has nearly used
// up (where the test may make one: as root, with mount namespaces).
TEST_F(TextFile, AnInPlaceWriteOnAFullDiskKeepsTheOldContent) {
  if (!testperm::IsRoot()) GTEST_SKIP() << "mounting needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path mnt = dir / "small";
  fs::create_directory(mnt);
  EXPECT_EXIT(
      {
        // 0: refused, old content kept; 1: written; 2: content lost; 3: no such disk here.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
          std::_Exit(3);
        const std::string old(3000, 'o');
        const fs::path folder = mnt / "ro";
        const std::string file = MakeRoute(folder, kRoutes[1], old);
        {
          std::ofstream filler(mnt / "filler", std::ios::binary);
          const std::string block(4096, 'f');
          while (filler.write(block.data(), block.size())) {
          }
        }
        // Room for a few pages: the old file's own and a little more.
        fs::resize_file(mnt / "filler", fs::file_size(mnt / "filler") - 2 * 4096);
        bool refused = false;
        {
          testperm::Unprivileged as;
          try {
            rtl::WriteTextFile(file, std::string(64 * 1024, 'n'));
          } catch (const rtl::ETextFileError&) {
            refused = true;
          }
        }
        std::_Exit(!refused ? 1 : TextFile::Bytes(file) == old ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}
