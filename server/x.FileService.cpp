/*
 * Serves files and folders below one configured root and answers REST calls about them. A request
 * enters through TFileService; its URL forms turn the URL into a path with PathMap and call the
 * matching path form, which hands over to tFileServiceOps. There ConfinePath must come first: it
 * turns the caller's text into a resolved path inside the root, and disk access uses that path
 * while answers show the caller's own wording. Writes share WriteAtomically, and answers about a
 * file or folder are built by Describe. GetFile, GetFiles and GetFolders let a refusal reach the
 * framework, while the operations that change or download files catch it, log it and return false,
 * null or an empty text.
 */
#include "x.FileService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include "datetime.h"
#include "exefolder.h"
#include "settings.h"
#include "strutils.h"

namespace fs = std::filesystem;

// Only UploadfileAUtoName reads these two, afresh for each upload, so a new value applies from the
// next upload on.
tSharedText FileServiceDataDir;
tSharedText FileServiceURL;

namespace {

// FileServiceStartup declares the setting under this name and FileServiceRoot reads it, so both
// must use the constant.
constexpr const char* kRootSetting = "file-root";
// Linux allows 4096 bytes for a path including its closing NUL, which leaves 4095 for the text.
constexpr std::size_t kMaxPath = 4095;
constexpr std::size_t kMaxName = 255;

// Keeps a lone "/", since stripping it would turn the root folder into an empty path.
std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Compares text only, so both arguments must already be resolved and carry no trailing "/". The
// "/" demanded after the prefix keeps neighbours out: with root "/srv/data", "/srv/data/a" is
// inside and "/srv/data2" is not.
bool Inside(const std::string& path, const std::string& root) {
  // Root "/" needs its own case: in "/etc" the character after the one-character prefix is "e", so
  // the general test below would reject it.
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

[[noreturn]] void Outside(const std::string& aPath) {
  throw EPathRefused(403, "Path outside the file root: " + aPath);
}

// ---- file status

struct tStatus {
  // When this is false, st is still zero-filled and describes nothing, so test it before reading
  // st.
  bool ok = false;
  struct statx st {};
};

// With follow false, a symbolic link is reported as itself instead of as the file it points to. A
// failed call is not raised but shows as ok false.
tStatus StatOf(const std::string& path, bool follow) {
  tStatus s;
  // statx is used because plain stat has no creation time. A file system may leave that one out,
  // so stx_mask tells whether stx_btime was filled in.
  s.ok = ::statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW,
                 STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME,
                 &s.st) == 0;
  return s;
}

bool IsDirMode(const tStatus& s) { return s.ok && S_ISDIR(s.st.stx_mode); }
bool IsRegularMode(const tStatus& s) { return s.ok && S_ISREG(s.st.stx_mode); }

// Gives the server's local time with milliseconds, or 0 when the timestamp cannot be converted.
rtl::TDateTime LocalTime(const struct statx_timestamp& ts) {
  const std::time_t t = static_cast<std::time_t>(ts.tv_sec);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return 0;
  rtl::TDateTime out = 0;
  // struct tm counts years from 1900 and months from 0. A leap second, reported as 60, is clamped
  // to 59 so that it fits an ordinary clock time.
  if (!rtl::TryEncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec > 59 ? 59 : tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), out))
    return 0;
  return out;
}

// The Windows attribute bits a client expects, from the file's status.
std::int32_t AttributesOf(const tStatus& s, const std::string& name) {
  // Example: a regular file ".env" with mode 0444 gets 0x20 + 0x01 + 0x02 = 0x23, that is archive,
  // read-only and hidden.
  std::int32_t a = 0;
  if (S_ISDIR(s.st.stx_mode)) a |= 0x10;
  else if (S_ISREG(s.st.stx_mode)) a |= 0x20;
  // Looks at the owner's write bit alone, not at whether the server process may write the file.
  if (!(s.st.stx_mode & S_IWUSR)) a |= 0x01;
  if (!name.empty() && name[0] == '.') a |= 0x02;
  // Reached by entries that are neither folder nor regular file, have the owner's write bit and no
  // leading dot, such as a device; 0x80 is Windows' "normal", which stands alone.
  if (a == 0) a = 0x80;
  return a;
}

