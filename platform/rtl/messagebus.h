// In-process message bus of the run-time library.
//
// Messages are delivered by their exact class: SendMessage<M> calls, synchronously and
// on the sending thread, every handler subscribed for M, in the order of subscription.
// The bus never owns or disposes the message. Subscribing and unsubscribing are safe
// from any thread, also while messages are being sent and from inside a handler.
// Unsubscribe waits until running calls of that handler on other threads have
// returned, so an object may unsubscribe in its destructor and then go away safely;
// called from inside the handler itself it returns at once. A handler subscribed
// during a send is not called by that send. An exception thrown by a handler reaches
// the sender; the remaining handlers of that send are not called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace rtl {

class TObject;

// Optional common base for message classes; any class type can be sent.
class TMessageBase {
 public:
  virtual ~TMessageBase() = default;
};

using TSubscriptionId = std::uint64_t;  // 0 is never a valid id

class TMessageManager {
 public:
  TMessageManager();
  ~TMessageManager();
  TMessageManager(const TMessageManager&) = delete;
  TMessageManager& operator=(const TMessageManager&) = delete;

  // The process-wide bus.
  static TMessageManager& DefaultManager();

  template <class M>
  TSubscriptionId SubscribeToMessage(std::function<void(TObject* sender, M& message)> handler) {
    return SubscribeRaw(std::type_index(typeid(M)),
                        [h = std::move(handler)](TObject* sender, void* message) {
                          h(sender, *static_cast<M*>(message));
                        });
  }
  // Removes the subscription; unknown or already removed ids are ignored.
  void Unsubscribe(TSubscriptionId id);

  template <class M>
  void SendMessage(TObject* sender, M& message) {
    SendRaw(std::type_index(typeid(M)), sender, &message);
  }

  template <class M>
  std::size_t SubscriberCount() const {
    return CountRaw(std::type_index(typeid(M)));
  }

 private:
  using RawHandler = std::function<void(TObject*, void*)>;
  struct Entry;
  TSubscriptionId SubscribeRaw(std::type_index type, RawHandler handler);
  void SendRaw(std::type_index type, TObject* sender, void* message);
  std::size_t CountRaw(std::type_index type) const;

  mutable std::mutex FLock;
  TSubscriptionId FNextId = 1;
  std::unordered_map<std::type_index, std::vector<std::shared_ptr<Entry>>> FByType;
  std::unordered_map<TSubscriptionId, std::shared_ptr<Entry>> FById;
};

// Subscription that unsubscribes when it goes away.
class TMessageSubscription {
 public:
  TMessageSubscription() = default;
  TMessageSubscription(TMessageManager& bus, TSubscriptionId id) : FBus(&bus), FId(id) {}
  TMessageSubscription(TMessageSubscription&& other) noexcept;
  TMessageSubscription& operator=(TMessageSubscription&& other) noexcept;
  ~TMessageSubscription() { Reset(); }
  void Reset();
  TSubscriptionId Id() const { return FId; }

 private:
  TMessageManager* FBus = nullptr;
  TSubscriptionId FId = 0;
};

}  // namespace rtl
