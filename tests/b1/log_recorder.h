// Records the text of every log record while it lives, for tests that look at what the
// loggers hand to the log facade; lets every level pass. The records go to an
// in-process endpoint that nobody serves, never to a log server another test may run.
//
//   logtest::LogRecorder rec;
//   ...                                   // code that logs
//   EXPECT_TRUE(rec.Has("Could not load"));
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "x.CloudLogging.h"

namespace logtest {

class LogRecorder {
 public:
  LogRecorder() {
    CloudLog::Connect("inproc://logtest-" + std::to_string(::getpid()), "logtest");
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

  // The text of every record, in the order sent.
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
  // Some record holds the text anywhere.
  bool Contains(const std::string& text) const {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
  TxLogLevel saved_;
};

}  // namespace logtest
