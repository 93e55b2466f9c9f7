#include "x.ZMQProtocol.h"

#include "x.ZMQProtocol.Kept.h"

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <pthread.h>

#include <cstring>
#include <iterator>

// ---------------------------------------------------------------------------------
// MurmurHash2A

namespace {
constexpr std::uint32_t kM = 0x5bd1e995;
constexpr int kR = 24;

inline void Mix(std::uint32_t& h, std::uint32_t k) {
  k *= kM;
  k ^= k >> kR;
  k *= kM;
  h *= kM;
  h ^= k;
}

// A queued message in one buffer (one allocation, freed by the protocol thread): the
// frames' bytes in order, then each frame's size and at the end the frame count, all
// as 32-bit little-endian numbers.
using TZMQPacked = std::vector<std::uint8_t>;

inline std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
}  // namespace

void TMurmurHash2A::Add(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  total_ += size;
  while (size > 0 && tailLen_ > 0) {
    tail_[tailLen_++] = *p++;
    --size;
    if (tailLen_ == 4) {
      Mix(h_, Le32(tail_));
      tailLen_ = 0;
    }
  }
  while (size >= 4) {
    Mix(h_, Le32(p));
    p += 4;
    size -= 4;
  }
  while (size > 0) {
    tail_[tailLen_++] = *p++;
    --size;
  }
}

std::uint32_t TMurmurHash2A::End() const {
  std::uint32_t h = h_;
  std::uint32_t t = 0;
  for (std::size_t i = 0; i < tailLen_; ++i) t |= std::uint32_t(tail_[i]) << (8 * i);
  Mix(h, t);
  Mix(h, static_cast<std::uint32_t>(total_));
  h ^= h >> 13;
  h *= kM;
  h ^= h >> 15;
  return h;
}

std::uint32_t TMurmurHash2A::Hash(const void* data, std::size_t size) {
  TMurmurHash2A m;
  m.Add(data, size);
  return m.End();
}

TZMQFrame ZMQChecksumFrame(const TZMQFrames& frames) {
  TMurmurHash2A m;
  for (const auto& f : frames) m.Add(f);
  std::uint32_t h = m.End();
  return TZMQFrame{std::uint8_t(h), std::uint8_t(h >> 8), std::uint8_t(h >> 16),
                   std::uint8_t(h >> 24)};
}

bool ZMQCheckAndStripChecksum(TZMQFrames& frames) {
  if (frames.empty() || frames.back().size() != 4) return false;
  TMurmurHash2A m;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) m.Add(frames[i]);
  bool ok = m.End() == Le32(frames.back().data());
  if (ok) frames.pop_back();
  return ok;
}

const char* ZMQStateName(TZMQState s) {
  switch (s) {
    case TZMQState::Idle: return "Idle";
    case TZMQState::Bind: return "Bind";
    case TZMQState::Connect: return "Connect";
    case TZMQState::Connected: return "Connected";
    case TZMQState::Disconnect: return "Disconnect";
    case TZMQState::Disconnected: return "Disconnected";
    case TZMQState::Shutdown: return "Shutdown";
  }
  return "?";
}

// ---------------------------------------------------------------------------------
// Client protocol

namespace {
constexpr std::size_t kSpareBuffers = 16384;       // at most this many nodes kept
constexpr std::size_t kSpareCapacity = 16 * 1024;  // buffers kept only up to this size
constexpr std::size_t kStashBatch = 32;            // nodes a sender takes at once
}  // namespace

// One queued message in its buffer. Nodes are made once and go round: a sender fills
// one and pushes it into the inbox, the protocol thread sends it and keeps it with its
// buffer among the spare nodes, from which senders take a few at a time. So a steady
// flow of records allocates and frees nothing, and no memory is freed on another
// thread than the one that made it.
struct TInboxNode {
  TZMQPacked packed;
  TInboxNode* next = nullptr;
};

