// Client side of the ZeroMQ framing used by the log connection: one DEALER socket,
// a protocol thread that connects, polls every 5 ms, dispatches the framing commands
// and flushes a locked send queue, and the MurmurHash2A checksum frame that closes
// every message in both directions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using TZMQFrame = std::vector<std::uint8_t>;
using TZMQFrames = std::vector<TZMQFrame>;

// Connection states of the protocol thread, in this order.
enum class TZMQState : std::int32_t {
  Idle = 0,
  Bind = 1,
  Connect = 2,
  Connected = 3,
  Disconnect = 4,
  Disconnected = 5,
  Shutdown = 6
};

const char* ZMQStateName(TZMQState s);

// One-byte framing commands (second frame of every message).
enum class TZMQCommand : std::uint8_t {
  Ready = 1,
  Heartbeat = 2,
  Disconnect = 3,
  WorkerMessage = 4,
  ClientMessage = 5
};

// MurmurHash2A, seed 0, computed incrementally over any number of byte blocks; the
// result equals the hash of the blocks concatenated.
class TMurmurHash2A {
 public:
  void Add(const void* data, std::size_t size);
  void Add(const TZMQFrame& f) { Add(f.data(), f.size()); }
  std::uint32_t End() const;  // does not change the state
  static std::uint32_t Hash(const void* data, std::size_t size);

 private:
  std::uint32_t h_ = 0;
  std::uint64_t total_ = 0;
  std::uint8_t tail_[4] = {0, 0, 0, 0};
  std::size_t tailLen_ = 0;
};

// The 4-byte little-endian checksum frame over the given frames.
TZMQFrame ZMQChecksumFrame(const TZMQFrames& frames);
// Verifies and removes the trailing checksum frame; false when it is missing, not
// 4 bytes long or does not match.
bool ZMQCheckAndStripChecksum(TZMQFrames& frames);

// Socket options applied to every DEALER socket of the client.
constexpr int kZMQLinger = 0;
constexpr int kZMQHighWaterMark = 10000;

// The client protocol: owns the socket and the protocol thread. Subclasses receive
// every log command through DoRecv on the protocol thread.
class TZMQClientProtocol {
 public:
  TZMQClientProtocol();
  virtual ~TZMQClientProtocol();
  TZMQClientProtocol(const TZMQClientProtocol&) = delete;
  TZMQClientProtocol& operator=(const TZMQClientProtocol&) = delete;

  // Asks the protocol thread to (re)connect to the endpoint and waits, looking every
  // 5 ms, until it reports Connected or Idle or waitMs have passed. Before the old
  // socket closes, its queued messages get a short bounded chance to go out.
  void Connect(const std::string& endpoint, int waitMs = 5000);

  TZMQState State() const { return state_.load(); }
  std::string Endpoint() const;
  std::string SelfId() const;
  // Time of the last Heartbeat command (steady clock); zero when none came.
  std::chrono::steady_clock::time_point LastHeartbeat() const;

  // Queues one message: the empty delimiter frame is put in front here and the
  // checksum frame appended when it is sent. Never blocks on the network. When the
  // queue is full the oldest message is dropped (and counted).
  void SendFrames(TZMQFrames frames);
  // The same for the frames {command}, service, record (the form of every log record
  // and reply), without building them first: encode(std::vector<std::uint8_t>& out)
  // appends the record's bytes to out.
  template <class Encode>
  void SendRecord(std::uint8_t command, std::string_view service, Encode&& encode) {
    std::vector<std::uint8_t> packed = TakeBuffer();
    packed.push_back(command);
    packed.insert(packed.end(), service.begin(), service.end());
    encode(packed);
    QueueRecord(std::move(packed), service.size());
  }

  // Bound of the send queue (messages) and the count of messages dropped from it.
  void SetQueueLimit(std::size_t limit);
  std::size_t QueueLimit() const;
  std::uint64_t DroppedCount() const;
  std::size_t QueuedCount() const;

  // Pause after a Disconnect command before connecting again (default 5500 ms), and
  // after a connect that failed (default 1000 ms).
  void SetReconnectDelayMs(int ms) { reconnectDelayMs_.store(ms); }
  void SetRetryDelayMs(int ms) { retryDelayMs_.store(ms); }
  // Longest time the last messages may take to go out when the socket is closed
  // for good or moved to another endpoint (default 500 ms).
  void SetCloseFlushMs(int ms) { closeFlushMs_.store(ms); }

  // Counts of received messages dropped for a bad checksum or framing, and the
  // message of the last such failure ("Unexpected frame in ZMQ message." for a
  // framing command that is not one byte long).
  std::uint64_t ReceiveErrors() const { return recvErrors_.load(); }
  std::string LastReceiveError() const;

 protected:
  // A log command (framing command other than 1 to 3): frames after the framing
  // command, in order (service, record, ...). Runs on the protocol thread; an
  // exception thrown here drops the command.
  virtual void DoRecv(std::uint8_t command, TZMQFrames& frames) = 0;

  // Stops and joins the protocol thread (flushing briefly first); subclasses call it
  // from their destructor so that DoRecv never runs on a half-destroyed object.
  void Terminate();
  bool Terminating() const;

 public:
  // True on this client's own protocol thread.
  bool IsProtocolThread() const;


 private:
  struct Impl;
  void Run();
  void Queue(std::vector<std::uint8_t> packed);
  // An empty buffer for the next message of this thread (one that was sent before,
  // when there is one).
  static std::vector<std::uint8_t> TakeBuffer();
  // Completes and queues a buffer holding the bytes of {command}, service, record.
  void QueueRecord(std::vector<std::uint8_t> packed, std::size_t serviceSize);
  std::unique_ptr<Impl> impl_;
  std::atomic<TZMQState> state_{TZMQState::Idle};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> recvErrors_{0};
  std::atomic<int> reconnectDelayMs_{5500};
  std::atomic<int> retryDelayMs_{1000};
  std::atomic<int> closeFlushMs_{500};
  std::thread thread_;
  std::thread::id protoId_;  // fixed once the thread runs
};
