// Text files of the run-time library.
//
// Files are written as UTF-8 without a byte-order mark; they are read with
// byte-order-mark detection (UTF-8, UTF-16 little or big endian) and taken as UTF-8
// when there is no mark. Every text handed back is UTF-8.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace rtl {

// Raised when a text file cannot be read or written.
class ETextFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes the bytes of a text file: a UTF-8 mark is dropped, UTF-16 text (little or
// big endian, by its mark) becomes UTF-8 (unpaired surrogates and a dangling odd byte
// become U+FFFD). Bytes without a mark are answered unchanged.
std::string DecodeTextBytes(std::string_view bytes);

// Reads the whole file; raises ETextFileError when it cannot be opened or read (a folder
// included).
std::string ReadTextFile(const std::string& path);

// Replaces the file with the text, UTF-8 without a mark. Raises ETextFileError on
// failure.
//
// The text goes to a temporary file beside the target first, which is then renamed over
// it: a failed write, or a process that ends while writing, leaves the earlier file as it
// was (no temporary file stays after a failure). The new file keeps the permissions,
// owner and group of the one it replaces, and a symbolic link is kept: the file it
// points to is replaced. A file the caller may not write is refused and left as it is.
//
// A file the caller may write is rewritten in place where the folder takes no temporary
// file (or forbids the rename, as a sticky folder does) and where a new file could not
// keep its owner. Before the old content is touched there, the room for the whole text
// is reserved, so that a full disk or quota refuses the write and the earlier file stays
// (on a file system that cannot reserve room, a full disk can still cut the write off).
// The in-place write itself is not atomic: a process or machine that stops while it runs
// leaves a mix of the new text and the old content.
//
// A text longer than the process's file-size limit (RLIMIT_FSIZE) is refused on either
// route before any file is touched, and without raising SIGXFSZ.
void WriteTextFile(const std::string& path, std::string_view text);

}  // namespace rtl
