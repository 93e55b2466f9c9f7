// Records per second through CloudLog.Send to a local ROUTER socket, against the same
// five frames sent one by one through a bare DEALER socket to another ROUTER. A side's
// time runs from its first send until its ROUTER has counted every record. The sides
// run in interleaved rounds (the order turns every round); prints each round, the
// medians of both sides, the ratio of the medians and the median of the rounds' own
// ratios. With threads > 1 a third side sends through CloudLog.Send from that many
// threads at once (not in the ratio: the bare socket serves one thread only).
//
//   bench_cloudlog [records per round=200000] [rounds=7] [threads=1]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "x.CloudLogging.h"
#include "x.LogProtocol.h"
#include "x.ZMQProtocol.h"
#include "bench_stats.h"

namespace {

using benchstats::Median;
using benchstats::LoadAverage;

using Clock = std::chrono::steady_clock;

const std::string kText = "benchmark record with a short text of some length";

// A ROUTER on a free loopback port that counts the messages it receives.
class CountingRouter {
 public:
  CountingRouter() : sock_(ctx_, zmq::socket_type::router) {
    sock_.set(zmq::sockopt::linger, 0);
    sock_.set(zmq::sockopt::rcvhwm, 0);
    sock_.bind("tcp://127.0.0.1:0");
    endpoint_ = sock_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this] { Run(); });
  }
  ~CountingRouter() {
    stop_ = true;
    thread_.join();
  }
  const std::string& Endpoint() const { return endpoint_; }
  std::uint64_t Count() const { return count_.load(); }
  bool WaitFor(std::uint64_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    auto until = Clock::now() + timeout;
    while (count_.load() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }

 private:
  void Run() {
    zmq::pollitem_t items[] = {{static_cast<void*>(sock_), 0, ZMQ_POLLIN, 0}};
    std::vector<zmq::message_t> parts;
    while (!stop_) {
      zmq::poll(items, 1, std::chrono::milliseconds(10));
      if (!(items[0].revents & ZMQ_POLLIN)) continue;
      // Drains everything waiting before polling again, so a burst costs one poll. All frames of a
      // message arrive together and count as one.
      for (;;) {
        parts.clear();
        auto r = zmq::recv_multipart(sock_, std::back_inserter(parts), zmq::recv_flags::dontwait);
        if (!r) break;
        count_.fetch_add(1);
      }
    }
    sock_.close();
  }

  zmq::context_t ctx_{1};
  zmq::socket_t sock_;
  std::string endpoint_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> count_{0};
};

// One side of the benchmark: sends `n` records, returns records per second (0 when
// records were lost).
class Side {
 public:
  virtual ~Side() = default;
  virtual double Round(int n) = 0;
};

// CloudLog.Send, n records in all, from one thread or several at once.
class Facade : public Side {
 public:
  Facade() {
    CloudLog::Initialize();
    CloudLog::fonLoggerCreate = [](rtl::TObject*, TxCloudLogger* lg) { lg->SetQueueLimit(10'000'000); };
    CloudLog::Connect(router_.Endpoint(), "bench");
    router_.WaitFor(1);
    expected_ = router_.Count();
  }
  ~Facade() override {
    CloudLog::Finalize();
    CloudLog::fonLoggerCreate = nullptr;
  }
  double Round(int n) override { return Round(n, 1); }
  double Round(int n, int threads) {
    const int per = n / threads;
    const auto t0 = Clock::now();
    if (threads == 1) {
      for (int i = 0; i < per; ++i) CloudLog::Send(kText, TxLogLevel::Error);
    } else {
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; ++t)
        ts.emplace_back([per] {
          for (int i = 0; i < per; ++i) CloudLog::Send(kText, TxLogLevel::Error);
        });
      for (auto& t : ts) t.join();
    }
    expected_ += static_cast<std::uint64_t>(per) * threads;
    if (!router_.WaitFor(expected_) || CloudLog::DroppedCount() != 0) return 0;
    return per * threads / std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  CountingRouter router_;
  std::uint64_t expected_ = 0;
};

