// Streaming JSON reader and writer against RapidJSON's SAX reader and Writer
// on the same bytes: a generated document of about 20 MB, read token by token
// and written again. Prints MB/s and the ratios at the end. On a busy machine run
// each several times, interleaved; the summary takes the median of each:
//   bench_jsonreader --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "x.JSONReader.h"
#include "x.JSONWriter.h"

namespace {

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

// Reads every token and takes every value, as the persistence does.
void BM_XJSONReader(benchmark::State& state) {
  const std::string& doc = Document();
  std::istringstream in(doc);
  std::size_t sum = 0;
  for (auto _ : state) {
    in.clear();
    in.seekg(0);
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
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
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

void BM_RapidJSONReader(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    rapidjson::Reader reader;
    Handler h;
    rapidjson::StringStream ss(doc.c_str());
    if (reader.Parse(ss, h).IsError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(h.sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Both writers are rated by the size of the same document, our text: RapidJSON
// writes a line break, tab or double quote as a two-character escape where we
// write \u000A and the like, so its own text is a few percent shorter, and
// rating each by its own output would favour the longer text. With one size
// the ratio of the rates is the ratio of the times.
void BM_XJSONWriter(benchmark::State& state) {
  const auto& tokens = Tokens();
  StringSink sink;
  std::ostream out(&sink);
  for (auto _ : state) {
    sink.text.clear();
    WriteOurs(tokens, out);
    if (sink.text.size() != Document().size()) state.SkipWithError("text differs from the document");
    benchmark::DoNotOptimize(sink.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Document().size()));
}

void BM_RapidJSONWriter(benchmark::State& state) {
  const auto& tokens = Tokens();
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> w(sb);
    WriteTheirs(tokens, w);
    bytes = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.counters["own_text_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Document().size()));
}

BENCHMARK(BM_XJSONReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RapidJSONReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_XJSONWriter)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RapidJSONWriter)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Console output plus a closing summary: the median MB/s of every benchmark's runs
// and the ratios of the medians.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name].push_back(it->second.value / 1e6);
    }
  }
  double Median(const std::string& name) const {
    auto it = rates.find(name);
    if (it == rates.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr, "document: %.1f MB\n", Document().size() / 1e6);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const std::string& name) { return reporter.Median(name); };
  const double ours_r = rate("BM_XJSONReader"), theirs_r = rate("BM_RapidJSONReader");
  const double ours_w = rate("BM_XJSONWriter"), theirs_w = rate("BM_RapidJSONWriter");
  std::printf("\nreader: %.0f MB/s, RapidJSON SAX reader: %.0f MB/s, ratio %.2f (goal >= 0.50)\n",
              ours_r, theirs_r, theirs_r > 0 ? ours_r / theirs_r : 0.0);
  std::printf("writer: %.0f MB/s, RapidJSON Writer: %.0f MB/s, ratio %.2f (goal >= 0.70)\n", ours_w,
              theirs_w, theirs_w > 0 ? ours_w / theirs_w : 0.0);
  benchmark::Shutdown();
  return 0;
}
