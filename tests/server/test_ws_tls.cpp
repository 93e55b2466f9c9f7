// The secure WebSocket server: the certificate chosen by its SHA-1 thumbprint from a
// certificate folder, with certificates and keys the test makes itself with openssl.
#include "x.WSS.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "exefolder.h"
#include "settings.h"
#include "ws_fixture.h"
#include "x.json.h"

using namespace wstest;
namespace fs = std::filesystem;

// This initialiser runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of it, and nothing here may delete it.
static const auto* kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

namespace {

// Collects what cmd writes to standard output. The exit status is dropped, so a failed openssl run
// does not show here; it shows later as an empty thumbprint, which SetUp asserts against.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "AB:CD:..." as openssl prints it.
std::string Fingerprint(const fs::path& cert) {
  std::string out = Shell("openssl x509 -in '" + cert.string() + "' -noout -fingerprint -sha1");
  // The thumbprint follows the equals sign. Output without one, as when openssl could not read the
  // file, gives an empty string instead of a wrong hash.
  const auto eq = out.find('=');
  if (eq == std::string::npos) return {};
  out = out.substr(eq + 1);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// Brings a thumbprint to the form without colons: "AB:CD" becomes "ABCD", or "abcd" with lower
// set. The upper-case form is the one ConnectSecure answers, so the two can be compared directly.
std::string Plain(std::string hash, bool lower) {
  hash.erase(std::remove(hash.begin(), hash.end(), ':'), hash.end());
  if (lower)
    for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hash;
}

// A folder "exe" standing for the executable's folder, with "exe/certs" holding
//   ec.pem + ec.key        an EC certificate and its key in two files
//   rsa.pem                an RSA certificate followed by its key in one file
//   lonely.pem             a certificate whose key is nowhere
class WsTls : public ::testing::Test {
 protected:
  // Runs once for the suite, since making keys is slow. The process id in the folder name keeps
  // test programs running side by side apart, and remove_all clears what an earlier process with
  // the same id left.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("ts_wstls_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "exe" / "certs");
    const fs::path certs = root_ / "exe" / "certs";
    const fs::path other = root_ / "elsewhere";
    fs::create_directories(other);
    const std::string quiet = " >/dev/null 2>&1";
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-keyout '" + (certs / "ec.key").string() + "' -out '" + (certs / "ec.pem").string() + "'" + quiet);
    Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rsa -keyout '" + (other / "rsa.key").string() +
        "' -out '" + (other / "rsa.crt").string() + "'" + quiet);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Fingerprint reads it below.
    std::ofstream(certs / "rsa.pem") << ReadFile(other / "rsa.crt") << ReadFile(other / "rsa.key");
    // The key goes to "elsewhere", outside the certificate folder, so a search of "certs" finds
    // the certificate without its key.
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=lonely "
        "-keyout '" + (other / "lonely.key").string() + "' -out '" + (certs / "lonely.pem").string() + "'" + quiet);
    std::ofstream(certs / "notes.txt") << "not a certificate\n";
    ecHash_ = Fingerprint(certs / "ec.pem");
    rsaHash_ = Fingerprint(certs / "rsa.pem");
    lonelyHash_ = Fingerprint(certs / "lonely.pem");
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // Points the program at the test's folder and drops settings, so a "ws-cert-folder" set by one
  // test does not reach the next.
  void SetUp() override {
    ASSERT_FALSE(ecHash_.empty());
    ASSERT_FALSE(rsaHash_.empty());
    ASSERT_FALSE(lonelyHash_.empty());
    rtl::SetExeFolderForTesting((root_ / "exe").string());
    rtl::settings::ResetAll();
  }
  void TearDown() override {
    rtl::settings::ResetAll();
    rtl::SetExeFolderForTesting("");
  }

  // Connects with TLS (the test's own certificates are not checked against a CA) and
  // answers the SHA-1 thumbprint of the certificate the server showed.
  static std::string ConnectSecure(int port, Peer& p) {
    QSslConfiguration cfg = QSslConfiguration::defaultConfiguration();
    cfg.setPeerVerifyMode(QSslSocket::VerifyNone);
    // The configuration has to be in place before Connect opens the socket, because the handshake
    // uses it.
    p.ws().setSslConfiguration(cfg);
    // Connect returns true after the greeting has arrived, so the handshake is over and the peer
    // certificate is known. A failed connection answers an empty string, which matches no expected
    // thumbprint.
    if (!p.Connect(port, "wss")) return {};
    return p.ws().sslConfiguration().peerCertificate().digest(QCryptographicHash::Sha1).toHex().toUpper().toStdString();
  }

