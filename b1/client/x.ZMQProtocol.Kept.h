// State that a sending thread keeps from one record to the next (buffers, a deflate
// state), made on the thread's first use. A record may still be sent after the thread
// has destroyed it: from another thread-local object's destructor as the thread ends,
// or from a static destructor at exit on the main thread. From then on Get() answers
// nullptr and the caller does without kept state.
#pragma once

template <class T>
class TThreadKept {
 public:
  static T* Get() {
    if (phase_ == kGone) return nullptr;
    thread_local Holder h;  // made the first time control passes here
    return &h.value;
  }

 private:
  enum : unsigned char { kNone, kAlive, kGone };
  struct Holder {
    T value{};
    Holder() { phase_ = kAlive; }
    ~Holder() { phase_ = kGone; }
  };
  // Trivially destructible: it stays readable until the thread's very end.
  static thread_local unsigned char phase_;
};

template <class T>
thread_local unsigned char TThreadKept<T>::phase_ = TThreadKept<T>::kNone;
