#include "x.WSS.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "exefolder.h"
#include "settings.h"
#include "x.json.h"

namespace {

// Names shared by the declarations in wssStartup and the places that read the settings; both sides
// have to use the same constant.
constexpr const char* kCertFolder = "ws-cert-folder";
constexpr const char* kMaxMessage = "ws-max-message";
constexpr const char* kMaxInfoLines = "ws-max-info-lines";

// The text in UTF-8 into out (its storage reused).
void ToStd(const QString& s, std::string& out) {
  // Most texts are plain ASCII: narrowed straight into the string (sixteen characters at
  // a time), without the byte array in between. Anything else takes Qt's own conversion.
  const char16_t* d = reinterpret_cast<const char16_t*>(s.utf16());
  const std::size_t n = static_cast<std::size_t>(s.size());
  out.resize(n);
  char* o = out.data();
  std::size_t i = 0;
  bool ascii = true;
#ifdef __SSE2__
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 8));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(a, b), high), _mm_setzero_si128())) != 0xFFFF) {
      ascii = false;
      break;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; ascii && i < n; ++i) {
    if (d[i] >= 0x80) ascii = false;
    else o[i] = static_cast<char>(d[i]);
  }
  if (ascii) return;
  const QByteArray b = s.toUtf8();
  out.assign(b.constData(), static_cast<std::size_t>(b.size()));
}

std::string ToStd(const QString& s) {
  std::string out;
  ToStd(s, out);
  return out;
}

QString ToQt(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// ---- certificates for TLS

std::string NormalizedHash(const std::string& h) {
  std::string out;
  for (char c : h) {
    // Separators go and letters become upper case, so "ab:cd ef" turns into "ABCDEF", the form
    // Thumbprint produces. Without this a hash pasted from a certificate viewer would not match.
    if (c == ' ' || c == ':' || c == '\t') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// The SHA-1 digest of the certificate as 40 upper-case hex digits, high half of each byte first:
// 0xA7 gives "A7". On failure the result is empty, which cannot match because LoadCertificate
// refuses an empty hash beforehand.
std::string Thumbprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha1(), md, &len) != 1) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// A key protected by a pass phrase is skipped, never asked for on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// These deleters let unique_ptr release the OpenSSL objects, also on the many paths of
// LoadCertificate that leave by an exception.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// BIO_get_mem_data hands out a pointer into the BIO's own buffer. The QByteArray copies the bytes,
// so the result may outlive the BIO.
QByteArray BioBytes(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return QByteArray(data, static_cast<qsizetype>(n));
}

// The certificate with the thumbprint and its private key, from the PEM files of the
// folder, put into the TLS configuration; EWSError with the reason otherwise.
void LoadCertificate(const std::string& folder, const std::string& hash, QSslConfiguration& cfg) {
  namespace fs = std::filesystem;
  const std::string want = NormalizedHash(hash);
  if (want.empty()) throw EWSError("TLS: no certificate hash given");
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw EWSError("TLS: certificate folder \"" + folder + "\" not found");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file(ec)) files.push_back(e.path());
  // Directory order is not defined. Sorting makes the choice the same on each start when several
  // files hold the certificate or a matching key.
  std::sort(files.begin(), files.end());

  // These two vectors own what was parsed until the function ends; found, sameFile and fileCerts
  // are plain pointers into certs. Growth of the vector moves the owners, not the certificates, so
  // the pointers stay valid.
  std::vector<X509Ptr> certs;
  std::vector<PKeyPtr> keys;
  X509* found = nullptr;
  std::vector<X509*> sameFile;  // the certificates in the file of the one found
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    if (bytes.find("-----BEGIN") == std::string::npos) continue;
    std::vector<X509*> fileCerts;
    {
      // The BIO reads from bytes without copying, so bytes has to outlive it. Each file is read
      // twice from the start, because the search for certificates passes over keys and uses up the
      // input.
      BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
      while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
        certs.emplace_back(x);
        fileCerts.push_back(x);
        if (!found && Thumbprint(x) == want) found = x;
      }
      // The loop ends with a failed read, even at a normal end of file, and that leaves an entry
      // in OpenSSL's error queue. Left there, it could be taken for the failure of a later TLS
      // operation on this thread.
      ERR_clear_error();
    }
    if (found && sameFile.empty() && std::find(fileCerts.begin(), fileCerts.end(), found) != fileCerts.end())
      sameFile = fileCerts;
    {
      BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
      while (EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)) keys.emplace_back(k);
      ERR_clear_error();
    }
  }
  if (!found) throw EWSError("TLS: no certificate with hash " + want + " in \"" + folder + "\"");
  EVP_PKEY* key = nullptr;
  // The key may come from another file than the certificate: keys of the whole folder are compared
  // with the certificate's public key, and the first match is used. Failed comparisons queue
  // errors too, hence the clearing afterwards.
  for (const PKeyPtr& k : keys)
    if (X509_check_private_key(found, k.get()) == 1) {
      key = k.get();
      break;
    }
  ERR_clear_error();
  if (!key) throw EWSError("TLS: no private key for the certificate " + want + " in \"" + folder + "\"");

  QSsl::KeyAlgorithm alg;
  // QSslKey has to be told the algorithm together with the bytes. A key type without a Qt
  // counterpart here, such as Ed25519, is refused with a message of its own.
  switch (EVP_PKEY_base_id(key)) {
    case EVP_PKEY_RSA: alg = QSsl::Rsa; break;
    case EVP_PKEY_EC: alg = QSsl::Ec; break;
    case EVP_PKEY_DSA: alg = QSsl::Dsa; break;
    case EVP_PKEY_DH: alg = QSsl::Dh; break;
    default: throw EWSError("TLS: the key of the certificate " + want + " is of a kind that is not supported");
  }
  // The key is written out again as PEM in memory, without encryption, because QSslKey is built
  // from bytes and not from an OpenSSL object.
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw EWSError("TLS: the key of the certificate " + want + " cannot be used");
  QSslKey qkey(BioBytes(keyBio.get()), alg, QSsl::Pem, QSsl::PrivateKey);
  if (qkey.isNull()) throw EWSError("TLS: the key of the certificate " + want + " cannot be used");

  QList<QSslCertificate> chain;
  // TLS expects the server's own certificate first in the chain. If a file lists an issuer and
  // then the server's certificate, the order sent is server, issuer; the others keep their order
  // in the file.
  std::vector<X509*> order{found};
  for (X509* x : sameFile)
    if (x != found) order.push_back(x);
  for (X509* x : order) {
    BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), x);
    chain.append(QSslCertificate(BioBytes(b.get()), QSsl::Pem));
  }
  if (chain.isEmpty() || chain.first().isNull())
    throw EWSError("TLS: the certificate " + want + " cannot be used");
  cfg.setLocalCertificateChain(chain);
  cfg.setPrivateKey(qkey);
  cfg.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients are asked for no certificate
}

