// Wire records, protocol-buffer codec and checksum frame: golden bytes and decoder
// errors.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <limits>

#include "support_fakelogserver.h"
#include "x.LogProtocol.h"
#include "x.ProtoBuf.h"
#include "x.ZMQProtocol.h"

namespace {

// Takes ints so that plain numbers, hex values and character literals can share one list; the cast
// keeps only the low eight bits of each.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> l) {
  std::vector<std::uint8_t> v;
  for (int b : l) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

// Copies the double in the host's own byte order, so the expected records built from it match the
// little-endian wire form only on a little-endian machine.
std::vector<std::uint8_t> DoubleBytes(double d) {
  std::uint8_t b[8];
  std::memcpy(b, &d, 8);
  return std::vector<std::uint8_t>(b, b + 8);
}

// The writer appends to `out` through a reference, so `f` has to run before the buffer is turned
// into hex.
template <class F>
std::string Written(F f) {
  std::vector<std::uint8_t> out;
  TProtoWriter w(out);
  f(w);
  return ToHex(out);
}

}  // namespace

// Each field kind of the writer, with the extremes of the zigzag and varint forms.
TEST(ProtoWriter, FieldKinds) {
  // Each expected text starts with the key, tag << 3 | wire type: tag 7 as a varint gives 0x38.
  // Signed values are then zigzagged (-1 to 1, 3 to 6, -6 to 11), which sends the 32-bit maximum
  // to 0xFFFFFFFE and the minimum to 0xFFFFFFFF, five varint bytes either way. Tag 15 is the last
  // whose key fits in seven bits; 16 << 3 is 128, hence 80 01.
  struct Case {
    const char* name;
    std::function<void(TProtoWriter&)> write;
    const char* hex;
  } cases[] = {
      {"sint32 0 is still written", [](TProtoWriter& w) { w.SInt32(2, 0); }, "1000"},
      {"sint32 3", [](TProtoWriter& w) { w.SInt32(2, 3); }, "1006"},
      {"sint32 -1", [](TProtoWriter& w) { w.SInt32(7, -1); }, "3801"},
      {"sint32 -6", [](TProtoWriter& w) { w.SInt32(1, -6); }, "080b"},
      {"sint32 max", [](TProtoWriter& w) { w.SInt32(1, std::numeric_limits<std::int32_t>::max()); },
       "08feffffff0f"},
      {"sint32 min", [](TProtoWriter& w) { w.SInt32(1, std::numeric_limits<std::int32_t>::min()); },
       "08ffffffff0f"},
      {"sint64 max", [](TProtoWriter& w) { w.SInt64(2, std::numeric_limits<std::int64_t>::max()); },
       "10feffffffffffffffff01"},
      {"sint64 min", [](TProtoWriter& w) { w.SInt64(2, std::numeric_limits<std::int64_t>::min()); },
       "10ffffffffffffffffff01"},
      {"uint64 max plain", [](TProtoWriter& w) { w.UInt64(2, ~std::uint64_t(0)); },
       "10ffffffffffffffffff01"},
      {"uint32 300", [](TProtoWriter& w) { w.UInt32(3, 300); }, "18ac02"},
      {"fixed32 1234", [](TProtoWriter& w) { w.Fixed32(3, 1234); }, "1dd2040000"},
      {"double 1.0", [](TProtoWriter& w) { w.Double(6, 1.0); }, "31000000000000f03f"},
      {"float 1.0", [](TProtoWriter& w) { w.Float(1, 1.0f); }, "0d0000803f"},
      {"empty string keeps key and length", [](TProtoWriter& w) { w.String(9, ""); }, "4a00"},
      {"string", [](TProtoWriter& w) { w.String(1, "hi"); }, "0a026869"},
      {"empty bytes write nothing", [](TProtoWriter& w) { w.Bytes(8, std::vector<std::uint8_t>{}); }, ""},
      {"bytes", [](TProtoWriter& w) { w.Bytes(8, Bytes({1, 2})); }, "42020102"},
      {"empty packed array writes nothing", [](TProtoWriter& w) { w.PackedUInt64(1, {}); }, ""},
      {"packed array", [](TProtoWriter& w) { w.PackedUInt64(1, {1, 300}); }, "0a0301ac02"},
      {"tag above 15 takes two key bytes", [](TProtoWriter& w) { w.UInt32(16, 1); }, "800101"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.write), c.hex) << c.name;
}

