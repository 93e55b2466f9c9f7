/*
 * Turns objects into JSON text and back, moves that text to and from files, and fetches files over
 * HTTP. Reading or writing an object starts in GetSz, which builds a serializer with the right
 * level and options. File text comes in through StringFromFile, which decodes the bytes, then
 * StripWhitespace, then JsonToObject; it goes out from ObjectToJsonString to StringtoFile. The
 * compiled whitespace expression, libcurl's global state and the GSZ instance are set up once and
 * shared by the whole process. SerializerStartup declares the two time-out settings that
 * downloadfile looks up.
 */
#include "x.JSerial.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <curl/curl.h>
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "exefolder.h"
#include "settings.h"
#include "strutils.h"
#include "textfile.h"

RTL_CLASS(TJSerial, rtl::TPersistent, rtl::creatable)
  .prop("WebRoot", &TJSerial::WebRoot, &TJSerial::SetWebRoot)
  .prop("UseWebLoad", &TJSerial::UseWebLoad, &TJSerial::SetUseWebLoad)
  .field("soLevel", &TJSerial::soLevel, rtl::Visibility::Public)
  .field("so", &TJSerial::so, rtl::Visibility::Public)
RTL_END

namespace fs = std::filesystem;

namespace {

constexpr const char* kConnectTimeout = "download-connect-timeout";
constexpr const char* kStallTimeout = "download-stall-timeout";
// Each default is used twice, as the declared text of the setting and as the fallback downloadfile
// passes when it asks for the value, so both places agree.
constexpr std::int64_t kConnectTimeoutDefault = 30;
constexpr std::int64_t kStallTimeoutDefault = 300;
constexpr long kMaxRedirects = 5;

void DeclareSettings() {
  rtl::settings::Declare(kConnectTimeout, "TS_DOWNLOAD_CONNECT_TIMEOUT", std::to_string(kConnectTimeoutDefault),
                         "seconds a download (downloadfile) may take to connect", rtl::SettingForm::Seconds(1, 86400));
  rtl::settings::Declare(kStallTimeout, "TS_DOWNLOAD_STALL_TIMEOUT", std::to_string(kStallTimeoutDefault),
                         "seconds a download may go without receiving data before it is given up",
                         rtl::SettingForm::Seconds(1, 86400));
}

// Reached from SerializerStartup and again from downloadfile, so a download works even if start-up
// has not run. The once_flag keeps two threads from initialising libcurl at the same time.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- whitespace outside JSON strings

// A JSON string (kept as group 1), or a run of whitespace (dropped).
constexpr const char* kStripPattern = R"(("(?:[^"\\]|\\.)*")|\s+)";

// Code stays null when the expression did not compile; StripWhitespace then hands texts back
// unchanged. Jit tells whether a JIT stack is worth making.
struct StripRegex {
  pcre2_code* Code = nullptr;
  bool Jit = false;
};

// Compiled on first use and kept until the process ends. The initialisation of a function-local
// static is thread-safe, and afterwards the compiled code is only read, so concurrent calls can
// share it.
const StripRegex& TheStripRegex() {
  static const StripRegex r = [] {
    StripRegex s;
    int err = 0;
    PCRE2_SIZE off = 0;
    s.Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kStripPattern), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
    if (s.Code) s.Jit = pcre2_jit_compile(s.Code, PCRE2_JIT_COMPLETE) == 0;
    return s;
  }();
  return r;
}

// ---- text decoding

// UTF-8 as it is; every byte that does not belong to a valid UTF-8 sequence is taken as
// a Latin-1 character.
std::string Utf8OrLatin1(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Must be unsigned: with a signed char, bytes from 0x80 up would be negative and pass the
    // ASCII test below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len;
    if (rtl::DecodeUtf8(s, i, cp, len)) {
      out.append(s, i, len);
      i += len;
    } else {
      // One byte becomes one character, and decoding resumes at the very next byte. A lone 0xE9
      // comes out as the two bytes C3 A9.
      rtl::AppendUtf8(out, c);
      ++i;
    }
  }
  return out;
}

