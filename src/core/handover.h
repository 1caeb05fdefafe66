// Hand-overs that pass through a library ThreadSanitizer cannot see into.
//
// GLib and GIO are not built with -fsanitize=thread, and their locks are plain
// futexes: when one thread registers an object with GDBus and GDBus's worker
// thread later calls back with it, the ordering GDBus's own lock gives is
// invisible, and every first access on the worker looks like a race. publish()
// marks the object as complete before it is handed to the library, and receive()
// on the callback side takes up that ordering. In any other build both are nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZEL_HANDOVER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEL_HANDOVER_TSAN 1
#endif
#endif

#ifdef ZEL_HANDOVER_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace zel::handover {

// Everything this thread wrote before is visible to a thread that calls receive(key).
inline void publish([[maybe_unused]] const void* key) {
#ifdef ZEL_HANDOVER_TSAN
  __tsan_release(const_cast<void*>(key));
#endif
}

// Sees everything written before the last publish(key).
inline void receive([[maybe_unused]] const void* key) {
#ifdef ZEL_HANDOVER_TSAN
  __tsan_acquire(const_cast<void*>(key));
#endif
}

// For the length of a library callback: receives the key on entry and publishes
// it on return, so that what the callback did is ordered before the library
// releases the key (a destroy notify that receives it).
class Visit {
 public:
  explicit Visit(const void* key) : key_(key) { receive(key_); }
  ~Visit() { publish(key_); }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

 private:
  const void* key_;
};

}  // namespace zel::handover
