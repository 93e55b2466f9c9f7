#include "x.CloudLogging.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <shared_mutex>
#include <stdexcept>

#include "mainthread.h"
#include "stringlist.h"
#include "x.CloudLogging.Internal.h"
#include "x.ZMQProtocol.Kept.h"

// Returned unchanged as the reply to LOG_FORMAT_REQINIT; CloudLog::Finalize clears it.
TxGuardedString LoggerInfoStr;
// While set, TxCloudLogger::Send also keeps the text of each message in gBrelLog.
std::atomic<bool> bRelDebugMode{false};

namespace {

std::mutex gBrelLogLock;
std::vector<std::string>* gBrelLog = nullptr;  // made on first use, never freed

void AppendBrelLog(const std::string& s) {
  std::lock_guard<std::mutex> g(gBrelLogLock);
  if (!gBrelLog) gBrelLog = new std::vector<std::string>();
  gBrelLog->push_back(s);
}

// The kernel's thread number, fetched by one system call per thread and then served from thread
// storage, because every record carries it.
std::uint32_t CurrentThreadId() {
  thread_local std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
}

// Gives the program's file name without directory and last extension: "/opt/srv.1.bin" becomes
// "srv.1". The result is empty when the link cannot be read.
std::string ExecutableBaseName() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  // readlink adds no terminating zero, so the length has to come from n.
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  if (slash != std::string::npos) path.erase(0, slash + 1);
  auto dot = path.rfind('.');
  // A dot in first place is part of the name, so ".tool" stays whole instead of becoming empty.
  if (dot != std::string::npos && dot > 0) path.erase(dot);
  return path;
}

}  // namespace

// Hands out a copy, so the caller can walk it while other threads keep appending.
std::vector<std::string> BrelLogLines() {
  std::lock_guard<std::mutex> g(gBrelLogLock);
  return gBrelLog ? *gBrelLog : std::vector<std::string>();
}

// ---------------------------------------------------------------------------------
// Helpers shared with the tests (x.CloudLogging.Internal.h)

namespace xcl {

double NowDateTime() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::time_t t = ts.tv_sec;
  // The zone offset is looked up once per second and thread (localtime_r is slow).
  thread_local std::time_t cachedSecond = -1;
  thread_local long cachedOffset = 0;
  // The cache is keyed on the exact second, so a change to or from summer time is picked up with
  // the next second.
  if (t != cachedSecond) {
    struct tm lt;
    ::localtime_r(&t, &lt);
    cachedOffset = lt.tm_gmtoff;
    cachedSecond = t;
  }
  // Local seconds since the Unix epoch, then days since 1899-12-30.
  double local = static_cast<double>(t + cachedOffset) + ts.tv_nsec / 1e9;
  // 25569 is the number of days from 1899-12-30 to 1970-01-01. Noon on 1970-01-02 local time is
  // 129600 seconds, or 1.5 days, and gives 25570.5.
  return 25569.0 + local / 86400.0;
}

namespace {
// A deflate state kept by each thread and reset for every text: the same bytes as
// compress2 at the default level, without a fresh state (a few hundred KiB, zeroed)
// allocated and freed for each record. With it the thread keeps the last small text
// and its bytes: the same small dump again (a fresh object of the same state, as for
// every request) gives the same bytes, compression being deterministic.
struct TDeflater {
  z_stream zs{};
  bool ok = false;
  std::string lastText;
  TxByteArray lastOut;
  bool haveLast = false;
  TDeflater() { ok = deflateInit(&zs, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~TDeflater() {
    if (ok) deflateEnd(&zs);
  }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
};
}  // namespace

TxByteArray ZCompress(const std::string& text) {
  constexpr std::size_t kRepeatable = 4096;
  // None once the thread's state is gone (a dump sent as the thread ends).
  TDeflater* d = TThreadKept<TDeflater>::Get();
  if (d && d->haveLast && text.size() <= kRepeatable && text == d->lastText) return d->lastOut;
  if (d && d->ok && text.size() < (1u << 30) && deflateReset(&d->zs) == Z_OK) {
    TxByteArray out(deflateBound(&d->zs, static_cast<uLong>(text.size())));
    d->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    d->zs.avail_in = static_cast<uInt>(text.size());
    d->zs.next_out = out.data();
    d->zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&d->zs, Z_FINISH) == Z_STREAM_END) {
      out.resize(d->zs.total_out);
      if (text.size() <= kRepeatable) {
        d->lastText = text;
        d->lastOut = out;
        d->haveLast = true;
      }
      return out;
    }
  }
  uLongf cap = compressBound(static_cast<uLong>(text.size()));
  TxByteArray out(cap);
  int rc = compress2(out.data(), &cap, reinterpret_cast<const Bytef*>(text.data()),
                     static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) throw std::runtime_error("zlib compression failed");
  out.resize(cap);
  return out;
}