bool HasByteOrderMark(const std::string& b) {
  return (b.size() >= 3 && b.compare(0, 3, "\xEF\xBB\xBF") == 0) ||
         (b.size() >= 2 && (b.compare(0, 2, "\xFF\xFE") == 0 || b.compare(0, 2, "\xFE\xFF") == 0));
}

bool StartsWithText(const std::string& s, const char* prefix) {
  const std::size_t n = std::char_traits<char>::length(prefix);
  return s.size() >= n && rtl::SameText(std::string_view(s).substr(0, n), prefix);
}

// ---- downloads

struct TempFile {
  // Removes the temporary file on any early exit. The success path disarms it in two steps: Fd
  // goes to -1 once closed, and Path is cleared once the file has been renamed.
  std::string Path;
  int Fd = -1;
  ~TempFile() {
    if (Fd >= 0) ::close(Fd);
    if (!Path.empty()) ::unlink(Path.c_str());
  }
};

struct WriteTarget {
  int Fd;
  // Tells a failed local write from a network error, which curl_easy_perform alone would report
  // less clearly.
  bool Failed = false;
};

// libcurl hands over the body piece by piece. write may take fewer bytes than asked, hence the
// loop; a return value other than the full size makes libcurl abort the transfer.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<WriteTarget*>(user);
  const size_t total = size * n;
  size_t done = 0;
  while (done < total) {
    const ssize_t w = ::write(t->Fd, data + done, total - done);
    if (w <= 0) {
      t->Failed = true;
      return 0;  // ends the transfer
    }
    done += static_cast<size_t>(w);
  }
  return total;
}

}  // namespace

// ---------------------------------------------------------------- TJSerial

TJSerial::TJSerial() = default;

// Options passed in decide the level through LevelPublic. Without them the level is soLevel even
// when `so` is set: `so` then supplies the options but its LevelPublic is not consulted here.
std::unique_ptr<TJsonSerializer> TJSerial::GetSz(tSerializeroptions* aSerialOptions) const {
  const TSerializeLevel level =
      aSerialOptions ? (aSerialOptions->LevelPublic ? slPublicProperty : slPublishedProperty) : soLevel;
  auto sz = std::make_unique<TJsonSerializer>(level, true);
  if (aSerialOptions) sz->SetO(aSerialOptions);
  else if (so) sz->SetO(so);
  return sz;
}

std::string TJSerial::GetJS(rtl::TObject* aobject, tSerializeroptions* aSerialOptions) {
  try {
    return GetSz(aSerialOptions)->ObjectToJson(aobject, true);
  } catch (const std::exception&) {
    return {};
  }
}

std::string TJSerial::GetJSRaw(rtl::TObject* aobject, tSerializeroptions* aSerialOptions) {
  try {
    return GetSz(aSerialOptions)->ObjectToJsonString(aobject, false);
  } catch (const std::exception&) {
    return {};
  }
}

bool TJSerial::SaveObject(rtl::TObject* aobject, const std::string& fn, tSerializeroptions* aSerialOptions) {
  // The text is complete before the file is touched, so a serializer exception leaves an existing
  // file as it was.
  const std::string s = GetSz(aSerialOptions)->ObjectToJsonString(aobject, false);
  return StringtoFile(s, fn) == 0;
}

bool TJSerial::SaveObjectGetJS(rtl::TObject* aobject, const std::string& fn, std::string& aJS,
                               tSerializeroptions* aSerialOptions) {
  // aJS is filled before the write and therefore holds the text even when the result is false.
  aJS = GetSz(aSerialOptions)->ObjectToJsonString(aobject, true);
  return StringtoFile(aJS, fn) == 0;
}

