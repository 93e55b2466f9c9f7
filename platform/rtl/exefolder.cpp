/*
 * Finds the path of the running program through /proc/self/exe and offers slash-based helpers to
 * join and split paths. The link is read again on each query, so only the test folder is shared
 * state. When that folder is set it replaces the real one, while the file name still comes from
 * the real link.
 */
#include "exefolder.h"

#include <unistd.h>

#include <mutex>
#include <string_view>
#include <vector>

namespace rtl {

namespace {

// Guards gTestFolder; hold it for each read or write of that string.
std::mutex gLock;
std::string gTestFolder;

std::string RealExePath() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
    // may be incomplete and is retried with twice the size.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<std::size_t>(n));
      // An executable replaced or removed while it runs reads back as "<path> (deleted)";
      // its name and folder are still those of <path>.
      constexpr std::string_view kDeleted = " (deleted)";
      // The access check spares a program whose real name ends in this suffix: that path still
      // exists and is kept whole.
      if (path.ends_with(kDeleted) && ::access(path.c_str(), F_OK) != 0) path.resize(path.size() - kDeleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string ExePath() {
  std::string real = RealExePath();
  std::lock_guard<std::mutex> guard(gLock);
  if (gTestFolder.empty()) return real;
  return JoinPath(gTestFolder, ExtractFileName(real));
}

std::string ExeFolder() {
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (!gTestFolder.empty()) return gTestFolder;
  }
  return ExtractFileDir(RealExePath());
}

std::string ExeFileName() { return ExtractFileName(RealExePath()); }

std::string ExeBaseName() { return ExtractBaseName(RealExePath()); }

void SetExeFolderForTesting(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::lock_guard<std::mutex> guard(gLock);
  gTestFolder = std::move(folder);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  // Only a root "/" still ends in a slash here, so "/" and "x" give "/x", while "a/" and "/b" give
  // "a/b".
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string ExtractFileName(std::string_view path) {
  auto p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string ExtractFileDir(std::string_view path) {
  auto p = path.rfind('/');
  if (p == std::string_view::npos) return std::string();
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

std::string ExtractFileExt(std::string_view path) {
  std::string name = ExtractFileName(path);
  auto p = name.rfind('.');
  // A leading dot starts a hidden file's name, not an extension: ".profile" gives "", "a.tar.gz"
  // gives ".gz".
  if (p == std::string::npos || p == 0) return std::string();
  return name.substr(p);
}

std::string ExtractBaseName(std::string_view path) {
  std::string name = ExtractFileName(path);
  std::string ext = ExtractFileExt(name);
  return name.substr(0, name.size() - ext.size());
}

}  // namespace rtl
