// Records per second through CloudLog.Send to a local ROUTER socket, against the same
// frames sent through a bare DEALER socket. Prints both rates and their ratio.
//
//   bench_cloudlog [--benchmark_* options]
// On a busy machine run both sides several times, interleaved; the summary takes the
// median rate of each side:
//   bench_cloudlog --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "x.CloudLogging.h"
#include "x.LogProtocol.h"
#include "x.ZMQProtocol.h"

namespace {

// Records per timed iteration. Both benchmarks wait until the router has counted the whole batch
// before the next one starts, so the rates cover delivery and not just queueing.
constexpr int kRecords = 200000;
const std::string kText = "benchmark record with a short text of some length";

// A ROUTER on a free loopback port that counts the messages it receives.
class CountingRouter {
 public:
  // Port 0 lets the system pick a free port, so the real endpoint can only be read after the bind.
  // The thread starts last, and from then on it alone uses the socket, which ZeroMQ does not allow
  // two threads to share freely.
  CountingRouter() : sock_(ctx_, zmq::socket_type::router) {
    sock_.set(zmq::sockopt::linger, 0);
    sock_.set(zmq::sockopt::rcvhwm, 0);
    sock_.bind("tcp://127.0.0.1:0");
    endpoint_ = sock_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this] { Run(); });
  }
  // The join must come before the members are destroyed, since Run uses them; when idle, the
  // thread sees the flag within one 10 ms poll.
  ~CountingRouter() {
    stop_ = true;
    thread_.join();
  }
  const std::string& Endpoint() const { return endpoint_; }
  std::uint64_t Count() const { return count_.load(); }
  bool WaitFor(std::uint64_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (count_.load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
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

void BM_CloudLogSend(benchmark::State& state) {
  CountingRouter router;
  CloudLog::Initialize();
  // The bound is fifty times one batch; a full queue drops its oldest messages, and the wait for
  // the batch would then time out.
  CloudLog::fonLoggerCreate = [](rtl::TObject*, TxCloudLogger* lg) { lg->SetQueueLimit(10'000'000); };
  CloudLog::Connect(router.Endpoint(), "bench");
  // Waits for a first message before timing starts. What has arrived by then becomes the base:
  // with base 1, the iterations wait for 200001, 400001 and so on.
  router.WaitFor(1);
  std::uint64_t base = router.Count();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) CloudLog::Send(kText, TxLogLevel::Error);
    sent += kRecords;
    if (!router.WaitFor(base + sent)) state.SkipWithError("records lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["dropped"] = static_cast<double>(CloudLog::DroppedCount());
  CloudLog::Finalize();
  CloudLog::fonLoggerCreate = nullptr;
}

void BM_BareDealer(benchmark::State& state) {
  CountingRouter router;
  zmq::context_t ctx{1};
  zmq::socket_t s(ctx, zmq::socket_type::dealer);
  s.set(zmq::sockopt::linger, 0);
  // The same limits as the client's own sockets. A DEALER at its high water mark blocks in send
  // instead of dropping.
  s.set(zmq::sockopt::sndhwm, kZMQHighWaterMark);
  s.set(zmq::sockopt::rcvhwm, kZMQHighWaterMark);
  s.set(zmq::sockopt::ipv6, 1);
  s.connect(router.Endpoint());
  // The same five frames the facade sends, built once.
  TxLogMessageProtocol m;
  m.MessageText = kText;
  m.Level = 3;
  m.AppName = "bench_cloudlog";
  TZMQFrames frames = {{}, {5}, {'b', 'e', 'n', 'c', 'h'}, m.Encode()};
  // The checksum is computed over the four frames before it is appended as the fifth; the empty
  // delimiter adds no bytes to it.
  frames.push_back(ZMQChecksumFrame(frames));
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i)
      for (std::size_t f = 0; f < frames.size(); ++f)
        s.send(zmq::const_buffer(frames[f].data(), frames[f].size()),
               f + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    sent += kRecords;
    if (!router.WaitFor(sent)) state.SkipWithError("records lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  s.close();
}

// Wall time is used because much of the work runs on other threads, which the calling thread's CPU
// time would miss.
BENCHMARK(BM_CloudLogSend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareDealer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the items/s of every run of each benchmark, to print the medians and their
// ratio at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // With repetitions the library also reports mean, median and deviation rows, which must not
      // enter the rates. The function name carries no suffix for options such as the minimum time,
      // so it matches the names main looks up.
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name].push_back(it->second.value);
    }
  }
  // Sorts a copy. Rates 10, 20, 40, 50 give (20 + 40) / 2 = 30; three rates give the middle one. A
  // benchmark without runs, for example one filtered out, gives 0.
  double Median(const std::string& name) const {
    auto it = rates.find(name);
    if (it == rates.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double facade = reporter.Median("BM_CloudLogSend"), bare = reporter.Median("BM_BareDealer");
  std::printf("CloudLog.Send: %.0f records/s\nbare DEALER:   %.0f records/s  (medians of %zu and %zu runs)\n",
              facade, bare, reporter.rates["BM_CloudLogSend"].size(), reporter.rates["BM_BareDealer"].size());
  // Without a bare rate there is nothing to divide by, so the ratio is left out.
  if (bare > 0) std::printf("ratio facade/bare: %.2f (goal >= 0.80)\n", facade / bare);
  benchmark::Shutdown();
  return 0;
}
