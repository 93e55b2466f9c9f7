// Two pieces of shared state that many threads touch for every log record and that are
// seldom written or read back. Kept in one place so that a record's path writes only
// to memory of its own thread's share and never to a line that every sender writes.
//
//   TReadMostlyLock  a reader/writer lock whose readers count on a slot of their own
//                    (a thread keeps its slot), so readers on different cores do not
//                    write one shared word; a writer waits for every slot to empty.
//   TSpreadCount<T>  a counter added to on a slot of the calling thread's own and summed
//                    when read; it stops at T's maximum instead of wrapping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

namespace xcl {

namespace readmostly {

constexpr std::size_t kSlots = 32;
constexpr std::size_t kLine = 64;

// The calling thread's slot, the same for every lock and counter: threads are given
// slots in turn as they first ask, so the threads of a pool get slots of their own.
inline std::size_t SlotIndex() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return index;
}

}  // namespace readmostly

class TReadMostlyLock {
 public:
  TReadMostlyLock() = default;
  TReadMostlyLock(const TReadMostlyLock&) = delete;
  TReadMostlyLock& operator=(const TReadMostlyLock&) = delete;

  // A thread may take the read side again while it holds it (the inner one does not
  // wait for a writer that waits for the outer one).
  void lock_shared() {
    const std::size_t i = readmostly::SlotIndex();
    std::atomic<std::int64_t>& count = slots_[i].readers;
    THeld& held = Held();
    if (held.Holds(this)) {
      count.fetch_add(1, std::memory_order_relaxed);
      held.Add(this);
      return;
    }
    for (;;) {
      count.fetch_add(1, std::memory_order_seq_cst);
      if (!writing_.load(std::memory_order_seq_cst)) break;
      count.fetch_sub(1, std::memory_order_release);
      // Wait for the writer to finish.
      std::lock_guard<std::mutex> g(writer_);
    }
    held.Add(this);
  }
  void unlock_shared() {
    Held().Remove(this);
    slots_[readmostly::SlotIndex()].readers.fetch_sub(1, std::memory_order_release);
  }

  void lock() {
    writer_.lock();
    writing_.store(true, std::memory_order_seq_cst);
    for (auto& s : slots_)
      while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  void unlock() {
    writing_.store(false, std::memory_order_release);
    writer_.unlock();
  }

 private:
  struct alignas(readmostly::kLine) TSlot {
    std::atomic<std::int64_t> readers{0};
  };
  // The read sides this thread holds: a few locks with their depth. A thread that
  // holds more locks at once than fit here takes further ones as a first reader.
  struct THeld {
    static constexpr int kMax = 8;
    const TReadMostlyLock* lock[kMax] = {};
    int depth[kMax] = {};
    bool Holds(const TReadMostlyLock* l) const {
      for (int k = 0; k < kMax; ++k)
        if (lock[k] == l && depth[k] > 0) return true;
      return false;
    }
    void Add(const TReadMostlyLock* l) {
      int free = -1;
      for (int k = 0; k < kMax; ++k) {
        if (lock[k] == l) {
          ++depth[k];
          return;
        }
        if (free < 0 && depth[k] == 0) free = k;
      }
      if (free >= 0) {
        lock[free] = l;
        depth[free] = 1;
      }
    }
    void Remove(const TReadMostlyLock* l) {
      for (int k = 0; k < kMax; ++k)
        if (lock[k] == l && depth[k] > 0) {
          if (--depth[k] == 0) lock[k] = nullptr;
          return;
        }
    }
  };
  static THeld& Held() {
    thread_local THeld held;  // trivially destructible: usable while the thread ends
    return held;
  }

  TSlot slots_[readmostly::kSlots];
  alignas(readmostly::kLine) std::atomic<bool> writing_{false};
  std::mutex writer_;
};

template <class T>
class TSpreadCount {
 public:
  TSpreadCount() = default;
  explicit TSpreadCount(T v) { store(v); }
  TSpreadCount(const TSpreadCount&) = delete;
  TSpreadCount& operator=(const TSpreadCount&) = delete;

  // Adds one, unless the count has reached T's maximum.
  void CountUp() {
    std::atomic<std::int64_t>& s = slots_[readmostly::SlotIndex()].n;
    if (s.load(std::memory_order_relaxed) >= kCap) return;  // keeps the sum from wrapping
    s.fetch_add(1, std::memory_order_relaxed);
  }
  T load() const {
    std::int64_t sum = base_.load(std::memory_order_relaxed);
    for (const auto& s : slots_) {
      sum += s.n.load(std::memory_order_relaxed);
      if (sum >= static_cast<std::int64_t>(kMax)) return kMax;
    }
    return static_cast<T>(sum);
  }
  operator T() const { return load(); }
  // Sets the count; adds made while it is set may be kept or not.
  void store(T v) {
    std::int64_t sum = 0;
    for (const auto& s : slots_) sum += s.n.load(std::memory_order_relaxed);
    base_.store(static_cast<std::int64_t>(v) - sum, std::memory_order_relaxed);
  }

 private:
  static constexpr T kMax = std::numeric_limits<T>::max();
  static_assert(sizeof(T) <= sizeof(std::int64_t) && std::numeric_limits<T>::is_signed);
  // Each slot stays well below where the sum of all of them could wrap.
  static constexpr std::int64_t kCap = std::numeric_limits<std::int64_t>::max() / (2 * readmostly::kSlots);
  struct alignas(readmostly::kLine) TSlot {
    std::atomic<std::int64_t> n{0};
  };
  TSlot slots_[readmostly::kSlots];
  alignas(readmostly::kLine) std::atomic<std::int64_t> base_{0};
};

}  // namespace xcl
