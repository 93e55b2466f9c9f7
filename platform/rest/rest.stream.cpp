/*
 * Implements two seekable byte streams behind one interface: one keeps its bytes in a string, the
 * other works on a file descriptor. Each holds its own position, which Read and Write advance, so
 * ReadAll can drain either one through the virtual Read. The file stream hands that position to
 * pread and pwrite and leaves the descriptor's own offset alone. Failed system calls end in Fail,
 * which turns errno into an EStreamError.
 */
#include "rest.stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rest {

namespace {
// Call it straight after the failing system call, because the reason comes from errno. Streams
// made from a bare descriptor have no path, and the quoted name is then left out.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw EStreamError(what + (path.empty() ? "" : " \"" + path + "\"") + ": " + std::strerror(errno));
}
}  // namespace

TStream::~TStream() = default;

std::string TStream::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t n = Read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void TMemoryStream::Seek(std::int64_t position) {
  if (position < 0) throw EStreamError("Seek before the start of a stream");
  FPosition = position;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  // A position beyond the end counts as the end, which also keeps the subtraction below from going
  // negative.
  if (FPosition >= Size()) return 0;
  std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(Size() - FPosition));
  std::memcpy(buffer, Data.data() + FPosition, n);
  FPosition += static_cast<std::int64_t>(n);
  return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
  const std::size_t pos = static_cast<std::size_t>(FPosition);
  // Grows the string when needed; a gap left by seeking past the end fills with zero bytes. With 3
  // bytes held, writing 2 at position 5 gives a size of 7.
  if (Data.size() < pos + count) Data.resize(pos + count);
  std::memcpy(Data.data() + pos, buffer, count);
  FPosition += static_cast<std::int64_t>(count);
  return count;
}

TFileStream::TFileStream(const std::string& path, Mode mode) : FPath(path) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case Mode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
  }
  FFd = ::open(path.c_str(), flags, 0644);
  if (FFd < 0) Fail("Cannot open file", path);
  struct stat st {};
  // Opening a directory for reading succeeds, so it is turned away here. The destructor does not
  // run when a constructor throws, hence the explicit close.
  if (::fstat(FFd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(FFd);
    FFd = -1;
    // No system call failed here, so errno is set by hand for Fail to report.
    errno = EISDIR;
    Fail("Cannot open file", path);
  }
}

TFileStream TFileStream::FromHandle(int fd) { return TFileStream(fd, std::string()); }

TFileStream* TFileStream::NewTemporary() {
  const char* dir = std::getenv("TMPDIR");
  std::string d = dir && *dir ? dir : "/tmp";
  int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string tmpl = d + "/rest-body-XXXXXX";
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) Fail("Cannot create a temporary file in", d);
    ::unlink(tmpl.c_str());
  }
  return new TFileStream(fd, std::string());
}

TFileStream::TFileStream(TFileStream&& o) noexcept : FFd(o.FFd), FPath(std::move(o.FPath)), FPosition(o.FPosition) {
  // Only one of the two objects may close the descriptor.
  o.FFd = -1;
}

TFileStream::~TFileStream() {
  if (FFd >= 0) ::close(FFd);
}

std::int64_t TFileStream::Size() const {
  struct stat st {};
  if (::fstat(FFd, &st) != 0) Fail("Cannot read the size of", FPath);
  return st.st_size;
}

void TFileStream::Seek(std::int64_t position) {
  if (position < 0) throw EStreamError("Seek before the start of a stream");
  FPosition = position;
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
  for (;;) {
    ssize_t n = ::pread(FFd, buffer, count, FPosition);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot read", FPath);
    FPosition += n;
    return static_cast<std::size_t>(n);
  }
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
  const char* p = static_cast<const char*>(buffer);
  std::size_t left = count;
  // pwrite may take fewer bytes than asked, so the loop goes on with the rest.
  while (left > 0) {
    ssize_t n = ::pwrite(FFd, p, left, FPosition);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot write", FPath);
    p += n;
    left -= static_cast<std::size_t>(n);
    FPosition += n;
  }
  return count;
}

}  // namespace rest
