/*
 * Implements a demo REST service together with the object types it returns and the server that
 * hosts it. The class and contract tables tie names to C++ members and parameters, and
 * RegisterDemo hands them to the framework before the server starts. Service methods then produce
 * results chosen to exercise particular cases: null objects, shared ownership, streams, errors and
 * overlapping calls. Returned objects are given to rest::Manage or, as the direct result, left to
 * the framework, so no method deletes them. Atomic counters and a mutex guard the state that
 * several threads may touch.
 */
#include "support_demo.h"

#include <chrono>
#include <thread>

std::atomic<int> tDemoItem::Alive{0};
std::atomic<int> TDemo::Instances{0};
std::atomic<int> TDemo::SlowRunning{0};
std::atomic<int> TDemo::SlowPeak{0};

RTL_CLASS(tDemoItem, rtl::TObject)
  .prop("Name", &tDemoItem::FName)
  .field("FName", &tDemoItem::FName, rtl::Visibility::Private)
  .field("FCount", &tDemoItem::FCount, rtl::Visibility::Private)
  .field("fFlag", &tDemoItem::fFlag, rtl::Visibility::Private)
  .field("FRatio", &tDemoItem::FRatio, rtl::Visibility::Private)
  .field("FWhen", &tDemoItem::FWhen, rtl::Visibility::Private).as(rtl::TypeKind::DateTime)
  .field("FBig", &tDemoItem::FBig, rtl::Visibility::Private)
  .field("FColour", &tDemoItem::FColour, rtl::Visibility::Private)
RTL_END

RTL_CLASS(tDemoChild, tDemoItem)
  .field("FExtra", &tDemoChild::FExtra, rtl::Visibility::Private)
RTL_END

RTL_CLASS(tDemoRefList, rtl::TGenericObjectList)
  .attr("ItemClass", {"tDemoItem"})
RTL_END

RTL_CLASS(tDemoHolder, rtl::TObject)
  .field("Ffiles", &tDemoHolder::Ffiles, rtl::Visibility::Private)
  .field("Froot", &tDemoHolder::Froot, rtl::Visibility::Private)
RTL_END

REST_CONTRACT(IDemo)
  .post("Echo", &IDemo::Echo, {"text"})
  .get("Sum", &IDemo::Sum, {"A", "B"})
  .op("Mix", &IDemo::Mix, {"s", "b", "i", "l", "d"})
  .post("Tagged", &IDemo::Tagged, {"text", rest::query("tag")})
  .get("Find", &IDemo::Find, {"id"})
  .get("List", &IDemo::List, {"n"})
  .get("Holder", &IDemo::Holder)
  .post("Upload", &IDemo::Upload, {rest::body("data"), rest::query("name")})
  .post("Download", &IDemo::Download, {"size"})
  .post("Fail", &IDemo::Fail, {"status"})
      .error(409, "Conflict of the demo")
  .get("Guid", &IDemo::Guid)
  .post("Nothing", &IDemo::Nothing)
  .post("Var", &IDemo::Var, {"v"})
  .post("Flag", &IDemo::Flag, {"b"})
  .get("Slow", &IDemo::Slow, {"ms"})
REST_END

REST_CONTRACT(INotThere)
  .get("Ping", &INotThere::Ping, {"text"})
REST_END

std::int64_t TDemo::Mix(std::string s, bool b, std::int32_t i, std::int64_t l, double d) {
  // The product d * 10 is cut, not rounded. With "ab", true, 3, 4 and 1.57 the sum is 2 + 1000 + 3
  // + 4 + 15 = 1024.
  return static_cast<std::int64_t>(s.size()) + (b ? 1000 : 0) + i + l + static_cast<std::int64_t>(d * 10);
}

// Id 0 yields a null result. Any other id yields a tDemoChild behind a tDemoItem pointer, so
// FExtra is found only through the object's run-time class.
tDemoItem* TDemo::Find(std::int32_t id) {
  if (id == 0) return nullptr;
  auto* c = new tDemoChild();
  c->FName = "item \"" + std::to_string(id) + "\"";
  c->FCount = id;
  c->fFlag = true;
  c->FRatio = 0.5;
  c->FWhen = rtl::EncodeDateTime(2024, 2, 29, 13, 45, 30, 250);
  // 2^40 does not fit 32 bits, so a narrowed value would show.
  c->FBig = 1LL << 40;
  c->FColour = tDemoColour::Blue;
  c->FExtra = "\xC3\xA9t\xC3\xA9";  // "été"
  rest::Manage(c);
  rest::Manage(c);  // twice: still freed once
  return c;
}

