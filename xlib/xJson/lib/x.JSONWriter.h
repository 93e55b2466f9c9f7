// Streaming JSON push writer, the counterpart of XJSONReader.
//
// Every write returns the writer, so calls chain:
//   std::ostringstream out;
//   {
//     XJSONWriter w(out);
//     w.WriteBeginObject().WriteName("a").WriteInteger(1)
//      .WriteName("b").WriteBeginArray().WriteEndArray().WriteEndObject();
//   }                       // the text reaches `out` when the writer is freed
//   out.str() == R"({"a":1,"b":[]})"
//
// The writer checks the structure as it goes and raises at the first
// violation (exceptions derived from EXJSONError). Output collects in an
// in-memory buffer; the destructor copies it to the target in one go, and
// only when the writer holds one complete root value and no write failed, so
// a failed document never leaves half a text in the target.
//
// Strings take UTF-8 and are written as plain ASCII: the double quote, the
// backslash, every control character below 0x20 and every character of code
// 128 or more become \u escapes with four upper-case hexadecimal digits
// (UTF-16 code units; invalid UTF-8 bytes are written as \uFFFD).
//
// Both classes also offer the generic object-to-JSON operations every object of the
// platform has (`JSON`, `ToJSON`, `FromJSON`, saving and loading a JSON file or
// stream, and on XJSONStreamWriter `Log`): they hand the writer object itself to the
// object persistence (x.Persistence.h) and change nothing of what the writer writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <istream>

#include "reflection.h"
#include "x.JSONReader.h"

// The generic object-to-JSON operations, on the object itself (Self derives from
// rtl::TObject). The text is the object persistence's (mode 0, "$type" first).
namespace xjgeneric {
std::string ToJSON(rtl::TObject* AObject, const std::vector<std::string>& AExcluded);
void FromJSON(rtl::TObject* AObject, const std::string& AJson);
void SaveToFile(rtl::TObject* AObject, const std::string& AFileName);
void LoadFromFile(rtl::TObject* AObject, const std::string& AFileName);
void SaveToStream(rtl::TObject* AObject, std::ostream& AStream);
void LoadFromStream(rtl::TObject* AObject, std::istream& AStream);
// Sends the object's JSON text to the object's class logger at normal level.
void Log(rtl::TObject* AObject);
}  // namespace xjgeneric

template <class Self>
class XJSONGenericOps {
public:
  // Property JSON: the object's JSON text; writing it loads the text into the object.
  std::string JSON() { return ToJSON(); }
  void SetJSON(const std::string& AValue) { FromJSON(AValue); }
  std::string ToJSON() { return xjgeneric::ToJSON(Obj(), {}); }
  // Without the named published properties.
  std::string ToJSON(const std::vector<std::string>& AExcluded) { return xjgeneric::ToJSON(Obj(), AExcluded); }
  void FromJSON(const std::string& AJson) { xjgeneric::FromJSON(Obj(), AJson); }
  void SaveToJSONFile(const std::string& AFileName) { xjgeneric::SaveToFile(Obj(), AFileName); }
  void LoadFromJSONFile(const std::string& AFileName) { xjgeneric::LoadFromFile(Obj(), AFileName); }
  void SaveToJSONStream(std::ostream& AStream) { xjgeneric::SaveToStream(Obj(), AStream); }
  void LoadFromJSONStream(std::istream& AStream) { xjgeneric::LoadFromStream(Obj(), AStream); }

private:
  rtl::TObject* Obj() { return static_cast<Self*>(this); }
};

// The text buffer of the writer. It grows in pieces (small ones first, then
// about 1 MiB each), so a large text is never moved while it is written.
class XJSONStreamWriter : public rtl::TObject, public XJSONGenericOps<XJSONStreamWriter> {
  RTL_OBJECT(XJSONStreamWriter)
public:
  static constexpr std::size_t BlockSize = 1048576;

  explicit XJSONStreamWriter(std::ostream& AStream);
  // Copies the buffer to the target (at its current position, 1 MiB blocks)
  // unless Discard was called. Never throws; a failing target shows it in its
  // stream state.
  ~XJSONStreamWriter() override;
  XJSONStreamWriter(const XJSONStreamWriter&) = delete;
  XJSONStreamWriter& operator=(const XJSONStreamWriter&) = delete;

  void Write(std::string_view AText) {
    const std::size_t n = AText.size();
    if (n == 0) return;
    if (n > Room()) NextBlock(n);
    std::memcpy(FPos, AText.data(), n);
    FPos += n;
  }
  void Write(char AChar) {
    if (FPos == FEnd) NextBlock(1);
    *FPos++ = AChar;
  }
  // Room for at least ACount more bytes at the end of the text; answers where
  // it begins. Write into it, then call Commit with the end of what was written.
  char* Reserve(std::size_t ACount) {
    if (ACount > Room()) NextBlock(ACount);
    return FPos;
  }
  void Commit(char* AEnd) { FPos = AEnd; }
  // Drops the buffer: nothing reaches the target.
  void Discard() { FDiscard = true; }
  // The whole text written so far.
  std::string Text() const;
  std::size_t Size() const { return FFullSize + Used(); }
  // The generic operation: the object's JSON text to its class logger.
  void Log() { xjgeneric::Log(this); }

private:
  struct Block {
    std::unique_ptr<char[]> Data;
    std::size_t Size;  // bytes written; for the last block see Used()
  };
  std::size_t Room() const { return static_cast<std::size_t>(FEnd - FPos); }
  std::size_t Used() const {
    return FBlocks.empty() ? 0 : static_cast<std::size_t>(FPos - FBlocks.back().Data.get());
  }
  // Starts a new piece with room for at least ACount bytes.
  void NextBlock(std::size_t ACount);

