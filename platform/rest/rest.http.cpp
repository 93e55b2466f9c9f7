#include "rest.http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "rest.json.h"
#include "settings.h"
#include "strutils.h"

namespace rest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

IHttpHandler::~IHttpHandler() = default;

RTL_CLASS(THttpDispatcher, rtl::TObject)
  .readonly("Active", &THttpDispatcher::Active)
  .readonly("Port", &THttpDispatcher::Port)
  .readonly("URL", &THttpDispatcher::URL)
RTL_END

// ---- base URL ------------------------------------------------------------------------

TBaseURL ParseBaseURL(const std::string& url) {
  TBaseURL u;
  std::size_t p = url.find("://");
  if (p == std::string::npos) throw EServerError("Invalid base URL \"" + url + "\": no scheme");
  u.Scheme = rtl::LowerCase(url.substr(0, p));
  if (u.Scheme != "http" && u.Scheme != "https")
    throw EServerError("Invalid base URL \"" + url + "\": scheme must be http or https");
  std::string rest = url.substr(p + 3);
  std::size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  u.Path = slash == std::string::npos ? std::string() : rest.substr(slash);
  while (!u.Path.empty() && u.Path.back() == '/') u.Path.pop_back();
  std::string portText;
  // An IPv6 host is bracketed because its own colons would be taken for the port separator; Host
  // is stored without the brackets.
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string::npos) throw EServerError("Invalid base URL \"" + url + "\": bad IPv6 host");
    u.Host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') throw EServerError("Invalid base URL \"" + url + "\": bad port");
      portText = hostport.substr(close + 2);
    }
  } else {
    std::size_t colon = hostport.rfind(':');
    u.Host = hostport.substr(0, colon);
    if (colon != std::string::npos) portText = hostport.substr(colon + 1);
  }
  if (u.Host.empty()) throw EServerError("Invalid base URL \"" + url + "\": no host");
  if (portText.empty()) u.Port = u.Tls() ? 443 : 80;
  else {
    char* end = nullptr;
    long v = std::strtol(portText.c_str(), &end, 10);
    // *end rejects trailing characters, as in "80x". Port 0 is accepted and makes Start take a
    // port chosen by the system.
    if (!end || *end || v < 0 || v > 65535) throw EServerError("Invalid base URL \"" + url + "\": bad port");
    u.Port = static_cast<int>(v);
  }
  return u;
}

// ---- bodies ----------------------------------------------------------------------------

namespace {

constexpr std::size_t kMemoryPart = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// Request body: in memory, or (raw-stream bodies beyond kMemoryPart) in a temporary file.
struct SpillBody {
  struct value_type {
    bool spill = false;  // may go to disk
    std::string mem;
    std::unique_ptr<TFileStream> file;
  };
  struct reader {
    value_type& v;
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : v(b) {}
    // The header is read on its own first, so OnHeader has already set spill when this runs. A
    // chunked body has no length; it starts in memory and may move to a file in put.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      try {
        if (v.spill && length && *length > kMemoryPart) v.file.reset(TFileStream::NewTemporary());
        else if (length) v.mem.reserve(static_cast<std::size_t>(*length));
      } catch (const std::exception&) {
        ec = beast::errc::make_error_code(beast::errc::io_error);
      }
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t total = 0;
      try {
        for (auto b : beast::buffers_range_ref(buffers)) {
          const char* d = static_cast<const char*>(b.data());
          // What was buffered goes to the file first, which keeps the byte order. With 60 KiB held
          // and 8 KiB arriving, 68 KiB would pass the 64 KiB limit, so all of it ends up in the
          // file.
          if (!v.file && v.spill && v.mem.size() + b.size() > kMemoryPart) {
            v.file.reset(TFileStream::NewTemporary());
            v.file->Write(v.mem.data(), v.mem.size());
            v.mem.clear();
            v.mem.shrink_to_fit();
          }
          if (v.file) v.file->Write(d, b.size());
          else v.mem.append(d, b.size());
          total += b.size();
        }
      } catch (const std::exception&) {
        // A failed disk write becomes an error code, which reaches OnReadError and closes the
        // connection.
        ec = beast::errc::make_error_code(beast::errc::io_error);
      }
      return total;
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// Answer body read from a stream in pieces; a stream shorter than announced fails the
// write, so the peer never takes a short body for the whole one.
struct StreamBody {
  struct value_type {
    std::unique_ptr<TStream> stream;
    std::uint64_t length = 0;
  };
  static std::uint64_t size(const value_type& v) { return v.length; }
  class writer {
   public:
    using const_buffers_type = net::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& b) : fB(b), fLeft(b.length) {}
    void init(beast::error_code& ec) {
      ec = {};
      fBuf.reset(new char[kChunk]);
    }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (fLeft == 0) return boost::none;
      std::size_t n = 0;
      try {
        // The cap at fLeft keeps bytes beyond the announced length from being sent, even if the
        // stream has grown meanwhile.
        n = fB.stream->Read(fBuf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, fLeft)));
      } catch (const std::exception&) {
        ec = beast::errc::make_error_code(beast::errc::io_error);
        return boost::none;
      }
      if (n == 0) {
        ec = beast::errc::make_error_code(beast::errc::io_error);
        return boost::none;
      }
      fLeft -= n;
      // The flag tells the serializer whether more follows: with full reads, 100 KiB goes out as
      // 64 KiB with true and then 36 KiB with false.
      return std::make_pair(net::const_buffer(fBuf.get(), n), fLeft > 0);
    }

   private:
    // Refers into the message, so the message must outlive the serializer; WriteLoop carries both
    // along.
    const value_type& fB;
    std::uint64_t fLeft;
    std::unique_ptr<char[]> fBuf;
  };
};