// A relative folder is resolved against the executable's folder, not the working directory, so
// "certs" means the one beside the program. The empty case is replaced first, which also makes the
// call of front() valid.
std::string CertFolder() {
  std::string f = rtl::settings::Text(kCertFolder);
  if (f.empty()) f = "certs";
  if (f.front() != '/') f = rtl::JoinPath(rtl::ExeFolder(), f);
  return f;
}

}  // namespace

void wssStartup() {
  static std::once_flag once;
  std::call_once(once, [] {
    rtl::settings::Declare(kCertFolder, "TS_WS_CERT_FOLDER", "certs",
                           "Folder of the PEM certificates and keys for the secure WebSocket server "
                           "(relative to the executable's folder)",
                           rtl::SettingForm::Path());
    rtl::settings::Declare(kMaxMessage, "TS_WS_MAX_MESSAGE", "1M",
                           "Largest incoming WebSocket message in bytes; a larger one closes its connection",
                           rtl::SettingForm::Size(1, 1024 * 1024 * 1024));
    rtl::settings::Declare(kMaxInfoLines, "TS_WS_MAX_INFO_LINES", "1000",
                           "Most lines the introductions of one WebSocket client may add",
                           rtl::SettingForm::Count(0, 1000000));
    rtl::RegisterClasses<twsMessage, twsClientBase, tWSClient, tWSS, TWSServerComponent, TWSConnection>();
  });
}

// ---- TWSConnection

RTL_CLASS(TWSConnection, rtl::TObject)
  .readonly("Guid", &TWSConnection::Guid)
  .readonly("PeerAddress", &TWSConnection::PeerAddress)
  .readonly("PeerPort", &TWSConnection::PeerPort)
  .readonly("Connected", &TWSConnection::Connected)
RTL_END

namespace {

// A random UUID as QUuid::createUuid makes it (variant DCE, version 4, the rest from
// the system's random generator), its random words fetched for many at a time: one
// request to the system generator per 64 connections instead of one per connection.
QUuid NewRandomUuid() {
  thread_local std::array<quint32, 256> pool;
  thread_local std::size_t used = pool.size();
  if (used + 4 > pool.size()) {
    QRandomGenerator::system()->fillRange(pool.data(), static_cast<qsizetype>(pool.size()));
    used = 0;
  }
  QUuid u;
  static_assert(sizeof(QUuid) == 4 * sizeof(quint32));
  std::memcpy(static_cast<void*>(&u), pool.data() + used, sizeof(QUuid));
  used += 4;
  u.data4[0] = (u.data4[0] & 0x3F) | 0x80;  // variant DCE
  u.data3 = (u.data3 & 0x0FFF) | 0x4000;    // version 4, random
  return u;
}

// A random UUID as 32 upper-case hexadecimal digits (QUuid's Id128 text in capitals).
std::string NewConnectionGuid() {
  static const char* hex = "0123456789ABCDEF";
  const QByteArray bytes = NewRandomUuid().toRfc4122();
  std::string out(32, '0');
  for (int i = 0; i < 16 && i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = hex[b >> 4];
    out[2 * i + 1] = hex[b & 15];
  }
  return out;
}

}  // namespace

TWSConnection::TWSConnection(std::string aPeerAddress, std::int32_t aPeerPort)
    : FGuid(NewConnectionGuid()), FPeerAddress(std::move(aPeerAddress)), FPeerPort(aPeerPort) {}

TWSConnection::~TWSConnection() = default;

// ---- the component's threads

namespace wsio {

namespace {

// What may wait for the main thread: loaded messages up to this many bytes of their text
// (one larger message passes alone) and this many of them; errors up to this many.
constexpr std::size_t kQueuedBytes = 8u << 20;
constexpr std::size_t kQueuedTexts = 1024;
constexpr std::size_t kQueuedErrors = 256;
// How long the main thread runs notifications at a time before the rest of its event
// loop (painting, input, signals) gets its turn.
constexpr auto kSlice = std::chrono::milliseconds(10);
// A connection thread's notifications go to the main thread in batches of at most this
// many, or this many bytes of text.
constexpr std::size_t kBatchNotes = 64;
constexpr std::size_t kBatchBytes = 256u << 10;

// A wake-up for the thread that made it: an eventfd watched by that thread's event loop.
// Signal may be called from any thread; the callback runs on the owner's thread, once for
// any number of signals since it last ran.
class TWake {
 public:
  explicit TWake(std::function<void()> aRun) : FRun(std::move(aRun)) {
    FFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FFd < 0) throw EWSError(std::string("WebSocket threads: no eventfd: ") + std::strerror(errno));
    FNotifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(FFd), QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(), [this] {
      std::uint64_t n = 0;
      [[maybe_unused]] const ssize_t r = ::read(FFd, &n, sizeof n);
      FRun();
    });
  }
  ~TWake() {
    FNotifier.reset();
    ::close(FFd);
  }
  TWake(const TWake&) = delete;
  TWake& operator=(const TWake&) = delete;
  void Signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(FFd, &one, sizeof one);
  }

 private:
  std::function<void()> FRun;
  int FFd = -1;
  std::unique_ptr<QSocketNotifier> FNotifier;
};

}  // namespace

// A notification for the main thread.
struct TNote {
  enum Kind : std::uint8_t { kConnect, kMessage, kDisconnect, kError };
  Kind kind = kError;
  // A connect or disconnect holds its connection; a message only points to it (its
  // disconnect, which holds it, comes later).
  std::shared_ptr<TWSConnection> con;
  TWSConnection* of = nullptr;
  std::unique_ptr<twsMessage> msg;
  std::size_t bytes = 0;  // of the message's text
  std::int32_t code = 0;  // close code of a disconnect
  std::string text;       // of an error
};

// A thread with an event loop and a queue of calls for it (our own lock and wake-up, so
// every hand-over is seen by the thread sanitizer as well).
class TThread : public QThread {
 public:
  // Starts the thread and waits until it takes calls.
  void Launch() {
    start();
    std::unique_lock<std::mutex> l(FLock);
    FStarted.wait(l, [&] { return FReady; });
  }
  // Ends the event loop after the calls posted before, then waits for the thread (on our
  // own lock first, so that the thread's last steps are seen to come before the caller's).
  void Finish() {
    Post([this] { exit(0); });
    {
      std::unique_lock<std::mutex> l(FLock);
      FStarted.wait(l, [&] { return FDone; });
    }
    wait();
  }
  // Runs f on this thread soon.
  void Post(std::function<void()> f) {
    bool first;
    {
      std::lock_guard<std::mutex> g(FLock);
      first = FCalls.empty();
      FCalls.push_back(std::move(f));
      FHasCalls.store(true, std::memory_order_release);
    }
    if (first) FWake->Signal();
  }
  // Runs f on this thread and waits for it (f must not wait for the caller).
  void Call(const std::function<void()>& f) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Post([&] {
      f();
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
  }
  bool HasCalls() const { return FHasCalls.load(std::memory_order_acquire); }
  // Runs the calls posted so far (on this thread).
  void RunCalls() {
    for (;;) {
      std::deque<std::function<void()>> calls;
      {
        std::lock_guard<std::mutex> g(FLock);
        calls.swap(FCalls);
        FHasCalls.store(false, std::memory_order_release);
      }
      if (calls.empty()) return;
      for (auto& f : calls) f();
    }
  }

 protected:
  virtual void Begin() {}
  virtual void End() {}

 private:
  void run() override {
    FWake = std::make_unique<TWake>([this] { RunCalls(); });
    Begin();
    {
      std::lock_guard<std::mutex> g(FLock);
      FReady = true;
    }
    FStarted.notify_all();
    FWake->Signal();  // calls posted before the loop runs
    exec();
    End();
    FWake.reset();
    // Told under the lock: the waiter may free this object as soon as it sees FDone.
    std::lock_guard<std::mutex> g(FLock);
    FDone = true;
    FStarted.notify_all();
  }

  std::mutex FLock;
  std::condition_variable FStarted;  // FReady or FDone set
  bool FReady = false;
  bool FDone = false;
  std::deque<std::function<void()>> FCalls;
  std::atomic<bool> FHasCalls{false};
  std::unique_ptr<TWake> FWake;
};

// What a listening component gives its connections.
struct TListening {
  bool secure = false;
  QSslConfiguration ssl;
};

class TIo;

// Owns connections: completes their opening handshakes (TLS included), reads and writes
// their frames and loads their texts.
class TWorker : public TThread {
 public:
  TWorker(TIo& io, std::size_t index) : FIo(io), FIndex(index) { setObjectName("ws-io"); }
  TIo& Owner() { return FIo; }
  std::size_t Index() const { return FIndex; }

