// The running executable's path and folder, and path helpers. Paths use "/".
#pragma once

#include <string>
#include <string_view>

namespace rtl {

// Full path of the running executable (from /proc/self/exe). With a test folder set, the
// executable's file name inside that folder.
std::string ExePath();
// Folder of the executable, without a trailing "/".
std::string ExeFolder();
// File name of the executable with its extension, without folder.
std::string ExeFileName();
// File name of the executable without folder and extension.
std::string ExeBaseName();

// Points ExeFolder (and ExePath) at `folder` (for tests); an empty text restores the
// real folder.
void SetExeFolderForTesting(std::string folder);

// a + "/" + b, with exactly one "/" between them; an empty part gives the other.
std::string JoinPath(std::string_view a, std::string_view b);
// Part after the last "/" (the whole text when there is none).
std::string ExtractFileName(std::string_view path);
// Part before the last "/", without it ("" when there is none; "/" for a root entry).
std::string ExtractFileDir(std::string_view path);
// File name without folder and without its last extension.
std::string ExtractBaseName(std::string_view path);
// Last extension with its dot ("" when there is none).
std::string ExtractFileExt(std::string_view path);

}  // namespace rtl