// Body and header limits are in bytes. A session reads them once in its constructor, so a
// connection keeps the same values for its whole life.
struct Limits {
  std::uint64_t json = 16u << 20;
  std::uint64_t stream = 1u << 30;
  std::uint32_t header = 16 * 1024;
  std::chrono::seconds idle{30};
};

Limits ReadLimits() {
  Limits l;
  // Settings are bounded before the casts: a negative body limit becomes 0 instead of wrapping to
  // a huge unsigned value, a header limit of 100 becomes 512, and an idle timeout of 0 becomes one
  // second.
  l.json = static_cast<std::uint64_t>(std::max<std::int64_t>(0, rtl::settings::Int("rest-json-limit", 16 << 20)));
  l.stream = static_cast<std::uint64_t>(std::max<std::int64_t>(0, rtl::settings::Int("rest-stream-limit", 1 << 30)));
  l.header = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rtl::settings::Int("rest-header-limit", 16384), 512, 1 << 24));
  l.idle = std::chrono::seconds(std::clamp<std::int64_t>(rtl::settings::Int("rest-idle-timeout", 30), 1, 86400));
  return l;
}

// Makes `r` the JSON error answer of `status`, with the handler's common headers.
void ErrorAnswer(THttpResponse& r, int status, std::string_view message, IHttpHandler* h) {
  // Starting afresh discards whatever the handler had filled in before it threw, such as headers
  // or a stream.
  r = THttpResponse{};
  r.Status = status;
  r.ContentType = "application/json";
  r.Body = ErrorJSON(status, message);
  if (h) h->Decorate(r);
}

// Lets the dispatcher hold plain and TLS sessions in one list. Both calls post their work to the
// session's strand, so they can be made from other threads.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void CloseNow() = 0;
};

}  // namespace

// ---- dispatcher state ---------------------------------------------------------------------
//
// Threads: one event loop (io_context) per core, each run by a thread of its own; every
// connection belongs to one loop and its operations run right there, between reading the
// request and writing the answer, with no hand-off to another thread. A loop whose
// threads are all inside an operation for longer than a moment gets a helper thread that
// runs the loop meanwhile, so a slow operation never holds up the other connections of
// its loop; the helper leaves when the loop has a free thread again. The listening
// sockets have a loop and thread of their own that runs no operation, so connections are
// taken however busy the loops are, and Stop closes them without waiting for a loop.

namespace {

// Every thread of the dispatcher blocks SIGPIPE before anything else: a write to a peer
// that has gone answers EPIPE instead of ending the process, whatever the embedder has
// set for the signal (Asio's own writes pass MSG_NOSIGNAL, sendfile(2) has no such flag).
void BlockPipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Takes the SIGPIPE that a failed write left pending on this thread (it is blocked
// here), so that it is not delivered if the thread ever unblocks it.
void DropPendingPipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec none{0, 0};
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
}

using TClockNs = std::int64_t;
TClockNs NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A thread running a loop: since when it has been inside an operation (0: it is not).
struct TRunner {
  std::atomic<TClockNs> busySince{0};
};

struct TLoop {
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::thread thread;
  TRunner main;
  std::mutex lock;                 // guards runners
  std::vector<TRunner*> runners;   // main and the helpers lent to this loop now
};

// The loop and runner of the calling thread, while it runs one.
thread_local const void* tOwner = nullptr;
thread_local TRunner* tRunner = nullptr;
// The dispatcher whose listening sockets the calling thread runs.
thread_local const void* tAccepting = nullptr;

}  // namespace

struct THttpDispatcher::Impl : std::enable_shared_from_this<THttpDispatcher::Impl> {
  // A loop whose runners have all been inside an operation this long gets a helper.
  static constexpr TClockNs kStuckNs = 2'000'000;
  static constexpr auto kWatchEvery = std::chrono::milliseconds(2);
  // Helpers at most at once (operations in flight beyond the loops' own threads).
  static constexpr int kMaxHelpers = 64;
  // A parked helper with nothing to do ends after this long.
  static constexpr auto kHelperLinger = std::chrono::seconds(10);

