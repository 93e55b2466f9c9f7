// A small blocking HTTP/1.1 client on plain sockets for the file service tests: one
// request per connection, bodies sent from a string or a generator and received into a
// string or a sink, so gigabyte bodies pass without being held in memory.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fshttp {

// What Send gives back. A status of 0 means that no status line was read, for instance because the
// request head could not be sent; that early return leaves complete at true, so look at status
// first.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Counts the bytes handed to a sink too, when body itself stays empty.
  std::int64_t bodyBytes = 0;
  bool complete = true;  // false: the connection ended before the whole body
  // The name must be given in lower case, because Send lowers the names when it stores them. A
  // missing header and an empty one both give "".
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Source = std::function<std::size_t(char* buf, std::size_t n)>;
using Sink = std::function<void(const char* data, std::size_t n)>;

struct Request {
  std::string method = "POST";
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Source source;             // when set: the body, `sourceSize` bytes
  std::int64_t sourceSize = 0;
  Sink sink;                 // when set: receives the answer's body instead of `body`
};

inline std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Owns one connection to the loopback address. The destructor closes the descriptor, so copying is
// deleted: a copy would close it a second time.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // A server that stops answering makes send and recv fail after 60 seconds instead of hanging
    // the test run.
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Send writes head and body in separate calls. Without this option a small body could be held
    // back until the head is acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptor is closed by hand here, since the destructor does not run for an object whose
    // constructor throws.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool SendAll(const char* p, std::size_t n) {
    while (n > 0) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the peer into an error return; otherwise SIGPIPE could end the test program.
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // 0 at the end of the stream (or an error).
  std::size_t Recv(char* p, std::size_t n) {
    const ssize_t r = ::recv(fd_, p, n, 0);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }

 private:
  int fd_ = -1;
};

// Writes the head, then the body, then reads the answer's head and its body by one of three
// framings: Content-Length, chunked, or up to the end of the connection. A failed connect throws;
// a connection that ends too early is reported through the Answer.
inline Answer Send(int port, const Request& rq) {
  Socket s(port);
  std::string head = rq.method + " " + rq.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // A source takes precedence over body, and sourceSize is announced before the source has been
  // asked for a byte.
  const std::int64_t length = rq.source ? rq.sourceSize : static_cast<std::int64_t>(rq.body.size());
  if (rq.method != "GET" || length > 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  bool typed = false;
  for (const auto& [k, v] : rq.headers) {
    head += k + ": " + v + "\r\n";
    if (Lower(k) == "content-type") typed = true;
  }
  if (!typed && length > 0) head += rq.source ? "Content-Type: application/octet-stream\r\n" : "Content-Type: application/json\r\n";
  head += "\r\n";
  Answer a;
  if (!s.SendAll(head.data(), head.size())) return a;
  if (rq.source) {
    std::vector<char> buf(256 * 1024);
    std::int64_t left = rq.sourceSize;
    while (left > 0) {
      const std::size_t n = rq.source(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
      // A source that gives 0 early or a failed send ends the upload, yet the answer is still
      // read, as the server may reply before it has taken the whole body. A source of 600 KiB
      // normally goes out in pieces of up to 256 KiB: 256, 256 and 88 when each call fills its
      // request.
      if (n == 0 || !s.SendAll(buf.data(), n)) break;
      left -= static_cast<std::int64_t>(n);
    }
  } else if (!rq.body.empty()) {
    s.SendAll(rq.body.data(), rq.body.size());
  }
  // Header block.
  std::string in;
  char buf[64 * 1024];
  std::size_t headEnd = std::string::npos;
  // The whole text is searched after each read because the blank line may be split between two
  // reads. Bytes after it already belong to the body and go into rest.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t n = s.Recv(buf, sizeof buf);
    if (n == 0) {
      a.complete = false;
      return a;
    }
    in.append(buf, n);
  }
  const std::string header = in.substr(0, headEnd);
  std::string rest = in.substr(headEnd + 4);
  // The minor version is skipped, so "HTTP/1.1 404 Not Found" stores 404.
  std::sscanf(header.c_str(), "HTTP/1.%*d %d", &a.status);
  std::size_t pos = header.find("\r\n");
  // pos stands on the line break before the next header, which skips the status line. The last
  // header has no break after it, so next becomes npos and ends the loop.
  while (pos != std::string::npos) {
    const std::size_t next = header.find("\r\n", pos + 2);
    const std::string line = header.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      // A repeated header name keeps only its last value.
      a.headers[Lower(line.substr(0, colon))] = v;
    }
    pos = next;
  }
  auto deliver = [&](const char* p, std::size_t n) {
    a.bodyBytes += static_cast<std::int64_t>(n);
    if (rq.sink) rq.sink(p, n);
    else a.body.append(p, n);
  };
  const std::string cl = a.Header("content-length");
  if (!cl.empty()) {
    const std::int64_t want = std::stoll(cl);
    // With a length of 10 and 4 bytes already in rest, 4 are delivered here and the loop fetches
    // the other 6.
    std::int64_t got = static_cast<std::int64_t>(std::min<std::size_t>(rest.size(), static_cast<std::size_t>(want)));
    deliver(rest.data(), static_cast<std::size_t>(got));
    while (got < want) {
      const std::size_t n = s.Recv(buf, static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, want - got)));
      if (n == 0) {
        a.complete = false;
        break;
      }
      deliver(buf, n);
      got += static_cast<std::int64_t>(n);
    }
  } else if (Lower(a.Header("transfer-encoding")).find("chunked") != std::string::npos) {
    std::string data = rest;
    auto need = [&](std::size_t k) {
      while (data.size() < k) {
        const std::size_t n = s.Recv(buf, sizeof buf);
        if (n == 0) return false;
        data.append(buf, n);
      }
      return true;
    };
    for (;;) {
      std::size_t eol;
      while ((eol = data.find("\r\n")) == std::string::npos)
        if (!need(data.size() + 1)) {
          a.complete = false;
          return a;
        }
      // The size is hexadecimal: "1A" means 26 bytes. Parsing stops at the first other character,
      // so an extension after ";" is ignored.
      const std::size_t size = std::stoul(data.substr(0, eol), nullptr, 16);
      data.erase(0, eol + 2);
      if (size == 0) break;
      // The 2 extra bytes are the line break after the chunk's data; they are awaited and erased
      // but not delivered.
      if (!need(size + 2)) {
        a.complete = false;
        return a;
      }
      deliver(data.data(), size);
      data.erase(0, size + 2);
    }
  } else if (a.status != 204 && a.status != 304) {
    // Without a length the close of the connection marks the end, so complete stays true here.
    deliver(rest.data(), rest.size());
    for (std::size_t n; (n = s.Recv(buf, sizeof buf)) > 0;) deliver(buf, n);
  }
  return a;
}

// JSON text of a string (ASCII kept, quote, backslash and control characters escaped).
inline std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char e[8];
      std::snprintf(e, sizeof e, "\\u%04X", c);
      out += e;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A JSON object from name / JSON-value pairs: Obj({{"aPath", Quote("x")}, {"recurse", "true"}}).
inline std::string Obj(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ",";
    // Only the name is quoted; the value goes in as it stands and must already be JSON.
    out += Quote(k) + ":" + v;
  }
  return out + "}";
}

// Percent-encoding of a query value.
inline std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Each byte is encoded by itself: "a b" gives "a%20b" and the two UTF-8 bytes of é give
      // "%C3%A9". The index needs c to be unsigned.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace fshttp