// The expression matches a whole string first, so blanks inside it are never seen as a whitespace
// run. For example { "a b" : 1 } with 13 characters becomes {"a b":1} with 9.
std::string TJSerial::StripWhitespace(const std::string& s) {
  const StripRegex& re = TheStripRegex();
  if (!re.Code || s.empty()) return s;
  pcre2_match_context* mctx = pcre2_match_context_create(nullptr);
  // JIT code otherwise runs on a small default stack, which long strings can exhaust. This one
  // starts at 32 KB and may grow to 8 MB. It belongs to this call, since a JIT stack must not be
  // used by two matches at once.
  pcre2_jit_stack* stack = re.Jit ? pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr) : nullptr;
  if (mctx && stack) pcre2_jit_stack_assign(mctx, nullptr, stack);
  std::string out(s.size() + 1, '\0');  // the result is never longer than the text
  // On entry the whole buffer size, including the extra byte for the terminating zero
  // pcre2_substitute writes; on success it becomes the length without that zero.
  PCRE2_SIZE outLen = out.size();
  // Group 1 is unset when the whitespace alternative matched. PCRE2_SUBSTITUTE_UNSET_EMPTY makes
  // "$1" empty then; without it the call would fail at the first blank.
  const int rc = pcre2_substitute(re.Code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY, nullptr, mctx,
                                  reinterpret_cast<PCRE2_SPTR>("$1"), 2, reinterpret_cast<PCRE2_UCHAR*>(out.data()),
                                  &outLen);
  if (stack) pcre2_jit_stack_free(stack);
  if (mctx) pcre2_match_context_free(mctx);
  // A text the expression cannot get through (a match or memory limit) is handed on as
  // it is: the whitespace it keeps is no obstacle to the JSON reader.
  if (rc < 0) return s;
  out.resize(outLen);
  return out;
}

std::string TJSerial::LoadJSFile(const std::string& fn) {
  std::error_code ec;
  if (!fs::exists(fn, ec)) return {};
  std::string text;
  // The result code can be ignored because text stays empty unless the read succeeded, so an
  // unreadable file looks the same as an empty one.
  StringFromFile(text, fn);
  return StripWhitespace(text);
}

std::string TJSerial::Loadobject(rtl::TObject* aobject, const std::string& fn, tSerializeroptions* aSerialOptions) {
  const std::string J = LoadJSFile(fn);
  // A file holding nothing but whitespace also ends here, as its compacted text is empty.
  if (J.empty()) {
    brel().error("Could not load", rtl::Variant(fn), xError);
    return {};
  }
  GetSz(aSerialOptions)->JsonToObject(aobject, J);
  return J;
}

std::string TJSerial::LoadobjectJS(rtl::TObject* aobject, const std::string& J, tSerializeroptions* aSerialOptions) {
  if (J.empty()) return {};
  const std::string text = StripWhitespace(J);
  GetSz(aSerialOptions)->JsonToObject(aobject, text);
  return text;
}

std::unique_ptr<tSerializeroptions> TJSerial::makeso(rtl::TObject* aobject) {
  auto o = std::make_unique<tSerializeroptions>();
  o->aObject = aobject;
  return o;
}

std::string TJSerial::Clean(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '"') out += c;
  return out;
}

