// HTTP layer of the REST framework on Boost.Beast: the dispatcher listens on a base
// URL, reads HTTP/1.1 requests (keep-alive) on a pool of I/O threads sized to the
// machine, hands each complete request to a worker thread of its own pool and writes
// the answer back. Plain TCP, or TLS when the URL's scheme is https.
//
// Request bodies: up to the JSON cap in memory; for a raw-stream body (the handler
// says so from the request line) up to the stream cap, 64 KiB in memory and the rest
// in an unlinked temporary file. Over a cap: 413; header block over its cap: 431;
// malformed requests: 400 and the connection closed; a silent connection is closed
// after the idle time-out. Answers with a stream body are written in 64 KiB pieces.
//
// SIGPIPE: every thread of the dispatcher (the I/O loops, their helpers, the thread of
// the listening sockets) blocks it for itself, so that a write to a peer that has hung
// up fails with EPIPE and never ends the process, whatever the embedder has set for the
// signal; the process-wide disposition is left alone. Operations run on these threads
// and so run with SIGPIPE blocked too, as do threads they start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "reflection.h"
#include "rest.context.h"
#include "rest.stream.h"

namespace rest {

class EServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TBaseURL {
  std::string Scheme;  // "http" or "https"
  std::string Host;    // "+" (every interface), an IP literal or a host name
  int Port = 0;
  std::string Path;    // "" or "/demo" (no trailing "/")
  bool Tls() const { return Scheme == "https"; }
  bool AnyHost() const { return Host == "+" || Host == "*" || Host == "0.0.0.0" || Host == "::"; }
};
// Raises EServerError for a URL that is not scheme://host[:port][/path].
TBaseURL ParseBaseURL(const std::string& url);

struct THttpRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Remote;  // peer address
  THeaderList Headers;
  std::string Body;                     // the body (not for raw-stream bodies)
  std::unique_ptr<TStream> BodyStream;  // raw-stream bodies, at position 0
};

struct THttpResponse {
  int Status = 200;
  std::string ContentType;
  THeaderList Headers;
  std::string Body;
  std::unique_ptr<TStream> Stream;  // when set, the body is the stream from its position
  std::shared_ptr<void> Keep;       // released after the answer has been written
};

class IHttpHandler {
 public:
  virtual ~IHttpHandler();
  // The base URL to listen on (asked by Start).
  virtual std::string ListenURL() const = 0;
  // Called by Start before the first connection is taken.
  virtual void OnStarting() {}
  // On an I/O thread right after the request line and header: true when the body is a
  // raw stream (stream cap, spilled to disk). Must be quick and must not throw.
  virtual bool WantsStreamBody(std::string_view method, std::string_view target) const = 0;
  // On a worker thread: fills the answer. An exception answers 500.
  virtual void Handle(THttpRequest& request, THttpResponse& response) = 0;
  // Adds the headers every answer carries (also the dispatcher's own error answers).
  virtual void Decorate(THttpResponse& response) const = 0;
};

class THttpDispatcher : public rtl::TObject {
  RTL_OBJECT(THttpDispatcher)
 public:
  THttpDispatcher();
  ~THttpDispatcher() override;
  THttpDispatcher(const THttpDispatcher&) = delete;
  THttpDispatcher& operator=(const THttpDispatcher&) = delete;

  void SetHandler(IHttpHandler* handler);
  IHttpHandler* Handler() const;

  // Listens on the handler's base URL; nothing when already listening. Raises
  // EServerError with a clear message (URL, port taken, TLS files). Works again after
  // Stop, on the same port too, while the requests of before are still being answered.
  void Start();
  // Stops listening and returns at once, whatever the loops are doing: it waits for no
  // operation and no connection. The operations in flight finish and are answered; a
  // request that has already come in on a connection is read and answered too; every
  // answer from then on says "Connection: close", and connections with nothing more to
  // read are closed.
  void Stop();
  // Stops, closes every connection at once (answers not yet written are dropped), waits
  // for the operations in flight to return, as they use the handler, and then ends the
  // threads. The destructor does the same: an operation that never returns holds it.
  void Shutdown();
  bool Active() const;
  // The bound port while listening (the chosen one for port 0), else 0.
  std::int32_t Port() const;
  // The URL listened on (as given), "" when stopped.
  std::string URL() const;
  // Connections open now (tests).
  std::int32_t ConnectionCount() const;

  // Called after listening started / stopped, on the thread that called Start / Stop.
  std::function<void()> OnStarted;
  std::function<void()> OnStopped;

  struct Impl;

 private:
  std::shared_ptr<Impl> F;
};

}  // namespace rest
