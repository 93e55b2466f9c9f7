// Streaming JSON reader and writer against RapidJSON's SAX reader and Writer
// on the same bytes: a generated document of about 20 MB, read token by token
// and written again. The four sides run in rounds, the order turning every round;
// each side reads or writes the document for a while in each round. Prints each
// round's MB/s, the median of every side, and the median of the rounds' own ratios
// (the two sides of a round ran close together, so their ratio is the steadier one
// on a busy machine).
//   bench_jsonreader [rounds=7] [seconds per side and round=1] [only=reader|writer]
// With `only`, just our reader or our writer runs (for a profiler).
#include <benchmark/benchmark.h>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "x.JSONReader.h"
#include "x.JSONWriter.h"
#include "bench_stats.h"

namespace {

using benchstats::Median;
using benchstats::LoadAverage;

enum class K : std::uint8_t { BeginObject, EndObject, BeginArray, EndArray, Name, Text, Int, Double, Bool, Null };

struct Tok {
  K kind;
  std::string text;
  std::int64_t i = 0;
  double d = 0;
};

// A document shaped like saved settings and messages: an array of objects
// with names, texts (some escaped, some not ASCII), integers, doubles,
// Booleans, nulls and nested lists.
const std::vector<Tok>& Tokens() {
  static const std::vector<Tok> tokens = [] {
    std::vector<Tok> t;
    std::mt19937_64 rng(42);
    const char* words[] = {"alpha", "Beta gamma", "path/to/file.txt", "line\nbreak \"quoted\"",
                           "Gr\xC3\xBC\xC3\x9F" "e", "\xE2\x82\xAC 12", "tab\there", "plain text value"};
    std::size_t approx = 0;
    t.push_back({K::BeginArray, {}});
    while (approx < 20u * 1000 * 1000) {
      t.push_back({K::BeginObject, {}});
      t.push_back({K::Name, "$type"});
      t.push_back({K::Text, "TSettingsItem"});
      t.push_back({K::Name, "Name"});
      t.push_back({K::Text, words[rng() % 8] + std::to_string(rng() % 1000)});
      t.push_back({K::Name, "Count"});
      t.push_back({K::Int, {}, static_cast<std::int64_t>(rng() % 2000000) - 1000000});
      t.push_back({K::Name, "Ratio"});
      t.push_back({K::Double, {}, 0, static_cast<double>(rng() % 1000000) / 1000.0});
      t.push_back({K::Name, "Enabled"});
      t.push_back({K::Bool, {}, static_cast<std::int64_t>(rng() % 2)});
      t.push_back({K::Name, "Owner"});
      t.push_back({K::Null, {}});
      t.push_back({K::Name, "Values"});
      t.push_back({K::BeginArray, {}});
      for (int k = 0; k < 6; ++k) t.push_back({K::Int, {}, static_cast<std::int64_t>(rng() % 100000)});
      t.push_back({K::EndArray, {}});
      t.push_back({K::Name, "Description"});
      t.push_back({K::Text, std::string(words[rng() % 8]) + " " + words[rng() % 8] + " " + words[rng() % 8]});
      t.push_back({K::EndObject, {}});
      approx += 222;  // about the bytes one object takes
    }
    t.push_back({K::EndArray, {}});
    return t;
  }();
  return tokens;
}

// The writer's target: a stream over a string that keeps its capacity from one
// run to the next, as RapidJSON's buffer is the only other cost on its side.
class StringSink : public std::streambuf {
public:
  std::string text;

protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text.push_back(traits_type::to_char_type(c));
    return c;
  }
};

void WriteOurs(const std::vector<Tok>& tokens, std::ostream& out) {
  {
    XJSONWriter w(out);
    for (const auto& t : tokens) {
      switch (t.kind) {
        case K::BeginObject: w.WriteBeginObject(); break;
        case K::EndObject: w.WriteEndObject(); break;
        case K::BeginArray: w.WriteBeginArray(); break;
        case K::EndArray: w.WriteEndArray(); break;
        case K::Name: w.WriteName(t.text); break;
        case K::Text: w.WriteString(t.text); break;
        case K::Int: w.WriteInteger(t.i); break;
        case K::Double: w.WriteDouble(t.d); break;
        case K::Bool: w.WriteBoolean(t.i != 0); break;
        case K::Null: w.WriteNull(); break;
      }
    }
  }
}

