/*
 * Turns the log records into protocol-buffer bytes and back, field by field, with TProtoWriter and
 * TProtoReader. Every Decode resets its record and then loops over NextKey: a declared tag is read
 * by the matching typed call, while another tag goes to Skip, so unknown fields do not stop the
 * reading. Fields may arrive in any order, and a missing one keeps its default. Records inside
 * records are built bottom-up, because a child's length precedes its bytes, and are read back
 * through a reader limited to the child's block. The tag numbers and value encodings in each
 * Encode and Decode pair must change together.
 */
#include "x.LogProtocol.h"

#include "x.ProtoBuf.h"

// Reading follows the declared type of each tag; the wire type of the key is only
// used to skip tags that the record does not declare.

TxByteArray TxLogMessageProtocol::Encode() const {
  TxByteArray out;
  Encode(out);
  return out;
}

void TxLogMessageProtocol::Encode(TxByteArray& out) const {
  // Only a hint that saves reallocations. Eleven one-byte keys, two fixed32 and two doubles take
  // 35 bytes, which leaves 29 of the 64 for the five lengths and the two sint32 values; the vector
  // still grows if more is needed.
  out.reserve(out.size() + 64 + MessageText.size() + AppName.size() + LogClass.size() +
              Data.size() + MessageData.size());
  TProtoWriter w(out);
  w.String(1, MessageText);
  w.SInt32(2, Level);
  w.Fixed32(3, ProcessId);
  w.Fixed32(4, ThreadId);
  w.String(5, AppName);
  w.Double(6, TimeStamp);
  w.SInt32(7, DataFormat);
  w.Bytes(8, Data);
  w.String(9, LogClass);
  w.Double(10, ClientID);
  w.Bytes(11, MessageData);
}

// A scalar, string or byte tag that occurs twice keeps its last value. When a read throws, the
// fields read before it stay set, so the record is then only partly filled.
void TxLogMessageProtocol::Decode(const std::uint8_t* data, std::size_t size) {
  *this = TxLogMessageProtocol();
  TProtoReader r(data, size);
  std::uint32_t tag, wt;
  while (r.NextKey(tag, wt)) {
    switch (tag) {
      case 1: MessageText = r.String(); break;
      case 2: Level = r.SInt32(); break;
      case 3: ProcessId = r.Fixed32(); break;
      case 4: ThreadId = r.Fixed32(); break;
      case 5: AppName = r.String(); break;
      case 6: TimeStamp = r.Double(); break;
      case 7: DataFormat = r.SInt32(); break;
      case 8: Data = r.Bytes(); break;
      case 9: LogClass = r.String(); break;
      case 10: ClientID = r.Double(); break;
      case 11: MessageData = r.Bytes(); break;
      default: r.Skip(wt);
    }
  }
}

TxByteArray TxLogCommandProtocol::Encode() const {
  TxByteArray out;
  TProtoWriter w(out);
  w.SInt32(1, Command);
  // Empty Args leave no trace in the output: Command -2 without Args is just 08 03, the key of tag
  // 1 and the zigzag form of -2. Decode then leaves Args empty, so the round trip holds.
  w.Bytes(2, Args);
  return out;
}

void TxLogCommandProtocol::Decode(const std::uint8_t* data, std::size_t size) {
  *this = TxLogCommandProtocol();
  TProtoReader r(data, size);
  std::uint32_t tag, wt;
  while (r.NextKey(tag, wt)) {
    switch (tag) {
      case 1: Command = r.SInt32(); break;
      case 2: Args = r.Bytes(); break;
      default: r.Skip(wt);
    }
  }
}

TxByteArray TxHandleArray::Encode() const {
  TxByteArray out;
  TProtoWriter w(out);
  // Without handles the whole record is zero bytes long, and Decode turns that back into an empty
  // list.
  w.PackedUInt64(1, Handles);
  return out;
}

void TxHandleArray::Decode(const std::uint8_t* data, std::size_t size) {
  *this = TxHandleArray();
  TProtoReader r(data, size);
  std::uint32_t tag, wt;
  while (r.NextKey(tag, wt)) {
    // A second block with tag 1 adds its handles after those of the first, since PackedUInt64
    // appends.
    if (tag == 1)
      r.PackedUInt64(Handles);
    else
      r.Skip(wt);
  }
}

