// A flood of records from several threads, counted at a real ROUTER socket: every
// record arrives once, whole (checksum and record decode), each thread's in the order
// sent, and nothing is dropped below the queue limit. QueuedCount() counts a record
// until it is with the socket: it never reads 0 while the peer takes nothing and the
// socket is full, and closing the facade once it reads 0 loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "x.CloudLogging.h"
#include "x.LogProtocol.h"
#include "x.ZMQProtocol.h"
#include "../time_scale.h"

using namespace std::chrono_literals;

namespace {

// Receives every message on its own thread, once Start() was called, and keeps the
// frames after the routing identity, to be checked once the flood is over. Until then
// it takes nothing, and its small buffers fill soon.
class TRouter {
 public:
  TRouter() : sock_(ctx_, zmq::socket_type::router) {
    sock_.set(zmq::sockopt::linger, 0);
    sock_.set(zmq::sockopt::rcvhwm, 100);
    sock_.set(zmq::sockopt::rcvbuf, 64 * 1024);
    sock_.bind("tcp://127.0.0.1:0");
    endpoint_ = sock_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this] { Run(); });
  }
  ~TRouter() {
    stop_ = true;
    thread_.join();
  }
  const std::string& Endpoint() const { return endpoint_; }
  void Start() { reading_ = true; }
  std::size_t Count() const { return count_.load(); }
  // Waits until `n` messages came, or until none came for `quiet`.
  void WaitFor(std::size_t n, std::chrono::milliseconds quiet) const {
    std::size_t last = Count();
    auto lastChange = std::chrono::steady_clock::now();
    while (Count() < n && std::chrono::steady_clock::now() - lastChange < quiet) {
      std::this_thread::sleep_for(5ms);
      if (Count() != last) {
        last = Count();
        lastChange = std::chrono::steady_clock::now();
      }
    }
  }
  std::vector<TZMQFrames> Take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::move(messages_);
  }

 private:
  void Run() {
    zmq::pollitem_t items[] = {{static_cast<void*>(sock_), 0, ZMQ_POLLIN, 0}};
    std::vector<zmq::message_t> parts;
    while (!stop_) {
      if (!reading_) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      zmq::poll(items, 1, 10ms);
      if (!(items[0].revents & ZMQ_POLLIN)) continue;
      for (;;) {
        parts.clear();
        if (!zmq::recv_multipart(sock_, std::back_inserter(parts), zmq::recv_flags::dontwait)) break;
        TZMQFrames frames;
        for (std::size_t i = 1; i < parts.size(); ++i) {
          const auto* d = static_cast<const std::uint8_t*>(parts[i].data());
          frames.emplace_back(d, d + parts[i].size());
        }
        std::lock_guard<std::mutex> g(lock_);
        messages_.push_back(std::move(frames));
        count_.store(messages_.size());
      }
    }
  }

  zmq::context_t ctx_{1};
  zmq::socket_t sock_;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{false};
  std::atomic<std::size_t> count_{0};
  std::mutex lock_;
  std::vector<TZMQFrames> messages_;
  std::thread thread_;
};

}  // namespace

TEST(Flood, EveryRecordArrivesInOrderAfterQueuedCountReadsZero) {
  TRouter router;
  CloudLog::Initialize();
  CloudLog::Connect(router.Endpoint(), "flood");
  // Below the queue limit all together, and far more than the socket and the
  // connection's buffers hold.
  const int threads = 4, per = 10000;
  const std::string pad(1000, '.');
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t, &pad] {
      const std::string prefix = "f" + std::to_string(t) + " ";
      for (int i = 0; i < per; ++i)
        CloudLog::Send(prefix + std::to_string(i) + " " + pad, TxLogLevel::Error);
    });
  for (auto& t : ts) t.join();

  // The peer takes nothing: the records wait, and are counted, while the protocol
  // thread keeps trying to hand them on.
  std::size_t least = CloudLog::QueuedCount();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300 * kMsScale);
       std::chrono::steady_clock::now() < end;)
    least = std::min(least, CloudLog::QueuedCount());
  EXPECT_GT(least, 0u) << "QueuedCount() read 0 with the peer taking nothing";

  router.Start();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (CloudLog::QueuedCount() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(CloudLog::QueuedCount(), 0u);
  EXPECT_EQ(CloudLog::DroppedCount(), 0u);
  CloudLog::Finalize();  // right away: what QueuedCount() no longer counts must get out

  const std::size_t expected = 1 + static_cast<std::size_t>(threads) * per;  // with "connected"
  router.WaitFor(expected, std::chrono::milliseconds(5000 * kMsScale));
  auto messages = router.Take();
  EXPECT_EQ(messages.size(), expected);
  std::map<int, int> next;
  std::size_t floods = 0;
  for (auto& frames : messages) {
    ASSERT_EQ(frames.size(), 5u);
    ASSERT_TRUE(ZMQCheckAndStripChecksum(frames));
    EXPECT_EQ(std::string(frames[2].begin(), frames[2].end()), "flood");
    TxLogMessageProtocol rec;
    rec.Decode(frames[3]);
    if (rec.MessageText == "connected") continue;
    ASSERT_EQ(rec.MessageText[0], 'f');
    const int t = std::stoi(rec.MessageText.substr(1));
    const int i = std::stoi(rec.MessageText.substr(rec.MessageText.find(' ') + 1));
    ASSERT_EQ(rec.MessageText.substr(rec.MessageText.size() - pad.size()), pad);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++floods;
  }
  EXPECT_EQ(floods, static_cast<std::size_t>(threads) * per);
}
