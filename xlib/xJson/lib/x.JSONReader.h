// Streaming JSON pull reader.
//
// XJSONReader walks a JSON text token by token with a one-token look-ahead and
// builds no tree. The whole input stream is copied into memory once by its
// character source XJSONStreamReader. Input bytes are UTF-8 (a leading UTF-8
// byte-order mark is skipped); strings and names are answered as UTF-8.
//
// Typical use:
//   std::istringstream in(text);
//   XJSONReader r(in);
//   r.ReadBeginObject();
//   while (r.HasNext()) {
//     std::string name = r.ReadName();
//     if (name == "Count") n = r.ReadInteger(); else r.SkipValue();
//   }
//   r.ReadEndObject();
//
// Every failure is raised as an exception derived from EXJSONError; the
// messages are fixed texts (see the exception classes below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

// Base of every failure raised by the streaming reader and writer (and of
// their text-to-number conversion and unescaping errors).
class EXJSONError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A text that is not a number of the asked kind ("'abc' is not a valid
// integer value", "'abc' is not a valid floating point value").
class EXJSONConvertError : public EXJSONError {
public:
  using EXJSONError::EXJSONError;
};

// The process-wide decimal separator used by the reader's and the writer's
// number conversions.
char XJSONDecimalSeparator();

// Answer of XJSONReader::Peek.
enum XJSONToken : std::uint8_t {
  jstoBeginObject,
  jstoEndObject,
  jstoBeginArray,
  jstoEndArray,
  jstoName,
  jstoBoolean,
  jstoNull,
  jstoText,
  jstoNumber,
  jstoEOF
};

// One entry of the scope stack of the reader and of the writer.
enum XJSONScope : std::uint8_t {
  jscEmptyDocument = 0,
  jscEmptyArray = 1,
  jscEmptyObject = 2,
  jscNonEmptyDocument = 3,
  jscNonEmptyArray = 4,
  jscNonEmptyObject = 5,
  jscDanglingName = 6
};

class tLogTest;

// A read-only stream buffer over a text that lives while it is read, with seeking. A
// reader given a stream over it reads the text in place instead of copying it, so the
// text must stay as it is until the reader is freed: also through whatever the caller
// does between two reads (a setter that changes the text is one such thing).
//   XJSONTextBuf buf(text);
//   std::istream in(&buf);
//   XJSONReader r(in);
class XJSONTextBuf final : public std::streambuf {
public:
  XJSONTextBuf() = default;
  explicit XJSONTextBuf(std::string_view AText) { Point(AText); }
  // Reads this text from its start (nothing is copied; the text must outlive the reads).
  void Point(std::string_view AText);
  // Reads nothing.
  void Release() { setg(nullptr, nullptr, nullptr); }
  // What is left to read.
  std::string_view Rest() const { return std::string_view(gptr(), static_cast<std::size_t>(egptr() - gptr())); }

protected:
  pos_type seekoff(off_type AOff, std::ios_base::seekdir ADir, std::ios_base::openmode AWhich) override;
  pos_type seekpos(pos_type APos, std::ios_base::openmode AWhich) override;
};

// Character source of the reader: an in-memory copy of the source stream (or the text
// itself, for a stream over an XJSONTextBuf).
class XJSONStreamReader {
public:
  // "End of JSON input reached."
  class EEndOfInputReached : public EXJSONError {
  public:
    EEndOfInputReached();
  };
  // "Invalid UTF-8 sequence in JSON input."
  class EInvalidUTF8 : public EXJSONError {
  public:
    EInvalidUTF8();
  };

  // Copies the rest of AStream (from its current position) in 1 MiB blocks; over an
  // XJSONTextBuf it takes the rest of the text in place and moves the stream to its end.
  // The stream is not owned and not used afterwards.
  explicit XJSONStreamReader(std::istream& AStream);
  ~XJSONStreamReader();
  // Each thread keeps the memory of its last reader for the next one (readers of small
  // texts are made one after another).
  static void* operator new(std::size_t ASize);
  static void operator delete(void* APtr, std::size_t ASize) noexcept;
  XJSONStreamReader(const XJSONStreamReader&) = delete;
  XJSONStreamReader& operator=(const XJSONStreamReader&) = delete;

  // The byte at the position, moving on; '\0' at the end (not moving).
  char ReadChar() { return FPos < FSize ? FData[FPos++] : '\0'; }
  // The byte at the position ('\0' at the end) without moving.
  char PeekChar() const { return FPos < FSize ? FData[FPos] : '\0'; }
  // Like ReadChar, but raises EEndOfInputReached at the end.
  char NextChar() {
    if (FPos >= FSize) throw EEndOfInputReached();
    return FData[FPos++];
  }
  // Moves one byte back (the argument is not used).
  void Backup(char) {
    if (FPos > 0) --FPos;
  }
  // Moves ACount bytes on (not past the end).
  void MoveNext(std::size_t ACount) {
    FPos = (ACount > FSize - FPos) ? FSize : FPos + ACount;
  }
  bool Eof() const { return FPos >= FSize; }
  // The class's logger.
  tLogTest& brel() const;

  std::size_t Position() const { return FPos; }
  void SetPosition(std::size_t APos) { FPos = APos > FSize ? FSize : APos; }
  std::size_t Size() const { return FSize; }
  const char* Data() const { return FData; }

private:
  std::istream* FStream;          // the caller's source; not owned
  std::vector<char> FReadStream;  // the copy; owned
  std::unique_ptr<char[]> FKnownSize;  // the copy instead, when the size was known
  const char* FData = nullptr;
  std::size_t FSize = 0;
  std::size_t FPos = 0;
};

class XJSONReader {
public:
  // The peeked state; its ordinal is the number in EInvalidStateException.
  enum XJSONState : std::uint8_t {
    jstNone = 0,
    jstBeginObject = 1,
    jstEndObject = 2,
    jstBeginArray = 3,
    jstEndArray = 4,
    jstTrue = 5,
    jstFalse = 6,
    jstNull = 7,
    jstDoubleQuoted = 8,
    jstBuffered = 9,
    jstDoubleQuotedName = 10,
    jstInt64 = 11,
    jstNumber = 12,
    jstEOF = 13
  };
  using Scope = XJSONScope;

  // "Invalid Json parser state. Expected state: %d " (trailing blank).
  class EInvalidStateException : public EXJSONError {
  public:
    explicit EInvalidStateException(int AExpected);
    int Expected() const { return FExpected; }

  private:
    int FExpected;
  };
  // "Unterminated array"
  class EUnterminatedArray : public EXJSONError {
  public:
    EUnterminatedArray();
  };
  // "Unterminated object"
  class EUnterminatedObject : public EXJSONError {
  public:
    EUnterminatedObject();
  };
  // "Name expected"
  class ENameExpected : public EXJSONError {
  public:
    ENameExpected();
  };
  // "Colon expected"
  class EColonExpected : public EXJSONError {
  public:
    EColonExpected();
  };
  // "Multiple root values not allowed"
  class EMultipleRootNotAllowed : public EXJSONError {
  public:
    EMultipleRootNotAllowed();
  };
  // "Value expected but invalid character found"
  class EExpectedValue : public EXJSONError {
  public:
    EExpectedValue();
  };
  // "Object or array expected as top-level value"
  class EObjectOrArrayExpected : public EXJSONError {
  public:
    EObjectOrArrayExpected();
  };
  // "Maximum level of nested structured reached."
  class ETooManyDepthLevels : public EXJSONError {
  public:
    ETooManyDepthLevels();
  };
  // Unescaping failures: "Invalid code at position %s" (1-based position of
  // the backslash, counted in UTF-16 code units) and "Unexpected end of string".
  class EInvalidEscape : public EXJSONError {
  public:
    using EXJSONError::EXJSONError;
  };

  static constexpr int MaxStack = 256;

  // Reads from AStream's current position to its end (copied at once).
  explicit XJSONReader(std::istream& AStream);
  ~XJSONReader();
  // As XJSONStreamReader's.
  static void* operator new(std::size_t ASize);
  static void operator delete(void* APtr, std::size_t ASize) noexcept;
  XJSONReader(const XJSONReader&) = delete;
  XJSONReader& operator=(const XJSONReader&) = delete;

  XJSONToken Peek() {
    NextPeek();
    static constexpr XJSONToken kTokens[] = {
        jstoEOF,  // jstNone: not met after NextPeek
        jstoBeginObject, jstoEndObject, jstoBeginArray, jstoEndArray, jstoBoolean, jstoBoolean,
        jstoNull, jstoText, jstoText, jstoName, jstoNumber, jstoNumber, jstoEOF};
    if (FPeeked == jstNone || FPeeked > jstEOF) BadPeekedState();
    return kTokens[FPeeked];
  }
  bool HasNext() {
    NextPeek();
    return FPeeked != jstEndObject && FPeeked != jstEndArray;
  }
  bool IsNull() { return Peek() == jstoNull; }
  bool Eof() { return Peek() == jstoEOF; }

  void ReadBeginObject();
  void ReadEndObject();
  void ReadBeginArray();
  void ReadEndArray();
  // The name is kept in fDeferredName, which the answer refers to: it changes with it
  // (at the next name read, at the end of an object).
  const std::string& ReadName();
  // The pending member name, unescaped, without consuming it. Meant for the
  // moment right after Peek/HasNext reported jstoName.
  std::string PeekName();
  std::string ReadString();
  bool ReadBoolean();
  void ReadNull();
  std::int64_t ReadInt64();
  std::int32_t ReadInteger();
  double ReadDouble();
  void SkipValue();

  // AText without its last dotted segment; "root" with one dot or none.
  std::string ChopName(const std::string& AText);
  // The class's logger.
  tLogTest& brel() const;

  // Unescapes a JSON string body (the text between the quotes).
  static std::string Unescape(std::string_view AText);

  // Properties.
  const std::string& CurrentFullName() const { return FCurrentFullName; }
  void SetCurrentFullName(const std::string& AValue) { FCurrentFullName = AValue; }
  const std::string& CurrentObject() const { return FCurrentObject; }
  void SetCurrentObject(const std::string& AValue) { FCurrentObject = AValue; }
  const std::string& CurrentName() const { return FCurrentName; }
  void SetCurrentName(const std::string& AValue) { FCurrentName = AValue; }
  const std::string& peekedObject() const { return FpeekedObject; }
  void SetpeekedObject(const std::string& AValue) { FpeekedObject = AValue; }

  // Inspection (tests, diagnostics).
  XJSONState PeekedState() const { return FPeeked; }
  int StackSize() const { return FStackSize; }
  XJSONScope TopScope() const { return static_cast<XJSONScope>(FStack[FStackSize - 1]); }

  // Dotted full name of the object being read ("root", "root.Font", ...).
  std::string fFullName;
  // The last member name read; the next object start extends the full name with it.
  std::string fDeferredName;
  // Name of a list item being read (set and cleared by the persistence reader).
  std::string fObjName;

private:
  enum NumberState : std::uint8_t {
    jnstNone,
    jnstSign,
    jnstDigit,
    jnstDecimal,
    jnstFraction,
    jnstExpE,
    jnstExpSign,
    jnstExpDigit
  };

  void NextPeek() {
    if (FPeeked == jstNone) DoPeek();
  }
  void DoPeek();
  [[noreturn]] void BadPeekedState() const;
  void PeekValue(XJSONScope AOld);
  bool PeekKeyword(char AFirst);
  // A number in its common forms, scanned at once; false (nothing consumed) leaves it
  // to PeekNumber, which takes it step by step and raises what is wrong with it.
  bool PeekPlainNumber();
  bool PeekNumber(char AFirst);
  char NextNonWhitespace();
  void SkipChar();
  void PushScope(XJSONScope AScope);
  void PopScope();
  void ReplaceTop(XJSONScope AScope) { FStack[FStackSize - 1] = AScope; }
  // Scans a string body up to its closing quote (consumed); answers the body
  // without the quotes, not unescaped.
  std::string_view InternalReadQuoted();
  void SkipQuoted();
  [[noreturn]] void StateError(XJSONState AExpected);
  // ReadInt64 and ReadInteger: the same steps with T's range.
  template <class T>
  T ReadIntegral();
  void LogError(const std::string& ALabel, const std::string& AMessage);

  std::unique_ptr<XJSONStreamReader> FReader;
  // The scan's cursor over FReader's text.
  const char* FData = nullptr;
  std::size_t FSize = 0;
  std::size_t FPos = 0;
  std::uint8_t FStack[MaxStack];
  std::int32_t FStackSize;
  XJSONState FPeeked;
  std::int64_t FPeekedInt64;
  char FPeekedNumber[256];
  bool FPeekedValueExact = false;  // FPeekedValue is the exact value of FPeekedNumber
  double FPeekedValue = 0;
  bool FQuotedEscaped = false;  // the last body InternalReadQuoted scanned held a backslash
  std::string FPeekedString;
  std::string FCurrentFullName;
  std::string FCurrentObject;
  std::string FCurrentName;
  std::string FpeekedObject;
};