  // A connection accepted on the listening thread, by its descriptor.
  void Take(qintptr fd, std::shared_ptr<const TListening> how) {
    Post([this, fd, how = std::move(how)] { Open(fd, how); });
  }

  // The main thread's requests, run here.
  void Send(TWSConnection& con, const std::string& text) {
    if (!con.FSocket || con.FClosing) return;
    con.FSocket->sendTextMessage(ToQt(text));
    // Written now rather than on the loop's next pass, which may come after much work.
    con.FSocket->flush();
  }
  void Close(TWSConnection& con, std::int32_t code, const std::string& reason) {
    if (!con.FSocket || con.FClosing) return;
    con.FClosing = true;
    con.FOpen.store(false, std::memory_order_release);
    con.FSocket->close(static_cast<QWebSocketProtocol::CloseCode>(code), ToQt(reason));
  }
  void Abort(TWSConnection& con) {
    if (!con.FSocket) return;
    con.FClosing = true;
    con.FOpen.store(false, std::memory_order_release);
    con.FSocket->abort();
  }
  void CloseAll(std::int32_t code) {
    std::vector<std::shared_ptr<TWSConnection>> all;
    for (auto& [s, con] : FLive) all.push_back(con);
    for (auto& con : all) Close(*con, code, {});
  }

 protected:
  void Begin() override;
  void End() override;

 private:
  void Open(qintptr fd, const std::shared_ptr<const TListening>& how);
  // A socket of the given kind on the accepted descriptor; nullptr (the descriptor
  // closed, the error reported) when it cannot be taken.
  template <class Socket>
  Socket* Adopt(qintptr fd);
  void Upgraded();
  void Text(QWebSocket* s, const QString& text);
  // The connection is gone: its disconnect is queued and its socket freed.
  void Drop(TWSConnection& con);
  // Notifications are handed to the main thread a batch at a time: when this thread's
  // loop is about to wait, or once a batch is large.
  void Queue(TNote note);
  void Flush();

 public:
  // Main thread: delivered messages, freed here where they were made (glibc frees into
  // another thread's arena under that arena's lock).
  void Return(std::vector<std::unique_ptr<twsMessage>>& done, std::size_t bytes) {
    bool wake;
    {
      std::lock_guard<std::mutex> g(FDoneLock);
      for (auto& m : done) FDone.push_back(std::move(m));
      FDoneBytes += bytes;
      wake = FDoneBytes > (4u << 20);  // much held: freed soon even while nothing comes in
    }
    done.clear();
    if (wake) Post([] {});
  }

 private:
  void FreeReturned() {
    std::vector<std::unique_ptr<twsMessage>> done;
    {
      std::lock_guard<std::mutex> g(FDoneLock);
      done.swap(FDone);
      FDoneBytes = 0;
    }
  }

  TIo& FIo;
  const std::size_t FIndex;
  std::unique_ptr<QWebSocketServer> FServer;  // completes handshakes, never listens
  std::unordered_set<QSslSocket*> FEncrypting;  // TLS handshakes under way
  std::vector<TNote> FBatch;
  std::size_t FBatchBytes = 0;
  bool FFlushing = false;
  std::mutex FDoneLock;
  std::vector<std::unique_ptr<twsMessage>> FDone;
  std::size_t FDoneBytes = 0;
  std::unordered_map<QWebSocket*, std::shared_ptr<TWSConnection>> FLive;
};

class TAcceptor;

// The component's threads and the queue of notifications for the main thread.
class TIo {
 public:
  explicit TIo(TWSServerComponent& owner);
  ~TIo();  // stops the threads; notifications not yet delivered are dropped
  TIo(const TIo&) = delete;
  TIo& operator=(const TIo&) = delete;

  // Main thread: listens; the bound port, or -1 with the reason in why.
  std::int32_t Listen(const QHostAddress& address, quint16 port, std::shared_ptr<const TListening> how,
                      std::string& why);
  void StopListening();
  void CloseAll(std::int32_t code) {
    for (auto& w : FWorkers) w->Post([w = w.get(), code] { w->CloseAll(code); });
  }
  // A request from the main thread for the connection's own thread.
  void Request(TWorker& w, std::function<void()> f) {
    w.Post(std::move(f));
    // A worker waiting for room in the queue serves requests meanwhile.
    std::lock_guard<std::mutex> g(FLock);
    if (FWaiting) FRoom.notify_all();
  }
  // Main thread: delivers what has arrived, for at most the slice (0: all of it).
  std::size_t Deliver(std::chrono::milliseconds slice);

  // I/O threads.
  void Push(TNote note);
  // Waits while the queue has no room for the batch, running the worker's requests
  // meanwhile.
  void PushBatch(std::vector<TNote>& batch, TWorker& self);
  void PushError(std::string text);
  TWorker& NextWorker() { return *FWorkers[FNext++ % FWorkers.size()]; }

 private:
  void Enqueue(std::unique_lock<std::mutex>& l, TNote note);
  void Dispatch(TNote& note);

  TWSServerComponent& FOwner;
  std::mutex FLock;  // guards the queue and its counts
  std::condition_variable FRoom;
  std::deque<TNote> FNotes;
  std::deque<TNote> FTaken;  // main thread: taken from the queue, not yet delivered
  // Main thread: delivered messages to go back to each worker, and their bytes.
  std::vector<std::vector<std::unique_ptr<twsMessage>>> FDone;
  std::vector<std::size_t> FDoneBytes;
  std::size_t FBytes = 0, FTexts = 0, FErrors = 0, FErrorsDropped = 0;
  int FWaiting = 0;
  bool FWakeSent = false;
  bool FStopping = false;
  std::unique_ptr<TWake> FMainWake;
  std::vector<std::unique_ptr<TWorker>> FWorkers;
  std::unique_ptr<TAcceptor> FAcceptor;
  std::size_t FNext = 0;  // accepting thread only
};

// Accepts on the listening socket and hands each connection to a worker.
class TListener : public QTcpServer {
 public:
  TListener(TIo& io, std::shared_ptr<const TListening> how) : FIo(io), FHow(std::move(how)) {}

