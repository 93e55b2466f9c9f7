#include "x.WSS.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QRandomGenerator>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "exefolder.h"
#include "settings.h"
#include "x.json.h"

namespace {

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
    if (c == ' ' || c == ':' || c == '\t') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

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
  std::sort(files.begin(), files.end());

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
      BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
      while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
        certs.emplace_back(x);
        fileCerts.push_back(x);
        if (!found && Thumbprint(x) == want) found = x;
      }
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
  for (const PKeyPtr& k : keys)
    if (X509_check_private_key(found, k.get()) == 1) {
      key = k.get();
      break;
    }
  ERR_clear_error();
  if (!key) throw EWSError("TLS: no private key for the certificate " + want + " in \"" + folder + "\"");

  QSsl::KeyAlgorithm alg;
  switch (EVP_PKEY_base_id(key)) {
    case EVP_PKEY_RSA: alg = QSsl::Rsa; break;
    case EVP_PKEY_EC: alg = QSsl::Ec; break;
    case EVP_PKEY_DSA: alg = QSsl::Dsa; break;
    case EVP_PKEY_DH: alg = QSsl::Dh; break;
    default: throw EWSError("TLS: the key of the certificate " + want + " is of a kind that is not supported");
  }
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw EWSError("TLS: the key of the certificate " + want + " cannot be used");
  QSslKey qkey(BioBytes(keyBio.get()), alg, QSsl::Pem, QSsl::PrivateKey);
  if (qkey.isNull()) throw EWSError("TLS: the key of the certificate " + want + " cannot be used");

  QList<QSslCertificate> chain;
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

TWSConnection::TWSConnection(QWebSocket* aSocket) : FGuid(NewConnectionGuid()), FSocket(aSocket) {}

TWSConnection::~TWSConnection() {
  if (!FSocket) return;
  QObject::disconnect(FSocket, nullptr, nullptr, nullptr);
  FSocket->abort();
  FSocket->deleteLater();
}

std::string TWSConnection::PeerAddress() const { return FSocket ? ToStd(FSocket->peerAddress().toString()) : ""; }

std::int32_t TWSConnection::PeerPort() const { return FSocket ? FSocket->peerPort() : 0; }

bool TWSConnection::Connected() const {
  return FSocket && FSocket->state() == QAbstractSocket::ConnectedState;
}

void TWSConnection::SendText(const std::string& aText) {
  if (!Connected()) throw EWSError("Connection " + FGuid + " is not open");
  FSocket->sendTextMessage(ToQt(aText));
}

void TWSConnection::Close(std::int32_t aCode, const std::string& aReason) {
  if (FSocket) FSocket->close(static_cast<QWebSocketProtocol::CloseCode>(aCode), ToQt(aReason));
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
  if (FServer) {
    QObject::disconnect(FServer.get(), nullptr, nullptr, nullptr);
    FServer->close();
  }
  for (auto& [socket, con] : FConnections) {
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    con->FSocket = nullptr;
    delete socket;
  }
  FConnections.clear();
  FServer.reset();
}

std::int32_t TWSServerComponent::Port() const {
  if (Active()) return FServer->serverPort();
  return FPort;
}

bool TWSServerComponent::Active() const { return FServer && FServer->isListening(); }

void TWSServerComponent::SetActive(bool aValue) {
  if (aValue) Activate();
  else Deactivate();
}

std::string TWSServerComponent::Bindings() const {
  return std::string(SSLEnabled ? "wss://" : "ws://") + Host + ":" + std::to_string(Port());
}

void TWSServerComponent::Raise(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    try {
      if (OnException) OnException(what);
    } catch (const std::exception& e2) {
      brel().error("TWSServerComponent.OnException", e2.what(), xError);
    } catch (...) {
      brel().error("TWSServerComponent.OnException", "unknown exception", xError);
    }
  } catch (...) {
    try {
      if (OnException) OnException("unknown exception");
    } catch (...) {
      brel().error("TWSServerComponent.OnException", "unknown exception", xError);
    }
  }
}