  std::mutex lock;  // guards handler, acceptors, url, sessions list
  IHttpHandler* handler = nullptr;
  std::vector<std::unique_ptr<TLoop>> loops;
  std::atomic<unsigned> nextLoop{0};
  // The listening sockets' loop and its thread (acceptors, the resolver).
  std::unique_ptr<net::io_context> acceptIoc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> acceptGuard;
  std::thread acceptThread;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::shared_ptr<ssl::context> tls;
  std::atomic<bool> active{false};
  std::atomic<bool> stopping{false};
  // Counts every Start and Stop: a connection serves on (keep-alive, further requests)
  // only while it is the count of the Start that took it.
  std::atomic<unsigned> epoch{0};
  std::atomic<std::int32_t> port{0};
  std::atomic<std::int32_t> connections{0};
  std::string url;
  // Weak, so the list does not keep a finished session alive; sessions live through the shared
  // pointers in their pending handlers.
  std::vector<std::weak_ptr<SessionBase>> sessions;
  std::vector<std::unique_ptr<tcp::acceptor>> closed;  // freed when the threads are gone

  // The watcher and the helpers.
  std::mutex helperLock;  // guards everything down to helperWake
  std::condition_variable helperWake;
  bool endThreads = false;
  std::thread watcher;
  struct THelper {
    std::thread thread;
    TRunner runner;
    TLoop* loop = nullptr;  // lent to this loop; nullptr: parked
    bool done = false;
  };
  std::vector<std::unique_ptr<THelper>> helpers;

  void EnsureThreads() {
    if (!loops.empty()) return;
    const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < hw; ++i) {
      auto l = std::make_unique<TLoop>();
      l->guard.emplace(net::make_work_guard(l->ioc));
      l->runners.push_back(&l->main);
      loops.push_back(std::move(l));
    }
    for (auto& l : loops)
      l->thread = std::thread([this, lp = l.get()] {
        BlockPipeSignal();
        tOwner = this;
        tRunner = &lp->main;
        lp->ioc.run();
      });
    acceptIoc = std::make_unique<net::io_context>(1);
    acceptGuard.emplace(net::make_work_guard(*acceptIoc));
    acceptThread = std::thread([this] {
      BlockPipeSignal();
      tAccepting = this;
      acceptIoc->run();
    });
    watcher = std::thread([this] {
      BlockPipeSignal();
      Watch();
    });
  }

  bool OnAcceptThread() const { return tAccepting == this; }

  net::io_context& NextLoop() { return loops[nextLoop.fetch_add(1, std::memory_order_relaxed) % loops.size()]->ioc; }

  bool OnIoThread() const { return tOwner == this; }

  // Runs an operation on the calling loop thread, marked busy meanwhile.
  template <class F>
  void RunOperation(F&& f) {
    TRunner* r = tOwner == this ? tRunner : nullptr;
    if (r) r->busySince.store(NowNs(), std::memory_order_relaxed);
    struct Done {
      TRunner* r;
      ~Done() {
        if (r) r->busySince.store(0, std::memory_order_release);
      }
    } done{r};
    f();
  }

  // True when no thread is inside an operation.
  bool Quiet() {
    for (auto& l : loops) {
      std::lock_guard<std::mutex> g(l->lock);
      for (TRunner* r : l->runners)
        if (r->busySince.load() != 0) return false;
    }
    return true;
  }

  void Watch() {
    std::unique_lock<std::mutex> g(helperLock);
    while (!endThreads) {
      helperWake.wait_for(g, kWatchEvery);
      if (endThreads) break;
      // Helpers that ended are joined here.
      for (auto it = helpers.begin(); it != helpers.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = helpers.erase(it);
        } else {
          ++it;
        }
      }
      const TClockNs now = NowNs();
      for (auto& l : loops) {
        bool stuck = true;
        {
          std::lock_guard<std::mutex> lg(l->lock);
          for (TRunner* r : l->runners) {
            const TClockNs since = r->busySince.load(std::memory_order_relaxed);
            if (since == 0 || now - since < kStuckNs) {
              stuck = false;
              break;
            }
          }
        }
        if (stuck) Lend(*l);
      }
    }
  }

  // Lends a parked helper (or a new one) to `l`; with helperLock held.
  void Lend(TLoop& l) {
    THelper* h = nullptr;
    for (auto& x : helpers)
      if (!x->loop && !x->done) {
        h = x.get();
        break;
      }
    if (!h) {
      if (static_cast<int>(helpers.size()) >= kMaxHelpers) return;
      helpers.push_back(std::make_unique<THelper>());
      h = helpers.back().get();
      h->loop = &l;
      h->thread = std::thread([this, h] { Help(*h); });
    } else {
      h->loop = &l;
      helperWake.notify_all();
    }
    std::lock_guard<std::mutex> lg(l.lock);
    l.runners.push_back(&h->runner);
  }

  void Help(THelper& h) {
    BlockPipeSignal();
    tOwner = this;
    tRunner = &h.runner;
    std::unique_lock<std::mutex> g(helperLock);
    for (;;) {
      if (endThreads) break;
      if (!h.loop) {
        // Parked: wait to be lent again, or end after a while.
        if (!helperWake.wait_for(g, kHelperLinger, [&] { return endThreads || h.loop; })) break;
        continue;
      }
      TLoop& l = *h.loop;
      g.unlock();
      // Runs the loop until another of its runners is free (or the loop stops).
      for (;;) {
        if (l.ioc.run_one_for(std::chrono::milliseconds(20)) == 0 && l.ioc.stopped()) break;
        bool otherFree = false;
        {
          std::lock_guard<std::mutex> lg(l.lock);
          for (TRunner* r : l.runners)
            if (r != &h.runner && r->busySince.load() == 0) otherFree = true;
        }
        if (otherFree) break;
      }
      {
        std::lock_guard<std::mutex> lg(l.lock);
        l.runners.erase(std::remove(l.runners.begin(), l.runners.end(), &h.runner), l.runners.end());
      }
      g.lock();
      h.loop = nullptr;
      if (l.ioc.stopped()) break;
    }
    h.done = true;
  }

  void StopThreads() {
    {
      std::lock_guard<std::mutex> g(helperLock);
      endThreads = true;
    }
    helperWake.notify_all();
    if (watcher.joinable()) watcher.join();
    // No connection is taken any more, then the loops end.
    if (acceptIoc) {
      acceptGuard.reset();
      acceptIoc->stop();
      if (acceptThread.joinable()) acceptThread.join();
    }
    for (auto& l : loops) {
      l->guard.reset();
      l->ioc.stop();
    }
    for (auto& l : loops)
      if (l->thread.joinable()) l->thread.join();
    std::vector<std::unique_ptr<THelper>> hs;
    {
      std::lock_guard<std::mutex> g(helperLock);
      hs = std::move(helpers);
      helpers.clear();
    }
    for (auto& h : hs)
      if (h->thread.joinable()) h->thread.join();
  }

  void Track(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard<std::mutex> g(lock);
    // Expired entries are dropped at each new connection, so the list does not grow with the
    // number of connections served.
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [](const auto& w) { return w.expired(); }),
                   sessions.end());
    sessions.push_back(s);
  }

  // Returns owning pointers, so callers can use the sessions after the lock is released without
  // one being destroyed in between.
  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::shared_ptr<SessionBase>> out;
    for (auto& w : sessions)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }

  // Takes connections on `acc` for the Start counted `at` (on the accept thread).
  void Accept(tcp::acceptor* acc, unsigned at);
};