namespace {

// Nodes in order, oldest first.
struct TNodeList {
  TInboxNode* head = nullptr;
  TInboxNode* tail = nullptr;
  std::size_t size = 0;
  bool empty() const { return head == nullptr; }
  void push_back(TInboxNode* n) {
    n->next = nullptr;
    (tail ? tail->next : head) = n;
    tail = n;
    ++size;
  }
  TInboxNode* pop_front() {
    TInboxNode* n = head;
    head = n->next;
    if (!head) tail = nullptr;
    --size;
    n->next = nullptr;
    return n;
  }
  // Appends all of `other`, which is left empty.
  void append(TNodeList& other) {
    if (other.empty()) return;
    (tail ? tail->next : head) = other.head;
    tail = other.tail;
    size += other.size;
    other = TNodeList();
  }
};

void DeleteNodes(TInboxNode* n) {
  while (n) {
    TInboxNode* next = n->next;
    delete n;
    n = next;
  }
}

// The nodes a sending thread holds for its next messages.
struct TNodeStash {
  TInboxNode* nodes = nullptr;
  std::size_t count = 0;
  ~TNodeStash() { DeleteNodes(nodes); }
  TInboxNode* Pop() {
    TInboxNode* n = nodes;
    if (n) {
      nodes = n->next;
      n->next = nullptr;
      --count;
    }
    return n;
  }
};

}  // namespace

struct TZMQClientProtocol::Impl {
  ~Impl() {
    DeleteNodes(inbox.exchange(nullptr));
    DeleteNodes(queue.head);
    DeleteNodes(spare);
  }
  // Senders push their messages here without a lock (newest first); whoever holds
  // `lock` moves them into `queue` in the order they came, applying the limit, before
  // anything reads the queue. A sender moves them itself every kInboxBatch messages,
  // so the inbox stays bounded even while the protocol thread is held up; at a steady
  // flow the protocol thread, which looks every 5 ms, moves them all.
  std::atomic<TInboxNode*> inbox{nullptr};
  std::atomic<std::size_t> inboxCount{0};
  static constexpr std::size_t kInboxBatch = 8192;
  std::atomic<std::uint64_t>* dropped = nullptr;
  // Moves the inbox into the queue; with `lock` held.
  void Drain() {
    TInboxNode* n = inbox.exchange(nullptr, std::memory_order_acquire);
    if (!n) return;
    TInboxNode* ordered = nullptr;  // oldest first
    std::size_t count = 0;
    while (n) {
      TInboxNode* next = n->next;
      n->next = ordered;
      ordered = n;
      n = next;
      ++count;
    }
    inboxCount.fetch_sub(count, std::memory_order_relaxed);
    while (ordered) {
      TInboxNode* next = ordered->next;
      while (queue.size >= limit && !queue.empty()) {
        Recycle(queue.pop_front());
        dropped->fetch_add(1);
      }
      queue.push_back(ordered);
      ordered = next;
    }
  }
  // Keeps nodes that are done with (a chain of `count`) among the spare ones; the
  // ones beyond the bound are freed.
  void Recycle(TInboxNode* first, std::size_t count) {
    TInboxNode* last = first;
    for (TInboxNode* n = first; n; n = n->next) {
      if (n->packed.capacity() > kSpareCapacity) TZMQPacked().swap(n->packed);
      n->packed.clear();
      last = n;
    }
    if (!first) return;
    TInboxNode* excess = nullptr;
    {
      std::lock_guard<std::mutex> g(spareLock);
      if (spareCount + count <= kSpareBuffers) {
        last->next = spare;
        spare = first;
        spareCount += count;
        return;
      }
      while (first && spareCount < kSpareBuffers) {
        TInboxNode* next = first->next;
        first->next = spare;
        spare = first;
        ++spareCount;
        first = next;
      }
      excess = first;
    }
    DeleteNodes(excess);
  }
  void Recycle(TInboxNode* n) {
    n->next = nullptr;
    Recycle(n, 1);
  }
  // Hands up to kStashBatch spare nodes to a sender's stash.
  void Refill(TNodeStash& stash) {
    std::lock_guard<std::mutex> g(spareLock);
    while (spare && stash.count < kStashBatch) {
      TInboxNode* n = spare;
      spare = n->next;
      --spareCount;
      n->next = stash.nodes;
      stash.nodes = n;
      ++stash.count;
    }
  }

