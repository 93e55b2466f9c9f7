/*
 * Implements the byte-level writing and reading of protocol-buffer fields. The writer appends to a
 * vector it does not own; its field methods put the key first, then the value, and all bytes end
 * up in Raw. The reader moves p_ towards end_ over a buffer that must outlive it, and checks the
 * remaining size through Need before it touches bytes. After each NextKey the caller has to
 * consume exactly one value, by a typed read or by Skip, or the following key is read from the
 * wrong place.
 */
#include "x.ProtoBuf.h"

#include <cstring>

namespace {
const char* const kEnd = "Unexpected end of protocol buffer";
const char* const kWireType = "Unsupported wire type in protocol buffer";
const char* const kVarint = "Malformed varint in protocol buffer";
}  // namespace

void TProtoWriter::Raw(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  // The source must not lie inside out_ itself, because a vector cannot insert a range of its own
  // elements.
  out_.insert(out_.end(), b, b + n);
}

void TProtoWriter::Varint(std::uint64_t v) {
  // Seven bits go into each byte, so 64 bits need at most ten. The lowest group comes first, and
  // the high bit says that more follow: 300 becomes AC 02.
  std::uint8_t buf[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(v);
  Raw(buf, n);
}

void TProtoWriter::SInt32(std::uint32_t tag, std::int32_t v) {
  Key(tag, pwVarint);
  // Zigzag keeps small negative numbers short: -1 becomes 1 and 1 becomes 2, one byte each.
  Varint(ZigZag32(v));
}

void TProtoWriter::SInt64(std::uint32_t tag, std::int64_t v) {
  Key(tag, pwVarint);
  Varint(ZigZag64(v));
}

void TProtoWriter::UInt32(std::uint32_t tag, std::uint32_t v) {
  Key(tag, pwVarint);
  Varint(v);
}

void TProtoWriter::UInt64(std::uint32_t tag, std::uint64_t v) {
  Key(tag, pwVarint);
  Varint(v);
}

void TProtoWriter::Fixed32(std::uint32_t tag, std::uint32_t v) {
  Key(tag, pwFixed32);
  // Shifts fix the order as little-endian whatever the host's byte order is.
  std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                       std::uint8_t(v >> 24)};
  Raw(b, 4);
}

void TProtoWriter::Double(std::uint32_t tag, double v) {
  Key(tag, pwFixed64);
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(u >> (8 * i));
  Raw(b, 8);
}

void TProtoWriter::Float(std::uint32_t tag, float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  // Fixed32 writes the key as well, so none is written here.
  Fixed32(tag, u);
}

void TProtoWriter::String(std::uint32_t tag, const std::string& s) {
  Key(tag, pwLengthDelimited);
  Varint(s.size());
  Raw(s.data(), s.size());
}

void TProtoWriter::Bytes(std::uint32_t tag, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  Key(tag, pwLengthDelimited);
  Varint(size);
  Raw(data, size);
}

void TProtoWriter::Nested(std::uint32_t tag, const std::vector<std::uint8_t>& encoded) {
  Key(tag, pwLengthDelimited);
  Varint(encoded.size());
  Raw(encoded.data(), encoded.size());
}

void TProtoWriter::PackedUInt64(std::uint32_t tag, const std::vector<std::uint64_t>& v) {
  if (v.empty()) return;
  // The length precedes the values and depends on how long each varint gets, so they are encoded
  // aside first. With tag 1, the values 1 and 300 give 0A 03 01 AC 02.
  std::vector<std::uint8_t> body;
  TProtoWriter w(body);
  for (auto x : v) w.Varint(x);
  Nested(tag, body);
}

void TProtoReader::Need(std::size_t n) const {
  // Compares with the bytes left instead of forming p_ + n, which could overflow for a huge length
  // taken from the input. It relies on p_ not passing end_.
  if (static_cast<std::size_t>(end_ - p_) < n) throw EProtoBufError(kEnd);
}

std::uint64_t TProtoReader::Varint() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    Need(1);
    std::uint8_t b = *p_++;
    v |= std::uint64_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
    // The tenth byte sits at shift 63 and must be the last; if it still announces another one, the
    // varint is malformed.
    if (shift == 63) break;
  }
  throw EProtoBufError(kVarint);
}

