/*
 * Checks a message bus that calls handlers by the type of the message, in the sender's own thread
 * and before SendMessage returns. Handlers get the message by reference and leave their marks in
 * it, which the sender then reads. The later tests cover changes to the subscriptions while calls
 * are running: Unsubscribe waits for a call on another thread but not for the one it is made from,
 * so a handler's captured objects can be destroyed once it returns.
 */
#include "messagebus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace rtl;

namespace {

// Each handler adds its own tag, so the vector shows both who was called and in which order.
struct TPing : TMessageBase {
  std::vector<std::string> Seen;
};
struct TPong : TMessageBase {
  int Hits = 0;
};
// A message class derived from another is a class of its own on the bus.
struct TLoudPing : TPing {};

}  // namespace

TEST(MessageBus, DeliversByExactTypeInSubscriptionOrderWithoutOwning) {
  TMessageManager bus;
  auto a = bus.SubscribeToMessage<TPing>([](TObject*, TPing& m) { m.Seen.push_back("a"); });
  bus.SubscribeToMessage<TPing>([](TObject*, TPing& m) { m.Seen.push_back("b"); });
  bus.SubscribeToMessage<TPong>([](TObject*, TPong& m) { ++m.Hits; });
  TObject* seenSender = nullptr;
  bus.SubscribeToMessage<TLoudPing>([&](TObject* s, TLoudPing& m) {
    seenSender = s;
    m.Seen.push_back("loud");
  });

  TPing ping;
  bus.SendMessage(nullptr, ping);
  EXPECT_EQ(ping.Seen, (std::vector<std::string>{"a", "b"}));
  TLoudPing loud;
  // The pointer is only compared, not dereferenced, so any distinct address will do as sender.
  auto* fakeSender = reinterpret_cast<TObject*>(&loud);
  bus.SendMessage(fakeSender, loud);
  EXPECT_EQ(loud.Seen, (std::vector<std::string>{"loud"}));
  EXPECT_EQ(seenSender, fakeSender);

  bus.Unsubscribe(a);
  bus.Unsubscribe(a);       // twice: ignored
  bus.Unsubscribe(999999);  // unknown: ignored
  TPing again;
  bus.SendMessage(nullptr, again);
  EXPECT_EQ(again.Seen, (std::vector<std::string>{"b"}));
  EXPECT_EQ(bus.SubscriberCount<TPing>(), 1u);

  // A message type need not derive from TMessageBase.
  struct TNobody {};
  TNobody n;
  bus.SendMessage(nullptr, n);  // no subscriber: nothing happens
}

TEST(MessageBus, ChangesFromInsideAHandler) {
  TMessageManager bus;
  // Captured by reference because the id is known only once SubscribeToMessage returns. The
  // handler first runs in the later SendMessage, when self is already set.
  TSubscriptionId self = 0;
  int selfCalls = 0, lateCalls = 0;
  self = bus.SubscribeToMessage<TPong>([&](TObject*, TPong&) {
    ++selfCalls;
    bus.Unsubscribe(self);  // returns at once although this very call is running
    bus.SubscribeToMessage<TPong>([&](TObject*, TPong&) { ++lateCalls; });
  });
  TPong m;
  bus.SendMessage(nullptr, m);
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(lateCalls, 0);  // subscribed during the send: not called by it
  // The first handler is gone by now, so only the one it added runs and no further one is
  // subscribed.
  bus.SendMessage(nullptr, m);
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(lateCalls, 1);
}

TEST(MessageBus, HandlerExceptionReachesSender) {
  TMessageManager bus;
  int after = 0;
  bus.SubscribeToMessage<TPong>([](TObject*, TPong&) { throw std::runtime_error("boom"); });
  auto second = bus.SubscribeToMessage<TPong>([&](TObject*, TPong&) { ++after; });
  TPong m;
  EXPECT_THROW(bus.SendMessage(nullptr, m), std::runtime_error);
  // The exception ends the delivery at once, so handlers subscribed after the failing one are not
  // called for this message.
  EXPECT_EQ(after, 0);
  // The bus is still usable and unsubscribing does not hang on the failed call.
  bus.Unsubscribe(second);
  EXPECT_THROW(bus.SendMessage(nullptr, m), std::runtime_error);
}

TEST(MessageBus, UnsubscribeWaitsForRunningCallOnAnotherThread) {
  TMessageManager bus;
  // entered shows that the call is running, release lets it go on, and finished is set as its last
  // step.
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto id = bus.SubscribeToMessage<TPong>([&](TObject*, TPong&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  std::thread sender([&] {
    TPong m;
    bus.SendMessage(nullptr, m);
  });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> unsubscribed{false};
  std::thread remover([&] {
    bus.Unsubscribe(id);
    unsubscribed = true;
    EXPECT_TRUE(finished);  // the handler's objects may go away now
  });
  // Gives the remover time to reach Unsubscribe. If it is slower than that, the check below still
  // holds, because the handler is blocked until release is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(unsubscribed);
  // Has to come before the joins: the remover waits for the handler, and the handler waits for
  // this flag.
  release = true;
  remover.join();
  sender.join();
  EXPECT_TRUE(unsubscribed);
}

TEST(MessageBus, ConcurrentSubscribePublishUnsubscribe) {
  TMessageManager bus;
  std::atomic<long> delivered{0};
  std::atomic<bool> stop{false};
  auto permanent = bus.SubscribeToMessage<TPong>([&](TObject*, TPong&) { ++delivered; });

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        // Each sender has its own message, so the handlers' plain ++m.Hits is not shared between
        // threads.
        TPong m;
        bus.SendMessage(nullptr, m);
        EXPECT_GE(m.Hits, 0);
      }
    });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Declared before the subscription so that it is destroyed after it: the guard
        // unsubscribes while local still exists.
        std::atomic<int> local{0};
        TMessageSubscription sub(
            bus, bus.SubscribeToMessage<TPong>([&local](TObject*, TPong& m) {
              ++local;  // would be a use after return without the wait in Unsubscribe
              ++m.Hits;
            }));
      }
    });
  // Threads 4 to 6 subscribe and 0 to 3 send. The subscribers are joined first so that messages
  // keep flowing during all their changes; only then are the senders told to stop.
  for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();
  stop = true;
  for (std::size_t t = 0; t < 4; ++t) threads[t].join();
  // Every guard has removed its own handler, which leaves just the permanent one.
  EXPECT_EQ(bus.SubscriberCount<TPong>(), 1u);
  long before = delivered;
  TPong m;
  bus.SendMessage(nullptr, m);
  EXPECT_EQ(delivered, before + 1);
  bus.Unsubscribe(permanent);
  EXPECT_EQ(bus.SubscriberCount<TPong>(), 0u);
}

TEST(MessageBus, DefaultManagerIsOneProcessWideBus) {
  EXPECT_EQ(&TMessageManager::DefaultManager(), &TMessageManager::DefaultManager());
  TPing m;
  // This bus outlives the test, so the guard also keeps the handler from staying behind for later
  // tests.
  TMessageSubscription sub(TMessageManager::DefaultManager(),
                           TMessageManager::DefaultManager().SubscribeToMessage<TPing>(
                               [](TObject*, TPing& p) { p.Seen.push_back("x"); }));
  TMessageManager::DefaultManager().SendMessage(nullptr, m);
  // Reset unsubscribes before the guard's scope ends, so the second send adds nothing and Seen
  // stays at one entry.
  sub.Reset();
  TMessageManager::DefaultManager().SendMessage(nullptr, m);
  EXPECT_EQ(m.Seen.size(), 1u);
}