namespace {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<THttpDispatcher::Impl> d, Stream&& s, std::string remote, unsigned epoch)
      : fD(std::move(d)), fStream(std::move(s)), fRemote(std::move(remote)), fLimits(ReadLimits()), fEpoch(epoch) {
    ++fD->connections;
  }
  ~Session() override { --fD->connections; }

  void Run() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      // The handshake is timed too; otherwise a client that connects and stays silent would hold
      // the session for good.
      beast::get_lowest_layer(fStream).expires_after(fLimits.idle);
      fStream.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Close();
                                self->ReadHeader();
                              });
    } else {
      // Accept's handler runs on the acceptor's strand; this moves the first read to the
      // connection's own.
      net::dispatch(fStream.get_executor(), [self = this->shared_from_this()] { self->ReadHeader(); });
    }
  }

  // After Stop: a connection waiting for its next request is closed, unless the
  // request has begun to come in (it is answered, and the connection closed then).
  void CloseIfIdle() override {
    net::post(fStream.get_executor(), [self = this->shared_from_this()] {
      if (self->fIdle && !self->BytesWaiting()) beast::get_lowest_layer(self->fStream).cancel();
    });
  }
  void CloseNow() override {
    net::post(fStream.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->fStream).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->fStream).cancel();
    });
  }

 private:
  // Whether the server still serves this connection: it was taken since the last Start,
  // and no Stop came after.
  bool Serving() const { return fD->epoch.load(std::memory_order_relaxed) == fEpoch; }

  // Whether bytes of a next request have come: read already, or waiting in the socket.
  bool BytesWaiting() {
    if (fBuffer.size() > 0) return true;
    beast::error_code ec;
    return beast::get_lowest_layer(fStream).socket().available(ec) > 0 && !ec;
  }

  void ReadHeader() {
    // Once stopped, a request that has come in is still read and answered; a connection
    // with nothing more is closed. Shutting down, every connection is closed.
    if (!Serving() && (fD->stopping || !BytesWaiting())) return Close();
    fParser.emplace();
    fParser->header_limit(fLimits.header);
    // The parser checks a declared length against its limit as soon as the header is in,
    // before it is known which cap applies: the larger one here, the right one after.
    fParser->body_limit(std::max(fLimits.json, fLimits.stream));
    fIdle = true;
    beast::get_lowest_layer(fStream).expires_after(fLimits.idle);
    http::async_read_header(fStream, fBuffer, *fParser,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    fIdle = false;
    fHead = false;
    if (ec) return OnReadError(ec);
    auto& req = fParser->get();
    fHead = req.method() == http::verb::head;
    IHttpHandler* h = fD->handler;
    bool stream = false;
    if (h) stream = h->WantsStreamBody(std::string_view(req.method_string().data(), req.method_string().size()),
                                       std::string_view(req.target().data(), req.target().size()));
    const std::uint64_t limit = stream ? fLimits.stream : fLimits.json;
    req.body().spill = stream;
    if (auto cl = fParser->content_length(); cl && *cl > limit)
      return SendError(413, "Request body of " + std::to_string(*cl) + " bytes exceeds the limit of " +
                                std::to_string(limit) + " bytes");
    fParser->body_limit(limit);
    // Large bodies are read in large pieces.
    if (auto cl = fParser->content_length(); stream || !cl || *cl > 16384) fBuffer.reserve(kChunk);
    auto expect = req[http::field::expect];
    if (!fParser->is_done() && beast::iequals(expect, "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      beast::get_lowest_layer(fStream).expires_after(fLimits.idle);
      http::async_write(fStream, *cont, [self = this->shared_from_this(), cont](beast::error_code ec2, std::size_t) {
        if (ec2) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  // Reads in pieces so that the idle timeout starts again for each: a slow upload may take long as
  // long as data keeps coming.
  void ReadBody() {
    if (fParser->is_done()) return OnRequest();
    beast::get_lowest_layer(fStream).expires_after(fLimits.idle);
    http::async_read_some(fStream, fBuffer, *fParser,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->OnReadError(ec);
                            self->ReadBody();
                          });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) return SendError(431, "Request header fields too large");
    if (ec == http::error::body_limit) return SendError(413, "Request body exceeds the limit");
    // Parse errors get an answer, the rest just close. The category test catches socket, TLS and
    // file errors, and end_of_stream is simply a client leaving between requests.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::buffer_overflow)
      return Close();
    SendError(400, "Malformed request: " + ec.message());
  }

  void OnRequest() {
    auto msg = fParser->release();
    fParser.reset();
    auto req = std::make_shared<THttpRequest>();
    req->Method = std::string(msg.method_string());
    req->Target = std::string(msg.target());
    req->Remote = fRemote;
    req->Headers.reserve(8);
    for (const auto& f : msg) req->Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    auto& b = msg.body();
    if (b.spill) {
      if (b.file) {
        b.file->Seek(0);
        req->BodyStream = std::move(b.file);
      } else {
        req->BodyStream = std::make_unique<TMemoryStream>(std::move(b.mem));
      }
    } else {
      req->Body = std::move(b.mem);
    }
    fKeepAlive = msg.keep_alive();
    fVersion = msg.version();
    // The operation runs here, on this connection's loop thread, and the answer is
    // written right after it.
    auto resp = std::make_shared<THttpResponse>();
    IHttpHandler* h = fD->handler;
    fD->RunOperation([&] {
      try {
        if (!h) throw EHttpError(503, "No handler");
        h->Handle(*req, *resp);
      } catch (const EHttpError& e) {
        ErrorAnswer(*resp, e.Status(), e.what(), h);
      } catch (...) {
        ErrorAnswer(*resp, 500, "Internal error", h);
      }
    });
    req.reset();
    Write(std::move(resp), true);
  }

  void SendError(int status, const std::string& message) {
    auto resp = std::make_shared<THttpResponse>();
    ErrorAnswer(*resp, status, message, fD->handler);
    // Part of the body may still be unread, so the start of a next request could not be found; the
    // connection ends after this answer.
    fKeepAlive = false;
    fParser.reset();
    Write(resp, false);
  }

  // Writes one piece per step, restarting the timeout each time. The serializer refers to the
  // message without owning it, so both travel through the handlers, along with resp, whose Keep
  // must last until the answer is out.
  template <class Msg>
  void WriteLoop(std::shared_ptr<Msg> msg, std::shared_ptr<http::serializer<false, typename Msg::body_type>> sr,
                 std::shared_ptr<THttpResponse> resp, bool keep) {
    beast::get_lowest_layer(fStream).expires_after(fLimits.idle);
    http::async_write_some(fStream, *sr,
                           [self = this->shared_from_this(), msg, sr, resp, keep](beast::error_code ec, std::size_t) {
                             if (ec) return self->Close();
                             if (!sr->is_done()) return self->WriteLoop(msg, sr, resp, keep);
                             self->AfterWrite(resp, keep);
                           });
  }

  void Write(std::shared_ptr<THttpResponse> resp, bool canKeep) {
    const bool keep = canKeep && fKeepAlive && Serving();
    auto setHeaders = [&](auto& m) {
      m.set(http::field::server, "TestServer");
      if (!resp->ContentType.empty()) m.set(http::field::content_type, resp->ContentType);
      for (const auto& [k, v] : resp->Headers) m.insert(k, v);
      m.keep_alive(keep);
    };
    const auto status = static_cast<http::status>(resp->Status);
    if (fHead) {
      // HEAD: the headers of the same GET answer, its Content-Length included, and no body.
      auto m = std::make_shared<http::response<http::empty_body>>(status, fVersion ? fVersion : 11);
      setHeaders(*m);
      std::uint64_t length = resp->Body.size();
      if (resp->Stream) {
        try {
          length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, resp->Stream->Size() - resp->Stream->Position()));
        } catch (const std::exception&) {
          return Close();
        }
      }
      if (resp->Status != 204 && resp->Status != 304) m->content_length(length);
      auto sr = std::make_shared<http::serializer<false, http::empty_body>>(*m);
      return WriteLoop(m, sr, resp, keep);
    }
    if (resp->Stream) {
      auto m = std::make_shared<http::response<StreamBody>>(status, fVersion ? fVersion : 11);
      setHeaders(*m);
      std::int64_t size = 0, pos = 0;
      try {
        size = resp->Stream->Size();
        pos = resp->Stream->Position();
      } catch (const std::exception&) {
        return Close();
      }
      const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, size - pos));
      if constexpr (!kTls) {
        // A file on a plain connection: the header as for any stream, then the file
        // straight from the page cache to the socket.
        if (auto* file = dynamic_cast<TFileStream*>(resp->Stream.get()); file && length > 0) {
          auto h = std::make_shared<http::response<http::empty_body>>(status, fVersion ? fVersion : 11);
          setHeaders(*h);
          h->content_length(length);
          auto job = std::make_shared<TSendFile>();
          job->fd = file->Handle();
          job->offset = pos;
          job->left = length;
          job->resp = resp;
          job->keep = keep;
          beast::get_lowest_layer(fStream).expires_after(fLimits.idle);
          http::async_write(fStream, *h, [self = this->shared_from_this(), h, job](beast::error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->SendFile(job);
          });
          return;
        }
      }
      m->body().length = length;
      m->body().stream = std::move(resp->Stream);
      m->content_length(m->body().length);
      auto sr = std::make_shared<http::serializer<false, StreamBody>>(*m);
      WriteLoop(m, sr, resp, keep);
    } else {
      auto m = std::make_shared<http::response<http::string_body>>(status, fVersion ? fVersion : 11);
      setHeaders(*m);
      m->body() = std::move(resp->Body);
      m->prepare_payload();
      if (resp->Status == 204 || resp->Status == 304) m->erase(http::field::content_length);
      auto sr = std::make_shared<http::serializer<false, http::string_body>>(*m);
      WriteLoop(m, sr, resp, keep);
    }
  }

  // The file part of an answer on a plain connection, sent with sendfile(2) from the
  // loop thread; when the socket is full, the loop waits for room (up to the idle time).
  // A file shorter than its announced length ends the connection, as a short stream
  // does, so the peer never takes a short body for the whole one.
  struct TSendFile {
    int fd = -1;
    std::int64_t offset = 0;
    std::uint64_t left = 0;
    std::shared_ptr<THttpResponse> resp;  // owns the file
    bool keep = false;
  };

  void SendFile(const std::shared_ptr<TSendFile>& job) {
    auto& sock = beast::get_lowest_layer(fStream).socket();
    const int fd = sock.native_handle();
    beast::error_code nb;
    sock.non_blocking(true, nb);  // a full socket answers EAGAIN, never blocks the loop
    if (nb) return Close();
    while (job->left > 0) {
      off_t off = static_cast<off_t>(job->offset);
      const ssize_t n = ::sendfile(fd, job->fd, &off, static_cast<std::size_t>(std::min<std::uint64_t>(job->left, 1u << 30)));
      if (n > 0) {
        job->offset = off;
        job->left -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitToSend(job);
      if (n < 0 && errno == EPIPE) DropPendingPipeSignal();
      return Close();
    }
    AfterWrite(job->resp, job->keep);
  }

  void WaitToSend(const std::shared_ptr<TSendFile>& job) {
    if (!fSendTimer) fSendTimer.emplace(fStream.get_executor());
    const unsigned gen = ++fSendWait;
    fSendTimer->expires_after(fLimits.idle);
    fSendTimer->async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->fSendWait) beast::get_lowest_layer(self->fStream).socket().cancel();
    });
    beast::get_lowest_layer(fStream).socket().async_wait(
        tcp::socket::wait_write, [self = this->shared_from_this(), job](beast::error_code ec) {
          ++self->fSendWait;
          self->fSendTimer->cancel();
          if (ec) return self->Close();
          self->SendFile(job);
        });
  }

  void AfterWrite(std::shared_ptr<THttpResponse> resp, bool keep) {
    resp->Keep.reset();  // the request's managed objects go now, after the answer is out
    resp.reset();
    if (!keep) return Close();
    ReadHeader();
  }

  void Close() {
    // Several paths can end here for one connection; the flag makes the closing steps run once.
    if (fClosed) return;
    fClosed = true;
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      // A TLS shutdown waits for the peer's closing message, which may never come; after two
      // seconds the wait ends and the socket is closed anyway.
      beast::get_lowest_layer(fStream).expires_after(std::chrono::seconds(2));
      fStream.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ec;
        beast::get_lowest_layer(self->fStream).socket().close(ec);
      });
    } else {
      beast::error_code ec;
      fStream.socket().shutdown(tcp::socket::shutdown_send, ec);
      fStream.socket().close(ec);
    }
  }

  std::shared_ptr<THttpDispatcher::Impl> fD;
  Stream fStream;
  std::string fRemote;
  Limits fLimits;
  beast::flat_buffer fBuffer;
  std::optional<http::request_parser<SpillBody>> fParser;
  bool fIdle = false;
  bool fHead = false;  // the request being answered is a HEAD
  bool fKeepAlive = true;
  bool fClosed = false;
  unsigned fVersion = 11;
  unsigned fEpoch;  // the dispatcher's count of the Start that took this connection
  std::optional<net::steady_timer> fSendTimer;
  unsigned fSendWait = 0;
  static constexpr bool kTls = std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>;
};

}  // namespace