  mutable std::mutex lock;
  std::condition_variable wake;     // protocol thread: requests and termination
  std::condition_variable changed;  // connect waiters
  // Complete messages, delimiter and checksum included, each packed in one buffer.
  TNodeList queue;
  // Messages the protocol thread has taken out of `queue` and not yet handed to the
  // socket; set under `lock`, counted down as each goes.
  std::atomic<std::size_t> sending{0};
  // Nodes of sent messages, with their buffers, for the senders' next messages; a lock
  // of their own (taken after `lock` where both are), held only to link nodes.
  std::mutex spareLock;
  TInboxNode* spare = nullptr;
  std::size_t spareCount = 0;
  std::size_t limit = 100000;
  bool terminate = false;
  bool connectRequested = false;
  std::string requestedEndpoint;
  std::uint64_t requestSeq = 0;
  std::uint64_t handledSeq = 0;
  std::string endpoint;
  std::string selfId;
  std::string lastRecvError;
  std::chrono::steady_clock::time_point heartbeat{};
  bool retryPending = false;
  std::chrono::steady_clock::time_point retryAt{};

  zmq::context_t ctx{1};
  std::unique_ptr<zmq::socket_t> sock;
};

TZMQClientProtocol::TZMQClientProtocol() : impl_(std::make_unique<Impl>()) {
  impl_->dropped = &dropped_;
  // The thread's id is stored under the lock that the thread takes first, so the
  // thread itself reads it only after it is written.
  std::lock_guard<std::mutex> g(impl_->lock);
  thread_ = std::thread([this] { Run(); });
  protoId_ = thread_.get_id();
  pthread_setname_np(thread_.native_handle(), "TZMQProtocol");
}

TZMQClientProtocol::~TZMQClientProtocol() { Terminate(); }

void TZMQClientProtocol::Terminate() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->terminate = true;
  }
  impl_->wake.notify_all();
  impl_->changed.notify_all();
  if (thread_.joinable()) {
    if (IsProtocolThread())
      thread_.detach();  // never join oneself; the owner hands deletion elsewhere
    else
      thread_.join();
  }
}

bool TZMQClientProtocol::Terminating() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->terminate;
}

bool TZMQClientProtocol::IsProtocolThread() const {
  return std::this_thread::get_id() == protoId_;
}

void TZMQClientProtocol::Connect(const std::string& endpoint, int waitMs) {
  std::unique_lock<std::mutex> l(impl_->lock);
  impl_->requestedEndpoint = endpoint;
  impl_->connectRequested = true;
  std::uint64_t seq = ++impl_->requestSeq;
  impl_->wake.notify_all();
  if (IsProtocolThread()) return;  // the loop picks the request up itself
  impl_->changed.wait_for(l, std::chrono::milliseconds(waitMs),
                          [&] { return impl_->handledSeq >= seq || impl_->terminate; });
}

std::string TZMQClientProtocol::Endpoint() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->endpoint;
}

std::string TZMQClientProtocol::SelfId() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->selfId;
}

std::string TZMQClientProtocol::LastReceiveError() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->lastRecvError;
}

std::chrono::steady_clock::time_point TZMQClientProtocol::LastHeartbeat() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->heartbeat;
}

namespace {

// The buffer the next message of this thread is packed into: the one of the first node
// in its stash (the node itself goes with the message, Queue). Empty when the stash is
// (or, after the thread's end, when there is none).
TZMQPacked TakeNextBuffer() {
  TZMQPacked packed;
  if (TNodeStash* st = TThreadKept<TNodeStash>::Get(); st && st->nodes) packed.swap(st->nodes->packed);
  packed.clear();
  return packed;
}

// Packs the message of the given frames (a delimiter in front, the checksum after
// them); the checksum covers the frames' bytes in order, to which the empty delimiter
// adds nothing.
template <class Frames>
TZMQPacked Pack(const Frames& frames) {
  TMurmurHash2A m;
  std::size_t bytes = 0;
  for (const auto& f : frames) {
    m.Add(f.data(), f.size());
    bytes += f.size();
  }
  const std::uint32_t count = static_cast<std::uint32_t>(std::size(frames) + 2);
  TZMQPacked packed = TakeNextBuffer();
  packed.reserve(bytes + 4 + 4 * count + 4);
  auto put32 = [&packed](std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                               std::uint8_t(v >> 24)};
    packed.insert(packed.end(), b, b + 4);
  };
  for (const auto& f : frames)
    packed.insert(packed.end(), reinterpret_cast<const std::uint8_t*>(f.data()),
                  reinterpret_cast<const std::uint8_t*>(f.data()) + f.size());
  put32(m.End());
  put32(0);  // the delimiter
  for (const auto& f : frames) put32(static_cast<std::uint32_t>(f.size()));
  put32(4);  // the checksum
  put32(count);
  return packed;
}

}  // namespace