// The same frames, built once, sent blocking one by one on a DEALER with the client's
// socket options.
class BareDealer : public Side {
 public:
  BareDealer() : s_(ctx_, zmq::socket_type::dealer) {
    s_.set(zmq::sockopt::linger, 0);
    s_.set(zmq::sockopt::sndhwm, kZMQHighWaterMark);
    s_.set(zmq::sockopt::rcvhwm, kZMQHighWaterMark);
    s_.set(zmq::sockopt::ipv6, 1);
    s_.connect(router_.Endpoint());
    TxLogMessageProtocol m;
    m.MessageText = kText;
    m.Level = 3;
    m.AppName = "bench_cloudlog";
    frames_ = {{}, {5}, {'b', 'e', 'n', 'c', 'h'}, m.Encode()};
    frames_.push_back(ZMQChecksumFrame(frames_));
  }
  ~BareDealer() override { s_.close(); }
  double Round(int n) override {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      for (std::size_t f = 0; f < frames_.size(); ++f)
        s_.send(zmq::const_buffer(frames_[f].data(), frames_[f].size()),
                f + 1 < frames_.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    sent_ += static_cast<std::uint64_t>(n);
    if (!router_.WaitFor(sent_)) return 0;
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  CountingRouter router_;
  zmq::context_t ctx_{1};
  zmq::socket_t s_;
  TZMQFrames frames_;
  std::uint64_t sent_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = std::max(1, argc > 1 ? std::atoi(argv[1]) : 200000);
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 7);
  const int threads = std::max(1, argc > 3 ? std::atoi(argv[3]) : 1);
  std::printf("log client benchmark: %d records of %zu text bytes per round, %d rounds\n", n, kText.size(),
              rounds);
  std::printf("machine: %u cores, load %s at the start\n", std::thread::hardware_concurrency(),
              LoadAverage().c_str());
  Facade facade;
  BareDealer bare;
  std::vector<double> f, b, m, paired;
  // A first short round of each warms sockets, buffers and the allocator.
  facade.Round(n / 10);
  bare.Round(n / 10);
  for (int r = 0; r < rounds; ++r) {
    double rf, rb, rm = 0;
    if (r % 2 == 0) {
      rf = facade.Round(n);
      rb = bare.Round(n);
    } else {
      rb = bare.Round(n);
      rf = facade.Round(n);
    }
    if (threads > 1) rm = facade.Round(n, threads);
    std::printf("  round %d: CloudLog.Send %9.0f/s   bare DEALER %9.0f/s   ratio %.2f", r + 1, rf, rb,
                rb > 0 ? rf / rb : 0);
    if (threads > 1) std::printf("   CloudLog.Send, %d threads %9.0f/s", threads, rm);
    std::printf("   (load %s)\n", LoadAverage().c_str());
    if (rf == 0 || rb == 0) std::printf("  records lost in round %d\n", r + 1);
    f.push_back(rf);
    b.push_back(rb);
    m.push_back(rm);
    if (rb > 0) paired.push_back(rf / rb);
  }
  const double mf = Median(f), mb = Median(b);
  std::printf("medians of %d rounds:\n", rounds);
  std::printf("  CloudLog.Send:                   %10.0f records/s\n", mf);
  std::printf("  bare DEALER:                     %10.0f records/s\n", mb);
  if (threads > 1) std::printf("  CloudLog.Send from %2d threads:   %10.0f records/s\n", threads, Median(m));
  std::printf("  ratio of the medians:            %10.2f (goal >= 1.0)\n", mb > 0 ? mf / mb : 0);
  std::printf("  median of the rounds' ratios:    %10.2f\n", Median(paired));
  std::printf("machine: load %s at the end\n", LoadAverage().c_str());
  return 0;
}