// Writes each value with `write`, reads it back with `read` after its key.
template <class T, class Write, class Read>
void ExpectRoundTrip(std::initializer_list<T> values, Write write, Read read) {
  for (T v : values) {
    std::vector<std::uint8_t> out;
    TProtoWriter w(out);
    write(w, v);
    TProtoReader r(out.data(), out.size());
    std::uint32_t tag, wt;
    // ASSERT_TRUE returns from this helper only, which is why the helper must be void; a test that
    // calls it again carries on with the next call.
    ASSERT_TRUE(r.NextKey(tag, wt));
    EXPECT_EQ(read(r), v);
    // Reaching the end shows that the read used exactly the bytes that were written, not just that
    // the value came out right.
    EXPECT_TRUE(r.Eof());
  }
}

TEST(ProtoReader, ZigZagRoundTripAtTheExtremes) {
  ExpectRoundTrip<std::int64_t>(
      {std::numeric_limits<std::int64_t>::min(), -1, 0, 1, std::numeric_limits<std::int64_t>::max()},
      [](TProtoWriter& w, std::int64_t v) { w.SInt64(1, v); },
      [](TProtoReader& r) { return r.SInt64(); });
  ExpectRoundTrip<std::int32_t>(
      {std::numeric_limits<std::int32_t>::min(), -6, 0, 3, std::numeric_limits<std::int32_t>::max()},
      [](TProtoWriter& w, std::int32_t v) { w.SInt32(1, v); },
      [](TProtoReader& r) { return r.SInt32(); });
}

// The record of the "connected" notice, field by field in tag order.
TEST(LogRecords, ConnectedNoticeGoldenBytes) {
  TxLogMessageProtocol m;
  m.MessageText = "connected";
  m.Level = 3;
  m.ProcessId = 1234;
  m.ThreadId = 0x01020304;
  m.AppName = "app";
  m.TimeStamp = 45305.25;
  m.DataFormat = LOG_FORMAT_CONNECTED;
  m.ClientID = 50016.25;
  // Tag by tag: 0a 09 is the text with its length, 10 06 is level 3 zigzagged, 1d and 25 are
  // fixed32 fields with the low byte first (1234 is 0x04D2, so d2 04 00 00), 31 and 51 are
  // doubles, and 38 01 is a format of -1. The empty string at tag 9 still appears as 4a 00, while
  // the unfilled byte fields at tags 8 and 11 leave no trace.
  std::string expect = "0a09" + ToHex(Bytes({'c', 'o', 'n', 'n', 'e', 'c', 't', 'e', 'd'})) +
                       "1006" + "1dd2040000" + "2504030201" + "2a03617070" + "31" +
                       ToHex(DoubleBytes(45305.25)) + "3801" + "4a00" + "51" +
                       ToHex(DoubleBytes(50016.25));
  EXPECT_EQ(ToHex(m.Encode()), expect);

  TxLogMessageProtocol back;
  // The encoded record has no tag 8, so this old byte would survive if decoding only overwrote the
  // fields it found.
  back.Data = Bytes({9});  // cleared by Decode
  back.Decode(m.Encode());
  EXPECT_EQ(back.MessageText, "connected");
  EXPECT_EQ(back.Level, 3);
  EXPECT_EQ(back.ProcessId, 1234u);
  EXPECT_EQ(back.ThreadId, 0x01020304u);
  EXPECT_EQ(back.AppName, "app");
  EXPECT_EQ(back.TimeStamp, 45305.25);
  EXPECT_EQ(back.DataFormat, -1);
  EXPECT_TRUE(back.Data.empty());
  EXPECT_EQ(back.ClientID, 50016.25);
}

TEST(LogRecords, OptionalBytesFieldsAppearOnlyWhenFilled) {
  TxLogMessageProtocol m;
  m.Data = Bytes({0xAA});
  m.MessageData = Bytes({0xBB, 0xCC});
  std::string hex = ToHex(m.Encode());
  // ... 38 00 (DataFormat 0), 42 01 aa, 4a 00, 51 <8>, 5a 02 bb cc
  EXPECT_NE(hex.find("38004201aa4a0051"), std::string::npos) << hex;
  // The last eight hex digits are four bytes: key 5a for tag 11, length 2 and the two data bytes.
  // Finding them at the very end also fixes this field's place after the double.
  EXPECT_EQ(hex.substr(hex.size() - 8), "5a02bbcc");
  TxLogMessageProtocol back;
  back.Decode(m.Encode());
  EXPECT_EQ(back.Data, m.Data);
  EXPECT_EQ(back.MessageData, m.MessageData);
}