namespace {

TxByteArray EncodeWatch(const TxLiveWatch& lw) {
  TxByteArray out;
  TProtoWriter w(out);
  w.String(1, lw.Name);
  w.String(2, lw.Value);
  // Written without zigzag, so Right goes out as 2; SInt32 would write it as 4, and DecodeWatch
  // reads a plain number.
  w.UInt32(3, static_cast<std::uint32_t>(lw.ValueAlign));
  return out;
}

TxLiveWatch DecodeWatch(const std::uint8_t* data, std::size_t size) {
  TxLiveWatch lw;
  TProtoReader r(data, size);
  std::uint32_t tag, wt;
  while (r.NextKey(tag, wt)) {
    switch (tag) {
      case 1: lw.Name = r.String(); break;
      case 2: lw.Value = r.String(); break;
      // UInt8 throws ERangeError above 255. That type does not derive from EProtoBufError, so a
      // caller that wants to catch both needs their common base std::runtime_error.
      case 3: lw.ValueAlign = static_cast<TxWatchAlign>(r.UInt8()); break;
      default: r.Skip(wt);
    }
  }
  return lw;
}

TxByteArray EncodeInstance(const TxLogMemoryUsageProtocol::TInstance& in) {
  TxByteArray out;
  TProtoWriter w(out);
  w.String(1, in.Caption);
  return out;
}

TxByteArray EncodeEntry(const TxLogMemoryUsageProtocol::TEntry& e) {
  TxByteArray out;
  TProtoWriter w(out);
  w.String(1, e.ClassName);
  w.UInt64(2, e.ClassHandle);
  // The count is sent as stored and is not derived from the size of Instances.
  w.SInt32(3, e.InstanceCount);
  // One field per instance, in order. An empty Caption still gives 22 02 0A 00, so the number of
  // instances survives the round trip.
  for (const auto& in : e.Instances) w.Nested(4, EncodeInstance(in));
  return out;
}

TxLogMemoryUsageProtocol::TEntry DecodeEntry(const std::uint8_t* data, std::size_t size) {
  TxLogMemoryUsageProtocol::TEntry e;
  TProtoReader r(data, size);
  std::uint32_t tag, wt;
  while (r.NextKey(tag, wt)) {
    switch (tag) {
      case 1: e.ClassName = r.String(); break;
      case 2: e.ClassHandle = r.UInt64(); break;
      case 3: e.InstanceCount = r.SInt32(); break;
      case 4: {
        const std::uint8_t* d;
        std::size_t n;
        // Block moves r past the whole instance, and the inner reader sees just those n bytes, so
        // a damaged instance throws instead of running on into the next field of the entry.
        r.Block(d, n);
        TxLogMemoryUsageProtocol::TInstance in;
        TProtoReader ir(d, n);
        std::uint32_t t2, w2;
        while (ir.NextKey(t2, w2)) {
          if (t2 == 1)
            in.Caption = ir.String();
          else
            ir.Skip(w2);
        }
        // Done for an empty block too, which yields an instance with an empty Caption.
        e.Instances.push_back(std::move(in));
        break;
      }
      default: r.Skip(wt);
    }
  }
  return e;
}

}  // namespace

TxByteArray TxLogLiveWatchesProtocol::Encode() const {
  TxByteArray out;
  TProtoWriter w(out);
  for (const auto& lw : Watches) w.Nested(1, EncodeWatch(lw));
  return out;
}

void TxLogLiveWatchesProtocol::Decode(const std::uint8_t* data, std::size_t size) {
  *this = TxLogLiveWatchesProtocol();
  TProtoReader r(data, size);
  std::uint32_t tag, wt;
  while (r.NextKey(tag, wt)) {
    if (tag == 1) {
      const std::uint8_t* d;
      std::size_t n;
      r.Block(d, n);
      // Watches are appended in wire order, which is the order in which Encode wrote them.
      Watches.push_back(DecodeWatch(d, n));
    } else {
      r.Skip(wt);
    }
  }
}

TxByteArray TxLogMemoryUsageProtocol::Encode() const {
  TxByteArray out;
  TProtoWriter w(out);
  for (const auto& e : Entries) w.Nested(1, EncodeEntry(e));
  // Written even when there are no entries, so this record is not empty on the wire.
  w.SInt64(2, AllocatedBytes);
  return out;
}

void TxLogMemoryUsageProtocol::Decode(const std::uint8_t* data, std::size_t size) {
  *this = TxLogMemoryUsageProtocol();
  TProtoReader r(data, size);
  std::uint32_t tag, wt;
  while (r.NextKey(tag, wt)) {
    switch (tag) {
      case 1: {
        const std::uint8_t* d;
        std::size_t n;
        r.Block(d, n);
        Entries.push_back(DecodeEntry(d, n));
        break;
      }
      case 2: AllocatedBytes = r.SInt64(); break;
      default: r.Skip(wt);
    }
  }
}
