// Fuzz entry for what the log transport decodes from the network: the frames of a
// message from the log server (checksum frame, framing command, service and command
// record), the server commands they carry (handles of -2, the zlib-compressed
// operator command of -4) and the protocol-buffer records.
//
// The first byte picks the path:
//   even: the rest is a message, frames as (one length byte, that many bytes) pieces.
//         With bit 1 set the correct checksum frame is appended, so the input gets
//         past the check; otherwise the last piece stands as the checksum. A message
//         that passes is dispatched as the protocol thread does: the framing command
//         in frame 1 (one byte), a log command (other than 1 to 3) handed to the
//         client's command handler with the frames after it.
//   odd:  the rest is one record, decoded as each record type of the log protocol.
//         A record that decodes is encoded again, and that encoding must decode and
//         encode to the same bytes.
// Any failure must be a std::exception (the protocol thread drops such a command);
// anything else (a crash, a sanitizer report, a changed re-encoding) aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "mainthread.h"
#include "x.CloudLogging.Internal.h"
#include "x.CloudLogging.h"
#include "x.LogProtocol.h"
#include "x.ProtoBuf.h"
#include "x.ZMQProtocol.h"

namespace {

// The client with its command handler open to the harness. It is never connected:
// replies stay in its (small) send queue.
class tFuzzLogger : public TxCloudLogger {
 public:
  tFuzzLogger() { SetQueueLimit(8); }
  using TxCloudLogger::DoRecv;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

TZMQFrames SplitFrames(const std::uint8_t* p, std::size_t n) {
  TZMQFrames frames;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = p[i++];
    const std::size_t take = len < n - i ? len : n - i;
    frames.emplace_back(p + i, p + i + take);
    i += take;
  }
  return frames;
}

void Message(tFuzzLogger& logger, const std::uint8_t* p, std::size_t n, bool withChecksum) {
  TZMQFrames frames = SplitFrames(p, n);
  const TZMQFrames sent = frames;
  if (withChecksum) frames.push_back(ZMQChecksumFrame(frames));
  if (!ZMQCheckAndStripChecksum(frames)) {
    if (withChecksum) Fail("a message with its own checksum was refused");
    return;
  }
  if (withChecksum && frames != sent) Fail("the checksum check changed the frames");
  if (frames.size() < 2 || frames[1].size() != 1) return;  // refused by the framing
  const std::uint8_t cmd = frames[1][0];
  if (cmd >= 1 && cmd <= 3) return;  // Ready, Heartbeat, Disconnect carry no record
  TZMQFrames rest(frames.begin() + 2, frames.end());
  try {
    logger.DoRecv(cmd, rest);
  } catch (const std::exception&) {
    // dropped without a reply
  }
}

template <class R>
void RoundTrip(const std::uint8_t* p, std::size_t n) {
  R first;
  try {
    first.Decode(p, n);
  } catch (const std::exception&) {
    return;  // refused
  }
  const TxByteArray e1 = first.Encode();
  R second;
  try {
    second.Decode(e1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Fail("an encoded record does not decode");
  }
  if (second.Encode() != e1) Fail("a record does not encode the same after decoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tFuzzLogger* logger = [] {
    rtl::SetMainThread();  // live watches are collected right here
    return new tFuzzLogger();  // lives to the end of the process
  }();
  if (size == 0) return 0;
  const std::uint8_t how = data[0];
  const std::uint8_t* p = data + 1;
  const std::size_t n = size - 1;
  if ((how & 1) == 0) {
    Message(*logger, p, n, (how & 2) != 0);
  } else {
    RoundTrip<TxLogMessageProtocol>(p, n);
    RoundTrip<TxLogCommandProtocol>(p, n);
    RoundTrip<TxHandleArray>(p, n);
    RoundTrip<TxLogLiveWatchesProtocol>(p, n);
    RoundTrip<TxLogMemoryUsageProtocol>(p, n);
    try {
      (void)xcl::ZDecompress(TxByteArray(p, p + n), 1u << 16);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
