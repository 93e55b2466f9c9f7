// The log transport client TxCloudLogger and the static log facade CloudLog: the
// process-wide level, broker and service, one Send per kind of value, the object
// dump, the enter/exit texts, the two hooks of the logging facade and the info text
// that answers the log server's info request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <shared_mutex>

#include "x.ReadMostly.h"
#include <mutex>
#include <string>
#include <vector>

#include "messagebus.h"
#include "x.LogProtocol.h"
#include "x.ZMQProtocol.h"

namespace rtl {
class TObject;
class TStrings;
class ClassInfo;
}  // namespace rtl

class TxCloudLogger;

// Operator-command event: receives the command text and may replace the reply.
using txCommandInEvent =
    std::function<void(TxCloudLogger* Sender, const std::string& acmd, std::string& r)>;

// Called once after each new transport object is made (sender is always null).
using TxLoggerCreateEvent = std::function<void(rtl::TObject* Sender, TxCloudLogger* ALogger)>;

// Called after every record handed to the transport, on the sending thread.
using TxSendEvent =
    std::function<void(const std::string& AMsg, TxLogLevel ALevel, const std::string& AService,
                       std::int32_t ADataFormat, const TxByteArray& AData)>;

// A handler slot that may be written and called from several threads: the handler
// is copied under the lock and called outside it.
template <class F>
class TxHook {
 public:
  TxHook& operator=(F f) {
    std::lock_guard<xcl::TReadMostlyLock> g(m_);
    f_ = std::move(f);
    set_.store(static_cast<bool>(f_), std::memory_order_release);
    return *this;
  }
  F Get() const {
    if (!set_.load(std::memory_order_acquire)) return F();  // unassigned: no lock
    std::shared_lock<xcl::TReadMostlyLock> g(m_);
    return f_;
  }
  explicit operator bool() const { return set_.load(std::memory_order_acquire); }

 private:
  mutable xcl::TReadMostlyLock m_;  // read for every record while assigned
  F f_;
  std::atomic<bool> set_{false};
};

// A string read and written whole under a lock (never seen half-written).
class TxGuardedString {
 public:
  TxGuardedString& operator=(std::string s) {
    std::lock_guard<std::mutex> g(m_);
    s_ = std::move(s);
    return *this;
  }
  std::string Get() const {
    std::lock_guard<std::mutex> g(m_);
    return s_;
  }
  operator std::string() const { return Get(); }
  void Clear() { *this = std::string(); }

 private:
  mutable std::mutex m_;
  std::string s_;
};

// The info text that answers command -5; written by the logging facade.
extern TxGuardedString LoggerInfoStr;

// Debug capture of the texts handed to the transport (off unless set).
extern std::atomic<bool> bRelDebugMode;
// Copy of the captured texts (BrelLog), in the order sent.
std::vector<std::string> BrelLogLines();

// Member visibility for the object dump (private < protected < public < published).
enum class TxMemberVisibility : std::int32_t { mvPrivate = 0, mvProtected = 1, mvPublic = 2, mvPublished = 3 };

// One argument of the format overload of CloudLog::Send.
class TxFormatArg {
 public:
  enum class Kind { Int, UInt, Float, String, Bool, Char, Pointer };
  TxFormatArg(int v) : kind_(Kind::Int), i_(v) {}
  TxFormatArg(long v) : kind_(Kind::Int), i_(v) {}
  TxFormatArg(long long v) : kind_(Kind::Int), i_(v) {}
  TxFormatArg(unsigned v) : kind_(Kind::UInt), u_(v) {}
  TxFormatArg(unsigned long v) : kind_(Kind::UInt), u_(v) {}
  TxFormatArg(unsigned long long v) : kind_(Kind::UInt), u_(v) {}
  TxFormatArg(double v) : kind_(Kind::Float), d_(v) {}
  TxFormatArg(bool v) : kind_(Kind::Bool), i_(v ? 1 : 0) {}
  TxFormatArg(char v) : kind_(Kind::Char), s_(1, v) {}
  TxFormatArg(const char* v) : kind_(Kind::String), s_(v ? v : "") {}
  TxFormatArg(std::string v) : kind_(Kind::String), s_(std::move(v)) {}
  TxFormatArg(const void* v) : kind_(Kind::Pointer), p_(v) {}

  Kind kind() const { return kind_; }
  long long AsInt() const { return i_; }
  unsigned long long AsUInt() const { return u_; }
  double AsFloat() const { return d_; }
  const std::string& AsString() const { return s_; }
  const void* AsPointer() const { return p_; }

 private:
  Kind kind_;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double d_ = 0;
  std::string s_;
  const void* p_ = nullptr;
};