// Every item is managed separately from the list that points to it. Zero or a negative n gives an
// empty list.
tDemoRefList* TDemo::List(std::int32_t n) {
  auto* l = rest::Manage(new tDemoRefList());
  for (int i = 0; i < n; ++i) {
    auto* it = rest::Manage(new tDemoItem());
    it->FName = "n" + std::to_string(i);
    it->FCount = i;
    l->Items.push_back(it);
  }
  return l;
}

tDemoHolder* TDemo::Holder() {
  auto* h = new tDemoHolder();  // the framework adds the result
  h->Ffiles = List(2);
  h->Froot = "/srv";
  return h;
}

std::string TDemo::Upload(rest::TStream& data, std::string name) {
  // Reads the body twice (rewinding) and answers its size and a checksum.
  std::uint64_t sum = 0, total = 0;
  // Both values restart with each pass, so the answer reflects the second reading and is right
  // only if Rewind really returns to the start.
  for (int pass = 0; pass < 2; ++pass) {
    data.Rewind();
    sum = 0;
    total = 0;
    char buf[8192];
    for (;;) {
      std::size_t n = data.Read(buf, sizeof buf);
      if (!n) break;
      // Unsigned arithmetic wraps modulo 2^64 on long bodies. The cast keeps bytes above 127 from
      // being added as negative numbers. "ab" gives 97 * 31 + 98 = 3105.
      for (std::size_t k = 0; k < n; ++k) sum = sum * 31 + static_cast<unsigned char>(buf[k]);
      total += n;
    }
  }
  const bool onDisk = dynamic_cast<rest::TFileStream*>(&data) != nullptr;
  return name + ":" + std::to_string(total) + ":" + std::to_string(sum) + (onDisk ? ":file" : ":memory");
}

// A negative size gives no stream at all, while 0 gives an empty one. The letters repeat every 26
// bytes.
std::unique_ptr<rest::TStream> TDemo::Download(std::int64_t size) {
  if (size < 0) return nullptr;
  auto s = std::make_unique<rest::TMemoryStream>();
  for (std::int64_t i = 0; i < size; ++i) s->Data.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Never returns a value: status 0 throws an ordinary exception, any other number an HTTP error
// carrying that status.
bool TDemo::Fail(std::int32_t status) {
  if (status == 0) throw std::runtime_error("plain failure \"quoted\"");
  throw rest::EHttpError(status, "failure with status " + std::to_string(status));
}

std::string TDemo::Guid() {
  rest::TRequestContext* c = rest::CurrentRequest();
  return c ? c->WSGuid() : "none";
}

std::int32_t TDemo::Slow(std::int32_t ms) {
  const int running = ++SlowRunning;
  // Raises the peak without a lock. A failed exchange reloads peak with the current value, so the
  // loop ends once this thread has stored its count or another has stored one at least as high.
  for (int peak = SlowPeak.load(); running > peak && !SlowPeak.compare_exchange_weak(peak, running);) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  --SlowRunning;
  return ms;
}

void RegisterDemo() {
  rest::RegisterService<IDemo, TDemo>();
  // INotThere gets a contract but no implementing class here, unlike IDemo.
  rest::RegisterContract<INotThere>();
  rtl::RegisterClasses<tDemoItem, tDemoChild, tDemoRefList, tDemoHolder>();
}

TDemoServer::TDemoServer(const std::string& url, bool start) {
  RegisterDemo();
  Server.SetBaseURL(url);
  // The handlers are set before Dispatcher.Start, so no request is served without them.
  Server.OnModuleCreate = [](rest::TServerModule& m) { m.AddCors("*"); };
  Server.OnModuleException = [this](const std::exception& e, rest::TModuleException&) {
    std::lock_guard<std::mutex> g(Lock);
    FLastException = e.what();
    ++Exceptions;
  };
  if (start) Dispatcher.Start();
}

// Shutdown runs in the destructor body, while the members used by the exception handler through
// its captured this still exist.
TDemoServer::~TDemoServer() { Dispatcher.Shutdown(); }

std::string TDemoServer::LastException() const {
  // The copy to return is made before the lock is released, so a handler cannot change the text
  // halfway.
  std::lock_guard<std::mutex> g(Lock);
  return FLastException;
}