// The same document as plain ASCII with \u escapes, as RapidJSON writes it.
template <class Writer>
void WriteTheirs(const std::vector<Tok>& tokens, Writer& w) {
  for (const auto& t : tokens) {
    switch (t.kind) {
      case K::BeginObject: w.StartObject(); break;
      case K::EndObject: w.EndObject(); break;
      case K::BeginArray: w.StartArray(); break;
      case K::EndArray: w.EndArray(); break;
      case K::Name: w.Key(t.text.data(), static_cast<rapidjson::SizeType>(t.text.size())); break;
      case K::Text: w.String(t.text.data(), static_cast<rapidjson::SizeType>(t.text.size())); break;
      case K::Int: w.Int64(t.i); break;
      case K::Double: w.Double(t.d); break;
      case K::Bool: w.Bool(t.i != 0); break;
      case K::Null: w.Null(); break;
    }
  }
}

const std::string& Document() {
  static const std::string doc = [] {
    std::ostringstream out;
    WriteOurs(Tokens(), out);
    return out.str();
  }();
  return doc;
}

// Reads every token and takes every value, as the persistence does. The reader copies
// its input once, as it must; the stream over the document is made once.
std::size_t ReadOurs(const std::string& doc) {
  static std::istringstream in(doc);
  in.clear();
  in.seekg(0);
  std::size_t sum = 0;
  XJSONReader r(in);
  int depth = 0;
  do {
    switch (r.Peek()) {
      case jstoBeginObject: r.ReadBeginObject(); ++depth; break;
      case jstoEndObject: r.ReadEndObject(); --depth; break;
      case jstoBeginArray: r.ReadBeginArray(); ++depth; break;
      case jstoEndArray: r.ReadEndArray(); --depth; break;
      case jstoName: sum += r.ReadName().size(); break;
      case jstoText: sum += r.ReadString().size(); break;
      case jstoNumber:
        if (r.PeekedState() == XJSONReader::jstInt64)
          sum += static_cast<std::size_t>(r.ReadInt64());
        else
          sum += static_cast<std::size_t>(r.ReadDouble());
        break;
      case jstoBoolean: sum += r.ReadBoolean(); break;
      case jstoNull: r.ReadNull(); break;
      case jstoEOF: depth = 0; break;
    }
  } while (depth > 0);
  return sum;
}

struct Handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
  std::size_t sum = 0;
  bool Null() { return true; }
  bool Bool(bool b) { sum += b; return true; }
  bool Int(int i) { sum += static_cast<std::size_t>(i); return true; }
  bool Uint(unsigned u) { sum += u; return true; }
  bool Int64(std::int64_t i) { sum += static_cast<std::size_t>(i); return true; }
  bool Uint64(std::uint64_t u) { sum += u; return true; }
  bool Double(double d) { sum += static_cast<std::size_t>(d); return true; }
  // Strings are taken as std::string, as the other reader answers them.
  bool String(const char* s, rapidjson::SizeType n, bool) { sum += std::string(s, n).size(); return true; }
  bool Key(const char* s, rapidjson::SizeType n, bool) { sum += std::string(s, n).size(); return true; }
  bool StartObject() { return true; }
  bool EndObject(rapidjson::SizeType) { return true; }
  bool StartArray() { return true; }
  bool EndArray(rapidjson::SizeType) { return true; }
};

std::size_t ReadTheirs(const std::string& doc) {
  rapidjson::Reader reader;
  Handler h;
  rapidjson::StringStream ss(doc.c_str());
  if (reader.Parse(ss, h).IsError()) {
    std::fprintf(stderr, "RapidJSON could not read the document\n");
    std::exit(1);
  }
  return h.sum;
}

// Both writers are rated by the size of the same document, our text: RapidJSON
// writes a line break, tab or double quote as a two-character escape where we
// write \u000A and the like, so its own text is a few percent shorter, and
// rating each by its own output would favour the longer text. With one size
// the ratio of the rates is the ratio of the times. Each side's target keeps its
// room from one pass to the next.
std::size_t WriteOursPass(StringSink& sink) {
  sink.text.clear();
  std::ostream out(&sink);
  WriteOurs(Tokens(), out);
  if (sink.text.size() != Document().size()) {
    std::fprintf(stderr, "the writer's text differs from the document\n");
    std::exit(1);
  }
  return sink.text.size();
}