// Sum of the sizes of the regular files directly in the folder; -1 when it cannot be read.
std::int64_t FolderSize(const std::string& folder) {
  // The error_code forms are used so that an unreadable folder gives -1 instead of an exception
  // that would abort a whole listing.
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return -1;
  std::int64_t sum = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return -1;
    std::error_code e2;
    // symlink_status does not follow links, so a link adds nothing to the sum even when it points
    // to a regular file.
    if (it->symlink_status(e2).type() == fs::file_type::regular) {
      const auto n = it->file_size(e2);
      // A file that vanishes between the two calls is skipped and does not spoil the sum.
      if (!e2) sum += static_cast<std::int64_t>(n);
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be tested once more here.
  return ec ? -1 : sum;
}

// Builds an entry's name in the caller's own terms: "docs" and "a/b.txt" give "docs/a/b.txt", and
// an empty apath leaves the relative name as it is.
std::string JoinAsked(const std::string& apath, const std::string& rel) {
  if (apath.empty()) return rel;
  if (apath.back() == '/') return apath + rel;
  return apath + "/" + rel;
}

// The description of the file or folder at `resolved`, asked for as `asked`.
std::unique_ptr<TbsFile> Describe(const std::string& asked, const std::string& resolved) {
  // resolved is used for disk access and asked for the names shown to the client. The result is
  // never null: a missing file yields an object with just its URL and check time filled in, and
  // fExists is not set.
  auto f = TAO::New<TbsFile>();
  f->FsvCheckTime = rtl::Now();
  f->Furl = PathMap().toURL(asked);
  tStatus s = StatOf(resolved, false);
  if (!s.ok) return f;
  if (S_ISLNK(s.st.stx_mode)) {
    // A link describes what it points to (checked to lie inside the root); a dangling
    // link describes itself.
    tStatus target = StatOf(resolved, true);
    if (target.ok) s = target;
  }
  const std::string name = fs::path(resolved).filename().string();
  f->Fattr = AttributesOf(s, name);
  f->FsvWriteTime = LocalTime(s.st.stx_mtime);
  f->FsvAccessTime = LocalTime(s.st.stx_atime);
  // Where the file system records no creation time, the time of the last status change stands in
  // for it.
  f->FsvCreateTime = LocalTime((s.st.stx_mask & STATX_BTIME) ? s.st.stx_btime : s.st.stx_ctime);
  f->FWriteTimeS = rtl::DateTimeToStr(f->FsvWriteTime);
  f->FAccessTimeS = rtl::DateTimeToStr(f->FsvAccessTime);
  f->FCreateTimeS = rtl::DateTimeToStr(f->FsvCreateTime);
  f->FFullFN = asked;
  f->fExists = true;
  if (S_ISDIR(s.st.stx_mode)) {
    f->FIsDir = true;
    // This reads the whole folder, so a listing of folders costs one extra directory scan for each
    // folder in it.
    f->FSize = FolderSize(resolved);
  } else {
    f->FIsDir = false;
    // The text after the last "." of the name (a name starting with "." is all extension).
    const std::string fileName = rtl::ExtractFileName(asked);
    // "a.tar.GZ" gives "gz", ".profile" gives "profile", and a name without a dot gives an empty
    // extension.
    const auto dot = fileName.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : rtl::LowerCase(fileName.substr(dot));
    std::erase(ext, '.');
    f->Fext = ext;
    f->FSize = static_cast<std::int64_t>(s.st.stx_size);
    f->FCheckTimeS = rtl::DateTimeToStr(f->FsvCheckTime);
  }
  return f;
}

// What an entry of a listing is: a file, a folder, or neither (a link that points out
// of the root, or nowhere, when folders are asked for).
enum class tEntryKind { None, File, Folder };

// The order of the tests matters: a real folder and a plain entry are settled without touching a
// link's target. Everything that is neither folder nor link counts as File, including sockets and
// pipes.
tEntryKind KindOf(const fs::directory_entry& e, const std::string& root) {
  std::error_code ec;
  const fs::file_status ls = e.symlink_status(ec);
  if (ec) return tEntryKind::None;
  if (fs::is_directory(ls)) return tEntryKind::Folder;
  if (!fs::is_symlink(ls)) return tEntryKind::File;
  // The link is resolved before its target's type is looked up, so a link leading out of the root
  // is left out of both file and folder listings.
  const fs::path target = fs::weakly_canonical(e.path(), ec);
  if (ec || !Inside(target.string(), root)) return tEntryKind::None;
  const fs::file_status ts = fs::status(target, ec);
  if (ec) return tEntryKind::None;
  return fs::is_directory(ts) ? tEntryKind::Folder : tEntryKind::File;
}

// Entries below `resolved` (relative paths, in the file system's order). Links to
// folders are listed but never entered.
std::vector<std::string> Enumerate(const std::string& resolved, bool recurse, tEntryKind want,
                                   const std::string& mask) {
  // Fetched once per listing, because FileServiceRoot reads the setting and resolves the path on
  // each call.
  const std::string root = FileServiceRoot();
  std::vector<std::string> out;
  auto take = [&](const fs::directory_entry& e) {
    if (KindOf(e, root) != want) return;
    // The mask is tested against the last name only, so with recursion "*.txt" also finds
    // "a/b/c.txt". Folders ignore it.
    if (want == tEntryKind::File && !MatchesMask(e.path().filename().string(), mask)) return;
    out.push_back(e.path().lexically_relative(resolved).string());
  };
  // Folders the process may not open are passed over silently. Other iteration errors throw, and
  // GetFiles and GetFolders do not catch them.
  const auto opts = fs::directory_options::skip_permission_denied;
  if (recurse) {
    for (fs::recursive_directory_iterator it(resolved, opts), end; it != end; ++it) take(*it);
  } else {
    for (fs::directory_iterator it(resolved, opts), end; it != end; ++it) take(*it);
  }
  return out;
}

std::string RandomHex(std::size_t n) {
  // One generator per thread, seeded on first use, so that concurrent requests need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(digits[gen() & 15]);
  return s;
}

// Takes the error number as an argument because clean-up calls made before the throw may overwrite
// errno.
[[noreturn]] void ThrowErrno(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Writes everything `read` gives beside the target and renames it into place, so the
// target is replaced only when complete. A link as target stays: the file it points to
// is replaced. The target's folder must exist.
void WriteAtomically(const std::string& target, const tFileServiceOps::tReader& read) {
  // real is where the bytes go, while messages keep quoting target, the path the operation was
  // given.
  std::string real = target;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) real = fs::weakly_canonical(target, ec).string();
  struct stat old {};
  const bool had = ::stat(real.c_str(), &old) == 0;
  // Checked before the first read, so a folder as target fails without consuming the source.
  if (had && S_ISDIR(old.st_mode)) ThrowErrno("Cannot create file \"" + target + "\"", EISDIR);
  const fs::path rp(real);
  // A name of fixed length, so a target name near the file system's limit still has one.
  const std::string tmp = (rp.parent_path() / (".part-" + RandomHex(16))).string();
  // O_EXCL makes the call fail if the name already exists, so no other file is overwritten. Mode
  // 0666 is reduced by the process's umask, as usual for a new file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) ThrowErrno("Cannot create file \"" + target + "\"", errno);
  try {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      const std::size_t n = read(buf.data(), buf.size());
      // A source that gives 0 on the first read still goes through the rename and produces an
      // empty file.
      if (n == 0) break;
      std::size_t done = 0;
      // write may accept fewer bytes than offered: if it takes 100000 of 262144, the next round
      // continues at offset 100000.
      while (done < n) {
        const ssize_t w = ::write(fd, buf.data() + done, n - done);
        if (w < 0) {
          // An interrupted call wrote nothing, so the same bytes are offered again.
          if (errno == EINTR) continue;
          ThrowErrno("Cannot write file \"" + target + "\"", errno);
        }
        done += static_cast<std::size_t>(w);
      }
    }
    // A replaced file keeps its permission bits. They are set before the rename, so the new
    // content does not appear under its final name with the default mode.
    if (had) ::fchmod(fd, old.st_mode & 07777);
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      ThrowErrno("Cannot write file \"" + target + "\"", err);
    }
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Until this call succeeds the old target is untouched. Readers that already have the old file
  // open go on seeing the old content.
  if (::rename(tmp.c_str(), real.c_str()) != 0) {
    // Saved first, since the unlink below may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    ThrowErrno("Cannot replace file \"" + target + "\"", err);
  }
}