void TZMQClientProtocol::SendFrames(TZMQFrames frames) { Queue(Pack(frames)); }

std::vector<std::uint8_t> TZMQClientProtocol::TakeBuffer() { return TakeNextBuffer(); }

void TZMQClientProtocol::QueueRecord(TZMQPacked packed, std::size_t serviceSize) {
  const std::uint32_t h = TMurmurHash2A::Hash(packed.data(), packed.size());
  const std::size_t record = packed.size() - 1 - serviceSize;
  const std::uint32_t tail[] = {h, 0, 1, static_cast<std::uint32_t>(serviceSize),
                                static_cast<std::uint32_t>(record), 4, 5};
  for (std::uint32_t v : tail) {
    const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                               std::uint8_t(v >> 24)};
    packed.insert(packed.end(), b, b + 4);
  }
  Queue(std::move(packed));
}

void TZMQClientProtocol::Queue(TZMQPacked packed) {
  Impl& im = *impl_;
  TNodeStash* stash = TThreadKept<TNodeStash>::Get();

  TInboxNode* node = stash ? stash->Pop() : nullptr;
  if (!node) node = new TInboxNode;
  node->packed = std::move(packed);
  node->next = im.inbox.load(std::memory_order_relaxed);
  while (!im.inbox.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
  // One sender moves the inbox at each further kInboxBatch messages, so the others do
  // not queue up for the lock behind it.
  const std::size_t count = im.inboxCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count % Impl::kInboxBatch == 0) {
    std::lock_guard<std::mutex> g(im.lock);
    im.Drain();
  }
  // Nodes for this thread's next messages.
  if (stash && !stash->nodes) im.Refill(*stash);
}

std::uint64_t TZMQClientProtocol::DroppedCount() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->Drain();
  return dropped_.load();
}

void TZMQClientProtocol::SetQueueLimit(std::size_t limit) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->Drain();
  impl_->limit = limit == 0 ? 1 : limit;
  while (impl_->queue.size > impl_->limit) {
    impl_->Recycle(impl_->queue.pop_front());
    dropped_.fetch_add(1);
  }
}

std::size_t TZMQClientProtocol::QueueLimit() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->limit;
}

std::size_t TZMQClientProtocol::QueuedCount() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->Drain();
  return impl_->queue.size + impl_->sending.load();
}

namespace {

// Sends one message without waiting. False when the socket cannot take it now
// (nothing of it was sent); a failure after the first frame drops the message.
bool SendNoWait(zmq::socket_t& s, const TZMQPacked& packed) {
  const std::uint8_t* end = packed.data() + packed.size();
  const std::size_t count = Le32(end - 4);
  const std::uint8_t* sizes = end - 4 - 4 * count;
  const std::uint8_t* at = packed.data();
  for (std::size_t i = 0; i < count; ++i) {
    zmq::send_flags fl = zmq::send_flags::dontwait;
    if (i + 1 < count) fl = fl | zmq::send_flags::sndmore;
    const std::size_t size = Le32(sizes + 4 * i);
    zmq::const_buffer b(at, size);
    at += size;
    try {
      auto r = s.send(b, fl);
      if (!r) return i != 0;  // EAGAIN: before the first frame keep it queued
    } catch (const zmq::error_t&) {
      return true;  // the message is dropped
    }
  }
  return true;
}

}  // namespace