void THttpDispatcher::Impl::Accept(tcp::acceptor* acc, unsigned at) {
  auto self = shared_from_this();
  acc->async_accept(net::make_strand(NextLoop()), [self, acc, at](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      // Taken, even when Stop has closed the listening socket meanwhile: the session
      // answers a request that has come and closes.
      beast::error_code e2;
      auto ep = socket.remote_endpoint(e2);
      std::string remote = e2 ? std::string() : ep.address().to_string();
      socket.set_option(tcp::no_delay(true), e2);
      auto start = [&](auto session) {
        self->Track(session);
        session->Run();
      };
      if (self->tls)
        start(std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            self, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *self->tls),
            std::move(remote), at));
      else
        start(std::make_shared<Session<beast::tcp_stream>>(self, beast::tcp_stream(std::move(socket)),
                                                            std::move(remote), at));
    }
    if (!acc->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again in a moment. The connection waits in
      // the listen queue meanwhile, and nothing else waits for it.
      auto later = std::make_shared<net::steady_timer>(acc->get_executor(), std::chrono::milliseconds(10));
      later->async_wait([self, acc, at, later](beast::error_code) {
        if (acc->is_open()) self->Accept(acc, at);
      });
      return;
    }
    self->Accept(acc, at);
  });
}

// ---- dispatcher ------------------------------------------------------------------------------