// Renames without replacing an existing target, atomically; false when the target
// exists or the rename fails.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL means the file system lacks the flag and ENOSYS that the kernel lacks the call; any
  // other error, such as EEXIST, is final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace flag: a new link fails when the target exists.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// True for a regular file or a link leading to one. Folders give false, which keeps them out of
// download, rename and delete.
bool FileExistsFollowing(const std::string& resolved) { return IsRegularMode(StatOf(resolved, true)); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ThrowErrno("Cannot open file \"" + path + "\"", errno);
  std::ostringstream buf;
  // For an empty file this insertion sets the fail bit on buf, but str() still gives the empty
  // text, so an empty file is no error.
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + path + "\"");
  return buf.str();
}

}  // namespace

// ---- confinement and helpers

std::string FileServiceRoot() {
  std::string r = rtl::settings::Text(kRootSetting);
  if (r.empty()) r = rtl::ExeFolder();
  std::error_code ec;
  // A relative setting is taken from the process's working directory.
  fs::path p = fs::absolute(r, ec);
  if (ec) p = r;
  // Links in the root are resolved too, because Inside compares text with paths whose links are
  // already resolved.
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) c = p.lexically_normal();
  return StripTrailingSlashes(c.string());
}

std::string ConfinePath(const std::string& aPath) {
  // System calls stop at the first NUL, so the path they open would differ from the one checked
  // here.
  if (aPath.find('\0') != std::string::npos) throw EPathRefused(400, "Path refused: it holds a NUL character");
  if (aPath.size() > kMaxPath) throw EPathRefused(400, "Path refused: longer than 4095 bytes");
  for (const auto& part : fs::path(aPath))
    if (part.native().size() > kMaxName) throw EPathRefused(400, "Path refused: a name longer than 255 bytes");
  const std::string root = FileServiceRoot();
  fs::path p(aPath);
  // An absolute path is taken as it stands and must itself lie inside the root. An empty path
  // becomes the root folder.
  if (p.is_relative()) p = fs::path(root) / p;
  // With root "/srv/data", "docs/../a.txt" becomes "/srv/data/a.txt" and ".." becomes "/srv",
  // which is refused below. A trailing "/" has to go, because the last name of "docs/" would
  // otherwise be empty.
  p = fs::path(StripTrailingSlashes(p.lexically_normal().string()));
  std::error_code ec;
  const fs::path name = p.filename();
  // Only the parent is resolved, so a link in the last place survives and DeleteFile or renameFile
  // acts on the link itself. weakly_canonical accepts parts that do not exist yet, which CreateDir
  // needs to make several levels at once.
  fs::path parent = p.has_parent_path() && p != p.root_path() ? fs::weakly_canonical(p.parent_path(), ec) : p;
  if (ec) throw EPathRefused(403, "Path refused: " + aPath + ": " + ec.message());
  const std::string full = StripTrailingSlashes((p == p.root_path() ? parent : parent / name).string());
  if (!Inside(full, root)) Outside(aPath);
  if (fs::is_symlink(full, ec)) {
    // The link stays in the answer, but its target must lie inside the root as well, since later
    // reads follow it.
    const fs::path target = fs::weakly_canonical(full, ec);
    if (ec || !Inside(target.string(), root)) Outside(aPath);
  }
  return full;
}