 protected:
  void incomingConnection(qintptr fd) override;

 private:
  TIo& FIo;
  std::shared_ptr<const TListening> FHow;
};

// The listening thread.
class TAcceptor : public TThread {
 public:
  explicit TAcceptor(TIo& io) : FIo(io) { setObjectName("ws-accept"); }

  // Here.
  std::int32_t Listen(const QHostAddress& address, quint16 port, std::shared_ptr<const TListening> how,
                      std::string& why) {
    StopListening();
    FListener = std::make_unique<TListener>(FIo, std::move(how));
    if (!FListener->listen(address, port)) {
      why = ToStd(FListener->errorString());
      StopListening();
      return -1;
    }
    QObject::connect(FListener.get(), &QTcpServer::acceptError, FListener.get(),
                     [this](QAbstractSocket::SocketError) {
                       FIo.PushError("Accept failed: " + ToStd(FListener->errorString()));
                     });
    // Qt listens with a queue of 50 pending connections; a burst of clients beyond that
    // would wait for their connection attempts to be repeated. The system's limit instead.
    if (const qintptr fd = FListener->socketDescriptor(); fd >= 0) ::listen(static_cast<int>(fd), SOMAXCONN);
    return FListener->serverPort();
  }
  void StopListening() {
    if (!FListener) return;
    QObject::disconnect(FListener.get(), nullptr, nullptr, nullptr);
    FListener->close();
    FListener.reset();
  }

 protected:
  void End() override { StopListening(); }

 private:
  TIo& FIo;
  std::unique_ptr<TListener> FListener;
};

// ---- worker

namespace {

// A lock that spins a little, then yields a few times, then waits.
class TTurns {
 public:
  class Hold {
   public:
    explicit Hold(TTurns& t) : FTurns(t) { t.Lock(); }
    ~Hold() { FTurns.Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    TTurns& FTurns;
  };
  void Lock() {
    for (int n = 0;; ++n) {
      if (!FTaken.load(std::memory_order_relaxed) && !FTaken.exchange(true, std::memory_order_acquire)) return;
      if (n < 200) {
#ifdef __SSE2__
        _mm_pause();
#endif
      } else if (n < 250) {
        std::this_thread::yield();
      } else {
        FTaken.wait(true, std::memory_order_relaxed);
      }
    }
  }
  void Unlock() {
    FTaken.store(false, std::memory_order_release);
    FTaken.notify_one();
  }