// Inflates in pieces of 16 KB, so memory grows with the actual output and not with a size claimed
// by the sender. Every way out after inflateInit must call inflateEnd, or zlib's state leaks.
// Bytes after the end of the stream are ignored.
std::string ZDecompress(const TxByteArray& data, std::size_t limit) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("zlib: cannot start inflate");
  std::string out;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // A stream cut short usually ends here as well: with no input left and nothing to write,
    // inflate reports Z_BUF_ERROR, which is neither of the two accepted codes.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("zlib: stream does not decode");
    }
    std::size_t got = sizeof(buf) - zs.avail_out;
    // Tested before the append, so the result never grows past the limit; output of exactly
    // `limit` bytes is accepted.
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      throw std::length_error("zlib: inflated data above the limit");
    }
    out.append(buf, got);
    // The last input was consumed without producing output or reaching the end, as when only the
    // stream's header arrived.
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      throw std::runtime_error("zlib: stream ends early");
    }
  }
  inflateEnd(&zs);
  return out;
}

std::int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long long size = 0, resident = 0;
  // The second number of statm is the resident size in pages: 2560 pages of 4096 bytes give
  // 10485760.
  int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * page : 0;
}

namespace {

// The value rounded to `precision` significant decimal digits: the digits (no
// trailing zeros, at least one) and the exponent of the first digit.
void Digits(double v, int precision, std::string& digits, int& exp) {
  char buf[64];
  // The C library does the rounding, including a carry into a new digit: 9.99 at precision 2
  // prints as "1.0e+01", so the exponent already fits the digits. The sign is removed here and put
  // back by the callers.
  std::snprintf(buf, sizeof(buf), "%.*e", precision - 1, std::fabs(v));
  std::string s(buf);
  auto e = s.find('e');
  exp = std::atoi(s.c_str() + e + 1);
  // At precision 1 the text has no point ("1e+03") and e is 1, so there are no further digits to
  // take. For 1234.5 at precision 15 the result is "12345" with exponent 3.
  digits = s.substr(0, 1) + (e > 2 ? s.substr(2, e - 2) : std::string());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

}  // namespace

std::string FloatGeneral(double v, int precision) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  // Zero has no leading significant digit to place; this also turns negative zero into a plain
  // "0".
  if (v == 0) return "0";
  std::string digits;
  int exp;
  Digits(v, precision, digits, exp);
  std::string r;
  // Exponent form is used when the integer part needs more digits than the precision, or below
  // 0.0001. At precision 15, 1e15 gives "1E15", 0.00001 gives "1E-5" and 0.0001 stays "0.0001".
  if (exp >= precision || exp < -4) {
    r = digits.substr(0, 1);
    if (digits.size() > 1) r += "." + digits.substr(1);
    r += "E" + std::to_string(exp);
  } else if (exp < 0) {
    // The exponent tells how many zeros follow the point: 0.0012 has digits "12" and exponent -3,
    // so two zeros are added.
    r = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    // The digits have lost their trailing zeros, so they may be shorter than the integer part:
    // 1200 is "12" with intLen 4 and gets two zeros back. 12.5 is "125" with intLen 2 and is split
    // by the point.
    std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen)
      r = digits + std::string(intLen - digits.size(), '0');
    else
      r = digits.substr(0, intLen) + "." + digits.substr(intLen);
  }
  return v < 0 ? "-" + r : r;
}

// Rounds on the decimal digits and not on the binary value. 1.005 with 2 decimals has digits
// "1005"; "100" is kept, the next digit 5 rounds it up to "101", and the result is "1.01",
// although the stored double is slightly below 1.005.
std::string FloatFixed(double v, int decimals, int precision) {
  if (std::isnan(v) || std::isinf(v)) return FloatGeneral(v, precision);
  if (decimals < 0) decimals = 0;
  if (decimals > 18) decimals = 18;
  if (v == 0) return decimals ? "0." + std::string(static_cast<std::size_t>(decimals), '0') : "0";
  std::string digits;
  int exp;
  Digits(v, precision, digits, exp);
  // The integer part alone has more digits than the precision, so fixed text would show digits
  // that are not known; the exponent form is returned instead.
  if (exp >= precision) return FloatGeneral(v, precision);
  // Digits before the point (exp + 1) and the decimals; round half up on the
  // decimal digits.
  int keep = exp + 1 + decimals;
  std::string kept;  // the digits of round(|v| * 10^decimals)
  // A negative count means the value is below a tenth of the last decimal place and cannot round
  // up: 0.0004 with 2 decimals has exponent -4, so keep is -1 and the result is "0.00".
  if (keep < 0) {
    kept = "0";
  } else {
    kept = digits.substr(0, std::min<std::size_t>(digits.size(), static_cast<std::size_t>(keep)));
    kept += std::string(static_cast<std::size_t>(keep) - kept.size(), '0');
    if (static_cast<std::size_t>(keep) < digits.size() && digits[static_cast<std::size_t>(keep)] >= '5') {
      // The carry runs left over nines. 9.996 with 2 decimals keeps "999", which becomes "000"
      // with a 1 put in front, giving "10.00". With keep at 0 nothing was kept and the 1 stands
      // alone: 0.006 becomes "1", later padded to "0.01".
      int i = static_cast<int>(kept.size()) - 1;
      while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
      if (i < 0)
        kept.insert(kept.begin(), '1');
      else
        ++kept[static_cast<std::size_t>(i)];
    }
    if (kept.empty()) kept = "0";
  }
  if (kept.size() <= static_cast<std::size_t>(decimals))
    kept.insert(0, static_cast<std::size_t>(decimals) + 1 - kept.size(), '0');
  std::string r = kept.substr(0, kept.size() - static_cast<std::size_t>(decimals));
  if (decimals) r += "." + kept.substr(kept.size() - static_cast<std::size_t>(decimals));
  // A negative value that rounds to nothing loses its sign: -0.001 with 2 decimals is "0.00", not
  // "-0.00".
  bool zero = kept.find_first_not_of('0') == std::string::npos;
  return (v < 0 && !zero) ? "-" + r : r;
}

}  // namespace xcl

