/*
 * Runs a Python script as a child process and talks to it over two pipes, one JSON object per
 * line. The constructor starts the child and reads its first line for the endpoint; from then on a
 * reader thread parses the output and sorts it into received messages and replies to requests. The
 * waiting methods take matching messages out of the queue, while a request writes one line and
 * blocks until its reply arrives. The queues, the counters and the end-of-output flag are shared
 * under lock_, and cv_ announces each change the reader makes.
 */
#include "support_fakelogserver.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "jsonmodel.h"

extern char** environ;

namespace {

// An absent name and a value of another type both give an empty string, so a caller that must tell
// absent from empty has to look for the name itself.
std::string Str(const rtl::TJSONObject& o, const char* name) {
  const rtl::TJSONValue* v = o.Get(name);
  return v && v->IsString() ? v->AsString()->Text() : std::string();
}

double Num(const rtl::TJSONObject& o, const char* name, double dflt) {
  const rtl::TJSONValue* v = o.Get(name);
  return v && v->IsNumber() ? v->AsNumber()->AsDouble() : dflt;
}

FakeLogMessage Parse(const std::string& line) {
  FakeLogMessage m;
  // Shared ownership lets copies of a message, such as those from Pending, refer to the same
  // parsed tree.
  std::shared_ptr<rtl::TJSONObject> o(rtl::ParseJSONObject(line).release());
  m.Json = o;
  m.Event = Str(*o, "event");
  m.Frames = static_cast<int>(Num(*o, "frames", 0));
  if (auto* fs = o->Get("frame_sizes"); fs && fs->IsArray())
    for (std::size_t i = 0; i < fs->AsArray()->Count(); ++i)
      m.FrameSizes.push_back(static_cast<int>(fs->AsArray()->Item(i).AsNumber()->AsDouble()));
  m.Command = static_cast<int>(Num(*o, "command", -1));
  m.Service = Str(*o, "service");
  m.RecordHex = Str(*o, "record_hex");
  if (auto* tags = o->Get("tags"); tags && tags->IsArray())
    for (std::size_t i = 0; i < tags->AsArray()->Count(); ++i) {
      const auto* pair = tags->AsArray()->Item(i).AsArray();
      m.Tags.emplace_back(static_cast<int>(pair->Item(0).AsNumber()->AsDouble()),
                          static_cast<int>(pair->Item(1).AsNumber()->AsDouble()));
    }
  if (auto* r = o->Get("record"); r && r->IsObject()) {
    const rtl::TJSONObject& rec = *r->AsObject();
    m.Text = Str(rec, "MessageText");
    // The default of -100 marks a field that the record did not carry, which a plain 0 would hide.
    m.Level = static_cast<int>(Num(rec, "Level", -100));
    m.ProcessId = static_cast<std::uint32_t>(Num(rec, "ProcessId", 0));
    m.ThreadId = static_cast<std::uint32_t>(Num(rec, "ThreadId", 0));
    m.AppName = Str(rec, "AppName");
    m.TimeStamp = Num(rec, "TimeStamp", 0);
    m.DataFormat = static_cast<int>(Num(rec, "DataFormat", -100));
    // Presence is tested on the name, because absent data and empty data both decode to an empty
    // vector.
    m.HasData = rec.Get("Data_hex") != nullptr;
    m.Data = FromHex(Str(rec, "Data_hex"));
    m.LogClass = Str(rec, "LogClass");
    m.ClientID = Num(rec, "ClientID", 0);
    m.HasMessageData = rec.Get("MessageData_hex") != nullptr;
  }
  if (auto* p = o->Get("payload"); p && p->IsObject()) m.PayloadText = Str(*p->AsObject(), "text");
  return m;
}

std::string JsonStr(const std::string& s) { return rtl::QuoteJSONString(s); }

}  // namespace

bool FakeLogMessage::HasTag(int tag) const {
  for (auto& t : Tags)
    if (t.first == tag) return true;
  return false;
}

std::string ToHex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    // The high half of the byte comes first: 0x2f gives 2, then 15, so "2f".
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Characters that are not hex digits are skipped, so "0A ff" gives the bytes 10 and 255. A last
// digit without a partner is dropped: "abc" gives only 0xab.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string h;
  for (char c : hex)
    if (val(c) >= 0) h += c;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(val(h[i]) * 16 + val(h[i + 1])));
  return out;
}