// The format arguments, written as TxFormatArgs{a, b, ...} at the call site.
struct TxFormatArgs {
  TxFormatArgs(std::initializer_list<TxFormatArg> a) : args(a) {}
  std::vector<TxFormatArg> args;
};

// Format with the run time's format directives (%d %u %x %s %f %e %g %n %m %p %%, with
// optional index "n:", "-", width and ".precision", "*" taking an argument), US
// format settings (decimal point "."). Throws std::invalid_argument with
// "Format '<format>' invalid or incompatible with argument" on a mismatch.
std::string xFormat(const std::string& fmt, const std::vector<TxFormatArg>& args);

// The client end of the connection to the log server.
class TxCloudLogger : public TZMQClientProtocol {
 public:
  TxCloudLogger();
  ~TxCloudLogger() override;

  // Builds one TxLogMessageProtocol and queues it; returns at once. An empty
  // service travels under the facade's current service name.
  void Send(const std::string& AService, const std::string& AMsg, std::int32_t ALevel,
            std::int32_t ADataFormat, const TxByteArray& AData, const std::string& ALogClass,
            const TxByteArray& AMessageData);

  // Property Broker: setting a new value connects to it (waits up to 5 s);
  // the same value again does nothing.
  std::string GetBroker() const;
  void SetBroker(const std::string& ABroker);

  double GetclientID() const { return fClientID.load(); }
  void SetclientID(double v) { fClientID.store(v); }

  txCommandInEvent GetonOviCmd() const;
  void SetonOviCmd(txCommandInEvent e);

  const std::string& AppName() const { return FAppName; }
  std::uint32_t ProcessId() const { return FProcessId; }

 protected:
  void DoRecv(std::uint8_t command, TZMQFrames& frames) override;

 private:
  TxByteArray OVICMD(const TxByteArray& args);
  TxByteArray LiveWatches();
  TxByteArray MemoryUsage(const TxByteArray& args);

  mutable std::mutex brokerLock_;
  std::string FBroker;
  std::string FAppName;
  std::uint32_t FProcessId = 0;
  std::atomic<double> fClientID{0};
  mutable std::mutex eventLock_;
  txCommandInEvent FonOviCmd;
};

// Static log facade; used only through its class methods.
class CloudLog {
 public:
  CloudLog() = delete;

  // Start values (level Warning, "tcp://localhost:7337", service "Default"); the
  // subsystem's start-up calls it, tests may call it to start afresh.
  static void Initialize();
  // Program end: frees the client (its queue gets a short chance to go out) and
  // clears LoggerInfoStr.
  static void Finalize();

  static void Connect(const std::string& ABroker, const std::string& AService);
  static void Disconnect();
  static void SetLogLevel(TxLogLevel ALevel);
  static TxLogLevel GetLogLevel();
  static std::string GetBroker();
  static std::string GetService();
  static double GetClientID();
  // True while a client object exists; its state, Idle when there is none.
  static bool HasLogger();
  static TZMQState GetState();
  // Messages queued in the client and dropped from its queue (0 without client).
  static std::size_t QueuedCount();
  static std::uint64_t DroppedCount();

  // Base Send: no level test.
  static void Send(const std::string& AMsg, TxLogLevel ALevel, const std::string& AService,
                   std::int32_t ADataFormat, const TxByteArray& AData,
                   const std::string& ALogClass = {}, const TxByteArray& AMessageData = {});