// ---------------------------------------------------------------------------------
// Format

namespace {

// Groups the integer digits from the right and leaves the sign and the decimals alone:
// "-1234567.50" becomes "-1,234,567.50".
std::string WithThousands(const std::string& fixed) {
  std::string sign, intPart, rest;
  std::size_t i = 0;
  if (!fixed.empty() && fixed[0] == '-') {
    sign = "-";
    i = 1;
  }
  auto dot = fixed.find('.', i);
  intPart = fixed.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
  if (dot != std::string::npos) rest = fixed.substr(dot);
  std::string grouped;
  int count = 0;
  for (auto it = intPart.rbegin(); it != intPart.rend(); ++it) {
    // The test on count keeps a comma from appearing after the last integer digit.
    if (count && count % 3 == 0) grouped.insert(grouped.begin(), ',');
    grouped.insert(grouped.begin(), *it);
    ++count;
  }
  return sign + grouped + rest;
}

// The precision counts all digits of the mantissa, and the exponent always has a sign and at least
// three digits: 1234.5 at precision 3 gives "1.23E+003".
std::string FloatScientific(double v, int precision) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  if (precision < 1) precision = 1;
  if (precision > 18) precision = 18;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*E", precision - 1, v);
  std::string s(buf);
  auto e = s.find('E');
  std::string mant = s.substr(0, e);
  char sign = s[e + 1];
  // Starts behind the sign, which was saved separately, so that %03d pads the bare number.
  int exp = std::atoi(s.c_str() + e + 2);
  char ebuf[16];
  std::snprintf(ebuf, sizeof(ebuf), "E%c%03d", sign, exp);
  return mant + ebuf;
}

}  // namespace

