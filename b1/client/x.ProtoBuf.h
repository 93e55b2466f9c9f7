// A small protocol-buffer codec: a writer that appends fields (key, then value) to a
// byte array and a reader that walks the fields of one record. Only the wire types
// 0 (varint), 1 (64-bit), 2 (length-delimited) and 5 (32-bit) exist here; groups
// (3 and 4) are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class EProtoBufError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that does not fit its field (8- or 16-bit fields, one-byte enumerations).
class ERangeError : public std::range_error {
 public:
  ERangeError() : std::range_error("Range check error") {}
};

enum TProtoWireType : std::uint32_t {
  pwVarint = 0,
  pwFixed64 = 1,
  pwLengthDelimited = 2,
  pwStartGroup = 3,
  pwEndGroup = 4,
  pwFixed32 = 5
};

class TProtoWriter {
 public:
  explicit TProtoWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void Key(std::uint32_t tag, TProtoWireType wt) { Varint((std::uint64_t(tag) << 3) | wt); }
  void Varint(std::uint64_t v);

  // Scalars are always written, also when zero.
  void SInt32(std::uint32_t tag, std::int32_t v);
  void SInt64(std::uint32_t tag, std::int64_t v);
  void UInt32(std::uint32_t tag, std::uint32_t v);  // also 8/16-bit and enumerations
  void UInt64(std::uint32_t tag, std::uint64_t v);
  void Fixed32(std::uint32_t tag, std::uint32_t v);
  void Double(std::uint32_t tag, double v);
  void Float(std::uint32_t tag, float v);
  // An empty string is written as key and length 0.
  void String(std::uint32_t tag, const std::string& s);
  // An empty byte array writes nothing.
  void Bytes(std::uint32_t tag, const std::uint8_t* data, std::size_t size);
  void Bytes(std::uint32_t tag, const std::vector<std::uint8_t>& b) { Bytes(tag, b.data(), b.size()); }
  // A nested record is always written (also when its encoding is empty).
  void Nested(std::uint32_t tag, const std::vector<std::uint8_t>& encoded);
  // Packed array of unsigned varints; nothing when empty.
  void PackedUInt64(std::uint32_t tag, const std::vector<std::uint64_t>& v);

  static std::uint32_t ZigZag32(std::int32_t v) {
    return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
  }
  static std::uint64_t ZigZag64(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }

 private:
  void Raw(const void* p, std::size_t n);
  std::vector<std::uint8_t>& out_;
};

class TProtoReader {
 public:
  TProtoReader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  bool Eof() const { return p_ >= end_; }
  // Reads the next key; false at the end of the record.
  bool NextKey(std::uint32_t& tag, std::uint32_t& wireType);
  // Skips a value of the given wire type (fields the record does not declare).
  void Skip(std::uint32_t wireType);

  std::uint64_t Varint();
  std::int32_t SInt32();
  std::int64_t SInt64();
  std::uint32_t UInt32();
  std::uint64_t UInt64() { return Varint(); }
  // Fails with ERangeError when the value does not fit.
  std::uint8_t UInt8();
  std::uint16_t UInt16();
  std::uint32_t Fixed32();
  double Double();
  float Float();
  std::string String();
  std::vector<std::uint8_t> Bytes();
  // Length-delimited block: returns a pointer into the buffer and its size.
  void Block(const std::uint8_t*& data, std::size_t& size);
  // Packed array: a length, then varints up to its end.
  void PackedUInt64(std::vector<std::uint64_t>& out);

  // Peeks whether the next key carries the tag (for unpacked arrays).
  bool NextKeyIs(std::uint32_t tag) const;

  static std::int32_t UnZigZag32(std::uint32_t v) {
    return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  static std::int64_t UnZigZag64(std::uint64_t v) {
    return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }

 private:
  void Need(std::size_t n) const;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};