void TWSServerComponent::ReportError(const std::string& aText) {
  Raise([&] {
    if (OnError) OnError(aText);
  });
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

  if (FServer) QObject::disconnect(FServer.get(), nullptr, nullptr, nullptr);
  FServer = std::make_unique<QWebSocketServer>(QStringLiteral("TestServer"),
                                               SSLEnabled ? QWebSocketServer::SecureMode
                                                          : QWebSocketServer::NonSecureMode);
  if (SSLEnabled) FServer->setSslConfiguration(ssl);
  FServer->setMaxPendingConnections(1 << 16);
  QWebSocketServer* srv = FServer.get();
  QObject::connect(srv, &QWebSocketServer::newConnection, srv, [this] { NewConnections(); });
  QObject::connect(srv, &QWebSocketServer::serverError, srv, [this, srv](QWebSocketProtocol::CloseCode) {
    ReportError("Handshake failed: " + ToStd(srv->errorString()));
  });
  QObject::connect(srv, &QWebSocketServer::acceptError, srv, [this, srv](QAbstractSocket::SocketError) {
    ReportError("Accept failed: " + ToStd(srv->errorString()));
  });
  QObject::connect(srv, &QWebSocketServer::peerVerifyError, srv, [this](const QSslError& e) {
    ReportError("TLS peer verification: " + ToStd(e.errorString()));
  });
  QObject::connect(srv, &QWebSocketServer::sslErrors, srv, [this](const QList<QSslError>& errors) {
    std::string text = "TLS:";
    for (const QSslError& e : errors) text += " " + ToStd(e.errorString());
    ReportError(text);
  });

  const std::string bindings = Bindings();
  Raise([&] {
    if (OnBeforeBinding) OnBeforeBinding(bindings);
  });
  if (!FServer->listen(address, static_cast<quint16>(FPort))) {
    const std::string why = ToStd(FServer->errorString());
    QObject::disconnect(srv, nullptr, nullptr, nullptr);
    FServer.reset();
    throw EWSError("Cannot listen on " + bindings + ": " + why);
  }
  // Qt listens with a queue of 50 pending connections; a burst of clients beyond that
  // would wait for their connection attempts to be repeated. The system's limit instead.
  if (const qintptr fd = FServer->socketDescriptor(); fd >= 0) ::listen(static_cast<int>(fd), SOMAXCONN);
  Raise([&] {
    if (OnStartup) OnStartup();
  });
}

void TWSServerComponent::Deactivate() {
  const bool wasActive = Active();
  if (wasActive) FServer->close();
  for (auto& [socket, con] : FConnections) socket->close(QWebSocketProtocol::CloseCodeGoingAway);
  if (wasActive)
    Raise([&] {
      if (OnShutdown) OnShutdown();
    });
}

