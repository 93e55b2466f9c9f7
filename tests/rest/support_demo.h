// A test contract served by the framework in the tests: every parameter source and
// every answer form, objects that count their lives, and a contract without an
// implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "classes.h"
#include "rest.h"

enum class tDemoColour { Red, Green, Blue };
// The names stand in the order of the enumerators; keep the two lists in step.
RTL_ENUM(tDemoColour, "Red", "Green", "Blue")

class tDemoItem : public rtl::TObject {
  RTL_OBJECT(tDemoItem)
 public:
  // Also runs for a tDemoChild, which therefore counts once. A test can compare Alive before and
  // after a request to see whether the results were freed.
  tDemoItem() { ++Alive; }
  ~tDemoItem() override { --Alive; }
  static std::atomic<int> Alive;

  std::string FName;
  std::int32_t FCount = 0;
  bool fFlag = false;  // lower-case "f" stays
  double FRatio = 0;
  rtl::TDateTime FWhen = 0;
  std::int64_t FBig = 0;
  tDemoColour FColour = tDemoColour::Red;
};

class tDemoChild : public tDemoItem {
  RTL_OBJECT(tDemoChild)
 public:
  std::string FExtra;
};

// Refers to its entries without owning them (they are managed objects of the request).
class tDemoRefList : public rtl::TGenericObjectList {
  RTL_OBJECT(tDemoRefList)
 public:
  // Names the base class of the entries; an entry may still be a descendant such as tDemoChild.
  const rtl::ClassInfo& ItemClass() const override { return tDemoItem::StaticClass(); }
  int Count() const override { return static_cast<int>(Items.size()); }
  // at() throws for an index out of range. A negative index turns into a huge unsigned one and is
  // refused in the same way.
  rtl::TObject* GetItem(int index) const override { return Items.at(static_cast<std::size_t>(index)); }
  // Drops the pointers only; the items live on.
  void Clear() override { Items.clear(); }
  // The cast is unchecked, so obj must be a tDemoItem or a descendant.
  void AddObject(std::unique_ptr<rtl::TObject> obj) override { Items.push_back(static_cast<tDemoItem*>(obj.release())); }
  std::vector<tDemoItem*> Items;
};

class tDemoHolder : public rtl::TObject {
  RTL_OBJECT(tDemoHolder)
 public:
  // Holders share the items' counter, so one number covers a whole answer: the result of Holder()
  // adds 1 for itself and 2 for its items. The list between them is not counted.
  tDemoHolder() { ++tDemoItem::Alive; }
  ~tDemoHolder() override { --tDemoItem::Alive; }
  tDemoRefList* Ffiles = nullptr;
  std::string Froot;
};

// The contract table names each method's parameters in the order declared here, so a changed
// signature must be changed there too, and in TDemo.
class IDemo : public rest::IService {
  REST_INTERFACE(IDemo)
 public:
  virtual std::string Echo(std::string text) = 0;
  virtual double Sum(double A, double B) = 0;
  virtual std::int64_t Mix(std::string s, bool b, std::int32_t i, std::int64_t l, double d) = 0;
  virtual std::string Tagged(std::string text, std::string tag) = 0;
  virtual tDemoItem* Find(std::int32_t id) = 0;
  virtual tDemoRefList* List(std::int32_t n) = 0;
  virtual tDemoHolder* Holder() = 0;
  virtual std::string Upload(rest::TStream& data, std::string name) = 0;
  // The caller owns the stream returned here, while Upload only borrows the one it is given.
  virtual std::unique_ptr<rest::TStream> Download(std::int64_t size) = 0;
  virtual bool Fail(std::int32_t status) = 0;
  virtual std::string Guid() = 0;
  virtual void Nothing() = 0;
  virtual rtl::Variant Var(rtl::Variant v) = 0;
  virtual bool Flag(bool b) = 0;
  virtual std::int32_t Slow(std::int32_t ms) = 0;
};

class TDemo : public IDemo {
 public:
  // Counts the service objects alive, so tests can see when the framework creates and frees them.
  TDemo() { ++Instances; }
  ~TDemo() override { --Instances; }
  static std::atomic<int> Instances;
  // Calls of Slow running now, and the most that ran at once.
  static std::atomic<int> SlowRunning, SlowPeak;
  std::string Echo(std::string text) override { return text; }
  double Sum(double A, double B) override { return A + B; }
  std::int64_t Mix(std::string s, bool b, std::int32_t i, std::int64_t l, double d) override;
  // The tag goes in front, so swapped arguments show: text "x" with tag "t" gives "t:x".
  std::string Tagged(std::string text, std::string tag) override { return tag + ":" + text; }
  tDemoItem* Find(std::int32_t id) override;
  tDemoRefList* List(std::int32_t n) override;
  tDemoHolder* Holder() override;
  std::string Upload(rest::TStream& data, std::string name) override;
  std::unique_ptr<rest::TStream> Download(std::int64_t size) override;
  bool Fail(std::int32_t status) override;
  std::string Guid() override;
  void Nothing() override {}
  rtl::Variant Var(rtl::Variant v) override { return v; }
  // Answers the opposite of its input, so an echoed or default value cannot pass for a correct
  // call both ways.
  bool Flag(bool b) override { return !b; }
  std::int32_t Slow(std::int32_t ms) override;
};

class INotThere : public rest::IService {
  REST_INTERFACE(INotThere)
 public:
  virtual std::string Ping(std::string text) = 0;
};

// Registers both contracts (idempotent).
void RegisterDemo();

// A dispatcher with a REST server on 127.0.0.1 and an ephemeral port, CORS "*".
struct TDemoServer {
  // Must stay ahead of Server, whose initialiser takes its address; destruction runs the other way
  // round, so Server goes first.
  rest::THttpDispatcher Dispatcher;
  rest::TRestServer Server{&Dispatcher};
  std::atomic<int> Exceptions{0};
  std::string LastException() const;
  // Guards FLastException, which a request may write while a test reads it. Mutable, because
  // LastException is const and still has to lock.
  mutable std::mutex Lock;
  std::string FLastException;
  // Pass false for start to set up more on Server or Dispatcher first; the caller then has to
  // start the dispatcher itself.
  explicit TDemoServer(const std::string& url = "http://127.0.0.1:0/demo", bool start = true);
  ~TDemoServer();
  // The default URL asks for port 0, so the port really in use has to come from the dispatcher.
  int Port() const { return Dispatcher.Port(); }
};