THttpDispatcher::THttpDispatcher() : F(std::make_shared<Impl>()) {}

THttpDispatcher::~THttpDispatcher() { Shutdown(); }

void THttpDispatcher::SetHandler(IHttpHandler* handler) {
  std::lock_guard<std::mutex> g(F->lock);
  F->handler = handler;
}

IHttpHandler* THttpDispatcher::Handler() const {
  std::lock_guard<std::mutex> g(F->lock);
  return F->handler;
}

namespace {
// Returns the reason a file cannot be opened, or an empty string when it can, so Start can name
// both file and cause.
std::string ReadFileError(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::strerror(errno);
  std::fclose(f);
  return std::string();
}
}  // namespace

void THttpDispatcher::Start() {
  if (F->active) return;
  IHttpHandler* h = Handler();
  if (!h) throw EServerError("The dispatcher has no REST server");
  const std::string url = h->ListenURL();
  TBaseURL u = ParseBaseURL(url);

  std::shared_ptr<ssl::context> tls;
  if (u.Tls()) {
    const std::string cert = rtl::settings::Text("rest-tls-cert");
    const std::string key = rtl::settings::Text("rest-tls-key");
    if (cert.empty() || key.empty())
      throw EServerError("Cannot serve " + url + ": https needs a certificate and a key (settings rest-tls-cert and rest-tls-key)");
    for (const std::string& f : {cert, key})
      if (std::string e = ReadFileError(f); !e.empty())
        throw EServerError("Cannot serve " + url + ": cannot read \"" + f + "\": " + e);
    tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    beast::error_code ec;
    tls->use_certificate_chain_file(cert, ec);
    if (ec) throw EServerError("Cannot serve " + url + ": certificate \"" + cert + "\" not usable: " + ec.message());
    tls->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) throw EServerError("Cannot serve " + url + ": key \"" + key + "\" not usable: " + ec.message());
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1)
      throw EServerError("Cannot serve " + url + ": the key does not belong to the certificate");
  }

  F->EnsureThreads();
  std::vector<tcp::endpoint> eps;
  if (u.AnyHost()) {
    eps.emplace_back(net::ip::address_v6::any(), static_cast<unsigned short>(u.Port));
  } else {
    beast::error_code ec;
    auto addr = net::ip::make_address(u.Host == "localhost" ? std::string("127.0.0.1") : u.Host, ec);
    if (!ec) eps.emplace_back(addr, static_cast<unsigned short>(u.Port));
    else {
      tcp::resolver r(*F->acceptIoc);
      auto res = r.resolve(u.Host, std::to_string(u.Port), tcp::resolver::passive, ec);
      if (ec) throw EServerError("Cannot listen on " + url + ": host \"" + u.Host + "\": " + ec.message());
      for (const auto& e : res) eps.push_back(e.endpoint());
    }
  }

  std::vector<std::unique_ptr<tcp::acceptor>> accs;
  int bound = u.Port;
  for (std::size_t i = 0; i < eps.size(); ++i) {
    tcp::endpoint ep = eps[i];
    if (bound) ep.port(static_cast<unsigned short>(bound));
    auto acc = std::make_unique<tcp::acceptor>(*F->acceptIoc);
    beast::error_code ec;
    auto tryOpen = [&](const tcp::endpoint& e) {
      ec = {};
      if (acc->is_open()) acc->close(ec);
      acc->open(e.protocol(), ec);
      if (ec) return;
      acc->set_option(net::socket_base::reuse_address(true), ec);
      if (e.address().is_v6() && u.AnyHost()) acc->set_option(net::ip::v6_only(false), ec);
      acc->bind(e, ec);
      if (ec) return;
      acc->listen(net::socket_base::max_listen_connections, ec);
    };
    tryOpen(ep);
    if (ec && u.AnyHost() && ec != net::error::address_in_use) {
      // No IPv6 on this machine: every IPv4 interface.
      tryOpen(tcp::endpoint(net::ip::address_v4::any(), ep.port()));
    }
    if (ec) {
      for (auto& a : accs) a->close(ec);
      std::string why = ec == net::error::address_in_use ? "port " + std::to_string(ep.port()) + " is already in use"
                                                        : ec.message();
      throw EServerError("Cannot listen on " + url + ": " + why);
    }
    if (!bound) bound = acc->local_endpoint().port();
    accs.push_back(std::move(acc));
  }

  h->OnStarting();
  {
    std::lock_guard<std::mutex> g(F->lock);
    F->tls = tls;
    F->acceptors = std::move(accs);
    F->url = url;
  }
  F->port = bound;
  F->stopping = false;
  const unsigned at = ++F->epoch;
  F->active = true;
  {
    std::lock_guard<std::mutex> g(F->lock);
    for (auto& a : F->acceptors) {
      tcp::acceptor* p = a.get();
      net::post(p->get_executor(), [impl = F, p, at] { impl->Accept(p, at); });
    }
  }
  if (OnStarted) OnStarted();
}