 private:
  std::atomic<bool> FTaken{false};
};

TTurns gLoadTurns;

}  // namespace

void TListener::incomingConnection(qintptr fd) { FIo.NextWorker().Take(fd, FHow); }

void TWorker::Begin() {
  FServer = std::make_unique<QWebSocketServer>(QStringLiteral("TestServer"), QWebSocketServer::NonSecureMode);
  FServer->setMaxPendingConnections(1 << 16);
  QWebSocketServer* srv = FServer.get();
  QObject::connect(srv, &QWebSocketServer::newConnection, srv, [this] { Upgraded(); });
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, srv,
                   [this] { Flush(); });
  QObject::connect(srv, &QWebSocketServer::serverError, srv, [this, srv](QWebSocketProtocol::CloseCode) {
    FIo.PushError("Handshake failed: " + ToStd(srv->errorString()));
  });
}

template <class Socket>
Socket* TWorker::Adopt(qintptr fd) {
  auto* t = new Socket;
  if (t->setSocketDescriptor(fd)) return t;
  FIo.PushError("Accept failed: " + ToStd(t->errorString()));
  ::close(static_cast<int>(fd));
  delete t;
  return nullptr;
}

void TWorker::Open(qintptr fd, const std::shared_ptr<const TListening>& how) {
  if (!how->secure) {
    auto* t = Adopt<QTcpSocket>(fd);
    if (!t) return;
    // A request already here is answered now: the handshake would otherwise wait for the
    // loop's next pass, behind every text that came in meanwhile on this thread's
    // connections (the server takes the request in a queued call).
    t->waitForReadyRead(0);
    FServer->handleConnection(t);
    if (t->bytesAvailable() > 0) QCoreApplication::sendPostedEvents(FServer.get(), QEvent::MetaCall);
    return;
  }
  auto* t = Adopt<QSslSocket>(fd);
  if (!t) return;
  FEncrypting.insert(t);
  t->setSslConfiguration(how->ssl);
  QObject::connect(t, &QSslSocket::peerVerifyError, t, [this](const QSslError& e) {
    FIo.PushError("TLS peer verification: " + ToStd(e.errorString()));
  });
  QObject::connect(t, &QSslSocket::sslErrors, t, [this](const QList<QSslError>& errors) {
    std::string text = "TLS:";
    for (const QSslError& e : errors) text += " " + ToStd(e.errorString());
    FIo.PushError(text);
  });
  // Until the TLS handshake is done its failures are ours to end; then the WebSocket
  // handshake takes the socket over.
  QObject::connect(t, &QAbstractSocket::errorOccurred, t, [this, t](QAbstractSocket::SocketError) {
    if (t->isEncrypted()) return;
    QObject::disconnect(t, nullptr, nullptr, nullptr);
    FEncrypting.erase(t);
    t->abort();
    t->deleteLater();
  });
  QObject::connect(t, &QSslSocket::encrypted, t, [this, t] {
    QObject::disconnect(t, nullptr, t, nullptr);
    FEncrypting.erase(t);
    FServer->handleConnection(t);
  });
  t->startServerEncryption();
}

void TWorker::Upgraded() {
  while (FServer && FServer->hasPendingConnections()) {
    QWebSocket* s = FServer->nextPendingConnection();
    if (!s) break;
    s->setParent(nullptr);  // the connection owns its socket, not the server
    const quint64 cap = static_cast<quint64>(std::max<std::int64_t>(1, rtl::settings::Int(kMaxMessage, 1 << 20)));
    s->setMaxAllowedIncomingMessageSize(cap);
    s->setMaxAllowedIncomingFrameSize(cap);
    s->setOutgoingFrameSize(QWebSocket::maxOutgoingFrameSize());  // one frame per message
    auto con = std::make_shared<TWSConnection>(ToStd(s->peerAddress().toString()), s->peerPort());
    con->FCap = cap;
    con->FWorker = this;
    con->FSocket = s;
    FLive.emplace(s, con);
    QObject::connect(s, &QWebSocket::textMessageReceived, s, [this, s](const QString& t) { Text(s, t); });
    QObject::connect(s, &QWebSocket::binaryMessageReceived, s, [c = con.get()](const QByteArray& data) {
      if (c->FBinaryLogged) return;
      c->FBinaryLogged = true;
      c->brel().warn("Binary message ignored", c->Guid() + " (" + std::to_string(data.size()) + " bytes)", xWarn);
    });
    QObject::connect(s, &QWebSocket::disconnected, s, [this, c = con.get()] { Drop(*c); });
    TNote n;
    n.kind = TNote::kConnect;
    n.con = con;
    Queue(std::move(n));
    Flush();  // a new client is greeted without waiting for the end of this pass
    // Closed before anyone listened: its disconnect was signalled already.
    if (s->state() != QAbstractSocket::ConnectedState) Drop(*con);
  }
}

void TWorker::Drop(TWSConnection& con) {
  QWebSocket* s = con.FSocket;
  if (!s) return;
  const std::int32_t code = static_cast<std::int32_t>(s->closeCode());
  QObject::disconnect(s, nullptr, nullptr, nullptr);
  con.FSocket = nullptr;
  con.FClosing = true;
  con.FOpen.store(false, std::memory_order_release);
  s->deleteLater();
  std::shared_ptr<TWSConnection> keep = con.shared_from_this();
  FLive.erase(s);
  TNote d;
  d.kind = TNote::kDisconnect;
  d.con = std::move(keep);
  d.code = code;
  Queue(std::move(d));
}

void TWorker::Text(QWebSocket* s, const QString& text) {
  // Sends waiting (a greeting among them) go out before this text's work, not after all
  // the texts that came in with it.
  if (HasCalls()) RunCalls();
  auto it = FLive.find(s);
  if (it == FLive.end()) return;
  TWSConnection* con = it->second.get();
  // The texts of this thread are converted into one kept string.
  thread_local std::string kept;
  ToStd(text, kept);
  struct Release {
    ~Release() {
      if (kept.capacity() > (64u << 10)) std::string().swap(kept);  // a large text's room goes back
    }
  } release;
  // Qt bounds each frame in bytes but a message of several frames in characters.
  if (kept.size() > con->FCap) {
    Close(*con, QWebSocketProtocol::CloseCodeTooMuchData, "Received message is too big.");
    return;
  }
  auto msg = std::make_unique<twsMessage>();
  bool loaded = false;
  try {
    // A load holds the JSON library's process-wide lock. The connection threads take
    // turns on a lock of their own that spins first: a turn lasts microseconds, and
    // threads sleeping on the library's lock would each cost a wake-up.
    TTurns::Hold turn(gLoadTurns);
    // The kept string is this thread's own: nothing the load calls can reach it.
    loaded = xjtoObjectInPlace(kept, msg.get());
  } catch (...) {
    loaded = false;
  }
  if (!loaded) return;  // dropped, without a reply
  TNote n;
  n.kind = TNote::kMessage;
  n.of = con;
  n.msg = std::move(msg);
  n.bytes = kept.size();
  Queue(std::move(n));
}

void TWorker::Queue(TNote note) {
  FBatchBytes += note.bytes;
  FBatch.push_back(std::move(note));
  if (FBatch.size() >= kBatchNotes || FBatchBytes >= kBatchBytes) Flush();
}

void TWorker::Flush() {
  FreeReturned();
  // Notes queued while a batch waits for room (requests run meanwhile may close
  // connections) follow it, in order.
  if (FFlushing) return;
  FFlushing = true;
  while (!FBatch.empty()) {
    std::vector<TNote> batch;
    batch.swap(FBatch);
    FBatchBytes = 0;
    FIo.PushBatch(batch, *this);
  }
  FFlushing = false;
}

void TWorker::End() {
  for (auto& [s, con] : FLive) {
    QObject::disconnect(s, nullptr, nullptr, nullptr);
    s->abort();
    delete s;
    con->FSocket = nullptr;
    con->FOpen.store(false, std::memory_order_release);
  }
  FLive.clear();
  FBatch.clear();
  FreeReturned();
  for (QSslSocket* t : FEncrypting) {
    QObject::disconnect(t, nullptr, nullptr, nullptr);
    t->abort();
    delete t;
  }
  FEncrypting.clear();
  FServer.reset();
}

// ---- the queue

TIo::TIo(TWSServerComponent& owner) : FOwner(owner) {
  FMainWake = std::make_unique<TWake>([this] { Deliver(kSlice); });
  const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2u, 2u, 8u);
  for (unsigned i = 0; i < n; ++i) {
    FWorkers.push_back(std::make_unique<TWorker>(*this, i));
    FWorkers.back()->Launch();
  }
  FDone.resize(n);
  FDoneBytes.resize(n);
  FAcceptor = std::make_unique<TAcceptor>(*this);
  FAcceptor->Launch();
}

TIo::~TIo() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
  }
  FRoom.notify_all();
  FAcceptor->Finish();
  for (auto& w : FWorkers) w->Finish();
  FNotes.clear();
  FTaken.clear();
  FDone.clear();
  FMainWake.reset();
}

std::int32_t TIo::Listen(const QHostAddress& address, quint16 port, std::shared_ptr<const TListening> how,
                         std::string& why) {
  std::int32_t bound = -1;
  FAcceptor->Call([&] { bound = FAcceptor->Listen(address, port, how, why); });
  return bound;
}

void TIo::StopListening() {
  FAcceptor->Call([&] { FAcceptor->StopListening(); });
}

void TIo::Enqueue(std::unique_lock<std::mutex>& l, TNote note) {
  if (note.kind == TNote::kMessage) {
    FBytes += note.bytes;
    ++FTexts;
  } else if (note.kind == TNote::kError) {
    ++FErrors;
  }
  FNotes.push_back(std::move(note));
  const bool wake = !FWakeSent;
  FWakeSent = true;
  l.unlock();
  if (wake) FMainWake->Signal();
}

void TIo::Push(TNote note) {
  std::unique_lock<std::mutex> l(FLock);
  if (FStopping) return;
  Enqueue(l, std::move(note));
}

void TIo::PushBatch(std::vector<TNote>& batch, TWorker& self) {
  std::size_t texts = 0, bytes = 0;
  for (const TNote& n : batch)
    if (n.kind == TNote::kMessage) {
      ++texts;
      bytes += n.bytes;
    }
  std::unique_lock<std::mutex> l(FLock);
  // Room for the batch (an empty queue takes any batch).
  while (!FStopping && texts && FTexts && (FTexts + texts > kQueuedTexts || FBytes + bytes > kQueuedBytes)) {
    if (self.HasCalls()) {
      l.unlock();
      self.RunCalls();
      l.lock();
      continue;
    }
    ++FWaiting;
    FRoom.wait(l);
    --FWaiting;
  }
  if (FStopping) return;
  FTexts += texts;
  FBytes += bytes;
  for (TNote& n : batch) {
    if (n.kind == TNote::kError) ++FErrors;
    FNotes.push_back(std::move(n));
  }
  const bool wake = !FWakeSent;
  FWakeSent = true;
  l.unlock();
  if (wake) FMainWake->Signal();
}

