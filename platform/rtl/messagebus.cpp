/*
 * Delivers messages to handlers by message type: sending copies the subscriber list under the bus
 * lock, then calls each handler with no lock held. Each subscription is a shared entry with its
 * own lock and count of running calls. Unsubscribing takes the entry out of both maps, marks it
 * inactive and waits on that count, so the two locks are taken one after the other and never
 * nested.
 */
#include "messagebus.h"

#include <algorithm>
#include <condition_variable>

namespace rtl {

struct TMessageManager::Entry {
  Entry(TSubscriptionId id, std::type_index type, RawHandler handler)
      : Id(id), Type(type), Handler(std::move(handler)) {}
  const TSubscriptionId Id;
  const std::type_index Type;
  const RawHandler Handler;
  std::mutex Lock;
  std::condition_variable Idle;
  int InFlight = 0;
  bool Active = true;
};

namespace {

// Subscriptions whose handler runs on this thread right now (innermost last).
thread_local std::vector<const void*> tlRunning;

}  // namespace

TMessageManager::TMessageManager() = default;
TMessageManager::~TMessageManager() = default;

TMessageManager& TMessageManager::DefaultManager() {
  static TMessageManager manager;
  return manager;
}

TSubscriptionId TMessageManager::SubscribeRaw(std::type_index type, RawHandler handler) {
  std::lock_guard<std::mutex> guard(FLock);
  TSubscriptionId id = FNextId++;
  auto entry = std::make_shared<Entry>(id, type, std::move(handler));
  FByType[type].push_back(entry);
  FById.emplace(id, std::move(entry));
  return id;
}

void TMessageManager::Unsubscribe(TSubscriptionId id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FById.find(id);
    if (it == FById.end()) return;
    // Takes over the map's reference, so the entry outlives its removal from both maps and can
    // still be waited on below.
    entry = std::move(it->second);
    FById.erase(it);
    auto& list = FByType[entry->Type];
    list.erase(std::remove(list.begin(), list.end(), entry), list.end());
    if (list.empty()) FByType.erase(entry->Type);
  }
  // Calls of this handler on the current thread (unsubscribing from inside it) cannot
  // be waited for; every other call is.
  int own = static_cast<int>(std::count(tlRunning.begin(), tlRunning.end(), entry.get()));
  std::unique_lock<std::mutex> lock(entry->Lock);
  entry->Active = false;
  // Example: two nested calls on this thread and one on another give own = 2 and InFlight = 3; the
  // wait ends when the other call returns.
  entry->Idle.wait(lock, [&] { return entry->InFlight <= own; });
}

void TMessageManager::SendRaw(std::type_index type, TObject* sender, void* message) {
  std::vector<std::shared_ptr<Entry>> snapshot;
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FByType.find(type);
    if (it == FByType.end()) return;
    // Copying the shared pointers lets handlers change the subscriptions during the loop and keeps
    // removed entries alive until the send ends.
    snapshot = it->second;
  }
  for (const auto& entry : snapshot) {
    {
      std::lock_guard<std::mutex> guard(entry->Lock);
      // Checked under the same lock that Unsubscribe uses to clear Active: a call is either
      // counted before the wait there or skipped here.
      if (!entry->Active) continue;
      ++entry->InFlight;
    }
    // A destructor does the leaving so that a throwing handler still lowers the count; otherwise
    // Unsubscribe would wait for ever.
    struct Leave {
      Entry& e;
      ~Leave() {
        tlRunning.pop_back();
        std::lock_guard<std::mutex> guard(e.Lock);
        --e.InFlight;
        e.Idle.notify_all();
      }
    };
    tlRunning.push_back(entry.get());
    Leave leave{*entry};
    entry->Handler(sender, message);
  }
}

std::size_t TMessageManager::CountRaw(std::type_index type) const {
  std::lock_guard<std::mutex> guard(FLock);
  auto it = FByType.find(type);
  return it == FByType.end() ? 0 : it->second.size();
}

TMessageSubscription::TMessageSubscription(TMessageSubscription&& other) noexcept
    : FBus(other.FBus), FId(other.FId) {
  other.FBus = nullptr;
  other.FId = 0;
}

TMessageSubscription& TMessageSubscription::operator=(TMessageSubscription&& other) noexcept {
  if (this != &other) {
    // The old subscription ends first, which may block until its running handler calls on other
    // threads return.
    Reset();
    FBus = other.FBus;
    FId = other.FId;
    other.FBus = nullptr;
    other.FId = 0;
  }
  return *this;
}

void TMessageSubscription::Reset() {
  if (FBus && FId) FBus->Unsubscribe(FId);
  FBus = nullptr;
  FId = 0;
}

}  // namespace rtl