bool MatchesMask(std::string_view aName, std::string_view aMask) {
  // Without this shortcut "*.*" would demand a dot and miss names such as "Makefile".
  if (aMask == "*.*" || aMask == "*") return true;
  // starM is the place of the last "*" in the mask and starN the point in the name where its run
  // currently ends; going back to the last star is enough.
  std::size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  while (n < aName.size()) {
    if (m < aMask.size() && aMask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (m < aMask.size() && (aMask[m] == '?' || rtl::LowerAscii(aMask[m]) == rtl::LowerAscii(aName[n]))) {
      ++m;
      ++n;
    } else if (starM != std::string_view::npos) {
      // On a mismatch the star swallows one more character and the rest of the mask is tried
      // again. For "a.b.txt" and "*.txt", the first dot matches but "b" is not "t", so the search
      // resumes at "b" and succeeds at the second dot.
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < aMask.size() && aMask[m] == '*') ++m;
  // The name is used up and trailing stars match nothing, so any mask left over means no match. An
  // empty mask therefore matches only an empty name.
  return m == aMask.size();
}

std::string NewGUIDText() {
  std::string h = RandomHex(32);
  h[12] = '4';                                          // version 4
  // Keeps the low two bits of the random digit, so the four allowed digits stay equally likely:
  // "E" is 14, 14 & 3 is 2, giving "A".
  h[16] = "89AB"[std::string("0123456789ABCDEF").find(h[16]) & 3];  // variant 10xx
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// ---- operations

tLogTest& tFileServiceOps::Log() { return brelCFG("TFileService"); }

namespace {
// A failed operation at error level: the label with the caller's path, and the failure's
// message (which may quote the path), control characters of both escaped.
void LogFailure(const char* label, const std::string& path, const std::exception& e) {
  // Escaping keeps a line break in a caller's path from splitting the log entry.
  tFileServiceOps::Log().error(label + rest::EscapeControls(path), rtl::Variant(rest::EscapeControls(e.what())),
                               xError);
}
}  // namespace

// A missing file inside the root is an ordinary answer with fExists unset; only a refused path
// throws.
std::unique_ptr<TbsFile> tFileServiceOps::GetFile(const std::string& aPath) {
  return Describe(aPath, ConfinePath(aPath));
}

std::unique_ptr<tbsFileList> tFileServiceOps::GetFiles(const std::string& apath, const std::string& amask,
                                                       bool recurse) {
  auto list = TAO::New<tbsFileList>();
  list->Furl = PathMap().toURL(apath);
  const std::string resolved = ConfinePath(apath);
  // Follows a link, so a link to a folder can be listed. A missing path or a file gives an empty
  // list with fExists false.
  list->fExists = IsDirMode(StatOf(resolved, true));
  if (!list->fExists) return list;
  const std::string mask = amask.empty() ? "*.*" : amask;
  const std::vector<std::string> found = Enumerate(resolved, recurse, tEntryKind::File, mask);
  list->Froot = apath;
  // The names are collected before any is described, so an entry deleted in between still appears,
  // with fExists unset.
  for (const std::string& rel : found)
    list->Ffiles->Add(Describe(JoinAsked(apath, rel), resolved + "/" + rel));
  return list;
}

std::unique_ptr<tbsFileList> tFileServiceOps::GetFolders(const std::string& apath, bool recurse) {
  auto list = TAO::New<tbsFileList>();
  const std::string resolved = ConfinePath(apath);
  list->fExists = IsDirMode(StatOf(resolved, true));
  if (!list->fExists) return list;
  // Unlike GetFiles, this records the check time and leaves Furl unset.
  list->fChecktime = rtl::Now();
  const std::vector<std::string> found = Enumerate(resolved, recurse, tEntryKind::Folder, "*.*");
  list->Froot = apath;
  for (const std::string& rel : found)
    list->Ffiles->Add(Describe(JoinAsked(apath, rel), resolved + "/" + rel));
  return list;
}

bool tFileServiceOps::UploadFileText(const std::string& aPath, const std::string& acontent) {
  try {
    const std::string resolved = ConfinePath(aPath);
    std::size_t at = 0;
    WriteAtomically(resolved, [&](char* buf, std::size_t n) {
      // Hands out the text piece by piece and gives 0 once at reaches its end: 300000 bytes go out
      // as 262144, then 37856, then 0.
      const std::size_t k = std::min(n, acontent.size() - at);
      std::memcpy(buf, acontent.data() + at, k);
      at += k;
      return k;
    });
    return true;
  } catch (const std::exception& e) {
    LogFailure("UploadFileText ", aPath, e);
    return false;
  }
}

// Writes like UploadFileText, replacing an existing file, but answers the new file's description,
// or null on failure.
std::unique_ptr<TbsFile> tFileServiceOps::CreateTextFile(const std::string& afile, const std::string& acontent) {
  try {
    const std::string resolved = ConfinePath(afile);
    std::size_t at = 0;
    WriteAtomically(resolved, [&](char* buf, std::size_t n) {
      const std::size_t k = std::min(n, acontent.size() - at);
      std::memcpy(buf, acontent.data() + at, k);
      at += k;
      return k;
    });
    return Describe(afile, resolved);
  } catch (const std::exception& e) {
    LogFailure("CreateTextFile ", afile, e);
    return nullptr;
  }
}

bool tFileServiceOps::Uploadfile(const tReader& read, const std::string& afile) {
  try {
    // ConfinePath runs inside the try, so a refused path is logged and answered false like a write
    // error.
    WriteAtomically(ConfinePath(afile), read);
    return true;
  } catch (const std::exception& e) {
    LogFailure("Uploadfile ", afile, e);
    return false;
  }
}

std::unique_ptr<TBsFilePath> tFileServiceOps::UploadfileAUtoName(const tReader& read, const std::string& aExt) {
  auto answer = TAO::New<TBsFilePath>();
  // The extension becomes part of a file name, so anything that could lead to another folder is
  // refused before a byte is read.
  bool refused = aExt.find("..") != std::string::npos;
  for (char c : aExt)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) refused = true;
  if (refused) {
    Log().error("UploadfileAUtoName " + rest::EscapeControls(aExt), rtl::Variant(std::string("Extension refused: it holds a path separator, \"..\" or a control character")), xError);
    answer->FError = "Error";
    return answer;
  }
  std::string name = NewGUIDText();
  // "txt" and ".txt" both give a name ending in ".txt".
  name += aExt.find('.') == std::string::npos ? "." + aExt : aExt;
  const std::string dataDir = FileServiceDataDir.Get();
  // Uploadfile confines the finished path again, so a data folder set by the embedding program
  // must lie inside the file root or the upload fails.
  const std::string base = dataDir.empty() ? FileServiceRoot() : dataDir;
  std::string path = base;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  if (Uploadfile(read, path)) {
    answer->FFullFN = path;
    // The folder part is exchanged for the URL prefix: "/srv/data/up/X.txt" with prefix "/files"
    // gives "/files/X.txt". Folder and prefix should both end in "/" or both not, or the separator
    // is lost or doubled.
    std::string url = ReplaceFirstCI(path, base, FileServiceURL.Get());
    for (char& c : url)
      if (c == '\\') c = '/';
    answer->FURL = url;
  } else {
    // The cause is already in the log from Uploadfile; the client sees just this fixed text. The
    // answer object itself is never null.
    answer->FError = "Error";
  }
  return answer;
}

std::string tFileServiceOps::DownloadFilePath(const std::string& aPath) {
  try {
    const std::string resolved = ConfinePath(aPath);
    // Returns the path, not the content, so that the caller can stream a large file from disk.
    return FileExistsFollowing(resolved) ? resolved : std::string();
  } catch (const std::exception& e) {
    LogFailure("Downloadfile ", aPath, e);
    return {};
  }
}

std::string tFileServiceOps::DownloadFileText(const std::string& aPath) {
  try {
    const std::string resolved = ConfinePath(aPath);
    if (!FileExistsFollowing(resolved)) return {};
    // The whole file is held in memory here, unlike in DownloadFile. An empty file and a failure
    // both answer an empty text.
    return DecodeTextBytesLatin1Fallback(ReadAll(resolved));
  } catch (const std::exception& e) {
    LogFailure("DownloadFileText ", aPath, e);
    return {};
  }
}

std::unique_ptr<TbsFile> tFileServiceOps::renameFile(const std::string& aPath, const std::string& aNewURL) {
  try {
    const std::string from = ConfinePath(aPath);
    const std::string to = ConfinePath(aNewURL);
    // A missing source, a folder or an existing target gives null without a log line; exceptions,
    // such as a refused path, are logged.
    if (!FileExistsFollowing(from)) return nullptr;
    if (!RenameNoReplace(from, to)) return nullptr;
    return Describe(aNewURL, to);
  } catch (const std::exception& e) {
    LogFailure("rename file ", aPath, e);
    return nullptr;
  }
}

bool tFileServiceOps::DeleteFile(const std::string& aPath) {
  try {
    const std::string resolved = ConfinePath(aPath);
    if (!FileExistsFollowing(resolved)) return false;
    // unlink removes the last name itself, so deleting a link leaves its target in place.
    return ::unlink(resolved.c_str()) == 0;
  } catch (const std::exception& e) {
    LogFailure("DeleteFile ", aPath, e);
    return false;
  }
}

std::unique_ptr<TbsFile> tFileServiceOps::CreateDir(const std::string& apath) {
  try {
    const std::string resolved = ConfinePath(apath);
    // Creates missing parents as well and accepts a folder that already exists, so repeating the
    // call succeeds. A file standing in the way throws.
    fs::create_directories(resolved);
    return Describe(apath, resolved);
  } catch (const std::exception& e) {
    LogFailure("Create Directory ", apath, e);
    return nullptr;
  }
}

// The program's own folder, whatever "file-root" says.
std::string tFileServiceOps::GetServerDir() { return StripTrailingSlashes(rtl::ExeFolder()); }

// ---- the contract

REST_CONTRACT(IFileService)
  .post("GetFiles", &IFileService::GetFiles, {"apath", "amask", "recurse"})
      .error(403, "Path refused: outside the file root, or not reachable")
  .post("CreateTextFile", &IFileService::CreateTextFile, {"afile", "acontent"})
  .post("UploadfileAUtoName", &IFileService::UploadfileAUtoName, {rest::body("astream"), rest::query("aExt")})
  .post("GetFolders", &IFileService::GetFolders, {"apath", "recurse"})
      .error(403, "Path refused: outside the file root, or not reachable")
  .get("GetServerDir", &IFileService::GetServerDir)
  .op("GetPathMap", &IFileService::GetPathMap)
  .op("ToURL", &IFileService::ToURL, {"aPath"})
  .op("ToPath", &IFileService::ToPath, {"aURL"})
  .post("UploadURLText", &IFileService::UploadURLText, {"aURL", "acontent"})
  .post("UploadURL", &IFileService::UploadURL, {rest::body("astream"), rest::query("aURL")})
  .post("DownloadURL", &IFileService::DownloadURL, {"aURL"})
  .post("DownloadURLText", &IFileService::DownloadURLText, {"aURL"})
  .post("renameURL", &IFileService::renameURL, {"aurl", "aNewURL"})
  .post("DeleteURL", &IFileService::DeleteURL, {"aUrl"})
  .post("GetURL", &IFileService::GetURL, {"aurl"})
      .error(403, "Path refused: outside the file root, or not reachable")
  .post("getURLDir", &IFileService::getURLDir, {"aurl", "amask", "recurse"})
      .error(403, "Path refused: outside the file root, or not reachable")
  .post("Createurl", &IFileService::Createurl, {"aurl"})
  .post("UploadFileText", &IFileService::UploadFileText, {"aPath", "acontent"})
  .post("Uploadfile", &IFileService::Uploadfile, {rest::body("astream"), rest::query("afile")})
  .post("DownloadFile", &IFileService::DownloadFile, {"aPath"})
  .post("DownloadFileText", &IFileService::DownloadFileText, {"aPath"})
  .post("renameFile", &IFileService::renameFile, {"aPath", "aNewURL"})
  .post("DeleteFile", &IFileService::DeleteFile, {"aPath"})
  .post("GetFile", &IFileService::GetFile, {"aPath"})
      .error(403, "Path refused: outside the file root, or not reachable")
  .post("getFileDir", &IFileService::getFileDir, {"aPath", "amask", "recurse"})
      .error(403, "Path refused: outside the file root, or not reachable")
  .post("CreateDir", &IFileService::CreateDir, {"apath"})
REST_END

// ---- the implementation

namespace {

// The reader keeps a reference to the stream, so it must not outlive it. Rewinding happens once,
// here, so each reader starts at the first byte.
tFileServiceOps::tReader ReaderOf(rest::TStream& s) {
  s.Seek(0);
  return [&s](char* buf, std::size_t n) { return s.Read(buf, n); };
}

// Passes ownership to the request, which keeps the raw pointer valid while the answer is written.
// Null stays null and means the operation failed.
template <class T>
T* Managed(std::unique_ptr<T> obj) {
  return obj ? rest::Manage(std::move(obj)) : nullptr;
}

}  // namespace

tbsFileList* TFileService::GetFiles(std::string apath, std::string amask, bool recurse) {
  return Managed(tFileServiceOps::GetFiles(apath, amask, recurse));
}

TbsFile* TFileService::CreateTextFile(std::string afile, std::string acontent) {
  return Managed(tFileServiceOps::CreateTextFile(afile, acontent));
}

TBsFilePath* TFileService::UploadfileAUtoName(rest::TStream& astream, std::string aExt) {
  return Managed(tFileServiceOps::UploadfileAUtoName(ReaderOf(astream), aExt));
}

tbsFileList* TFileService::GetFolders(std::string apath, bool recurse) {
  return Managed(tFileServiceOps::GetFolders(apath, recurse));
}

std::string TFileService::GetServerDir() {
  // Null when called outside a request, in which case an empty text is logged.
  const rest::TRequestContext* request = rest::CurrentRequest();
  tFileServiceOps::Log().Send("GUID from xd server", rtl::Variant(request ? request->WSGuid() : std::string()),
                              xNormal);
  return tFileServiceOps::GetServerDir();
}

std::string TFileService::GetPathMap() { return PathMap().Text(); }
std::string TFileService::ToURL(std::string aPath) { return PathMap().toURL(aPath); }
std::string TFileService::ToPath(std::string aURL) { return PathMap().toPath(aURL); }

// The URL is translated first and the result is confined like any other path, so the path map
// cannot lead out of the root. Failures are logged with the translated path.
bool TFileService::UploadURLText(std::string aURL, std::string acontent) {
  return UploadFileText(PathMap().toPath(aURL), acontent);
}
bool TFileService::UploadURL(rest::TStream& astream, std::string aURL) {
  return Uploadfile(astream, PathMap().toPath(aURL));
}
std::unique_ptr<rest::TStream> TFileService::DownloadURL(std::string aURL) {
  return DownloadFile(PathMap().toPath(aURL));
}
std::string TFileService::DownloadURLText(std::string aURL) { return DownloadFileText(PathMap().toPath(aURL)); }
// Both arguments are URLs here, whereas renameFile takes both as paths despite its parameter name.
TbsFile* TFileService::renameURL(std::string aurl, std::string aNewURL) {
  return renameFile(PathMap().toPath(aurl), PathMap().toPath(aNewURL));
}
bool TFileService::DeleteURL(std::string aUrl) { return DeleteFile(PathMap().toPath(aUrl)); }
TbsFile* TFileService::GetURL(std::string aurl) { return GetFile(PathMap().toPath(aurl)); }
tbsFileList* TFileService::getURLDir(std::string aurl, std::string amask, bool recurse) {
  return getFileDir(PathMap().toPath(aurl), amask, recurse);
}
TbsFile* TFileService::Createurl(std::string aurl) { return CreateDir(PathMap().toPath(aurl)); }

bool TFileService::UploadFileText(std::string aPath, std::string acontent) {
  return tFileServiceOps::UploadFileText(aPath, acontent);
}

bool TFileService::Uploadfile(rest::TStream& astream, std::string afile) {
  return tFileServiceOps::Uploadfile(ReaderOf(astream), afile);
}

std::unique_ptr<rest::TStream> TFileService::DownloadFile(std::string aPath) {
  const std::string path = tFileServiceOps::DownloadFilePath(aPath);
  if (path.empty()) return nullptr;
  // The file can vanish or be unreadable although the check above passed, so a failure to open is
  // logged and answered like a missing file.
  try {
    return std::make_unique<rest::TFileStream>(path);
  } catch (const std::exception& e) {
    LogFailure("Downloadfile ", aPath, e);
    return nullptr;
  }
}

std::string TFileService::DownloadFileText(std::string aPath) { return tFileServiceOps::DownloadFileText(aPath); }

TbsFile* TFileService::renameFile(std::string aPath, std::string aNewURL) {
  return Managed(tFileServiceOps::renameFile(aPath, aNewURL));
}

bool TFileService::DeleteFile(std::string aPath) { return tFileServiceOps::DeleteFile(aPath); }

TbsFile* TFileService::GetFile(std::string aPath) { return Managed(tFileServiceOps::GetFile(aPath)); }

// The same operation as GetFiles under a second name; getURLDir comes through here.
tbsFileList* TFileService::getFileDir(std::string aPath, std::string amask, bool recurse) {
  return Managed(tFileServiceOps::GetFiles(aPath, amask, recurse));
}

TbsFile* TFileService::CreateDir(std::string apath) { return Managed(tFileServiceOps::CreateDir(apath)); }

// ---- start-up

void FileServiceStartup() {
  // Makes repeated and concurrent calls harmless. If the body throws, the flag stays unset and the
  // next call runs it again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Declared before the service is registered, so the setting is known by the time a request
    // asks for the root.
    rtl::settings::Declare(kRootSetting, "TS_FILE_ROOT", "",
                           "folder the file service is confined to (empty: the server's folder)",
                           rtl::SettingForm::Path());
    FileServiceTypesStartup();
    rest::restStartup();
    rest::RegisterService<IFileService, TFileService>();
  });
}