void TIo::PushError(std::string text) {
  std::unique_lock<std::mutex> l(FLock);
  if (FStopping) return;
  if (FErrors >= kQueuedErrors) {
    // A flood of failing handshakes: counted, told once the main thread has caught up.
    ++FErrorsDropped;
    return;
  }
  if (FErrorsDropped) {
    text += " (and " + std::to_string(FErrorsDropped) + " earlier errors not reported)";
    FErrorsDropped = 0;
  }
  TNote e;
  e.kind = TNote::kError;
  e.text = std::move(text);
  Enqueue(l, std::move(e));
}

std::size_t TIo::Deliver(std::chrono::milliseconds slice) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t ran = 0;
  // The messages delivered go back to their threads, once per call.
  struct HandBack {
    TIo& io;
    ~HandBack() {
      for (std::size_t i = 0; i < io.FWorkers.size(); ++i)
        if (!io.FDone[i].empty()) io.FWorkers[i]->Return(io.FDone[i], io.FDoneBytes[i]), io.FDoneBytes[i] = 0;
    }
  } handBack{*this};
  for (;;) {
    if (FTaken.empty()) {
      // All that waits, in one step: the threads may fill the queue again meanwhile, so
      // at most twice its bounds are held.
      std::lock_guard<std::mutex> g(FLock);
      if (FNotes.empty()) {
        FWakeSent = false;
        return ran;
      }
      FTaken.swap(FNotes);
      FBytes = 0;
      FTexts = 0;
      FErrors = 0;
      if (FWaiting) FRoom.notify_all();
    }
    // Taken from the front one at a time: a handler that runs an event loop of its own
    // delivers the next ones from here, in order.
    TNote note = std::move(FTaken.front());
    FTaken.pop_front();
    // Noted first: a handler's own event loop may deliver the disconnect that frees the
    // connection.
    const std::size_t w = note.of ? note.of->FWorker->Index() : 0;
    Dispatch(note);
    if (note.msg && note.of) {
      FDone[w].push_back(std::move(note.msg));
      FDoneBytes[w] += note.bytes;
    }
    ++ran;
    if (slice.count() > 0 && std::chrono::steady_clock::now() - start >= slice) {
      // The rest after the loop's other work: the wake-up stays sent and is sent again.
      FMainWake->Signal();
      return ran;
    }
  }
}

void TIo::Dispatch(TNote& note) {
  TWSServerComponent& o = FOwner;
  TWSConnection* con = note.con ? note.con.get() : note.of;
  switch (note.kind) {
    case TNote::kConnect:
      o.FConnections.emplace(con, note.con);
      o.Raise([&] {
        if (o.OnConnect) o.OnConnect(con);
      });
      break;
    case TNote::kMessage:
      o.Raise([&] {
        if (o.OnMessage) o.OnMessage(con, note.msg.get());
      });
      break;
    case TNote::kDisconnect:
      o.FConnections.erase(con);
      o.Raise([&] {
        if (o.OnDisconnect) o.OnDisconnect(con, note.code);
      });
      break;
    case TNote::kError:
      o.Raise([&] {
        if (o.OnError) o.OnError(note.text);
      });
      break;
  }
}

}  // namespace wsio

void TWSConnection::SendText(const std::string& aText) {
  if (!Connected() || !FWorker) throw EWSError("Connection " + FGuid + " is not open");
  FWorker->Owner().Request(*FWorker, [con = shared_from_this(), aText] { con->FWorker->Send(*con, aText); });
}

void TWSConnection::Close(std::int32_t aCode, const std::string& aReason) {
  if (!FWorker) return;
  FOpen.store(false, std::memory_order_release);
  FWorker->Owner().Request(*FWorker, [con = shared_from_this(), aCode, aReason] {
    con->FWorker->Close(*con, aCode, aReason);
  });
}

void TWSConnection::Abort() {
  if (!FWorker) return;
  FOpen.store(false, std::memory_order_release);
  FWorker->Owner().Request(*FWorker, [con = shared_from_this()] { con->FWorker->Abort(*con); });
}

// ---- TWSServerComponent

RTL_CLASS(TWSServerComponent, rtl::TObject)
  .prop("Host", &TWSServerComponent::Host)
  .prop("Port", &TWSServerComponent::Port, &TWSServerComponent::SetPort)
  .prop("SSLEnabled", &TWSServerComponent::SSLEnabled)
  .prop("CertificateHash", &TWSServerComponent::CertificateHash)
  .readonly("Active", &TWSServerComponent::Active)
  .readonly("Bindings", &TWSServerComponent::Bindings)
  .readonly("ConnectionCount", &TWSServerComponent::ConnectionCount)
RTL_END

TWSServerComponent::TWSServerComponent() = default;

TWSServerComponent::~TWSServerComponent() {
  // Quietly: nothing is reported while the component goes away.
  OnStartup = nullptr;
  OnShutdown = nullptr;
  OnBeforeBinding = nullptr;
  OnConnect = nullptr;
  OnMessage = nullptr;
  OnDisconnect = nullptr;
  OnError = nullptr;
  OnException = nullptr;
  FIo.reset();
  FConnections.clear();
}

std::int32_t TWSServerComponent::Port() const { return FActive ? FBoundPort : FPort; }

bool TWSServerComponent::Active() const { return FActive; }

void TWSServerComponent::SetActive(bool aValue) {
  if (aValue) Activate();
  else Deactivate();
}

std::string TWSServerComponent::Bindings() const {
  return std::string(SSLEnabled ? "wss://" : "ws://") + Host + ":" + std::to_string(Port());
}

void TWSServerComponent::Escaped(const char* aWhat) {
  const std::string what = aWhat ? aWhat : "unknown exception";
  try {
    if (OnException) OnException(what);
  } catch (const std::exception& e2) {
    brel().error("TWSServerComponent.OnException", e2.what(), xError);
  } catch (...) {
    brel().error("TWSServerComponent.OnException", "unknown exception", xError);
  }
}

void TWSServerComponent::Activate() {
  if (Active()) return;
  QHostAddress address;
  if (Host == "localhost") address = QHostAddress(QHostAddress::LocalHost);
  else if (!address.setAddress(ToQt(Host)))
    throw EWSError("Cannot listen on \"" + Host + "\": not an IP address");
  if (FPort < 0 || FPort > 65535) throw EWSError("Cannot listen on port " + std::to_string(FPort));

  QSslConfiguration ssl;
  if (SSLEnabled) {
    if (!QSslSocket::supportsSsl()) throw EWSError("TLS: not available in this process");
    ssl = QSslConfiguration::defaultConfiguration();
    LoadCertificate(CertFolder(), CertificateHash, ssl);
  }
  if (!FIo) FIo = std::make_unique<wsio::TIo>(*this);

  const std::string bindings = Bindings();
  Raise([&] {
    if (OnBeforeBinding) OnBeforeBinding(bindings);
  });
  auto how = std::make_shared<wsio::TListening>();
  how->secure = SSLEnabled;
  how->ssl = ssl;
  std::string why;
  const std::int32_t bound = FIo->Listen(address, static_cast<quint16>(FPort), std::move(how), why);
  if (bound < 0) throw EWSError("Cannot listen on " + bindings + ": " + why);
  FBoundPort = bound;
  FActive = true;
  Raise([&] {
    if (OnStartup) OnStartup();
  });
}