TEST(LogRecords, CommandAndReplyRecords) {
  TxLogCommandProtocol c;
  // 0x08 is tag 1 as a varint, and zigzag 11 is odd, so it stands for -(11 + 1) / 2 = -6.
  c.Decode(Bytes({0x08, 0x0B}));
  EXPECT_EQ(c.Command, -6);
  EXPECT_TRUE(c.Args.empty());

  TxHandleArray h;
  h.Handles = {1, 0xFFFFFFFFFFFFFFFFull};
  TxLogCommandProtocol c2;
  c2.Command = -2;
  // The handle array is encoded on its own and carried as plain bytes in Args, so reading it back
  // takes two decodes, the command first and then its Args.
  c2.Args = h.Encode();
  TxLogCommandProtocol c2back;
  c2back.Decode(c2.Encode());
  EXPECT_EQ(c2back.Command, -2);
  TxHandleArray hback;
  hback.Decode(c2back.Args);
  EXPECT_EQ(hback.Handles, h.Handles);

  // No watch: a record of zero bytes.
  EXPECT_TRUE(TxLogLiveWatchesProtocol().Encode().empty());
  TxLogLiveWatchesProtocol lw;
  lw.Watches = {{"a", "1", TxWatchAlign::Left}, {"b", "", TxWatchAlign::Right}};
  // Each watch is a nested record behind key 0a and its length: 3 bytes for the name, 3 for the
  // value and 2 for the alignment make 8. The second has an empty value, written as 12 00, so its
  // length is 7.
  EXPECT_EQ(ToHex(lw.Encode()), "0a080a01611201311800" "0a070a016212001802");
  TxLogLiveWatchesProtocol lwback;
  lwback.Decode(lw.Encode());
  EXPECT_EQ(lwback.Watches, lw.Watches);

  // Nothing counted: only AllocatedBytes.
  TxLogMemoryUsageProtocol mu;
  mu.AllocatedBytes = 4096;
  // The count is zigzagged: 4096 becomes 8192, whose varint is 80 40. An unsigned field would have
  // given 80 20.
  EXPECT_EQ(ToHex(mu.Encode()), "108040");
  mu.Entries.push_back({"TFoo", 7, 2, {{"x"}, {"y"}}});
  TxLogMemoryUsageProtocol muback;
  muback.Decode(mu.Encode());
  // Fatal on a mismatch, because the checks below index into Entries.
  ASSERT_EQ(muback.Entries.size(), 1u);
  EXPECT_EQ(muback.Entries[0].ClassName, "TFoo");
  EXPECT_EQ(muback.Entries[0].ClassHandle, 7u);
  EXPECT_EQ(muback.Entries[0].InstanceCount, 2);
  ASSERT_EQ(muback.Entries[0].Instances.size(), 2u);
  EXPECT_EQ(muback.Entries[0].Instances[1].Caption, "y");
  EXPECT_EQ(muback.AllocatedBytes, 4096);
}

TEST(LogRecords, DecoderSkipsUnknownTagsAndReadsByDeclaredType) {
  // Unknown tags 15 (varint), 14 (fixed64), 13 (bytes), 12 (fixed32) around field 1.
  auto rec = Bytes({0x78, 0x96, 0x01, 0x71, 0, 0, 0, 0, 0, 0, 0, 0, 0x6A, 0x02, 0xFF, 0xFF,
                    0x65, 1, 2, 3, 4, 0x08, 0x0B});
  TxLogCommandProtocol c;
  c.Decode(rec);
  // Field 1 comes last, so this value is right only if every skip ends exactly on the next key:
  // two varint bytes, eight bytes, a length byte plus two, then four bytes.
  EXPECT_EQ(c.Command, -6);
  // Tag 1 with the wrong wire type in its key still reads as the declared sint32.
  c.Decode(Bytes({0x0A, 0x0B}));
  EXPECT_EQ(c.Command, -6);
}