  // Value overloads: nothing at all when ALevel is below the facade's level.
  static void Send(const std::string& AMsg, TxLogLevel ALevel, const std::string& AService = {},
                   const std::string& ALogClass = {}, const TxByteArray& AMessageData = {});
  static void Send(const std::string& AMsg, const TxFormatArgs& AArgs, TxLogLevel ALevel,
                   const std::string& AService = {}, const std::string& ALogClass = {},
                   const TxByteArray& AMessageData = {});
  static void Send(const std::string& AMsg, const std::string& AValue, TxLogLevel ALevel,
                   const std::string& AService = {}, const std::string& ALogClass = {},
                   const TxByteArray& AMessageData = {});
  static void Send(const std::string& AMsg, const char* AValue, TxLogLevel ALevel,
                   const std::string& AService = {}, const std::string& ALogClass = {},
                   const TxByteArray& AMessageData = {});
  static void Send(const std::string& AMsg, std::int32_t AValue, TxLogLevel ALevel,
                   const std::string& AService = {}, const std::string& ALogClass = {},
                   const TxByteArray& AMessageData = {});
  static void Send(const std::string& AMsg, bool AValue, TxLogLevel ALevel,
                   const std::string& AService = {}, const std::string& ALogClass = {},
                   const TxByteArray& AMessageData = {});
  static void Send(const std::string& AMsg, double AValue, TxLogLevel ALevel,
                   const std::string& AService = {}, const std::string& ALogClass = {},
                   const TxByteArray& AMessageData = {});
  // String list: its comma text as data (format 1); nothing when AList is null.
  static void Send(const std::string& AMsg, const std::vector<std::string>* AList,
                   TxLogLevel ALevel, const std::string& AService = {},
                   const std::string& ALogClass = {}, const TxByteArray& AMessageData = {});
  static void Send(const std::string& AMsg, const rtl::TStrings* AList, TxLogLevel ALevel,
                   const std::string& AService = {}, const std::string& ALogClass = {},
                   const TxByteArray& AMessageData = {});
  // Byte array (format 2).
  static void Send(const std::string& AMsg, const TxByteArray& AValue, TxLogLevel ALevel,
                   const std::string& AService = {}, const std::string& ALogClass = {},
                   const TxByteArray& AMessageData = {});
  // Memory block (format 2): a copy of ASize bytes; nothing when null or ASize <= 0.
  static void Send(const std::string& AMsg, const void* APtr, std::int32_t ASize,
                   TxLogLevel ALevel, const std::string& AService = {},
                   const std::string& ALogClass = {}, const TxByteArray& AMessageData = {});
  // Object dump (format 3); nothing when AObject is null.
  static void Send(const std::string& AMsg, const rtl::TObject* AObject,
                   TxMemberVisibility AMinVisibility, std::int32_t AMaxNesting, TxLogLevel ALevel,
                   const std::string& AService = {}, const std::string& ALogClass = {},
                   const TxByteArray& AMessageData = {});
  // A pointer given where a value is expected would silently become a Boolean.
  static void Send(const std::string& AMsg, const void* AValue, TxLogLevel ALevel,
                   const std::string& AService = {}, const std::string& ALogClass = {},
                   const TxByteArray& AMessageData = {}) = delete;

  static void EnterMethod(const std::string& AMethodName, const std::string& AService = {});
  static void EnterMethod(const rtl::TObject* AInstance, const std::string& AMethodName,
                          const std::string& AService = {});
  static void ExitMethod(const std::string& AMethodName, const std::string& AService = {});
  static void ExitMethod(const rtl::TObject* AInstance, const std::string& AMethodName,
                         const std::string& AService = {});

  // Compact JSON dump of the object's fields and published properties; "" when
  // nothing is written.
  static std::string ObjectToJson(const rtl::TObject* AObject, TxMemberVisibility AMinVisibility,
                                  std::int32_t AMaxNesting);

  // Comma text of a string list (items with a blank or control character, a comma
  // or a double quote are quoted, inner quotes doubled).
  static std::string CommaText(const std::vector<std::string>& AList);

  static inline TxHook<TxLoggerCreateEvent> fonLoggerCreate;
  static inline TxHook<TxSendEvent> fonsend;
};

// In-process message with which the transport collects live watches.
class TxLiveWatchesMessage : public rtl::TMessageBase {
 public:
  TxLiveWatchesMessage() = default;
  ~TxLiveWatchesMessage() override = default;

  void Add(const std::string& AName, const std::string& AValue,
           TxWatchAlign AValueAlign = TxWatchAlign::Left);
  void Add(const std::string& AName, const char* AValue,
           TxWatchAlign AValueAlign = TxWatchAlign::Left);
  void Add(const std::string& AName, std::int32_t AValue,
           TxWatchAlign AValueAlign = TxWatchAlign::Left);
  void Add(const std::string& AName, bool AValue, TxWatchAlign AValueAlign = TxWatchAlign::Left);
  void Add(const std::string& AName, double AValue, std::int32_t ANumDecimals,
           TxWatchAlign AValueAlign = TxWatchAlign::Left);

  std::vector<TxLiveWatch> GetWatches() const;

 private:
  mutable std::mutex lock_;
  std::vector<TxLiveWatch> FWatches;
};

// In-process message of command -2: subscribers count the instances of `Classes`
// (all they know of when it is empty) and fill `Protocol.Entries`.
class TxGetInstancesMessage : public rtl::TMessageBase {
 public:
  TxGetInstancesMessage() = default;
  // Handles from the network are only matched against the registry of known
  // classes; unknown handles are left out.
  void SetClassesFromHandles(const std::vector<std::uint64_t>& AHandles);

  std::vector<const rtl::ClassInfo*> Classes;
  TxLogMemoryUsageProtocol Protocol;
};

// The handle of a class on the wire (TEntry.ClassHandle, TxHandleArray.Handles).
std::uint64_t ClassHandleOf(const rtl::ClassInfo& AClass);