void TWSServerComponent::Deactivate() {
  const bool wasActive = Active();
  if (wasActive) {
    FIo->StopListening();
    FActive = false;
  }
  if (FIo) {
    for (auto& [p, con] : FConnections) con->FOpen.store(false, std::memory_order_release);
    FIo->CloseAll(QWebSocketProtocol::CloseCodeGoingAway);
  }
  if (wasActive)
    Raise([&] {
      if (OnShutdown) OnShutdown();
    });
}

// ---- tWSClient

RTL_CLASS(tWSClient, twsClientBase)
  .prop("Connection", &tWSClient::Connection)
  .readonly("info", &tWSClient::info)
  .prop("server", &tWSClient::server)
RTL_END

tWSClient::tWSClient() : info(std::make_unique<rtl::TStringList>()) {
  // Sorted, without regard to case and without duplicates, so introducing the same line again does
  // not make the list grow.
  info->SetCaseSensitive(false);
  info->Duplicates = rtl::TDuplicates::dupIgnore;
  info->SetSorted(true);
}

tWSClient::~tWSClient() = default;

namespace {

// The greeting's text as xj renders it, without rendering it anew for every connection.
// Greetings differ only in the connection GUID (in guid and DataString) and the creation
// time (MsgGuid); xj copies such texts as they are. So one greeting is rendered with
// markers in those places, and later ones are that text with their own values put in.
// Whenever xj would do more than render (a log of its steps, a logger that records
// them), or a value might need escaping, the message goes through xj itself.
class GreetingText {
 public:
  // The text for the message, or false when xj must render it.
  bool Render(const twsMessage& m, std::string& out) {
    if (m.Kind != "mkGuid" || m.data || !m.fn.empty() || !m.ReplyGuid.empty() || m.guid != m.DataString ||
        !Verbatim(m.guid) || !Verbatim(m.MsgGuid) || !Quiet())
      return false;
    if (!fMade) Make();
    if (fPieces.empty()) return false;
    std::size_t size = 0;
    for (const Piece& p : fPieces) size += p.text.size() + (p.slot == kGuid ? m.guid.size() : m.MsgGuid.size());
    out.clear();
    out.reserve(size);
    for (const Piece& p : fPieces) {
      out += p.text;
      if (p.slot == kGuid) out += m.guid;
      else if (p.slot == kTime) out += m.MsgGuid;
    }
    return true;
  }

 private:
  enum Slot : std::uint8_t { kNone, kGuid, kTime };
  struct Piece {
    std::string text;  // written as it is, then the slot's value
    Slot slot;
  };
  static constexpr const char* kGuidMark = "GreetingGuidMarkXq";
  static constexpr const char* kTimeMark = "GreetingTimeMarkXq";

  // Letters, digits and the characters of a number: what the writer copies unchanged.
  static bool Verbatim(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == ',' ||
             c == '-' || c == '+';
    });
  }
  // xj logs nothing of a rendering: no persistence log, and the loggers it reports to
  // send nothing.
  static bool Quiet() {
    static tLogTest* const ops = &brelCFG("tXJOps");
    static tLogTest* const writer = &brelCFG("XWriter");
    return !xJsonLog.load() && !ops->Enabled() && !writer->Enabled();
  }
  // The pieces from a rendering with markers; none when the markers are not found as
  // expected (then every greeting is rendered by xj).
  void Make() {
    fMade = true;
    auto m = twsMessage::New("mkGuid");
    m->guid = kGuidMark;
    m->DataString = kGuidMark;
    m->MsgGuid = kTimeMark;
    const std::string text = xj(m.get());
    std::vector<Piece> pieces;
    std::size_t pos = 0;
    int guids = 0, times = 0;
    const std::string g = kGuidMark, t = kTimeMark;
    for (;;) {
      const std::size_t ag = text.find(g, pos), at = text.find(t, pos);
      if (ag == std::string::npos && at == std::string::npos) break;
      const bool isGuid = ag < at;
      const std::size_t at0 = isGuid ? ag : at;
      pieces.push_back({text.substr(pos, at0 - pos), isGuid ? kGuid : kTime});
      pos = at0 + (isGuid ? g.size() : t.size());
      ++(isGuid ? guids : times);
    }
    pieces.push_back({text.substr(pos), kNone});
    if (guids == 2 && times == 1) fPieces = std::move(pieces);
  }

  bool fMade = false;
  std::vector<Piece> fPieces;
};

}  // namespace

void tWSClient::Send(twsMessage* aMsg) {
  twsClientBase::Send(aMsg);
  thread_local GreetingText greeting;
  std::string text;
  if (!greeting.Render(*aMsg, text)) text = xj(aMsg);
  if (!Connection) throw EWSError("Client " + guid() + " has no connection");
  Connection->SendText(text);
}

void tWSClient::SendGuid() {
  std::unique_ptr<twsMessage> m = twsMessage::New("mkGuid");
  m->DataString = guid();
  Send(m.get());
}

// An unknown name and an empty value both give "".
std::string tWSClient::ival(const std::string& aname) const {
  for (int i = 0; i < info->Count(); ++i)
    if (rtl::SameText(info->Names(i), aname)) return info->ValueFromIndex(i);
  return {};
}

// ---- tWSS

RTL_CLASS(tWSS, rtl::TObject)
  .readonly("Server", &tWSS::Server)
  .prop("SSLHash", &tWSS::SSLHash)
  .prop("useSSL", &tWSS::useSSL)
  .prop("Host", &tWSS::Host)
  .prop("port", &tWSS::port, &tWSS::setport)
  .readonly("clients", &tWSS::clients)
  .prop("onNewClient", &tWSS::onNewClient)
  .prop("onClientGone", &tWSS::onClientGone)
  .prop("onClientInit", &tWSS::onClientInit)
  .prop("OnMsgIn", &tWSS::OnMsgIn)
  .prop("onStatus", &tWSS::onStatus)
  .prop("onError", &tWSS::onError)
RTL_END

tWSS::tWSS() : Server(std::make_unique<TWSServerComponent>()) {
  wssStartup();
  Server->OnStartup = [this] { ServerStartup(); };
  Server->OnShutdown = [this] { ServerShutdown(); };
  Server->OnConnect = [this](TWSConnection* c) { ServerConnect(c); };
  Server->OnDisconnect = [this](TWSConnection* c, std::int32_t code) { ServerDisconnect(c, code); };
  Server->OnMessage = [this](TWSConnection* c, twsMessage* m) { ServerMessage(c, m); };
  Server->OnError = [this](const std::string& t) { ServerError(t); };
  Server->OnException = [this](const std::string& m) { ServerException(m); };
  Server->OnBeforeBinding = [this](const std::string& b) { ServerBeforeBinding(b); };
  Server->SetPort(5420);
  Server->Host = "127.0.0.1";
}

tWSS::~tWSS() {
  Server.reset();  // quietly: no handler runs while the server goes away
  clients.clear();
}

void tWSS::setport(std::int32_t Value) {
  Fport = Value;
  Server->SetPort(Value);
}

