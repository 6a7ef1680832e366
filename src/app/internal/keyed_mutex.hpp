#pragma once
// Mutual exclusion per text key: holders of different keys run in parallel, holders of
// one key one after another. An entry lives only while someone holds or waits for
// its key, so memory does not grow with the number of keys ever seen.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.hpp"
#include "core/error.hpp"

namespace gw::app {

class KeyedMutex {
 public:
  // Holds one key until destroyed or Unlock() is called; movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }
    void Unlock();
    bool Owns() const { return owner_ != nullptr; }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_ = nullptr;
    std::string key_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Waits for the key; gives up with the context's error once the context is done.
  Result<Guard> Lock(const Context& ctx, std::string_view key);

  // Keys currently held or waited for.
  size_t Size() const;

 private:
  struct Entry {
    bool held = false;
    size_t users = 0;  // the holder and the waiters
    std::condition_variable released;
  };
  void Release(const std::string& key);
  void Leave(std::unordered_map<std::string, std::unique_ptr<Entry>>::iterator it);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

// The locks a submission holds from its lookups through storing its outcome: its
// idempotency key, then its requested effect. They are always taken in that order,
// key before effect and never the reverse, so two submissions that each hold one
// and wait for the other cannot exist: no deadlock.
class SubmissionLocks {
 public:
  // Released effect first, then key (members are destroyed in reverse order).
  struct Held {
    KeyedMutex::Guard key;
    KeyedMutex::Guard effect;
  };

  // An empty name skips that lock (a write set has no idempotency key). Gives up
  // with the context's error once the context is done.
  Result<Held> Lock(const Context& ctx, std::string_view idempotency_key, std::string_view requested_effect_hash);

  // Names currently held or waited for, of either kind.
  size_t Size() const { return keys_.Size() + effects_.Size(); }

 private:
  KeyedMutex keys_;
  KeyedMutex effects_;
};

}  // namespace gw::app