bool TJSerial::downloadfile(const std::string& aURL, const std::string& afn) {
  try {
    // libcurl speaks file:, ftp: and more; a URL from elsewhere must not read local files.
    if (!StartsWithText(aURL, "http://") && !StartsWithText(aURL, "https://"))
      throw std::runtime_error("only http and https URLs are accepted: " + aURL);
    CurlGlobalInit();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("cannot make an HTTP client");

    // The body goes to a file beside the target, renamed over it only when complete.
    TempFile tmp;
    std::string pattern = afn + ".download-XXXXXX";
    // mkstemp replaces the X's in pattern with a unique ending, so it needs a writable buffer. The
    // file lies in the target's directory because rename cannot cross file systems.
    tmp.Fd = ::mkstemp(pattern.data());
    if (tmp.Fd < 0) throw std::runtime_error("cannot write " + afn + ": " + std::strerror(errno));
    // Set only after mkstemp succeeded, so the destructor never unlinks a name that was not
    // created here.
    tmp.Path = pattern;
    // mkstemp creates the file with mode 0600. The target's present permissions are carried over,
    // or 0644 is used for a new file, since the rename would otherwise change them.
    struct stat old {};
    ::fchmod(tmp.Fd, ::stat(afn.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);

    WriteTarget target{tmp.Fd};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, aURL.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Applies to redirects, which the prefix test on aURL cannot cover.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps libcurl from using signals for time-outs, which matters in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(rtl::settings::Int(kConnectTimeout, kConnectTimeoutDefault)));
    // Below one byte per second for the stall time ends the transfer. There is no limit on the
    // total time, so a large but steady download may take as long as it needs.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(rtl::settings::Int(kStallTimeout, kStallTimeoutDefault)));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(c);
    // Checked before rc: a failed write also makes curl_easy_perform return an error, but the
    // system's message says more.
    if (target.Failed) throw std::runtime_error("cannot write " + afn + ": " + std::strerror(errno));
    if (rc != CURLE_OK) throw std::runtime_error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Status of the last answer after redirects. The body of, say, a 404 is already in the
    // temporary file, which the destructor removes.
    if (status != 200) {
      brel().error("Failed to download " + aURL, xError);
      return false;
    }
    // The data is forced to disk before the rename, so the target's name does not come to point at
    // content that is not yet stored.
    if (::fsync(tmp.Fd) != 0 || ::close(tmp.Fd) != 0) {
      tmp.Fd = -1;
      throw std::runtime_error("cannot write " + afn + ": " + std::strerror(errno));
    }
    tmp.Fd = -1;
    if (::rename(tmp.Path.c_str(), afn.c_str()) != 0)
      throw std::runtime_error("cannot write " + afn + ": " + std::strerror(errno));
    tmp.Path.clear();
    brel().Send("Downloaded " + aURL, xNormal);
    return true;
  } catch (const std::exception& e) {
    brel().Send("Error downloading " + std::string(e.what()), xNormal);
    return false;
  }
}

TJSerial& GSZ() {
  static TJSerial* const instance = new TJSerial();  // lives for the whole run
  return *instance;
}

// ---------------------------------------------------------------- text files

std::int32_t StringtoFile(const std::string& astring, const std::string& afilename) {
  try {
    const std::string dir = rtl::ExtractFileDir(afilename);
    // A bare file name has no directory part, and then there is nothing to create.
    if (!dir.empty()) fs::create_directories(dir);
    rtl::WriteTextFile(afilename, astring);
    return 0;
  } catch (const std::exception& e) {
    brel().error("Stringtofile", rtl::Variant(std::string(e.what())), xError);
    return -2;
  }
}

std::int32_t StringFromFile(std::string& astring, const std::string& afilename) {
  std::error_code ec;
  if (!fs::exists(afilename, ec)) return 255;
  try {
    std::ifstream in(afilename, std::ios::binary);
    // A directory can be opened as a stream on some platforms, so it is ruled out explicitly.
    if (!in || fs::is_directory(afilename, ec)) return 2;
    std::ostringstream buf;
    buf << in.rdbuf();
    // An empty file inserts nothing and sets failbit on buf, not badbit on in, so it counts as a
    // successful read of an empty text.
    if (in.bad()) return 2;
    const std::string bytes = buf.str();
    if (HasByteOrderMark(bytes)) astring = rtl::DecodeTextBytes(bytes);
    else astring = Utf8OrLatin1(bytes);
    return 0;
  } catch (const std::exception&) {
    return 2;
  }
}

void SerializerStartup() {
  static std::once_flag once;
  // If a step throws, the flag stays unset and the next call runs the whole sequence again.
  std::call_once(once, [] {
    SerializeroptionsStartup();
    rtl::RegisterClasses<TJSerial>();
    DeclareSettings();
    CurlGlobalInit();
    GSZ();
  });
}