void TWSServerComponent::NewConnections() {
  const quint64 cap = static_cast<quint64>(std::max<std::int64_t>(1, rtl::settings::Int(kMaxMessage, 1 << 20)));
  while (FServer && FServer->hasPendingConnections()) {
    QWebSocket* socket = FServer->nextPendingConnection();
    if (!socket) break;
    socket->setParent(nullptr);  // the connection owns its socket, not the server
    socket->setMaxAllowedIncomingMessageSize(cap);
    socket->setMaxAllowedIncomingFrameSize(cap);
    socket->setOutgoingFrameSize(QWebSocket::maxOutgoingFrameSize());  // one frame per message
    auto owned = std::make_unique<TWSConnection>(socket);
    TWSConnection* con = owned.get();
    FConnections.emplace(socket, std::move(owned));

    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, con, cap](const QString& text) {
      // The texts of one thread are converted into one kept string, unless a handler of an
      // earlier text is still running (an event loop of its own): that text keeps it.
      thread_local std::string kept;
      thread_local bool keptInUse = false;
      std::string own;
      const bool useKept = !keptInUse;
      std::string& t = useKept ? kept : own;
      struct Release {
        bool active;
        ~Release() {
          if (!active) return;
          keptInUse = false;
          if (kept.capacity() > (64u << 10)) std::string().swap(kept);  // a large text's room goes back
        }
      } release{useKept};
      if (useKept) keptInUse = true;
      ToStd(text, t);
      // Qt bounds each frame in bytes but a message of several frames in characters.
      if (t.size() > cap) {
        con->Close(QWebSocketProtocol::CloseCodeTooMuchData, "Received message is too big.");
        return;
      }
      Raise([&] {
        if (OnMessage) OnMessage(con, t);
      });
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [con](const QByteArray& data) {
      if (con->BinaryLogged) return;
      con->BinaryLogged = true;
      con->brel().warn("Binary message ignored", con->Guid() + " (" + std::to_string(data.size()) + " bytes)",
                       xWarn);
    });
    // Queued: the departure is handled from the event loop, never inside another
    // handler that closed or aborted the connection.
    QObject::connect(
        socket, &QWebSocket::disconnected, socket, [this, socket] { Disconnected(socket); }, Qt::QueuedConnection);

    Raise([&] {
      if (OnConnect) OnConnect(con);
    });
    if (socket->state() != QAbstractSocket::ConnectedState && FConnections.count(socket))
      QMetaObject::invokeMethod(socket, [this, socket] { Disconnected(socket); }, Qt::QueuedConnection);
  }
}

void TWSServerComponent::Disconnected(QWebSocket* aSocket) {
  auto it = FConnections.find(aSocket);
  if (it == FConnections.end()) return;
  std::unique_ptr<TWSConnection> con = std::move(it->second);
  FConnections.erase(it);
  QObject::disconnect(aSocket, nullptr, nullptr, nullptr);
  const std::int32_t code = static_cast<std::int32_t>(aSocket->closeCode());
  Raise([&] {
    if (OnDisconnect) OnDisconnect(con.get(), code);
  });
  // con goes here: its socket is deleted from the event loop.
}

// ---- tWSClient

RTL_CLASS(tWSClient, twsClientBase)
  .prop("Connection", &tWSClient::Connection)
  .readonly("info", &tWSClient::info)
  .prop("server", &tWSClient::server)
RTL_END

tWSClient::tWSClient() : info(std::make_unique<rtl::TStringList>()) {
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
  Server->OnMessage = [this](TWSConnection* c, const std::string& t) { ServerMessage(c, t); };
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

std::unique_ptr<twsMessage> tWSS::Msg(const std::string& aText) {
  auto m = std::make_unique<twsMessage>();
  if (!xjtoObject(aText, m.get())) return nullptr;
  return m;
}

void tWSS::EventWatch(const twsEvent& aProc) {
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
  while (pos <= n) {
    std::size_t end = aText.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = n;
    // A break at the very end gives no extra empty line.
    if (pos == n && end == n) break;
    const std::string_view line(aText.data() + pos, end - pos);
    if (line.size() > kMaxInfoLineLength) {
      ++dropped;
    } else if (aClient.info->IndexOf(line) < 0) {
      if (aClient.info->Count() < cap) aClient.info->Add(std::string(line));
      else ++dropped;
    }
    if (end < n && aText[end] == '\r' && end + 1 < n && aText[end + 1] == '\n') ++end;
    pos = end + 1;
  }
  if (dropped)
    brel().warn("Introduction lines dropped", aClient.guid() + ": " + std::to_string(dropped), xWarn);
}

void tWSS::ServerMessage(TWSConnection* aCon, const std::string& aText) {
  tWSClient* client = Client(aCon);
  if (!client) return;
  // What Msg gives, on the stack: the message lives only for the handlers' calls.
  twsMessage msg;
  // The text is the connection handler's own (its kept string, or a string of its own
  // while an earlier text's handler runs): nothing the load calls can reach it.
  if (!xjtoObjectInPlace(aText, &msg)) return;
  twsMessage* m = &msg;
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