// Sends queued messages in order until the queue is empty or the socket is full.
// Returns true when the socket was full (the rest stays queued, in front of what came
// meanwhile).
template <class TImpl>  // TZMQClientProtocol::Impl
static bool FlushQueue(TImpl& im, zmq::socket_t& s) {
  TNodeList batch, sent;
  {
    std::lock_guard<std::mutex> g(im.lock);
    im.Drain();
    std::swap(batch, im.queue);
    im.sending.store(batch.size);
  }
  if (batch.empty()) return false;
  while (!batch.empty()) {
    // The nodes and their bytes were written on the senders' cores: ask for the next
    // ones while this one goes out.
    if (const TInboxNode* next = batch.head->next) {
      __builtin_prefetch(next->packed.data());
      __builtin_prefetch(next->packed.data() + next->packed.size() - 1);
      if (next->next) __builtin_prefetch(next->next);
    }
    if (!SendNoWait(s, batch.head->packed)) break;
    im.sending.fetch_sub(1);
    sent.push_back(batch.pop_front());
  }
  bool full = false;
  {
    std::lock_guard<std::mutex> g(im.lock);
    im.sending.store(0);
    if (!batch.empty()) {
      // Put the unsent rest back in front of what arrived meanwhile.
      batch.append(im.queue);
      std::swap(batch, im.queue);
      full = true;
    }
  }
  im.Recycle(sent.head, sent.size);
  return full;
}