FakeLogServer::FakeLogServer(const std::string& bind) {
  // Index 0 of a pipe is its read end. The child reads in[0] as stdin and writes out[1] as stdout;
  // this process keeps in[1] and out[0].
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // If the child kept its own copy of in[1], its stdin would not reach end of file when this
  // process closes toChild_.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string script = std::string(TS_SCRIPTS_DIR) + "/fakelogserver.py";
  const char* argv[] = {TS_PYTHON, script.c_str(), "--bind", bind.c_str(), nullptr};
  int rc = posix_spawn(&pid_, TS_PYTHON, &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here as well. An open out[1] in this process would keep reads on
  // fromChild_ from ever seeing the end of the output.
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start fakelogserver.py");
  toChild_ = in[1];
  fromChild_ = out[0];
  // First line: the endpoint.
  std::string line;
  // Reading one byte at a time consumes nothing beyond the newline, so the lines that follow are
  // left for ReadLoop.
  char c;
  while (read(fromChild_, &c, 1) == 1 && c != '\n') line += c;
  auto first = rtl::ParseJSONObject(line);
  endpoint_ = Str(*first, "endpoint");
  port_ = static_cast<int>(Num(*first, "port", 0));
  if (endpoint_.empty()) throw std::runtime_error("fakelogserver.py did not start: " + line);
  // The reader starts last: up to here the constructor alone reads fromChild_, and two readers
  // would split the stream between them.
  reader_ = std::thread([this] { ReadLoop(); });
}

// Asks the child to quit, then polls up to 300 times with 10 ms pauses, about 3 seconds, before
// killing it. Either waitpid call reaps the child, so no zombie remains.
FakeLogServer::~FakeLogServer() {
  const char quit[] = "{\"op\":\"quit\"}\n";
  if (write(toChild_, quit, sizeof(quit) - 1) < 0) {
  }
  close(toChild_);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    usleep(10000);
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // The reader leaves its loop once the child's exit has closed the pipe, so the join comes after
  // the child is gone, and the descriptor is closed only when nothing reads it any more.
  if (reader_.joinable()) reader_.join();
  close(fromChild_);
}

// Runs on the reader thread until end of file or a read error. A read may end in the middle of a
// line; that remainder stays in buf until a later chunk completes it.
void FakeLogServer::ReadLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fromChild_, chunk, sizeof(chunk));
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      FakeLogMessage m;
      try {
        m = Parse(line);
      } catch (...) {
        // A line that cannot be parsed is dropped and not counted; bad_ counts only the script's
        // own "bad_message" events.
        continue;
      }
      // The lock is taken per line and after parsing, so waiting tests are held up only while a
      // queue changes.
      std::lock_guard<std::mutex> g(lock_);
      if (m.Event == "sent" || m.Event == "error")
        replies_.push_back(std::move(m));
      else {
        if (m.Event == "bad_message") ++bad_;
        messages_.push_back({nextSeq_++, std::move(m)});
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  // Without this flag a waiter would sleep until its full time-out although no further line can
  // arrive.
  eof_ = true;
  cv_.notify_all();
}

std::optional<FakeLogMessage> FakeLogServer::TakeMatch(
    const std::function<bool(const FakeLogMessage&)>& pred, std::uint64_t& from) {
  // Arrival numbers only rise along the queue, and taking messages out leaves gaps but keeps that
  // order, so a binary search works. With 0, 2 and 5 queued and from = 3, the search starts at 5.
  auto it = std::partition_point(messages_.begin(), messages_.end(),
                                 [&](const Received& r) { return r.seq < from; });
  for (; it != messages_.end(); ++it) {
    // Bad messages are skipped here whatever the predicate says; they stay queued for Pending.
    if (it->m.Event == "message" && pred(it->m)) {
      from = it->seq + 1;
      FakeLogMessage m = std::move(it->m);
      messages_.erase(it);
      return m;
    }
  }
  from = nextSeq_;
  return std::nullopt;
}