std::size_t WriteTheirsPass(rapidjson::StringBuffer& sb) {
  sb.Clear();
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> w(sb);
  WriteTheirs(Tokens(), w);
  return sb.GetSize();
}

// MB/s of passes of `pass` over the document for at least `seconds` (two passes at least).
template <class Pass>
double Rate(double seconds, Pass pass) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::size_t passes = 0;
  double elapsed = 0;
  do {
    benchmark::DoNotOptimize(pass());
    ++passes;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds || passes < 2);
  return static_cast<double>(passes) * static_cast<double>(Document().size()) / elapsed / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 7);
  const double seconds = argc > 2 ? std::max(0.05, std::atof(argv[2])) : 1.0;
  const std::string& doc = Document();
  std::printf("JSON reader and writer benchmark: document of %.1f MB, %d rounds of %.1f s per side, "
              "%u cores, load %s\n",
              doc.size() / 1e6, rounds, seconds, std::thread::hardware_concurrency(), LoadAverage().c_str());
  if (ReadOurs(doc) != ReadTheirs(doc)) {
    std::fprintf(stderr, "the readers disagree on the document\n");
    return 1;
  }
  StringSink sink;
  rapidjson::StringBuffer sb;
  if (argc > 3) {
    const std::string only = argv[3];
    for (int r = 0; r < rounds; ++r) {
      if (only == "reader") std::printf("  reader %4.0f MB/s\n", Rate(seconds, [&] { return ReadOurs(doc); }));
      if (only == "writer") std::printf("  writer %4.0f MB/s\n", Rate(seconds, [&] { return WriteOursPass(sink); }));
    }
    return 0;
  }
  enum Side { OurReader, TheirReader, OurWriter, TheirWriter, Sides };
  const char* names[Sides] = {"reader", "RapidJSON SAX reader", "writer", "RapidJSON Writer"};
  std::vector<double> rate[Sides], readRatio, writeRatio;
  for (int r = 0; r < rounds; ++r) {
    double got[Sides];
    // The order turns every round, so no side always follows the same one.
    for (int k = 0; k < Sides; ++k) {
      const int side = (k + r) % Sides;
      switch (side) {
        case OurReader: got[side] = Rate(seconds, [&] { return ReadOurs(doc); }); break;
        case TheirReader: got[side] = Rate(seconds, [&] { return ReadTheirs(doc); }); break;
        case OurWriter: got[side] = Rate(seconds, [&] { return WriteOursPass(sink); }); break;
        case TheirWriter: got[side] = Rate(seconds, [&] { return WriteTheirsPass(sb); }); break;
      }
    }
    for (int side = 0; side < Sides; ++side) rate[side].push_back(got[side]);
    readRatio.push_back(got[OurReader] / got[TheirReader]);
    writeRatio.push_back(got[OurWriter] / got[TheirWriter]);
    std::printf("  round %d: reader %4.0f  RapidJSON reader %4.0f  (%.2f)   writer %4.0f  RapidJSON writer %4.0f  (%.2f) MB/s\n",
                r + 1, got[OurReader], got[TheirReader], readRatio.back(), got[OurWriter], got[TheirWriter],
                writeRatio.back());
  }
  std::printf("medians of %d rounds:\n", rounds);
  for (int side = 0; side < Sides; ++side) std::printf("  %-22s %6.0f MB/s\n", names[side], Median(rate[side]));
  std::printf("reader / RapidJSON SAX reader: ratio of the medians %.2f, median of the rounds' ratios %.2f (goal >= 0.75)\n",
              Median(rate[OurReader]) / Median(rate[TheirReader]), Median(readRatio));
  std::printf("writer / RapidJSON Writer:     ratio of the medians %.2f, median of the rounds' ratios %.2f (goal >= 1.00)\n",
              Median(rate[OurWriter]) / Median(rate[TheirWriter]), Median(writeRatio));
  std::printf("load after the run: %s\n", LoadAverage().c_str());
  return 0;
}
