/*
 * Reads text files into UTF-8 and replaces text files through a temporary file and a rename.
 * ReadTextFile loads the raw bytes and leaves the encoding to DecodeTextBytes, which can also be
 * used alone. WriteTextFile must finish and close the temporary file, then copy the permissions,
 * and rename last, so that the target name never shows a half-written text.
 */
#include "textfile.h"

#include "strutils.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

void WriteTextFile(const std::string& requested, std::string_view text) {
    static std::atomic<unsigned> serial{0};
    // A symbolic link stays in place: the file it points to is the one replaced.
    std::error_code ec;
    std::string path = requested;
    if (std::filesystem::is_symlink(requested, ec)) {
        // Resolves a whole chain of links, and also works when the final target does not exist
        // yet.
        const auto target = std::filesystem::weakly_canonical(requested, ec);
        if (!ec) path = target.string();
    }
    // Beside the target, so the rename stays within one file system. The process id keeps
    // processes apart and the serial keeps threads and repeated calls apart.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw ETextFileError("Cannot create file \"" + path + "\": " + std::strerror(errno));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Pushes buffered bytes out now, so that a full disk shows in the stream state before the
        // rename.
        out.flush();
        if (!out) {
            out.close();
            std::remove(tmp.c_str());
            throw ETextFileError("Cannot write file \"" + path + "\"");
        }
    }
    // The replacement keeps the permissions of the file it replaces.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) ::chmod(tmp.c_str(), old.st_mode & 07777);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved because the remove below may overwrite errno.
        const int err = errno;
        std::remove(tmp.c_str());
        throw ETextFileError("Cannot replace file \"" + path + "\": " + std::strerror(err));
    }
}

}  // namespace rtl
