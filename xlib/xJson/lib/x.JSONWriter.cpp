#include "x.JSONWriter.h"

#include "liblogtest.h"
#include "strutils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kBlockSize = 1048576;
constexpr char kHex[] = "0123456789ABCDEF";

inline void AppendU(std::string& out, std::uint32_t unit) {
  char b[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
               kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(b, 6);
}

// Decodes one UTF-8 sequence at s[at] (lead byte >= 0x80); answers its length and
// code point, or 0 for an invalid sequence (encoded surrogates included).
inline std::size_t DecodeUtf8(std::string_view s, std::size_t at, std::uint32_t& cp) {
  char32_t c;
  std::size_t len;
  if (!rtl::DecodeUtf8(s, at, c, len) || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  cp = c;
  return len;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exceptions

XJSONWriter::ECannotWriteName::ECannotWriteName()
    : EXJSONError("Cannot write name in current Json scope") {}
XJSONWriter::EMultipleRootNotAllowed::EMultipleRootNotAllowed()
    : EXJSONError("Multiple root values not allowed") {}
XJSONWriter::EObjectOrArrayExpected::EObjectOrArrayExpected()
    : EXJSONError("Object or array expected as top-level value") {}
XJSONWriter::EInvalidNesting::EInvalidNesting()
    : EXJSONError("Invalid nesting. Not all arrays/objects were properly closed.") {}
XJSONWriter::EMissingValue::EMissingValue() : EXJSONError("Json value missing") {}
XJSONWriter::ETooManyDepthLevels::ETooManyDepthLevels()
    : EXJSONError("Maximum level of nested structured reached.") {}
XJSONWriter::EEmptyJson::EEmptyJson()
    : EXJSONError("Json is still empty. Cannot perform operation.") {}
XJSONWriter::EEmptyName::EEmptyName() : EXJSONError("Cannot write empty name") {}

// ---------------------------------------------------------------------------
// XJSONStreamWriter

XJSONStreamWriter::XJSONStreamWriter(std::ostream& AStream) : FStream(&AStream) {}

XJSONStreamWriter::~XJSONStreamWriter() {
  if (FDiscard || Size() == 0) return;
  try {
    auto put = [this](const std::string& piece) {
      for (std::size_t at = 0; at < piece.size() && FStream->good(); at += kBlockSize) {
        const std::size_t n = std::min(kBlockSize, piece.size() - at);
        FStream->write(piece.data() + at, static_cast<std::streamsize>(n));
      }
    };
    for (const auto& b : FBlocks) put(b);
    put(FWriteStream);
  } catch (...) {
    // A target with exceptions enabled: its state already shows the failure.
  }
}

void XJSONStreamWriter::NextBlock() {
  FFullSize += FWriteStream.size();
  FBlocks.push_back(std::move(FWriteStream));
  FWriteStream = std::string();
  FWriteStream.reserve(BlockSize + BlockSize / 8);
}

std::string XJSONStreamWriter::Text() const {
  std::string all;
  all.reserve(Size());
  for (const auto& b : FBlocks) all += b;
  all += FWriteStream;
  return all;
}

// ---------------------------------------------------------------------------
// XJSONWriter

XJSONWriter::XJSONWriter(std::ostream& AStream)
    : FWriter(std::make_unique<XJSONStreamWriter>(AStream)),
      FStack{},
      FStackSize(1),
      FSeparator(":") {
  FStack[0] = jscEmptyDocument;
}

XJSONWriter::~XJSONWriter() {
  // Only a whole document reaches the target.
  if (FFailed || !Complete()) FWriter->Discard();
}

void XJSONWriter::LogError(const std::string& ALabel, const std::string& AMessage) {
  // The main logger carries this line.
  brel().error(ALabel, AMessage, xError);
}

template <class E>
void XJSONWriter::Fail() {
  FFailed = true;
  throw E();
}

void XJSONWriter::SetIndentLength(std::int32_t AValue) {
  if (AValue > 0) {
    FIndent.assign(static_cast<std::size_t>(AValue), ' ');
    FSeparator = ": ";
  } else {
    FIndent.clear();
    FSeparator = ":";
  }
}

void XJSONWriter::PushScope(XJSONScope AScope) {
  if (FStackSize >= MaxStack) Fail<ETooManyDepthLevels>();
  FStack[FStackSize++] = AScope;
}

XJSONScope XJSONWriter::PeekScope() const {
  if (FStackSize <= 0) throw EEmptyJson();
  return static_cast<XJSONScope>(FStack[FStackSize - 1]);
}

void XJSONWriter::ReplaceTop(XJSONScope AScope) {
  if (FStackSize <= 0) Fail<EEmptyJson>();
  FStack[FStackSize - 1] = AScope;
}

void XJSONWriter::NewLine() {
  if (FIndent.empty()) return;
  FWriter->Write("\r\n");
  for (std::int32_t i = 1; i < FStackSize; ++i) FWriter->Write(FIndent);
}

void XJSONWriter::BeforeName() {
  const XJSONScope top = PeekScope();
  if (top == jscNonEmptyObject)
    FWriter->Write(',');
  else if (top != jscEmptyObject)
    Fail<ECannotWriteName>();
  NewLine();
  ReplaceTop(jscDanglingName);
}

void XJSONWriter::CheckBeforeValue(bool ARoot) const {
  switch (PeekScope()) {
    case jscEmptyDocument:
      if (!ARoot) throw EObjectOrArrayExpected();
      return;
    case jscNonEmptyDocument:
      throw EMultipleRootNotAllowed();
    case jscEmptyObject:
    case jscNonEmptyObject:
      throw EInvalidNesting();
    default:
      return;
  }
}

void XJSONWriter::BeforeValue(bool ARoot) {
  try {
    CheckBeforeValue(ARoot);
  } catch (...) {
    FFailed = true;
    throw;
  }
  switch (PeekScope()) {
    case jscEmptyDocument:
      ReplaceTop(jscNonEmptyDocument);
      break;
    case jscEmptyArray:
      ReplaceTop(jscNonEmptyArray);
      NewLine();
      break;
    case jscNonEmptyArray:
      FWriter->Write(',');
      NewLine();
      break;
    case jscDanglingName:
      FWriter->Write(FSeparator);
      ReplaceTop(jscNonEmptyObject);
      break;
    default:
      break;
  }
}

void XJSONWriter::WriteDeferredName() {
  if (FDeferredName.empty()) return;
  BeforeName();
  std::string& out = FWriter->Buffer();
  out.push_back('"');
  AppendEscaped(out, FDeferredName);
  out.push_back('"');
  FWriter->Seal();
  FDeferredName.clear();
}

XJSONWriter& XJSONWriter::OpenItem(XJSONScope AEmpty, char ABracket) {
  // Every check before the first character of this call is written.
  if (!FDeferredName.empty()) {
    const XJSONScope top = PeekScope();
    if (top != jscEmptyObject && top != jscNonEmptyObject) Fail<ECannotWriteName>();
  } else {
    try {
      CheckBeforeValue(true);
    } catch (...) {
      FFailed = true;
      throw;
    }
  }
  if (FStackSize >= MaxStack) Fail<ETooManyDepthLevels>();
  WriteDeferredName();
  BeforeValue(true);
  PushScope(AEmpty);
  FWriter->Write(ABracket);
  return *this;
}

XJSONWriter& XJSONWriter::CloseItem(XJSONScope AEmpty, XJSONScope ANonEmpty, char ABracket) {
  const XJSONScope top = PeekScope();
  if (top != AEmpty && top != ANonEmpty) Fail<EInvalidNesting>();
  if (!FDeferredName.empty()) Fail<EMissingValue>();
  --FStackSize;
  if (top == ANonEmpty) NewLine();
  FWriter->Write(ABracket);
  return *this;
}

void XJSONWriter::ChopFullName() {
  try {
    const auto dots = std::count(fFullName.begin(), fFullName.end(), '.');
    if (dots >= 2)
      fFullName.erase(fFullName.rfind('.'));
    else
      fFullName = "root";
  } catch (const std::exception& e) {
    LogError("ChopFullName", e.what());
  }
}

XJSONWriter& XJSONWriter::WriteBeginObject() {
  if (!FDeferredName.empty())
    fFullName.append(1, '.').append(FDeferredName);
  else if (!fObjName.empty())
    fFullName = "root." + fObjName;
  else
    fFullName = "root";
  return OpenItem(jscEmptyObject, '{');
}

XJSONWriter& XJSONWriter::WriteEndObject() {
  ChopFullName();
  return CloseItem(jscEmptyObject, jscNonEmptyObject, '}');
}

XJSONWriter& XJSONWriter::WriteBeginArray() { return OpenItem(jscEmptyArray, '['); }

XJSONWriter& XJSONWriter::WriteEndArray() {
  return CloseItem(jscEmptyArray, jscNonEmptyArray, ']');
}

XJSONWriter& XJSONWriter::WriteName(std::string_view AName) {
  if (AName.empty()) Fail<EEmptyName>();
  if (!FDeferredName.empty()) Fail<EMissingValue>();
  if (FStackSize <= 0) Fail<EEmptyJson>();
  FCurrentFullName.assign(fFullName).append(1, '.').append(AName);
  FDeferredName.assign(AName);
  return *this;
}

XJSONWriter& XJSONWriter::WriteString(std::string_view AText) {
  WriteDeferredName();
  BeforeValue(false);
  std::string& out = FWriter->Buffer();
  out.push_back('"');
  AppendEscaped(out, AText);
  out.push_back('"');
  FWriter->Seal();
  return *this;
}

XJSONWriter& XJSONWriter::WriteRawString(std::string_view AText) {
  WriteDeferredName();
  BeforeValue(false);
  FWriter->Write('"');
  FWriter->Write(AText);
  FWriter->Write('"');
  return *this;
}

XJSONWriter& XJSONWriter::WriteBoolean(bool AValue) {
  WriteDeferredName();
  BeforeValue(false);
  FWriter->Write(AValue ? "true" : "false");
  return *this;
}

XJSONWriter& XJSONWriter::WriteNull() {
  WriteDeferredName();
  BeforeValue(false);
  FWriter->Write("null");
  return *this;
}

XJSONWriter& XJSONWriter::WriteDouble(double AValue) {
  WriteDeferredName();
  BeforeValue(false);
  AppendDouble(FWriter->Buffer(), AValue);
  FWriter->Seal();
  return *this;
}

XJSONWriter& XJSONWriter::WriteInteger(std::int64_t AValue) {
  WriteDeferredName();
  BeforeValue(false);
  char b[24];
  FWriter->Buffer().append(b, std::to_chars(b, b + sizeof b, AValue).ptr);
  FWriter->Seal();
  return *this;
}

void XJSONWriter::Close() {
  if (FStackSize != 1 || FStack[0] != jscNonEmptyDocument) Fail<EInvalidNesting>();
  FClosed = true;
}

void XJSONWriter::AppendEscaped(std::string& AOut, std::string_view AText) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(AText.data());
  const std::size_t n = AText.size();
  std::size_t i = 0;
  while (i < n) {
    // A run of characters written as they are.
    std::size_t j = i;
    while (j < n && p[j] >= 0x20 && p[j] < 0x80 && p[j] != '"' && p[j] != '\\') ++j;
    if (j > i) AOut.append(reinterpret_cast<const char*>(p + i), j - i);
    if (j >= n) return;
    i = j;
    const unsigned char c = p[i];
    if (c < 0x80) {
      AppendU(AOut, c);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = DecodeUtf8(AText, i, cp);
    if (len == 0) {
      AppendU(AOut, 0xFFFD);  // not UTF-8: the replacement character
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendU(AOut, 0xD800 + (cp >> 10));
      AppendU(AOut, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendU(AOut, cp);
    }
    i += len;
  }
}

std::string XJSONWriter::EscapeString(std::string_view AText) {
  std::string s;
  s.reserve(AText.size() + 8);
  AppendEscaped(s, AText);
  return s;
}

std::string XJSONWriter::FormatDouble(double AValue) {
  std::string out;
  AppendDouble(out, AValue);
  return out;
}

void XJSONWriter::AppendDouble(std::string& AOut, double AValue) {
  if (!std::isfinite(AValue)) {
    AOut += "null";
    return;
  }
  if (AValue == 0) {
    AOut.push_back('0');
    return;
  }
  // 15 significant digits: d.dddddddddddddde[+-]x
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, AValue, std::chars_format::scientific, 14).ptr;
  *end = '\0';
  char* e = std::strchr(buf, 'e');
  const int exp = std::atoi(e + 1);
  if (exp == 308 && std::isinf(std::strtod(buf, nullptr))) {
    // Rounded up past the largest double: round toward zero instead, so the
    // text reads back.
    char* last = e - 1;
    while (*last == '0') *last-- = '9';
    --*last;
  }
  const char* s = buf;
  if (*s == '-') {
    AOut.push_back('-');
    ++s;
  }
  char digits[20];
  int nd = 0;
  for (; s != e; ++s)
    if (*s >= '0' && *s <= '9') digits[nd++] = *s;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (exp >= -5 && exp <= 14) {
    if (exp >= 0) {
      if (nd <= exp + 1) {
        AOut.append(digits, static_cast<std::size_t>(nd));
        AOut.append(static_cast<std::size_t>(exp + 1 - nd), '0');
      } else {
        AOut.append(digits, static_cast<std::size_t>(exp + 1));
        AOut.push_back(XJSONDecimalSeparator());
        AOut.append(digits + exp + 1, static_cast<std::size_t>(nd - exp - 1));
      }
    } else {
      AOut.push_back('0');
      AOut.push_back(XJSONDecimalSeparator());
      AOut.append(static_cast<std::size_t>(-exp - 1), '0');
      AOut.append(digits, static_cast<std::size_t>(nd));
    }
  } else {
    AOut.push_back(digits[0]);
    if (nd > 1) {
      AOut.push_back(XJSONDecimalSeparator());
      AOut.append(digits + 1, static_cast<std::size_t>(nd - 1));
    }
    AOut.push_back('E');
    if (exp < 0) AOut.push_back('-');
    char eb[8];
    AOut.append(eb, std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp).ptr);
  }
}