void THttpDispatcher::Stop() {
  if (!F->active.exchange(false)) return;
  ++F->epoch;  // the connections taken so far serve no further requests
  std::vector<std::unique_ptr<tcp::acceptor>> accs;
  {
    std::lock_guard<std::mutex> g(F->lock);
    accs = std::move(F->acceptors);
    F->acceptors.clear();
    F->url.clear();
  }
  // The listening sockets are closed on their own thread, which runs no operation and
  // never waits: this takes a moment however busy the loops are, and the port is free
  // for a Start when Stop returns.
  if (!accs.empty()) {
    auto close = [&accs] {
      beast::error_code ec;
      for (auto& a : accs) a->close(ec);
    };
    if (F->OnAcceptThread()) {
      close();
    } else {
      std::promise<void> done;
      net::post(*F->acceptIoc, [&] {
        close();
        done.set_value();
      });
      done.get_future().wait();
    }
  }
  // The acceptors' pending handlers still refer to them: they go with the threads.
  {
    std::lock_guard<std::mutex> g(F->lock);
    for (auto& a : accs) F->closed.push_back(std::move(a));
  }
  F->port = 0;
  for (auto& s : F->LiveSessions()) s->CloseIfIdle();
  if (OnStopped) OnStopped();
}

void THttpDispatcher::Shutdown() {
  if (F->loops.empty()) return;
  F->stopping = true;
  Stop();
  for (auto& s : F->LiveSessions()) s->CloseNow();
  // Operations in flight finish (their answers go nowhere now).
  while (!F->OnIoThread() && !F->Quiet()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Let the sessions finish writing, then stop.
  for (int i = 0; i < 200 && F->connections > 0; ++i) {
    for (auto& s : F->LiveSessions()) s->CloseNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  F->StopThreads();
  {
    std::lock_guard<std::mutex> g(F->lock);
    F->sessions.clear();
    F->closed.clear();
  }
  F->acceptIoc.reset();
  F->loops.clear();
  F->endThreads = false;
  F->stopping = false;
}

bool THttpDispatcher::Active() const { return F->active; }
std::int32_t THttpDispatcher::Port() const { return F->port; }
std::string THttpDispatcher::URL() const {
  // Start and Stop change this string, so it needs the lock that the atomic values do without; it
  // is empty after Stop.
  std::lock_guard<std::mutex> g(F->lock);
  return F->url;
}
std::int32_t THttpDispatcher::ConnectionCount() const { return F->connections; }

}  // namespace rest