// The settings are handed to the server component here, at each start. An empty Host leaves the
// component's address as it is. Errors from Activate, such as a port in use or a missing
// certificate, go on to the caller.
void tWSS::Start() {
  if (useSSL) {
    Server->CertificateHash = SSLHash;
    Server->SSLEnabled = true;
  } else {
    Server->SSLEnabled = false;
  }
  if (!Host.empty()) Server->Host = Host;
  Server->Activate();
}

tWSClient* tWSS::Client(const TWSConnection* aCon) const {
  if (!aCon) return nullptr;
  auto it = clients.find(aCon->Guid());
  return it == clients.end() ? nullptr : it->second.get();
}

// Answers null for text that does not convert to a message; ServerMessage then drops it without a
// reply.
std::unique_ptr<twsMessage> tWSS::Msg(const std::string& aText) {
  auto m = std::make_unique<twsMessage>();
  if (!xjtoObject(aText, m.get())) return nullptr;
  return m;
}

void tWSS::EventWatch(const twsEvent& aProc) {
  // A handler is entered once however often it is registered, so one EventRemove is enough to take
  // it out again.
  if (std::find(eventBus.begin(), eventBus.end(), aProc) == eventBus.end()) eventBus.push_back(aProc);
}

void tWSS::EventRemove(const twsEvent& aProc) {
  auto it = std::find(eventBus.begin(), eventBus.end(), aProc);
  if (it != eventBus.end()) eventBus.erase(it);
}

void tWSS::DoEvent(twsEventType aEvent, tWSClient* ac, std::int32_t acode, twsMessage* aMsg) {
  // A copy: a handler may watch or remove handlers while the event is delivered. A bus
  // of a few handlers is copied onto the stack (copies of handlers share their routine).
  constexpr std::size_t kOnStack = 8;
  const std::size_t n = eventBus.size();
  if (n <= kOnStack) {
    twsEvent handlers[kOnStack];
    std::copy(eventBus.begin(), eventBus.end(), handlers);
    for (std::size_t i = 0; i < n; ++i) handlers[i](aEvent, ac, acode, aMsg);
    return;
  }
  const std::vector<twsEvent> handlers = eventBus;
  for (const twsEvent& h : handlers) h(aEvent, ac, acode, aMsg);
}

std::int32_t tWSS::SendToAll(twsMessage* aMsg) {
  std::int32_t sent = 0;
  // The records are collected first: a send never changes the registry, but a
  // handler reached from it might.
  std::vector<tWSClient*> all;
  all.reserve(clients.size());
  for (auto& [g, c] : clients) all.push_back(c.get());
  for (tWSClient* c : all) {
    // A client whose send raises, for instance because it is just closing, is logged and left out
    // of the count; the others still get the message.
    try {
      c->Send(aMsg);
      ++sent;
    } catch (const std::exception& e) {
      brel().error("twss.send", e.what(), xError);
    }
  }
  return sent;
}

void tWSS::ServerStartup() {
  brel().Send("ServerStartup", xNormal);
  if (onStatus) onStatus(this);
}

void tWSS::ServerShutdown() {
  brel().Send("ServerShutdown", xNormal);
  if (onStatus) onStatus(this);
}

void tWSS::ServerBeforeBinding(const std::string& aBindings) {
  brel().Send("ServerBeforeBinding", aBindings, xNormal);
}

void tWSS::ServerError(const std::string& aText) {
  brel().Send("ServerError", aText, xNormal);
  if (onError) onError(this, aText);
}

void tWSS::ServerException(const std::string& aMessage) {
  brel().Send("ServerException", aMessage, xNormal);
  if (onError) onError(this, aMessage);
}

void tWSS::ServerConnect(TWSConnection* aCon) {
  const std::string g = aCon->Guid();
  tWSClient* client = Client(aCon);
  if (!client) {
    auto owned = std::make_unique<tWSClient>();
    client = owned.get();
    client->setGuid(g);
    client->server = this;
    client->Connection = aCon;
    // The record is registered before the handlers run, so they can find and use the client. They
    // also run before the greeting, so messages they send reach the client ahead of its guid.
    clients.emplace(g, std::move(owned));
    if (onNewClient) onNewClient(client);
    DoEvent(twsEventType::seNew, client, -1, nullptr);
  }
  // A handler may have closed the connection; the greeting then has nowhere to go.
  if (aCon->Connected()) client->SendGuid();
  brel().Send("Client Connected", g, xNormal);
}

void tWSS::AddInfo(tWSClient& aClient, const std::string& aText) {
  const std::int64_t cap = rtl::settings::Int(kMaxInfoLines, 1000);
  std::size_t dropped = 0;
  std::size_t pos = 0;
  const std::size_t n = aText.size();
  // Lines may end in CR, LF or CR LF. For "a=1", CR LF, CR LF, "b=2" the loop yields "a=1", an
  // empty line and "b=2". An empty text ends at once and adds nothing.
  while (pos <= n) {
    std::size_t end = aText.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = n;
    // A break at the very end gives no extra empty line.
    if (pos == n && end == n) break;
    const std::string_view line(aText.data() + pos, end - pos);
    if (line.size() > kMaxInfoLineLength) {
      ++dropped;
    } else if (aClient.info->IndexOf(line) < 0) {
      // The limit counts the client's whole list, not the lines of this message, so repeated
      // introductions cannot pass it. Lines already present are skipped before this test and do
      // not count as dropped.
      if (aClient.info->Count() < cap) aClient.info->Add(std::string(line));
      else ++dropped;
    }
    // Steps onto the LF of a CR LF pair, which would otherwise produce an extra empty line.
    if (end < n && aText[end] == '\r' && end + 1 < n && aText[end + 1] == '\n') ++end;
    pos = end + 1;
  }
  if (dropped)
    brel().warn("Introduction lines dropped", aClient.guid() + ": " + std::to_string(dropped), xWarn);
}

void tWSS::ServerMessage(TWSConnection* aCon, twsMessage* aMsg) {
  tWSClient* client = Client(aCon);
  if (!client || !aMsg) return;
  twsMessage* m = aMsg;
  if (m->Kind == "mkinit") {
    AddInfo(*client, m->DataString);
    if (onClientInit) onClientInit(client);
    DoEvent(twsEventType::seInit, client, -1, m);
  } else {
    if (OnMsgIn) OnMsgIn(client, m);
    DoEvent(twsEventType::seMsg, client, -1, m);
  }
}

void tWSS::ServerDisconnect(TWSConnection* aCon, std::int32_t aCloseCode) {
  // Copied because the guard below holds a reference to it; being declared earlier, it is
  // destroyed after the guard has used it.
  const std::string g = aCon ? aCon->Guid() : std::string();
  brel().Send("Client Disconnected", g, xNormal);
  tWSClient* client = Client(aCon);
  // The record leaves the registry and is freed once the handlers are done, also when
  // one of them raises.
  struct Remove {
    tWSS* self;
    const std::string& key;
    ~Remove() { self->clients.erase(key); }
  } remove{this, g};
  if (onClientGone) onClientGone(client, aCloseCode);
  DoEvent(twsEventType::seGone, client, -1, nullptr);
}