  std::ostream* FStream;       // the caller's target; not owned
  std::vector<Block> FBlocks;  // the pieces, in order; the last one is being written
  char* FPos = nullptr;        // end of the text in the last piece
  char* FEnd = nullptr;        // end of the last piece
  std::size_t FFullSize = 0;   // bytes in the pieces before the last one
  bool FDiscard = false;
};

class XJSONWriter : public rtl::TObject, public XJSONGenericOps<XJSONWriter> {
  RTL_OBJECT(XJSONWriter)
public:
  using XJSONScope = ::XJSONScope;

  // "Cannot write name in current Json scope"
  class ECannotWriteName : public EXJSONError {
  public:
    ECannotWriteName();
  };
  // "Multiple root values not allowed"
  class EMultipleRootNotAllowed : public EXJSONError {
  public:
    EMultipleRootNotAllowed();
  };
  // "Object or array expected as top-level value"
  class EObjectOrArrayExpected : public EXJSONError {
  public:
    EObjectOrArrayExpected();
  };
  // "Invalid nesting. Not all arrays/objects were properly closed."
  class EInvalidNesting : public EXJSONError {
  public:
    EInvalidNesting();
  };
  // "Json value missing"
  class EMissingValue : public EXJSONError {
  public:
    EMissingValue();
  };
  // "Maximum level of nested structured reached."
  class ETooManyDepthLevels : public EXJSONError {
  public:
    ETooManyDepthLevels();
  };
  // "Json is still empty. Cannot perform operation."
  class EEmptyJson : public EXJSONError {
  public:
    EEmptyJson();
  };
  // "Cannot write empty name"
  class EEmptyName : public EXJSONError {
  public:
    EEmptyName();
  };

  static constexpr int MaxStack = 256;

  explicit XJSONWriter(std::ostream& AStream);
  ~XJSONWriter() override;
  XJSONWriter(const XJSONWriter&) = delete;
  XJSONWriter& operator=(const XJSONWriter&) = delete;

  // Number of blanks per indent level; 0 is compact output.
  std::int32_t IndentLength() const { return static_cast<std::int32_t>(FIndent.size()); }
  void SetIndentLength(std::int32_t AValue);
  bool Log() const { return FLog; }
  void SetLog(bool AValue) { FLog = AValue; }
  // Full name of the last member name given (fFullName + "." + name).
  const std::string& CurrentFullName() const { return FCurrentFullName; }
  void SetCurrentFullName(const std::string& AValue) { FCurrentFullName = AValue; }

  XJSONWriter& WriteBeginObject();
  XJSONWriter& WriteEndObject();
  XJSONWriter& WriteBeginArray();
  XJSONWriter& WriteEndArray();
  XJSONWriter& WriteName(std::string_view AName);
  XJSONWriter& WriteString(std::string_view AText);
  XJSONWriter& WriteRawString(std::string_view AText);
  XJSONWriter& WriteBoolean(bool AValue);
  XJSONWriter& WriteNull();
  // General form, up to 15 significant digits; NaN and infinities as null.
  XJSONWriter& WriteDouble(double AValue);
  XJSONWriter& WriteInteger(std::int64_t AValue);
  // A number given as its JSON text, written as it is (the caller vouches for it).
  XJSONWriter& WriteNumber(std::string_view AText);
  // Raises EInvalidNesting unless exactly the root value is written and closed.
  void Close();

  // True when one complete root value has been written.
  bool Complete() const { return FStackSize == 1 && FStack[0] == jscNonEmptyDocument; }
  // The text written so far; the target receives it when the writer is freed,
  // if it is a complete document and no write failed.
  std::string Text() const { return FWriter->Text(); }

  // Helpers shared with other writers of JSON text.
  static void AppendEscaped(std::string& AOut, std::string_view AText);
  static std::string EscapeString(std::string_view AText);
  // The text WriteDouble writes ("null" for NaN and infinities).
  static std::string FormatDouble(double AValue);
  static void AppendDouble(std::string& AOut, double AValue);

  // Member name given but not yet written.
  std::string FDeferredName;
  // Dotted full name of the object being written.
  std::string fFullName;
  // Name of a list item being written (set and cleared by the persistence writer).
  std::string fObjName;

private:
  void PushScope(XJSONScope AScope);
  XJSONScope PeekScope() const;
  void ReplaceTop(XJSONScope AScope);
  void NewLine();
  void BeforeName();
  void BeforeValue(bool ARoot);
  void CheckBeforeValue(bool ARoot);
  void WriteDeferredName();
  // Double quote, the escaped text, double quote.
  void WriteQuoted(std::string_view AText);
  XJSONWriter& OpenItem(XJSONScope AEmpty, char ABracket);
  XJSONWriter& CloseItem(XJSONScope AEmpty, XJSONScope ANonEmpty, char ABracket);
  void ChopFullName();
  template <class E> [[noreturn]] void Fail();
  void LogError(const std::string& ALabel, const std::string& AMessage);

  std::unique_ptr<XJSONStreamWriter> FWriter;
  std::uint8_t FStack[MaxStack];
  std::int32_t FStackSize;
  std::string FIndent;
  std::string FSeparator;
  bool FClosed = false;
  bool FLog = false;
  bool FFailed = false;
  std::string FCurrentFullName;
};