  static inline fs::path root_;
  static inline std::string ecHash_, rsaHash_, lonelyHash_;
};

}  // namespace

TEST_F(WsTls, ServesTheCertificateWithTheThumbprint) {
  ASSERT_TRUE(QSslSocket::supportsSsl());
  const struct {
    const char* name;
    std::string hash;
    std::string expect;
  } cases[] = {
      {"EC, upper case with colons", ecHash_, Plain(ecHash_, false)},
      {"RSA with its key in the same file, lower case", Plain(rsaHash_, true), Plain(rsaHash_, false)},
  };
  for (const auto& c : cases) {
    tWSS wss;
    // Port 0 lets the system pick a free port; the real one is read from Server->Port() after the
    // start.
    wss.setport(0);
    wss.useSSL = true;
    wss.SSLHash = c.hash;
    ASSERT_NO_THROW(wss.Start()) << c.name;
    EXPECT_EQ(wss.Server->Bindings().rfind("wss://127.0.0.1:", 0), 0u);
    Peer p;
    EXPECT_EQ(ConnectSecure(wss.Server->Port(), p), c.expect) << c.name;
    ASSERT_EQ(p.Messages().size(), 1u) << c.name;
    twsMessage greeting;
    ASSERT_TRUE(xjtoObject(p.Messages()[0], &greeting));
    EXPECT_EQ(greeting.Kind, "mkGuid");
    // The GUID in the greeting is the key under which the server keeps this client.
    EXPECT_EQ(wss.clients.count(greeting.DataString), 1u);

    // A plain connection to the secure port gets nothing.
    Peer plain;
    // Connect answers false when the socket closes without a greeting, or when the 30 second limit
    // of WaitFor runs out.
    EXPECT_FALSE(plain.Connect(wss.Server->Port()));
  }
}

TEST_F(WsTls, CertificateFolderSetting) {
  // Absolute folder elsewhere: the EC certificate is not there.
  rtl::settings::Set("ws-cert-folder", (root_ / "elsewhere").string());
  tWSS a;
  a.setport(0);
  a.useSSL = true;
  a.SSLHash = ecHash_;
  EXPECT_THROW(a.Start(), EWSError);
  // Relative folder below the executable's folder.
  rtl::settings::Set("ws-cert-folder", "certs");
  // The same object starts after its failed attempt, with nothing changed but the setting. So the
  // folder is looked up at Start, and a failed Start must leave the object fit for another.
  EXPECT_NO_THROW(a.Start());
  EXPECT_TRUE(a.Server->Active());
}

TEST_F(WsTls, StartFailsWithAClearError) {
  const struct {
    const char* name;
    std::string hash;
    std::string folder;  // "" keeps the default
    std::string message;
  } cases[] = {
      {"no certificate with that hash", std::string(40, 'A'), "", "no certificate with hash"},
      {"no key for the certificate", lonelyHash_, "", "no private key"},
      {"no hash", "", "", "no certificate hash"},
      {"no folder", ecHash_, (root_ / "missing").string(), "not found"},
  };
  for (const auto& c : cases) {
    // The setting outlives a round of the loop, so a case without a folder has to reset it or it
    // would inherit the one before.
    if (!c.folder.empty()) rtl::settings::Set("ws-cert-folder", c.folder);
    else rtl::settings::Reset("ws-cert-folder");
    tWSS wss;
    wss.setport(0);
    wss.useSSL = true;
    wss.SSLHash = c.hash;
    try {
      wss.Start();
      // Reaching this line means Start did not throw. ADD_FAILURE records that and lets the
      // remaining cases run.
      ADD_FAILURE() << c.name << ": started";
    } catch (const EWSError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_FALSE(wss.Server->Active()) << c.name;
  }
}

TEST_F(WsTls, WithoutUseSSLTheHashIsNotUsed) {
  tWSS wss;
  wss.setport(0);
  // With useSSL on, a hash that matches no certificate makes Start throw; here Start must succeed
  // and a plain "ws" client must be greeted.
  wss.SSLHash = "no such hash";
  ASSERT_NO_THROW(wss.Start());
  Peer p;
  EXPECT_TRUE(p.Connect(wss.Server->Port()));
}
