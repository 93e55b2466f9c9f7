#include "textfile.h"

#include "strutils.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

namespace {

// Text of UTF-16 bytes after the byte-order mark; an odd last byte becomes U+FFFD.
std::string Utf16BytesToUtf8(std::string_view bytes, bool bigEndian) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(bytes[2 * i]);
        const auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
        // Example: the bytes 41 00 give 0x0041 in little endian and 0x4100 in big endian.
        units[i] = bigEndian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
    }
    std::string out = Utf16ToUtf8(units);
    if (bytes.size() % 2 != 0) AppendUtf8(out, 0xFFFD);
    return out;
}

}  // namespace

std::string DecodeTextBytes(std::string_view bytes) {
    // substr clamps to the text, so input shorter than a mark just fails to match.
    auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (starts("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
    if (starts("\xFF\xFE")) return Utf16BytesToUtf8(bytes.substr(2), false);
    if (starts("\xFE\xFF")) return Utf16BytesToUtf8(bytes.substr(2), true);
    return std::string(bytes);
}

std::string ReadTextFile(const std::string& path) {
    std::error_code ec;
    // Checked first because opening a folder as a stream can succeed on POSIX systems and fail
    // only at the read.
    if (std::filesystem::is_directory(path, ec))
        throw ETextFileError("Cannot open file \"" + path + "\": " + std::strerror(EISDIR));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ETextFileError("Cannot open file \"" + path + "\": " + std::strerror(errno));
    std::ostringstream buf;
    buf << in.rdbuf();
    // The state of `in` is tested, not that of buf: an empty file inserts nothing and sets the
    // fail bit on buf, yet is a valid empty text.
    if (in.bad()) throw ETextFileError("Cannot read file \"" + path + "\"");
    return DecodeTextBytes(buf.str());
}

namespace {

// Closes a descriptor and removes a temporary file that was not renamed.
struct WriteHandles {
    int Target = -1;  // the existing target, opened for writing
    int Tmp = -1;
    std::string TmpPath;
    ~WriteHandles() {
        if (Tmp >= 0) ::close(Tmp);
        if (!TmpPath.empty()) ::unlink(TmpPath.c_str());
        if (Target >= 0) ::close(Target);
    }
};

bool WriteAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

std::string Reason(const std::string& what, const std::string& path, int err) {
    return what + " \"" + path + "\": " + std::strerror(err);
}

// A text longer than the process may make a file (RLIMIT_FSIZE) is refused before any
// file is touched: a write past the limit would raise SIGXFSZ, which ends the process
// unless it is ignored, and would leave a cut-off text.
void CheckFileSizeLimit(const std::string& path, std::size_t size) {
    rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        size > static_cast<std::uint64_t>(lim.rlim_cur))
        throw ETextFileError(Reason("Cannot write file", path, EFBIG));
}

// Reserves the blocks of the first `size` bytes of the file without changing it (its
// length and content stay), so that writing them cannot run out of room. 0, or the
// reason; a file system that cannot reserve answers 0 and is written unreserved.
int ReserveRoom(int fd, std::size_t size) {
    if (size == 0) return 0;
#ifdef __linux__
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    const int err = errno;
#else
    // posix_fallocate lengthens a shorter file with zero bytes; the text overwrites them.
    const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (err == 0) return 0;
#endif
    return err == EOPNOTSUPP || err == ENOSYS || err == EINVAL ? 0 : err;
}

// The target rewritten in place: for a file its caller may write in a folder that
// takes no new file, or where a replacement could not keep the file's owner. The room
// for the whole text is reserved first: a full disk or quota refuses the write while the
// old content is untouched.
void WriteInPlace(int fd, const std::string& path, std::string_view text) {
    if (const int err = ReserveRoom(fd, text.size()); err != 0)
        throw ETextFileError(Reason("Cannot write file", path, err));
    if (::lseek(fd, 0, SEEK_SET) < 0 || !WriteAll(fd, text) ||
        ::ftruncate(fd, static_cast<off_t>(text.size())) != 0)
        throw ETextFileError(Reason("Cannot write file", path, errno));
}

}  // namespace

void WriteTextFile(const std::string& requested, std::string_view text) {
    static std::atomic<unsigned> serial{0};
    // A symbolic link stays in place: the file it points to is the one replaced.
    std::error_code ec;
    std::string path = requested;
    if (std::filesystem::is_symlink(requested, ec)) {
        const auto target = std::filesystem::weakly_canonical(requested, ec);
        if (!ec) path = target.string();
    }
    CheckFileSizeLimit(path, text.size());
    WriteHandles h;
    // An existing file is written only when its caller may write it: opening it for
    // writing asks the system exactly that (modes, ACLs, read-only mounts).
    struct stat old {};
    const bool exists = ::stat(path.c_str(), &old) == 0;
    if (exists) {
        h.Target = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (h.Target < 0) throw ETextFileError(Reason("Cannot write file", path, errno));
    }
    h.TmpPath = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    h.Tmp = ::open(h.TmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (h.Tmp < 0) {
        const int err = errno;
        h.TmpPath.clear();
        if (h.Target >= 0 && (err == EACCES || err == EPERM || err == EROFS)) {
            WriteInPlace(h.Target, path, text);
            return;
        }
        throw ETextFileError(Reason("Cannot create file", path, err));
    }
    // The replacement keeps the permissions, owner and group of the file it replaces;
    // where the owner cannot be kept, the file is rewritten in place instead.
    if (exists) {
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(h.Tmp, old.st_uid, old.st_gid) != 0) {
            WriteInPlace(h.Target, path, text);
            return;
        }
        ::fchmod(h.Tmp, old.st_mode & 07777);
    }
    if (!WriteAll(h.Tmp, text)) throw ETextFileError(Reason("Cannot write file", path, errno));
    const int closed = ::close(h.Tmp);
    h.Tmp = -1;
    if (closed != 0) throw ETextFileError(Reason("Cannot write file", path, errno));
    if (::rename(h.TmpPath.c_str(), path.c_str()) != 0) {
        const int err = errno;
        // A sticky folder keeps others from replacing a file they may write.
        if (h.Target >= 0 && (err == EACCES || err == EPERM)) {
            WriteInPlace(h.Target, path, text);
            return;
        }
        throw ETextFileError(Reason("Cannot replace file", path, err));
    }
    h.TmpPath.clear();
}

}  // namespace rtl
