// Test helpers of the JSON front-end tests: a temporary executable folder and a
// recorder of the log records the loggers hand to the log facade.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "exefolder.h"
#include "../b1/log_recorder.h"
#include "x.CloudLogging.h"

namespace xjtest {

namespace fs = std::filesystem;

// A fresh folder that stands for the executable's folder while the object lives.
class TempExeFolder {
 public:
  explicit TempExeFolder(const std::string& tag) {
    static int serial = 0;
    path_ = fs::temp_directory_path() /
            ("ts_xj_" + std::to_string(::getpid()) + "_" + tag + "_" + std::to_string(++serial)) / "exe";
    fs::remove_all(path_.parent_path());
    fs::create_directories(path_);
    rtl::SetExeFolderForTesting(path_.string());
  }
  ~TempExeFolder() {
    rtl::SetExeFolderForTesting("");
    std::error_code ec;
    fs::remove_all(path_.parent_path(), ec);
  }
  TempExeFolder(const TempExeFolder&) = delete;
  TempExeFolder& operator=(const TempExeFolder&) = delete;

  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // The folder that holds the executable's folder: nothing may appear there.
  std::string outside() const { return path_.parent_path().string(); }

 private:
  fs::path path_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file below a folder, as paths relative to it.
inline std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

using logtest::LogRecorder;

}  // namespace xjtest