std::optional<FakeLogMessage> FakeLogServer::WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(lock_);
  // The deadline is fixed once, so wake-ups for messages that do not match do not extend the wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  // Each call starts at 0 again, which lets it find messages that an earlier call with another
  // predicate passed over.
  std::uint64_t from = 0;
  for (;;) {
    if (auto m = TakeMatch(pred, from)) return m;
    // A message may arrive just as the time runs out or the output ends, so the queue is searched
    // once more before giving up.
    if (eof_ || cv_.wait_until(l, until) == std::cv_status::timeout) return TakeMatch(pred, from);
  }
}

// May return fewer than count messages, on time-out or end of output. Those it returns have left
// the queue and will not be found by a later wait.
std::vector<FakeLogMessage> FakeLogServer::WaitForCount(Pred pred, std::size_t count,
                                                        std::chrono::milliseconds timeout) {
  std::vector<FakeLogMessage> out;
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> l(lock_);
  std::uint64_t from = 0;
  auto collect = [&] {
    while (out.size() < count) {
      auto m = TakeMatch(pred, from);
      if (!m) break;
      out.push_back(std::move(*m));
    }
  };
  for (;;) {
    collect();
    if (out.size() >= count || eof_) return out;
    if (cv_.wait_until(l, until) == std::cv_status::timeout) {
      collect();
      return out;
    }
  }
}

std::vector<FakeLogMessage> FakeLogServer::Pending() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<FakeLogMessage> out;
  for (const auto& r : messages_) out.push_back(r.m);
  return out;
}

void FakeLogServer::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  // The arrival numbers and the bad-message count carry on; only the queued messages go.
  messages_.clear();
}

int FakeLogServer::BadCount() {
  std::lock_guard<std::mutex> g(lock_);
  return bad_;
}

// Returns true only for a "sent" reply. An "error" reply, a short write, the end of the output or
// 5 seconds without a reply all give false.
bool FakeLogServer::Request(const std::string& json) {
  std::string line = json + "\n";
  {
    std::lock_guard<std::mutex> g(lock_);
    // Leftover replies, for instance one that came after an earlier time-out, are dropped first so
    // that they do not answer this request. The lock is released before the write, so the reader
    // can go on.
    replies_.clear();
  }
  if (write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  std::unique_lock<std::mutex> l(lock_);
  if (!cv_.wait_for(l, std::chrono::seconds(5), [&] { return !replies_.empty() || eof_; }))
    return false;
  return !replies_.empty() && replies_.front().Event == "sent";
}

bool FakeLogServer::Command(int cmd, const std::vector<std::uint8_t>& args,
                            const std::string& service, int framing) {
  return Request("{\"op\":\"command\",\"cmd\":" + std::to_string(cmd) + ",\"args_hex\":\"" +
                 ToHex(args) + "\",\"service\":" + JsonStr(service) +
                 ",\"framing\":" + std::to_string(framing) + "}");
}

bool FakeLogServer::Ovi(const std::string& text, const std::string& service) {
  return Request("{\"op\":\"ovi\",\"text\":" + JsonStr(text) + ",\"service\":" + JsonStr(service) +
                 "}");
}

bool FakeLogServer::Raw(const std::vector<std::vector<std::uint8_t>>& frames,
                        const std::string& checksum) {
  // The bytes {1} and {2, 255} become "01","02ff", each frame as a quoted hex string.
  std::string list;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i) list += ",";
    list += "\"" + ToHex(frames[i]) + "\"";
  }
  return Request("{\"op\":\"raw\",\"frames_hex\":[" + list + "],\"checksum\":" + JsonStr(checksum) +
                 "}");
}

bool FakeLogServer::Big(std::size_t size) {
  return Request("{\"op\":\"big\",\"size\":" + std::to_string(size) + "}");
}

bool FakeLogServer::Ready(const std::string& id) {
  return Request("{\"op\":\"ready\",\"id\":" + JsonStr(id) + "}");
}

bool FakeLogServer::Heartbeat() { return Request("{\"op\":\"heartbeat\"}"); }

bool FakeLogServer::DisconnectClient() { return Request("{\"op\":\"disconnect\"}"); }