// Renders Delphi-style format text. A missing argument, a wrong argument type, an unknown type
// letter or a cut-off specifier throws invalid_argument; surplus arguments are ignored.
std::string xFormat(const std::string& fmt, const std::vector<TxFormatArg>& args) {
  auto fail = [&]() -> std::invalid_argument {
    return std::invalid_argument("Format '" + fmt + "' invalid or incompatible with argument");
  };
  std::string out;
  std::size_t next = 0;
  std::size_t i = 0;
  auto takeArg = [&]() -> const TxFormatArg& {
    // Values and "*" sizes draw from the same cursor, so "%*d" uses two arguments, the width
    // first.
    if (next >= args.size()) throw fail();
    return args[next++];
  };
  while (i < fmt.size()) {
    char c = fmt[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i >= fmt.size()) throw fail();
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // [index ":"] ["-"] [width] ["." prec] type
    auto number = [&](int& v) -> bool {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        const TxFormatArg& a = takeArg();
        if (a.kind() != TxFormatArg::Kind::Int) throw fail();
        v = static_cast<int>(a.AsInt());
        return true;
      }
      if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9') return false;
      v = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = v * 10 + (fmt[i] - '0');
        // Keeps v from overflowing and a format string from asking for huge padding.
        if (v > 100000) throw fail();
        ++i;
      }
      return true;
    };
    int width = -1, prec = -1;
    bool left = false;
    // An argument index "n:" (digits only).
    std::size_t j = i;
    // Looks ahead with j and leaves i in place, because digits are an index only when a colon
    // follows; otherwise the same digits are read again as the width.
    int index = 0;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && index < 100000)
      index = index * 10 + (fmt[j++] - '0');
    if (j > i && j < fmt.size() && fmt[j] == ':') {
      // The index moves the cursor for later specifiers too: "%1:d %d" with 10, 20 and 30 prints
      // "20 30".
      next = static_cast<std::size_t>(index);
      i = j + 1;
    }
    if (i < fmt.size() && fmt[i] == '-') {
      left = true;
      ++i;
    }
    number(width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without a number means precision 0, not the default: "%.f" prints no decimals and
      // "%.s" prints nothing.
      if (!number(prec)) prec = 0;
    }
    if (i >= fmt.size()) throw fail();
    char type = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt[i++])));
    const TxFormatArg& a = takeArg();
    using K = TxFormatArg::Kind;
    std::string piece;
    switch (type) {
      case 'd': {
        if (a.kind() != K::Int && a.kind() != K::UInt) throw fail();
        bool neg = a.kind() == K::Int && a.AsInt() < 0;
        // The magnitude is formed in unsigned arithmetic because negating the lowest 64-bit value
        // would overflow a signed type. Zeros go between sign and digits, so -5 with "%.3d" is
        // "-005".
        unsigned long long mag =
            a.kind() == K::UInt ? a.AsUInt()
                                : (neg ? 0ULL - static_cast<unsigned long long>(a.AsInt())
                                       : static_cast<unsigned long long>(a.AsInt()));
        std::string digits = std::to_string(mag);
        if (prec > 0 && static_cast<int>(digits.size()) < prec)
          digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
        piece = (neg ? "-" : "") + digits;
        break;
      }
      case 'u': {
        if (a.kind() != K::Int && a.kind() != K::UInt) throw fail();
        unsigned long long v = a.kind() == K::UInt ? a.AsUInt()
                                                   : static_cast<unsigned long long>(
                                                         static_cast<unsigned>(a.AsInt()));
        piece = std::to_string(v);
        if (prec > 0 && static_cast<int>(piece.size()) < prec)
          piece.insert(0, static_cast<std::size_t>(prec) - piece.size(), '0');
        break;
      }
      case 'x': {
        if (a.kind() != K::Int && a.kind() != K::UInt) throw fail();
        unsigned long long v = a.kind() == K::UInt ? a.AsUInt()
                                                   : static_cast<unsigned long long>(a.AsInt());
        // A value in the 32-bit range is shown at that width, so -1 is "FFFFFFFF" and not sixteen
        // digits; larger values keep all 64 bits.
        if (a.kind() == K::Int && a.AsInt() >= INT32_MIN && a.AsInt() <= INT32_MAX)
          v = static_cast<std::uint32_t>(a.AsInt());
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%llX", v);
        piece = buf;
        if (prec > 0 && static_cast<int>(piece.size()) < prec)
          piece.insert(0, static_cast<std::size_t>(prec) - piece.size(), '0');
        break;
      }
      case 'f':
      case 'n':
      case 'm':
      case 'e':
      case 'g': {
        double v;
        // Integers are not converted: passing one to a float specifier throws.
        if (a.kind() == K::Float)
          v = a.AsFloat();
        else
          throw fail();
        if (type == 'f') {
          piece = xcl::FloatFixed(v, prec < 0 ? 2 : prec, 15);
        } else if (type == 'n' || type == 'm') {
          piece = WithThousands(xcl::FloatFixed(v, prec < 0 ? 2 : prec, 15));
        } else if (type == 'e') {
          piece = FloatScientific(v, prec < 0 ? 15 : prec);
        } else {
          // A missing, zero or too large precision falls back to 15, the count of decimal digits a
          // double reliably holds.
          piece = xcl::FloatGeneral(v, prec <= 0 || prec > 15 ? 15 : prec);
        }
        break;
      }
      case 's': {
        if (a.kind() == K::String || a.kind() == K::Char)
          piece = a.AsString();
        else
          throw fail();
        // For text the precision is a maximum length in bytes; shorter text is left alone.
        if (prec >= 0 && static_cast<std::size_t>(prec) < piece.size()) piece.resize(prec);
        break;
      }
      case 'p': {
        if (a.kind() != K::Pointer) throw fail();
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(a.AsPointer())));
        piece = buf;
        break;
      }
      default:
        throw fail();
    }
    // The width only pads and never cuts. 42 with "%5d" gets three spaces in front, with "%-5d"
    // three behind.
    if (width > 0 && static_cast<int>(piece.size()) < width) {
      std::string pad(static_cast<std::size_t>(width) - piece.size(), ' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  return out;
}

// ---------------------------------------------------------------------------------
// TxCloudLogger

TxCloudLogger::TxCloudLogger() {
  FAppName = ExecutableBaseName();
  FProcessId = static_cast<std::uint32_t>(::getpid());
  // The id is the start time plus the process number, so two processes starting at the same moment
  // get different ids.
  fClientID.store(xcl::NowDateTime() + FProcessId);
}

// The protocol thread has to stop here, while the fields and overrides of this class still exist;
// the base class destructor would run too late.
TxCloudLogger::~TxCloudLogger() { Terminate(); }

std::string TxCloudLogger::GetBroker() const {
  std::lock_guard<std::mutex> g(brokerLock_);
  return FBroker;
}

// The lock is held through Connect, so the stored name and the connection change together for
// concurrent callers. Setting the same broker again does not reconnect.
void TxCloudLogger::SetBroker(const std::string& ABroker) {
  std::lock_guard<std::mutex> g(brokerLock_);
  if (ABroker == FBroker) return;
  FBroker = ABroker;
  Connect(ABroker, 5000);
}

// Returns a copy, which lets OVICMD run the handler without the lock, so a handler may even
// replace itself.
txCommandInEvent TxCloudLogger::GetonOviCmd() const {
  std::lock_guard<std::mutex> g(eventLock_);
  return FonOviCmd;
}

void TxCloudLogger::SetonOviCmd(txCommandInEvent e) {
  std::lock_guard<std::mutex> g(eventLock_);
  FonOviCmd = std::move(e);
}

void TxCloudLogger::Send(const std::string& AService, const std::string& AMsg, std::int32_t ALevel,
                         std::int32_t ADataFormat, const TxByteArray& AData,
                         const std::string& ALogClass, const TxByteArray& AMessageData) {
  // The record is kept per thread (a large one is not), and it is encoded straight
  // into the queued message's buffer, so a steady flow of records allocates nothing.
  // Once the thread's record is gone (a record sent as the thread ends), one on the
  // stack serves.
  constexpr std::size_t kKeep = 64 * 1024;
  TxLogMessageProtocol* kept = TThreadKept<TxLogMessageProtocol>::Get();
  TxLogMessageProtocol local;
  TxLogMessageProtocol& m = kept ? *kept : local;
  m.MessageText = AMsg;
  m.Level = ALevel;
  m.ProcessId = FProcessId;
  m.ThreadId = CurrentThreadId();
  m.AppName = FAppName;
  m.TimeStamp = xcl::NowDateTime();
  m.DataFormat = ADataFormat;
  m.Data = AData;
  m.LogClass = ALogClass;
  m.ClientID = fClientID.load();
  m.MessageData = AMessageData;

  std::string current;
  if (AService.empty()) current = CloudLog::GetService();
  const std::string& service = AService.empty() ? current : AService;
  SendRecord(static_cast<std::uint8_t>(TZMQCommand::ClientMessage), service,
             [&m](TxByteArray& out) { m.Encode(out); });
  if (m.Data.capacity() + m.MessageData.capacity() + m.MessageText.capacity() > kKeep)
    m = TxLogMessageProtocol();

  if (bRelDebugMode.load()) AppendBrelLog(AMsg);
}

// An oversized or undecodable command throws before the handler sees it, and no reply is built.
// Without a handler, or when the handler leaves the text alone, the answer is "All Good".
TxByteArray TxCloudLogger::OVICMD(const TxByteArray& args) {
  std::string cmd = xcl::ZDecompress(args, xcl::kMaxOperatorCommand);
  std::string reply = "All Good";
  if (auto h = GetonOviCmd()) h(this, cmd, reply);
  return xcl::ZCompress(reply);
}

TxByteArray TxCloudLogger::LiveWatches() {
  TxLiveWatchesMessage msg;
  // The message is a local variable filled by reference, so the collecting call must not run once
  // this method has been left.
  auto collect = [&msg] { rtl::TMessageManager::DefaultManager().SendMessage(nullptr, msg); };
  // Waits for the main thread, but gives up when this client is being closed, so a
  // main thread that is destroying it is never waited for.
  while (!rtl::SynchronizeFor(collect, std::chrono::milliseconds(100))) {
    if (Terminating()) throw std::runtime_error("live watches: client closing");
  }
  TxLogLiveWatchesProtocol p;
  p.Watches = msg.GetWatches();
  return p.Encode();
}

// Unlike LiveWatches, this sends the message on the calling thread, so subscribers have to cope
// with that. Empty arguments skip the class selection.
TxByteArray TxCloudLogger::MemoryUsage(const TxByteArray& args) {
  TxGetInstancesMessage msg;
  if (!args.empty()) {
    TxHandleArray ha;
    ha.Decode(args);
    msg.SetClassesFromHandles(ha.Handles);
  }
  rtl::TMessageManager::DefaultManager().SendMessage(nullptr, msg);
  // Set after the subscribers have run, so the process's resident size replaces whatever they
  // stored there.
  msg.Protocol.AllocatedBytes = xcl::ResidentBytes();
  return msg.Protocol.Encode();
}

// Frame 0 names the service and frame 1 holds the command record. The reply goes to the same
// service with the command number as its data format, so an ALIVE request returns as a
// LOG_FORMAT_ALIVE record carrying "AllGood". Unknown commands get no reply.
void TxCloudLogger::DoRecv(std::uint8_t /*command*/, TZMQFrames& frames) {
  if (frames.size() < 2) return;  // no record frame: ignored
  std::string service(frames[0].begin(), frames[0].end());
  TxLogCommandProtocol cmd;
  cmd.Decode(frames[1]);
  TxByteArray reply;
  switch (cmd.Command) {
    case LOG_FORMAT_ALIVE: {
      static const std::string kAlive = "AllGood";
      reply.assign(kAlive.begin(), kAlive.end());
      break;
    }
    case LOG_FORMAT_REQINIT: {
      std::string info = LoggerInfoStr.Get();
      reply.assign(info.begin(), info.end());
      break;
    }
    case LOG_FORMAT_OVI: reply = OVICMD(cmd.Args); break;
    case LOG_FORMAT_LIVE_WATCHES: reply = LiveWatches(); break;
    case LOG_FORMAT_MEMORY_USAGE: reply = MemoryUsage(cmd.Args); break;
    default: return;
  }
  // This is the client's own Send, which has no level test, so replies leave whatever log level is
  // set.
  Send(service, std::string(), static_cast<std::int32_t>(TxLogLevel::Error), cmd.Command, reply,
       std::string(), TxByteArray());
}

// ---------------------------------------------------------------------------------
// CloudLog

namespace {

struct FacadeState {
  FacadeState() {
    // The bus must outlive the client, whose thread may still use it at exit.
    (void)rtl::TMessageManager::DefaultManager();
  }
  ~FacadeState() { Close(); }

  void Close() {
    std::shared_ptr<TxCloudLogger> old;
    {
      std::lock_guard<xcl::TReadMostlyLock> g(lock);
      old.swap(logger);
      appliedVersion = 0;
    }
    old.reset();
  }

  xcl::TReadMostlyLock lock;  // read for every record, written on (re)connection
  std::atomic<std::int32_t> level{static_cast<std::int32_t>(TxLogLevel::Warning)};
  std::string broker = "tcp://localhost:7337";
  std::uint64_t brokerVersion = 1;   // advanced by every change of `broker`
  std::uint64_t appliedVersion = 0;  // the version the current client was given
  std::string service = "Default";
  std::shared_ptr<TxCloudLogger> logger;
};

// Built on first use, which the language makes safe between threads, so logging from other static
// constructors works too.
FacadeState& F() {
  static FacadeState s;
  return s;
}

// The last reference may drop on the client's own protocol thread (a handler that
// logs while another thread disconnects): never join a thread from itself.
void DeleteLogger(TxCloudLogger* p) {
  if (p->IsProtocolThread())
    std::thread([p] { delete p; }).detach();
  else
    delete p;
}

// The client, made on first use; `broker` is set when the client must be given the
// facade's broker (new client or changed broker), left empty otherwise. The usual case,
// a client that has the facade's broker already, is CloudLog::Send's own.
std::shared_ptr<TxCloudLogger> AcquireLogger(std::string& broker, std::uint64_t& version,
                                            std::string* service = nullptr) {
  bool created = false;
  std::shared_ptr<TxCloudLogger> lg;
  {
    FacadeState& f = F();
    std::lock_guard<xcl::TReadMostlyLock> g(f.lock);
    if (service) *service = f.service;
    if (!f.logger) {
      f.logger = std::shared_ptr<TxCloudLogger>(new TxCloudLogger(), DeleteLogger);
      f.appliedVersion = 0;
      created = true;
    }
    lg = f.logger;
    if (f.appliedVersion != f.brokerVersion) {
      broker = f.broker;
      version = f.brokerVersion;
    }
  }
  if (created) {
    if (auto h = CloudLog::fonLoggerCreate.Get()) h(nullptr, lg.get());
  }
  return lg;
}

void BrokerApplied(const std::shared_ptr<TxCloudLogger>& lg, std::uint64_t version) {
  FacadeState& f = F();
  std::lock_guard<xcl::TReadMostlyLock> g(f.lock);
  if (f.logger == lg && f.appliedVersion < version) f.appliedVersion = version;
}

std::shared_ptr<TxCloudLogger> CurrentLogger() {
  FacadeState& f = F();
  std::shared_lock<xcl::TReadMostlyLock> g(f.lock);
  return f.logger;
}

// A message at exactly the set level passes; only lower ones are dropped.
bool Filtered(TxLogLevel l) { return static_cast<std::int32_t>(l) < F().level.load(); }

}  // namespace

void CloudLog::Initialize() {
  FacadeState& f = F();
  f.Close();
  std::lock_guard<xcl::TReadMostlyLock> g(f.lock);
  f.level.store(static_cast<std::int32_t>(TxLogLevel::Warning));
  f.broker = "tcp://localhost:7337";
  f.service = "Default";
  ++f.brokerVersion;
}

void CloudLog::Finalize() {
  F().Close();
  LoggerInfoStr.Clear();
}

void CloudLog::Connect(const std::string& ABroker, const std::string& AService) {
  {
    FacadeState& f = F();
    std::lock_guard<xcl::TReadMostlyLock> g(f.lock);
    if (f.broker != ABroker) {
      f.broker = ABroker;
      ++f.brokerVersion;
    }
    f.service = AService;
  }
  Send("connected", TxLogLevel::Error, AService, LOG_FORMAT_CONNECTED, TxByteArray(),
       std::string(), TxByteArray());
}

void CloudLog::Disconnect() { F().Close(); }

void CloudLog::SetLogLevel(TxLogLevel ALevel) {
  F().level.store(static_cast<std::int32_t>(ALevel));
}

TxLogLevel CloudLog::GetLogLevel() { return static_cast<TxLogLevel>(F().level.load()); }

std::string CloudLog::GetBroker() {
  std::shared_lock<xcl::TReadMostlyLock> g(F().lock);
  return F().broker;
}

std::string CloudLog::GetService() {
  std::shared_lock<xcl::TReadMostlyLock> g(F().lock);
  return F().service;
}

// Like the other queries below, this looks at the current client without making one, and answers
// with a neutral value when there is none.
double CloudLog::GetClientID() {
  auto lg = CurrentLogger();
  return lg ? lg->GetclientID() : 0.0;
}

bool CloudLog::HasLogger() { return CurrentLogger() != nullptr; }

TZMQState CloudLog::GetState() {
  auto lg = CurrentLogger();
  return lg ? lg->State() : TZMQState::Idle;
}

std::size_t CloudLog::QueuedCount() {
  auto lg = CurrentLogger();
  return lg ? lg->QueuedCount() : 0;
}

std::uint64_t CloudLog::DroppedCount() {
  auto lg = CurrentLogger();
  return lg ? lg->DroppedCount() : 0;
}

void CloudLog::Send(const std::string& AMsg, TxLogLevel ALevel, const std::string& AService,
                    std::int32_t ADataFormat, const TxByteArray& AData,
                    const std::string& ALogClass, const TxByteArray& AMessageData) {
  bool sent = false;
  {
    // The usual case: a client that has the facade's broker already, used while the
    // read side is held (no reference taken), with the facade's service when the
    // record names none.
    FacadeState& f = F();
    std::shared_lock<xcl::TReadMostlyLock> g(f.lock);
    if (f.logger && f.appliedVersion == f.brokerVersion) {
      f.logger->Send(AService.empty() ? f.service : AService, AMsg, static_cast<std::int32_t>(ALevel),
                     ADataFormat, AData, ALogClass, AMessageData);
      sent = true;
    }
  }
  if (!sent) {
    std::string broker;
    std::uint64_t version = 0;
    std::string service;
    auto lg = AcquireLogger(broker, version, AService.empty() ? &service : nullptr);
    if (version) {
      lg->SetBroker(broker);  // connects only when the value differs
      BrokerApplied(lg, version);
    }
    lg->Send(AService.empty() ? service : AService, AMsg, static_cast<std::int32_t>(ALevel), ADataFormat, AData,
             ALogClass, AMessageData);
  }
  if (auto h = fonsend.Get()) h(AMsg, ALevel, AService, ADataFormat, AData);
}

void CloudLog::Send(const std::string& AMsg, TxLogLevel ALevel, const std::string& AService,
                    const std::string& ALogClass, const TxByteArray& AMessageData) {
  if (Filtered(ALevel)) return;
  Send(AMsg, ALevel, AService, LOG_FORMAT_NONE, TxByteArray(), ALogClass, AMessageData);
}

void CloudLog::Send(const std::string& AMsg, const TxFormatArgs& AArgs, TxLogLevel ALevel,
                    const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  // The test comes before formatting, so a dropped message costs no text work, and an invalid
  // format string throws only when its level passes.
  if (Filtered(ALevel)) return;
  Send(xFormat(AMsg, AArgs.args), ALevel, AService, LOG_FORMAT_NONE, TxByteArray(), ALogClass,
       AMessageData);
}

void CloudLog::Send(const std::string& AMsg, const std::string& AValue, TxLogLevel ALevel,
                    const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  if (Filtered(ALevel)) return;
  // The value overloads share this shape, "name = value" as plain message text, and add no data
  // block.
  Send(AMsg + " = " + AValue, ALevel, AService, LOG_FORMAT_NONE, TxByteArray(), ALogClass,
       AMessageData);
}

// Without this overload a string literal would pick the bool one, since C++ prefers pointer to
// bool over a conversion to std::string. A null pointer is sent as empty text; the filter runs in
// the call below.
void CloudLog::Send(const std::string& AMsg, const char* AValue, TxLogLevel ALevel,
                    const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  Send(AMsg, std::string(AValue ? AValue : ""), ALevel, AService, ALogClass, AMessageData);
}

void CloudLog::Send(const std::string& AMsg, std::int32_t AValue, TxLogLevel ALevel,
                    const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  if (Filtered(ALevel)) return;
  Send(AMsg + " = " + std::to_string(AValue), ALevel, AService, LOG_FORMAT_NONE, TxByteArray(),
       ALogClass, AMessageData);
}

void CloudLog::Send(const std::string& AMsg, bool AValue, TxLogLevel ALevel,
                    const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  if (Filtered(ALevel)) return;
  Send(AMsg + " = " + (AValue ? "True" : "False"), ALevel, AService, LOG_FORMAT_NONE,
       TxByteArray(), ALogClass, AMessageData);
}

void CloudLog::Send(const std::string& AMsg, double AValue, TxLogLevel ALevel,
                    const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  if (Filtered(ALevel)) return;
  // Fifteen digits hide binary noise: 0.1 is sent as "0.1".
  Send(AMsg + " = " + xcl::FloatGeneral(AValue, 15), ALevel, AService, LOG_FORMAT_NONE,
       TxByteArray(), ALogClass, AMessageData);
}

std::string CloudLog::CommaText(const std::vector<std::string>& AList) {
  rtl::TStringList list;
  for (const auto& item : AList) list.Add(item);
  return list.CommaText();
}

void CloudLog::Send(const std::string& AMsg, const std::vector<std::string>* AList,
                    TxLogLevel ALevel, const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  // A null list sends nothing at all, not even the message text.
  if (Filtered(ALevel) || !AList) return;
  std::string text = CommaText(*AList);
  Send(AMsg, ALevel, AService, LOG_FORMAT_TSTRINGS, TxByteArray(text.begin(), text.end()),
       ALogClass, AMessageData);
}

void CloudLog::Send(const std::string& AMsg, const rtl::TStrings* AList, TxLogLevel ALevel,
                    const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  if (Filtered(ALevel) || !AList) return;
  std::string text = AList->CommaText();
  Send(AMsg, ALevel, AService, LOG_FORMAT_TSTRINGS, TxByteArray(text.begin(), text.end()),
       ALogClass, AMessageData);
}

void CloudLog::Send(const std::string& AMsg, const TxByteArray& AValue, TxLogLevel ALevel,
                    const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  if (Filtered(ALevel)) return;
  Send(AMsg, ALevel, AService, LOG_FORMAT_MEMORY, AValue, ALogClass, AMessageData);
}

void CloudLog::Send(const std::string& AMsg, const void* APtr, std::int32_t ASize,
                    TxLogLevel ALevel, const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  // A null pointer or a size of zero or less drops the whole message. Otherwise the bytes are
  // copied here, so the caller's buffer need only live through the call.
  if (Filtered(ALevel) || !APtr || ASize <= 0) return;
  const auto* p = static_cast<const std::uint8_t*>(APtr);
  Send(AMsg, ALevel, AService, LOG_FORMAT_MEMORY, TxByteArray(p, p + ASize), ALogClass,
       AMessageData);
}

void CloudLog::Send(const std::string& AMsg, const rtl::TObject* AObject,
                    TxMemberVisibility AMinVisibility, std::int32_t AMaxNesting, TxLogLevel ALevel,
                    const std::string& AService, const std::string& ALogClass,
                    const TxByteArray& AMessageData) {
  // Filtering first matters most here, because the dump reads every member it reaches through
  // reflection.
  if (Filtered(ALevel) || !AObject) return;
  std::string json = ObjectToJson(AObject, AMinVisibility, AMaxNesting);
  TxByteArray data;
  // An empty dump, as with a nesting below 1, stays an empty data block instead of becoming a
  // compressed empty text.
  if (!json.empty()) data = xcl::ZCompress(json);
  Send(AMsg, ALevel, AService, LOG_FORMAT_OBJECT, data, ALogClass, AMessageData);
}

void CloudLog::EnterMethod(const std::string& AMethodName, const std::string& AService) {
  EnterMethod(nullptr, AMethodName, AService);
}

void CloudLog::EnterMethod(const rtl::TObject* AInstance, const std::string& AMethodName,
                           const std::string& AService) {
  // The level field carries the enter mark instead of a severity. The data format argument selects
  // the unfiltered Send, so enter and exit records are sent at any log level and pairs stay
  // complete.
  Send(xcl::MethodText(AInstance, AMethodName), static_cast<TxLogLevel>(LOG_LEVEL_ENTER_METHOD),
       AService, LOG_FORMAT_NONE, TxByteArray());
}

void CloudLog::ExitMethod(const std::string& AMethodName, const std::string& AService) {
  ExitMethod(nullptr, AMethodName, AService);
}

void CloudLog::ExitMethod(const rtl::TObject* AInstance, const std::string& AMethodName,
                          const std::string& AService) {
  Send(xcl::MethodText(AInstance, AMethodName), static_cast<TxLogLevel>(LOG_LEVEL_EXIT_METHOD),
       AService, LOG_FORMAT_NONE, TxByteArray());
}

// ---------------------------------------------------------------------------------
// TxLiveWatchesMessage

void TxLiveWatchesMessage::Add(const std::string& AName, const std::string& AValue,
                               TxWatchAlign AValueAlign) {
  // Subscribers may add from different threads, so the list is guarded; the other overloads turn
  // their value into text and end here.
  std::lock_guard<std::mutex> g(lock_);
  FWatches.push_back(TxLiveWatch{AName, AValue, AValueAlign});
}

void TxLiveWatchesMessage::Add(const std::string& AName, const char* AValue,
                               TxWatchAlign AValueAlign) {
  Add(AName, std::string(AValue ? AValue : ""), AValueAlign);
}

void TxLiveWatchesMessage::Add(const std::string& AName, std::int32_t AValue,
                               TxWatchAlign AValueAlign) {
  Add(AName, std::to_string(AValue), AValueAlign);
}

void TxLiveWatchesMessage::Add(const std::string& AName, bool AValue, TxWatchAlign AValueAlign) {
  Add(AName, std::string(AValue ? "True" : "False"), AValueAlign);
}

void TxLiveWatchesMessage::Add(const std::string& AName, double AValue, std::int32_t ANumDecimals,
                               TxWatchAlign AValueAlign) {
  // The decimals are clamped to 0 to 18 by FloatFixed: 3.14159 with 2 is stored as "3.14".
  Add(AName, xcl::FloatFixed(AValue, ANumDecimals, 15), AValueAlign);
}

std::vector<TxLiveWatch> TxLiveWatchesMessage::GetWatches() const {
  // The copy is made under the lock, so later additions do not disturb the caller that is encoding
  // it.
  std::lock_guard<std::mutex> g(lock_);
  return FWatches;
}
