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

// Records the message text of every log record while it lives; lets every level pass.
// The records go to an in-process endpoint that nobody serves, never to a log server
// another test may run.
class LogRecorder {
 public:
  LogRecorder() {
    CloudLog::Connect("inproc://xjtest-" + std::to_string(::getpid()), "xjtest");
    saved_ = CloudLog::GetLogLevel();
    CloudLog::SetLogLevel(TxLogLevel::Info);
    CloudLog::fonsend = [this](const std::string& msg, TxLogLevel, const std::string&, std::int32_t,
                               const TxByteArray&) {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(msg);
    };
  }
  ~LogRecorder() {
    CloudLog::fonsend = TxSendEvent();
    CloudLog::SetLogLevel(saved_);
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  // Records whose text starts with the prefix.
  std::vector<std::string> StartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  bool Has(const std::string& prefix) const { return !StartingWith(prefix).empty(); }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
  TxLogLevel saved_;
};

}  // namespace xjtest