bool TProtoReader::NextKey(std::uint32_t& tag, std::uint32_t& wireType) {
  if (Eof()) return false;
  std::uint64_t k = Varint();
  // The low three bits are the wire type and the rest is the tag: 0x31 gives tag 6 and wire type
  // 1. At the end of the data both outputs stay unset.
  tag = static_cast<std::uint32_t>(k >> 3);
  wireType = static_cast<std::uint32_t>(k & 7);
  return true;
}

bool TProtoReader::NextKeyIs(std::uint32_t tag) const {
  // Works on a copy, so this reader does not move. A damaged key counts as no match here, and the
  // next real read reports it.
  TProtoReader peek(*this);
  std::uint32_t t, w;
  try {
    return peek.NextKey(t, w) && t == tag;
  } catch (const EProtoBufError&) {
    return false;
  }
}

void TProtoReader::Skip(std::uint32_t wireType) {
  switch (wireType) {
    case pwVarint:
      Varint();
      return;
    case pwFixed64:
      Need(8);
      p_ += 8;
      return;
    case pwLengthDelimited: {
      std::uint64_t n = Varint();
      // Checked before p_ moves, so a length beyond the buffer throws and p_ stays within bounds.
      Need(n);
      p_ += n;
      return;
    }
    case pwFixed32:
      Need(4);
      p_ += 4;
      return;
    default:
      throw EProtoBufError(kWireType);
  }
}

// Undoes the zigzag form, so 3 becomes -2. Bits above the low 32 are dropped before that, without
// a range error.
std::int32_t TProtoReader::SInt32() { return UnZigZag32(static_cast<std::uint32_t>(Varint())); }
std::int64_t TProtoReader::SInt64() { return UnZigZag64(Varint()); }
std::uint32_t TProtoReader::UInt32() { return static_cast<std::uint32_t>(Varint()); }

std::uint8_t TProtoReader::UInt8() {
  std::uint64_t v = Varint();
  if (v > 0xFF) throw ERangeError();
  return static_cast<std::uint8_t>(v);
}

std::uint16_t TProtoReader::UInt16() {
  std::uint64_t v = Varint();
  if (v > 0xFFFF) throw ERangeError();
  return static_cast<std::uint16_t>(v);
}

std::uint32_t TProtoReader::Fixed32() {
  Need(4);
  std::uint32_t v = std::uint32_t(p_[0]) | std::uint32_t(p_[1]) << 8 |
                    std::uint32_t(p_[2]) << 16 | std::uint32_t(p_[3]) << 24;
  p_ += 4;
  return v;
}

double TProtoReader::Double() {
  Need(8);
  std::uint64_t u = 0;
  // Each byte is widened to 64 bits before the shift, since shifting a plain int by 32 or more is
  // undefined.
  for (int i = 0; i < 8; ++i) u |= std::uint64_t(p_[i]) << (8 * i);
  p_ += 8;
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

float TProtoReader::Float() {
  std::uint32_t u = Fixed32();
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

void TProtoReader::Block(const std::uint8_t*& data, std::size_t& size) {
  std::uint64_t n = Varint();
  Need(n);
  // The result points into the reader's buffer and is valid only as long as that buffer; String
  // and Bytes copy from it.
  data = p_;
  size = static_cast<std::size_t>(n);
  p_ += n;
}

std::string TProtoReader::String() {
  const std::uint8_t* d;
  std::size_t n;
  Block(d, n);
  // The length is explicit, so zero bytes inside the text are kept.
  return std::string(reinterpret_cast<const char*>(d), n);
}

std::vector<std::uint8_t> TProtoReader::Bytes() {
  const std::uint8_t* d;
  std::size_t n;
  Block(d, n);
  return std::vector<std::uint8_t>(d, d + n);
}

void TProtoReader::PackedUInt64(std::vector<std::uint64_t>& out) {
  const std::uint8_t* d;
  std::size_t n;
  Block(d, n);
  // A reader over the block alone makes a varint that is cut off at the block's end throw, even if
  // more data follows. Values already read stay in out, which is not cleared first.
  TProtoReader inner(d, n);
  while (!inner.Eof()) out.push_back(inner.Varint());
}