TEST(LogRecords, DecoderErrors) {
  // 0x2B and 0x7C carry wire types 3 and 4 in their low three bits. In the cut varint, 0x80 has
  // its continuation bit set with nothing after it. The huge length decodes to 0xFFFFFFFF, a value
  // that a 32-bit sum of position and length would wrap around.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"group start", Bytes({0x2B}), "Unsupported wire type in protocol buffer"},
      {"group end", Bytes({0x7C}), "Unsupported wire type in protocol buffer"},
      {"varint cut", Bytes({0x08, 0x80}), "Unexpected end of protocol buffer"},
      {"length beyond the end", Bytes({0x12, 0x05, 0x01}), "Unexpected end of protocol buffer"},
      {"unknown fixed64 cut", Bytes({0x71, 0x01}), "Unexpected end of protocol buffer"},
      {"huge length", Bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "Unexpected end of protocol buffer"},
  };
  for (const auto& c : cases) {
    TxLogCommandProtocol rec;
    // Caught by hand instead of with EXPECT_THROW because the message text is compared too.
    try {
      rec.Decode(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EProtoBufError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  TxLogMessageProtocol m;
  EXPECT_THROW(m.Decode(Bytes({0x1D, 0x01, 0x02})), EProtoBufError);  // fixed32 cut
}

TEST(LogRecords, OneByteEnumerationOutOfRangeFails) {
  // A watch whose alignment does not fit in one byte.
  auto watch = Bytes({0x18, 0x80, 0x02});
  std::vector<std::uint8_t> rec = {0x0A, static_cast<std::uint8_t>(watch.size())};
  rec.insert(rec.end(), watch.begin(), watch.end());
  TxLogLiveWatchesProtocol lw;
  EXPECT_THROW(lw.Decode(rec), ERangeError);
}

// Vectors computed independently (scripts/fakelogserver.py); every split of the
// input into frames gives the same value.
TEST(Checksum, MurmurHash2AVectors) {
  // The last input is built with an explicit length of 9, since its first byte is zero and would
  // otherwise end the string. Its literal is in two parts because the hex escape would swallow the
  // D, e, f and a that follow.
  struct Case {
    std::string in;
    std::uint32_t hash;
  } cases[] = {
      {"", 0x0},
      {"a", 0x803888b},
      {"ab", 0x618515af},
      {"abc", 0x11589f67},
      {"abcd", 0x5c193c47},
      {"abcde", 0x3254454d},
      {"hello world", 0x9dfc8997},
      {std::string("\x00\x05" "Default", 9), 0x498f53de},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TMurmurHash2A::Hash(c.in.data(), c.in.size()), c.hash) << c.in;
    // The cut points satisfy 0 <= a <= b <= size, so pieces may be empty: "abc" with a = b = 1 is
    // fed as "a", "" and "bc". The hash mixes four bytes at a time, so bytes left over from one
    // Add must be carried into the next.
    for (std::size_t a = 0; a <= c.in.size(); ++a)
      for (std::size_t b = a; b <= c.in.size(); ++b) {
        TMurmurHash2A m;
        m.Add(c.in.data(), a);
        m.Add(c.in.data() + a, b - a);
        m.Add(c.in.data() + b, c.in.size() - b);
        ASSERT_EQ(m.End(), c.hash) << c.in << " split " << a << "," << b;
      }
  }
  // Covers every byte value, including those from 128 up, which would change the result if they
  // were sign-extended.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(TMurmurHash2A::Hash(all.data(), all.size()), 0xaa4139cu);
}

TEST(Checksum, FrameCheckAndStrip) {
  TZMQFrames frames = {{}, {5}, {'D', 'e', 'f', 'a', 'u', 'l', 't'}};
  TZMQFrame sum = ZMQChecksumFrame(frames);
  EXPECT_EQ(ToHex(sum), "c49d29be");  // the empty delimiter adds no byte

  // Works on a copy, because a successful check removes the checksum frame from the list it is
  // given: four frames become three.
  TZMQFrames good = frames;
  good.push_back(sum);
  EXPECT_TRUE(ZMQCheckAndStripChecksum(good));
  EXPECT_EQ(good.size(), 3u);

  TZMQFrames bad = frames;
  // Differs from the right checksum in the lowest bit of the last byte only.
  bad.push_back({0xc4, 0x9d, 0x29, 0xbf});
  EXPECT_FALSE(ZMQCheckAndStripChecksum(bad));
  TZMQFrames shortSum = frames;
  // A correct but incomplete checksum: three matching bytes are not enough.
  shortSum.push_back({0xc4, 0x9d, 0x29});
  EXPECT_FALSE(ZMQCheckAndStripChecksum(shortSum));
  // With no frames there is no last one to take as the checksum, and the check must report failure
  // instead of reading it.
  TZMQFrames none;
  EXPECT_FALSE(ZMQCheckAndStripChecksum(none));
}
