// Test peer for the log protocol: starts scripts/fakelogserver.py (a ZeroMQ ROUTER on
// a free loopback port, with its own decoder and checksum) and talks to it over its
// JSON-lines stdin/stdout. Any test in tests/b1 can use it:
//
//   FakeLogServer srv;                        // starts the script, waits for its port
//   CloudLog::Connect(srv.Endpoint(), "svc");
//   auto m = srv.WaitFor([](const FakeLogMessage& m) { return m.Text == "connected"; });
//   srv.Command(-6, {}, "svc");               // ping; the reply arrives as a message
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rtl {
class TJSONObject;
}

// One event line of the fake server, with the fields of a received message.
struct FakeLogMessage {
  std::string Event;             // "message", "bad_message", "sent", "error"
  int Frames = 0;                // frames after the routing identity
  std::vector<int> FrameSizes;
  int Command = -1;              // framing byte
  std::string Service;
  std::string RecordHex;
  std::vector<std::pair<int, int>> Tags;  // (tag, wire type) in wire order
  // TxLogMessageProtocol fields
  std::string Text;
  int Level = -100;
  std::uint32_t ProcessId = 0;
  std::uint32_t ThreadId = 0;
  std::string AppName;
  double TimeStamp = 0;
  int DataFormat = -100;
  bool HasData = false;
  std::vector<std::uint8_t> Data;
  std::string LogClass;
  double ClientID = 0;
  bool HasMessageData = false;
  // Decoded payload: text of formats 1, 3, -4, -5, -6
  std::string PayloadText;
  std::shared_ptr<rtl::TJSONObject> Json;  // the whole line

  bool HasTag(int tag) const;
};

class FakeLogServer {
 public:
  // bind: the endpoint to bind (default: a free loopback port).
  explicit FakeLogServer(const std::string& bind = "tcp://127.0.0.1:0");
  ~FakeLogServer();
  FakeLogServer(const FakeLogServer&) = delete;
  FakeLogServer& operator=(const FakeLogServer&) = delete;

  const std::string& Endpoint() const { return endpoint_; }
  int Port() const { return port_; }

  using Pred = std::function<bool(const FakeLogMessage&)>;
  // Waits for the next received "message" line matching pred (earlier lines that do
  // not match are kept for later calls); nullopt on timeout. The default time-outs only
  // bound a failure: a sanitizer build on a loaded machine is slow.
  std::optional<FakeLogMessage> WaitFor(Pred pred, std::chrono::milliseconds timeout =
                                                       std::chrono::milliseconds(30000));
  // Waits until `count` messages matching pred have arrived; returns them in order.
  std::vector<FakeLogMessage> WaitForCount(Pred pred, std::size_t count,
                                           std::chrono::milliseconds timeout =
                                               std::chrono::milliseconds(60000));
  // All messages (also bad ones) seen so far and not yet taken.
  std::vector<FakeLogMessage> Pending();
  // Drops what arrived so far.
  void Clear();
  // Count of "bad_message" lines seen.
  int BadCount();

  // Requests (see the script's header); each waits for the script's "sent".
  bool Command(int cmd, const std::vector<std::uint8_t>& args, const std::string& service,
               int framing = 4);
  bool Ovi(const std::string& text, const std::string& service);
  bool Raw(const std::vector<std::vector<std::uint8_t>>& frames, const std::string& checksum);
  bool Big(std::size_t size);
  bool Ready(const std::string& id);
  bool Heartbeat();
  bool DisconnectClient();

 private:
  bool Request(const std::string& json);
  void ReadLoop();

  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string endpoint_;
  int port_ = 0;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable cv_;
  // Received messages in arrival order, each with its arrival number, so a waiter
  // tests each message against its predicate once, not again on every wake-up.
  struct Received {
    std::uint64_t seq;
    FakeLogMessage m;
  };
  std::deque<Received> messages_;
  std::uint64_t nextSeq_ = 0;
  // The first message at or after arrival number `from` that matches `pred` is moved
  // out; `from` becomes the number of the next unseen arrival. Called under lock_.
  std::optional<FakeLogMessage> TakeMatch(const std::function<bool(const FakeLogMessage&)>& pred,
                                          std::uint64_t& from);
  std::deque<FakeLogMessage> replies_;  // "sent" / "error"
  int bad_ = 0;
  bool eof_ = false;
};

// Hex helpers for golden bytes.
std::string ToHex(const std::vector<std::uint8_t>& b);
std::vector<std::uint8_t> FromHex(const std::string& hex);