// Only this thread ever touches the socket: it is made, polled, sent on, flushed and
// closed here, also when the client is closed or moved to another endpoint.
void TZMQClientProtocol::Run() {
  Impl& im = *impl_;
  using clock = std::chrono::steady_clock;
  { std::lock_guard<std::mutex> g(im.lock); }  // the constructor has stored our id

  auto closeSocket = [&](int lingerMs) {
    if (!im.sock) return;
    try {
      im.sock->set(zmq::sockopt::linger, lingerMs);
      im.sock->close();
    } catch (const zmq::error_t&) {
    }
    im.sock.reset();
  };

  auto queued = [&] {
    std::lock_guard<std::mutex> g(im.lock);
    return !im.queue.empty() || im.inbox.load(std::memory_order_relaxed);
  };

  // Gives queued messages a bounded chance to go out on the current socket.
  auto drain = [&](int ms) {
    if (!im.sock || state_.load() != TZMQState::Connected) return;
    auto until = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const bool full = FlushQueue(im, *im.sock);
      if (!full && !queued()) break;
      if (clock::now() >= until) break;
      if (full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  auto finishRequest = [&](std::uint64_t seq) {
    {
      std::lock_guard<std::mutex> g(im.lock);
      if (seq > im.handledSeq) im.handledSeq = seq;
    }
    im.changed.notify_all();
  };

  auto doConnect = [&](const std::string& endpoint, std::uint64_t seq) {
    closeSocket(0);
    state_.store(TZMQState::Connect);
    bool ok = false;
    try {
      auto s = std::make_unique<zmq::socket_t>(im.ctx, zmq::socket_type::dealer);
      s->set(zmq::sockopt::linger, kZMQLinger);
      s->set(zmq::sockopt::sndhwm, kZMQHighWaterMark);
      s->set(zmq::sockopt::rcvhwm, kZMQHighWaterMark);
      s->set(zmq::sockopt::ipv6, 1);
      s->connect(endpoint);
      im.sock = std::move(s);
      ok = true;
    } catch (const zmq::error_t&) {
      im.sock.reset();
    }
    {
      std::lock_guard<std::mutex> g(im.lock);
      im.endpoint = endpoint;
      im.retryPending = !ok;
      if (!ok) im.retryAt = clock::now() + std::chrono::milliseconds(retryDelayMs_.load());
    }
    state_.store(ok ? TZMQState::Connected : TZMQState::Idle);
    finishRequest(seq);
  };

  // Takes a pending connect request, if any.
  auto takeRequest = [&](std::string& endpoint, std::uint64_t& seq) {
    std::lock_guard<std::mutex> g(im.lock);
    if (!im.connectRequested) return false;
    im.connectRequested = false;
    endpoint = im.requestedEndpoint;
    seq = im.requestSeq;
    return true;
  };

  auto terminating = [&] {
    std::lock_guard<std::mutex> g(im.lock);
    return im.terminate;
  };

  auto receiveError = [&](const char* message) {
    recvErrors_.fetch_add(1);
    std::lock_guard<std::mutex> g(im.lock);
    im.lastRecvError = message;
  };

  auto handleMessage = [&](TZMQFrames& frames) {
    if (!ZMQCheckAndStripChecksum(frames)) return receiveError("Invalid checksum in ZMQ message.");
    if (frames.size() < 2) return receiveError("Incomplete ZMQ message.");
    if (frames[1].size() != 1) return receiveError("Unexpected frame in ZMQ message.");
    std::uint8_t cmd = frames[1][0];
    switch (static_cast<TZMQCommand>(cmd)) {
      case TZMQCommand::Ready: {
        std::lock_guard<std::mutex> g(im.lock);
        if (frames.size() >= 3) im.selfId.assign(frames[2].begin(), frames[2].end());
        return;
      }
      case TZMQCommand::Heartbeat: {
        std::lock_guard<std::mutex> g(im.lock);
        im.heartbeat = clock::now();
        return;
      }
      case TZMQCommand::Disconnect:
        state_.store(TZMQState::Disconnect);
        return;
      default: {
        TZMQFrames rest(std::make_move_iterator(frames.begin() + 2),
                        std::make_move_iterator(frames.end()));
        try {
          DoRecv(cmd, rest);
        } catch (...) {
          // a command that fails is dropped without a reply
        }
      }
    }
  };

  bool socketFull = false;  // the last flush left messages for want of room
  while (!terminating()) {
    switch (state_.load()) {
      case TZMQState::Idle: {
        std::string ep;
        std::uint64_t seq;
        if (takeRequest(ep, seq)) {
          doConnect(ep, seq);
          break;
        }
        std::unique_lock<std::mutex> l(im.lock);
        if (im.retryPending && clock::now() >= im.retryAt) {
          std::string again = im.endpoint;
          l.unlock();
          doConnect(again, 0);
          break;
        }
        im.wake.wait_for(l, std::chrono::milliseconds(5),
                         [&] { return im.terminate || im.connectRequested; });
        break;
      }
      case TZMQState::Connected: {
        std::string ep;
        std::uint64_t seq;
        if (takeRequest(ep, seq)) {
          if (ep == Endpoint() && im.sock) {
            finishRequest(seq);
          } else {
            drain(closeFlushMs_.load());
            closeSocket(closeFlushMs_.load());
            doConnect(ep, seq);
          }
          break;
        }
        // Records are not announced: what arrives while the poll waits goes out as one
        // burst after it, so neither this thread nor the socket's I/O thread is woken
        // for each record. Only a socket that was full is watched for room.
        const short events = socketFull ? ZMQ_POLLIN | ZMQ_POLLOUT : ZMQ_POLLIN;
        zmq::pollitem_t items[] = {{static_cast<void*>(*im.sock), 0, events, 0}};
        try {
          zmq::poll(items, 1, std::chrono::milliseconds(5));
        } catch (const zmq::error_t&) {
        }
        if (items[0].revents & ZMQ_POLLIN) {
          // Take what has arrived, a bounded number per pass.
          for (int n = 0; n < 64 && state_.load() == TZMQState::Connected; ++n) {
            std::vector<zmq::message_t> parts;
            zmq::recv_result_t r;
            try {
              r = zmq::recv_multipart(*im.sock, std::back_inserter(parts),
                                      zmq::recv_flags::dontwait);
            } catch (const zmq::error_t&) {
              break;
            }
            if (!r) break;
            TZMQFrames frames;
            frames.reserve(parts.size());
            for (auto& p : parts) {
              const auto* d = static_cast<const std::uint8_t*>(p.data());
              frames.emplace_back(d, d + p.size());
            }
            handleMessage(frames);
          }
        }
        socketFull = state_.load() == TZMQState::Connected && FlushQueue(im, *im.sock);
        break;
      }
      case TZMQState::Disconnect:
        closeSocket(0);
        state_.store(TZMQState::Disconnected);
        break;
      case TZMQState::Disconnected: {
        std::unique_lock<std::mutex> l(im.lock);
        bool woke = im.wake.wait_for(l, std::chrono::milliseconds(reconnectDelayMs_.load()),
                                     [&] { return im.terminate || im.connectRequested; });
        std::string again = im.endpoint;
        l.unlock();
        if (woke) {
          std::string ep;
          std::uint64_t seq;
          if (takeRequest(ep, seq)) doConnect(ep, seq);
        } else {
          doConnect(again, 0);
        }
        break;
      }
      default:
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
    }
  }

  drain(closeFlushMs_.load());
  closeSocket(closeFlushMs_.load());
  state_.store(TZMQState::Shutdown);
  finishRequest(~std::uint64_t(0));
}
