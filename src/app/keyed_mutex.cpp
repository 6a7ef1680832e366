/*
 * Serialises work per string key: a key in use has an Entry in a map guarded by one mutex, and a
 * holder gets a Guard whose release frees the key for the next waiter. An entry counts its holder
 * and its waiters as users and is erased when the last one leaves, so the map holds only keys in
 * use. SubmissionLocks combines two such mutexes, one for idempotency keys and one for effect
 * hashes.
 */
#include "app/internal/keyed_mutex.hpp"

#include <algorithm>
#include <chrono>

namespace gw::app {

namespace {
// A done context is noticed within this interval while waiting.
constexpr auto kCancelPoll = std::chrono::milliseconds(25);
}  // namespace

KeyedMutex::Guard::Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
  other.owner_ = nullptr;
}

KeyedMutex::Guard& KeyedMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Unlock();
    owner_ = other.owner_;
    key_ = std::move(other.key_);
    other.owner_ = nullptr;
  }
  return *this;
}

void KeyedMutex::Guard::Unlock() {
  if (owner_ == nullptr) return;
  KeyedMutex* owner = owner_;
  // Cleared before the release, so a second Unlock does nothing.
  owner_ = nullptr;
  owner->Release(key_);
}

Result<KeyedMutex::Guard> KeyedMutex::Lock(const Context& ctx, std::string_view key) {
  std::string k(key);
  std::unique_lock lock(mu_);
  auto it = entries_.try_emplace(k, nullptr).first;
  if (!it->second) it->second = std::make_unique<Entry>();
  Entry& entry = *it->second;
  // Counted before waiting, so the holder's release cannot erase the entry under a waiter: with
  // one holder and one waiter users is 2, and the release leaves 1.
  ++entry.users;
  while (entry.held) {
    if (Error err = ctx.Err()) {
      // Other keys may have been added meanwhile: the iterator is stale, the entry is not.
      Leave(entries_.find(k));
      return Fail(err);
    }
    auto wake = Context::Clock::now() + kCancelPoll;
    if (auto deadline = ctx.Deadline()) wake = std::min(wake, *deadline);
    entry.released.wait_until(lock, wake);
  }
  entry.held = true;
  return Guard(this, std::move(k));
}

void KeyedMutex::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second->held = false;
  Leave(it);
}

void KeyedMutex::Leave(std::unordered_map<std::string, std::unique_ptr<Entry>>::iterator it) {
  Entry& entry = *it->second;
  if (--entry.users == 0) {
    entries_.erase(it);
    return;
  }
  entry.released.notify_all();
}

Result<SubmissionLocks::Held> SubmissionLocks::Lock(const Context& ctx, std::string_view idempotency_key,
                                                    std::string_view requested_effect_hash) {
  // The key is taken before the effect on every call, so two submissions cannot each hold what the
  // other waits for. An empty string takes no lock.
  Held held;
  if (!idempotency_key.empty()) {
    auto key = keys_.Lock(ctx, idempotency_key);
    if (!key) return Fail(key.error());
    held.key = std::move(*key);
  }
  if (!requested_effect_hash.empty()) {
    auto effect = effects_.Lock(ctx, requested_effect_hash);
    if (!effect) return Fail(effect.error());  // the key is released on the way out
    held.effect = std::move(*effect);
  }
  return held;
}

size_t KeyedMutex::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace gw::app
