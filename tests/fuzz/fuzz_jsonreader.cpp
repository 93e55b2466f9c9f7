// Fuzz entry for the streaming JSON reader.
//
// Any input either reads completely or raises one of the reader's exceptions
// (EXJSONError and its descendants); anything else aborts. A document that
// reads completely is written again with XJSONWriter and read back: both
// passes must give the same tokens.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "x.JSONReader.h"
#include "x.JSONWriter.h"

namespace {

struct Token {
  XJSONToken kind;
  std::string text;
  bool operator==(const Token& o) const { return kind == o.kind && text == o.text; }
};

// Reads the whole document; the input's first byte picks how numbers and
// texts are read, so the typed conversions are exercised too.
std::vector<Token> ReadAll(const std::string& input, unsigned mode) {
  std::istringstream in(input);
  XJSONReader r(in);
  std::vector<Token> out;
  int depth = 0;
  bool started = false;
  while (!started || depth > 0) {
    started = true;
    const XJSONToken t = r.Peek();
    Token tok{t, {}};
    switch (t) {
      case jstoBeginObject: r.ReadBeginObject(); ++depth; break;
      case jstoEndObject: r.ReadEndObject(); --depth; break;
      case jstoBeginArray: r.ReadBeginArray(); ++depth; break;
      case jstoEndArray: r.ReadEndArray(); --depth; break;
      case jstoName:
        if (mode & 1) (void)r.PeekName();
        tok.text = r.ReadName();
        break;
      case jstoBoolean: tok.text = r.ReadBoolean() ? "true" : "false"; break;
      case jstoNull: r.ReadNull(); break;
      case jstoText:
        if (mode & 2) {
          // A typed read that fails leaves the value readable as text.
          try {
            (void)r.ReadInteger();
            tok.text = "?";  // converted: not comparable as text
            break;
          } catch (const EXJSONError&) {
          }
        }
        tok.text = r.ReadString();
        break;
      case jstoNumber: {
        if (mode & 4) {
          try {
            (void)r.ReadInteger();
            tok.text = "?";
            break;
          } catch (const EXJSONError&) {
          }
        }
        tok.text = XJSONWriter::FormatDouble(r.ReadDouble());
        break;
      }
      case jstoEOF: std::abort();  // never inside the root value
    }
    out.push_back(std::move(tok));
  }
  if (!r.Eof()) std::abort();  // only whitespace may follow, or Eof raises
  return out;
}

std::string WriteAll(const std::vector<Token>& tokens, bool& writable) {
  std::ostringstream out;
  {
    XJSONWriter w(out);
    for (const auto& t : tokens) {
      switch (t.kind) {
        case jstoBeginObject: w.WriteBeginObject(); break;
        case jstoEndObject: w.WriteEndObject(); break;
        case jstoBeginArray: w.WriteBeginArray(); break;
        case jstoEndArray: w.WriteEndArray(); break;
        case jstoName:
          if (t.text.empty()) {  // an empty name reads but cannot be written
            writable = false;
            return std::string();
          }
          w.WriteName(t.text);
          break;
        case jstoBoolean: w.WriteBoolean(t.text == "true"); break;
        case jstoNull: w.WriteNull(); break;
        case jstoText: w.WriteString(t.text); break;
        case jstoNumber: w.WriteString(t.text); break;
        case jstoEOF: break;
      }
    }
    w.Close();
  }
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const unsigned mode = size > 0 ? data[size - 1] : 0;
  std::vector<Token> first;
  try {
    first = ReadAll(input, mode);
  } catch (const EXJSONError&) {
    return 0;  // refused with one of the reader's errors
  }
  if (mode & 6) return 0;  // typed reads change what the tokens hold
  bool writable = true;
  const std::string again = WriteAll(first, writable);
  if (!writable) return 0;
  // Numbers were written as their texts: compare them as texts.
  for (auto& t : first)
    if (t.kind == jstoNumber) t.kind = jstoText;
  std::vector<Token> second;
  try {
    second = ReadAll(again, 0);
  } catch (const EXJSONError& e) {
    std::fprintf(stderr, "written text does not read back: %s\n", e.what());
    std::abort();
  }
  if (!(first == second)) {
    std::fprintf(stderr, "written text reads back differently\n");
    std::abort();
  }
  return 0;
}
