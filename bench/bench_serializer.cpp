// RTTI JSON serializer against nlohmann::json on the same objects: a TObjectList of N
// items (a name, a number and a nil object property each) written with
// GSZ().GetJSRaw, and the same items put into an nlohmann::json array and dumped.
// Each (side, N) runs in a child process of its own, so the peak memory it reports is
// that write's alone: the resident peak while writing less the resident size before
// (the items are made first and not counted). Prints time, peak memory and output size
// for 10k, 100k and 1M items, the ratios of the two sides, and the growth from one size
// to the next (linear growth: about 10x per step). Both sides write the same bytes; the
// last column is a hash of them.
//
//   bench_serializer [N ...] [--repeat R]     (default 10000 100000 1000000, R 5
//                                              interleaved rounds: the median time and
//                                              peak of each side, and the median of each
//                                              round's own ratio)
//   bench_serializer N --only ours|nlohmann   one side alone (for a profiler)
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "classes.h"
#include "reflection.h"
#include "x.JSerial.h"
#include "x.JsonSerializer.h"
#include "bench_stats.h"

class tBenchItem : public rtl::TObject {
  RTL_OBJECT(tBenchItem)
 public:
  std::string Name;
  std::int32_t Size = 0;
  tBenchItem* Next = nullptr;  // nil in every item
};

RTL_CLASS(tBenchItem, rtl::TObject, rtl::creatable)
  .prop("Name", &tBenchItem::Name)
  .prop("Size", &tBenchItem::Size)
  .prop("Next", &tBenchItem::Next)
RTL_END

namespace {

using benchstats::Median;

struct Result {
  double Seconds = 0;
  long PeakKb = 0;
  long Bytes = 0;
  unsigned long long Hash = 0;  // FNV-1a of the output
};

unsigned long long Fnv1a(const std::string& s) {
  unsigned long long h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}

// Resets the resident peak (VmHWM) to the present size.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

void MakeItems(rtl::TObjectList<tBenchItem>& list, long n) {
  list.Items.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    auto it = std::make_unique<tBenchItem>();
    it->Name = "item " + std::to_string(i);
    it->Size = static_cast<std::int32_t>(i % 1000);
    list.Add(std::move(it));
  }
}

std::string WriteOurs(rtl::TObjectList<tBenchItem>& list) { return GSZ().GetJSRaw(&list); }

std::string WriteNlohmann(const rtl::TObjectList<tBenchItem>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& it : list.Items) {
    nlohmann::ordered_json o;
    o["Name"] = it->Name;
    o["Size"] = it->Size;
    if (it->Next) o["Next"] = nullptr;  // never: a nil object is left out, as ours does
    arr.push_back(std::move(o));
  }
  return arr.dump();
}

// Runs one write in a child; the child writes its Result into the pipe.
Result RunChild(bool ours, long n) {
  int fd[2];
  if (::pipe(fd) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fd[0]);
    rtl::TObjectList<tBenchItem> list;
    MakeItems(list, n);
    ResetPeak();
    const long before = StatusKb("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = ours ? WriteOurs(list) : WriteNlohmann(list);
    const auto t1 = std::chrono::steady_clock::now();
    Result r;
    r.Seconds = std::chrono::duration<double>(t1 - t0).count();
    r.PeakKb = StatusKb("VmHWM:") - before;
    r.Bytes = static_cast<long>(out.size());
    r.Hash = Fnv1a(out);
    if (::write(fd[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fd[1]);
  Result r;
  const bool got = ::read(fd[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  ::close(fd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: the %s run of %ld items failed\n", ours ? "serializer" : "nlohmann", n);
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  int repeat = 5;
  int only = 0;  // 1: ours only, 2: nlohmann only (for a profiler)
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = std::strcmp(argv[++i], "ours") == 0 ? 1 : 2;
    else sizes.push_back(std::atol(argv[i]));
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  SerializerStartup();
  if (only) {
    for (long n : sizes)
      for (int i = 0; i < repeat; ++i) {
        const Result r = RunChild(only == 1, n);
        std::printf("%s %ld items: %.4f s, %.1f MB\n", only == 1 ? "ours" : "nlohmann", n, r.Seconds, r.PeakKb / 1024.0);
      }
    return 0;
  }

  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("serializer (GSZ().GetJSRaw) vs nlohmann::json %d.%d.%d (ordered_json DOM + dump); %d interleaved "
              "rounds, medians; load average %.1f on %ld cores\n",
              NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH, repeat, load[0],
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("time and memory ratio: the median of each round's ours / nlohmann (goal: at most 1.0)\n");
  std::printf("%9s | %10s %11s %11s | %10s %11s %11s | %10s %10s   %s\n", "items", "ours s", "ours MB", "out MB",
              "nlohmann s", "nlohmann MB", "out MB", "time ratio", "mem ratio", "output FNV-1a");
  Result prevOurs, prevTheirs;
  long prevN = 0;
  std::vector<std::string> growth;
  for (long n : sizes) {
    // Interleaved, so both sides see the same load; the order within a round alternates.
    std::vector<double> ot, tt, om, tm, timeRatio, memRatio;
    Result ours, theirs;
    for (int i = 0; i < repeat; ++i) {
      Result a, b;
      if (i % 2 == 0) {
        a = RunChild(true, n);
        b = RunChild(false, n);
      } else {
        b = RunChild(false, n);
        a = RunChild(true, n);
      }
      ot.push_back(a.Seconds);
      tt.push_back(b.Seconds);
      om.push_back(static_cast<double>(a.PeakKb));
      tm.push_back(static_cast<double>(b.PeakKb));
      timeRatio.push_back(a.Seconds / b.Seconds);
      memRatio.push_back(static_cast<double>(a.PeakKb) / std::max(1L, b.PeakKb));
      ours.Bytes = a.Bytes;
      theirs.Bytes = b.Bytes;
      ours.Hash = a.Hash;
      theirs.Hash = b.Hash;
    }
    ours.Seconds = Median(ot);
    theirs.Seconds = Median(tt);
    ours.PeakKb = static_cast<long>(Median(om));
    theirs.PeakKb = static_cast<long>(Median(tm));
    if (ours.Hash != theirs.Hash)
      std::printf("note: the two outputs differ (%ld and %ld bytes)\n", ours.Bytes, theirs.Bytes);
    std::printf("%9ld | %10.4f %11.1f %11.2f | %10.4f %11.1f %11.2f | %10.2f %10.2f   %016llx\n", n, ours.Seconds,
                ours.PeakKb / 1024.0, ours.Bytes / 1e6, theirs.Seconds, theirs.PeakKb / 1024.0, theirs.Bytes / 1e6,
                Median(timeRatio), Median(memRatio), ours.Hash);
    if (prevN) {
      char buf[200];
      std::snprintf(buf, sizeof buf, "%ld -> %ld items (x%.0f): ours time x%.1f, memory x%.1f; nlohmann time x%.1f, "
                    "memory x%.1f",
                    prevN, n, static_cast<double>(n) / prevN, ours.Seconds / prevOurs.Seconds,
                    static_cast<double>(ours.PeakKb) / std::max(1L, prevOurs.PeakKb), theirs.Seconds / prevTheirs.Seconds,
                    static_cast<double>(theirs.PeakKb) / std::max(1L, prevTheirs.PeakKb));
      growth.emplace_back(buf);
    }
    prevOurs = ours;
    prevTheirs = theirs;
    prevN = n;
  }
  for (const auto& g : growth) std::printf("growth %s\n", g.c_str());
  return 0;
}
