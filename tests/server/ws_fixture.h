// Test helpers of the WebSocket server tests: a QCoreApplication for the whole test
// program and the WebSocket start-up (a global test environment), waiting on the event loop with a time limit, and
// a real WebSocket client (QWebSocket) that records every frame it receives.
//
// A test program registers the environment once:
//   static const auto* kQt = ::testing::AddGlobalTestEnvironment(new wstest::QtEnvironment);
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <mutex>
#include <unistd.h>

#include "libb1.h"
#include "../b1/log_recorder.h"
#include "x.CloudLogging.h"
#include "x.WSS.h"

namespace wstest {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    b1_startup();
    wssStartup();
    if (!QCoreApplication::instance()) app_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "test_ws";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};

// Runs the event loop until pred holds or ms have passed; answers pred(). The default
// only bounds a failure: a sanitizer build on a loaded machine is slow.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return pred();
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Runs the event loop for ms (to see that nothing more arrives).
inline void Spin(int ms) {
  QElapsedTimer t;
  t.start();
  WaitFor([&] { return t.elapsed() >= ms; }, ms + 1000);
}

inline std::string S(const QString& s) { return s.toStdString(); }

// A WebSocket client in the test process.
class Peer {
 public:
  Peer() {
    QObject::connect(&ws_, &QWebSocket::textFrameReceived, [this](const QString& f, bool last) {
      partial_ += S(f);
      if (last) {
        frames_.push_back(partial_);
        partial_.clear();
      }
      ++frameCount_;
    });
    QObject::connect(&ws_, &QWebSocket::disconnected, [this] {
      closed_ = true;
      closeCode_ = ws_.closeCode();
    });
    QObject::connect(&ws_, &QWebSocket::connected, [this] { open_ = true; });
  }
  QWebSocket& ws() { return ws_; }

  void Open(int port, const std::string& scheme = "ws") {
    ws_.open(QUrl(QString::fromStdString(scheme + "://127.0.0.1:" + std::to_string(port))));
  }
  // Opens and waits for the greeting.
  bool Connect(int port, const std::string& scheme = "ws") {
    Open(port, scheme);
    return WaitFor([&] { return !frames_.empty() || closed_; }) && !frames_.empty();
  }
  void Send(const std::string& text) { ws_.sendTextMessage(QString::fromStdString(text)); }
  void Close() { ws_.close(); }

  // Whole messages received (text frames joined until the last one).
  const std::vector<std::string>& Messages() const { return frames_; }
  int FrameCount() const { return frameCount_; }
  bool IsOpen() const { return open_ && !closed_; }
  bool Closed() const { return closed_; }
  int CloseCode() const { return closeCode_; }
  bool WaitMessages(std::size_t n, int ms = 30000) {
    return WaitFor([&] { return frames_.size() >= n; }, ms);
  }

 private:
  QWebSocket ws_;
  std::vector<std::string> frames_;
  std::string partial_;
  int frameCount_ = 0;
  bool open_ = false;
  bool closed_ = false;
  int closeCode_ = -1;
};

using logtest::LogRecorder;

}  // namespace wstest
