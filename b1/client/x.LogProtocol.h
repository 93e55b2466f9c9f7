// Wire records of the log protocol: the message record sent to the log server, the
// command record it sends back, and the payload records of the command replies.
// Each record encodes itself in the protocol-buffer wire format (x.ProtoBuf.h) with
// its fields in tag order; scalars and strings are always written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using TxByteArray = std::vector<std::uint8_t>;

// Wire log level; values 0 to 3.
enum class TxLogLevel : std::int32_t { Info = 0, FYI = 1, Warning = 2, Error = 3 };

// Levels of the enter-method and exit-method texts.
constexpr std::int32_t LOG_LEVEL_ENTER_METHOD = 4;
constexpr std::int32_t LOG_LEVEL_EXIT_METHOD = 5;

// Data formats (field DataFormat); the negative values double as command numbers.
constexpr std::int32_t LOG_FORMAT_NONE = 0;
constexpr std::int32_t LOG_FORMAT_TSTRINGS = 1;
constexpr std::int32_t LOG_FORMAT_MEMORY = 2;
constexpr std::int32_t LOG_FORMAT_OBJECT = 3;
constexpr std::int32_t LOG_FORMAT_CONNECTED = -1;
constexpr std::int32_t LOG_FORMAT_MEMORY_USAGE = -2;
constexpr std::int32_t LOG_FORMAT_LIVE_WATCHES = -3;
constexpr std::int32_t LOG_FORMAT_OVI = -4;
constexpr std::int32_t LOG_FORMAT_REQINIT = -5;
constexpr std::int32_t LOG_FORMAT_ALIVE = -6;

// One log record, client to server.
struct TxLogMessageProtocol {
  std::string MessageText;     // 1 string, always
  std::int32_t Level = 0;      // 2 sint32, always
  std::uint32_t ProcessId = 0; // 3 fixed32, always
  std::uint32_t ThreadId = 0;  // 4 fixed32, always
  std::string AppName;         // 5 string, always
  double TimeStamp = 0;        // 6 double (date-time), always
  std::int32_t DataFormat = 0; // 7 sint32, always
  TxByteArray Data;            // 8 bytes, when not empty
  std::string LogClass;        // 9 string, always
  double ClientID = 0;         // 10 double, always
  TxByteArray MessageData;     // 11 bytes, when not empty

  TxByteArray Encode() const;
  void Encode(TxByteArray& out) const;  // appends
  // Clears the record, then reads it; throws EProtoBufError on malformed input.
  void Decode(const std::uint8_t* data, std::size_t size);
  void Decode(const TxByteArray& data) { Decode(data.data(), data.size()); }
};

// Command record, server to client.
struct TxLogCommandProtocol {
  std::int32_t Command = 0;  // 1 sint32
  TxByteArray Args;          // 2 bytes

  TxByteArray Encode() const;
  void Decode(const std::uint8_t* data, std::size_t size);
  void Decode(const TxByteArray& data) { Decode(data.data(), data.size()); }
};

// Args of command -2: the class handles to count.
struct TxHandleArray {
  std::vector<std::uint64_t> Handles;  // 1 packed uint64

  TxByteArray Encode() const;
  void Decode(const std::uint8_t* data, std::size_t size);
  void Decode(const TxByteArray& data) { Decode(data.data(), data.size()); }
};

enum class TxWatchAlign : std::int32_t { Left = 0, Center = 1, Right = 2 };

struct TxLiveWatch {
  std::string Name;                          // 1 string
  std::string Value;                         // 2 string
  TxWatchAlign ValueAlign = TxWatchAlign::Left;  // 3 enum, plain varint

  bool operator==(const TxLiveWatch&) const = default;
};

// Reply to command -3.
struct TxLogLiveWatchesProtocol {
  std::vector<TxLiveWatch> Watches;  // 1 repeated record

  TxByteArray Encode() const;
  void Decode(const std::uint8_t* data, std::size_t size);
  void Decode(const TxByteArray& data) { Decode(data.data(), data.size()); }
};

// Reply to command -2.
struct TxLogMemoryUsageProtocol {
  struct TInstance {
    std::string Caption;  // 1 string
  };
  struct TEntry {
    std::string ClassName;            // 1 string
    std::uint64_t ClassHandle = 0;    // 2 uint64
    std::int32_t InstanceCount = 0;   // 3 sint32
    std::vector<TInstance> Instances; // 4 repeated record
  };
  std::vector<TEntry> Entries;        // 1 repeated record
  std::int64_t AllocatedBytes = 0;    // 2 sint64

  TxByteArray Encode() const;
  void Decode(const std::uint8_t* data, std::size_t size);
  void Decode(const TxByteArray& data) { Decode(data.data(), data.size()); }
};
