#pragma once

// A clock that moves only when the test moves it, for stepping timing rules exactly. A thread that
// sleeps on it wakes when the test moves the clock to its instant; the test can see where it sleeps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "core/clock.h"

namespace qv::test {

class ManualClock final : public TimeSource {
 public:
  // Starts at an instant far from the epoch, so "before the start" stays representable.
  explicit ManualClock(Instant start = Instant(std::chrono::hours(1000))) : ns_(start.time_since_epoch().count()) {}

  Instant now() const override { return Instant(Clock::duration(ns_.load())); }

  void sleep_until(Instant at) const override {
    std::unique_lock lock(mutex_);
    const auto mine = sleeping_.insert(at);
    changed_.notify_all();
    changed_.wait(lock, [&] { return now() >= at; });
    sleeping_.erase(mine);
  }

  void set(Instant at) {
    {
      std::lock_guard lock(mutex_);
      ns_ = at.time_since_epoch().count();
    }
    changed_.notify_all();
  }
  void advance(Clock::duration by) { set(now() + by); }

  // Waits (in real time, at most `limit`) until a thread sleeps on this clock toward an instant
  // still ahead of it, and returns the nearest such instant; none when nobody did within `limit`.
  std::optional<Instant> next_wake(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    std::optional<Instant> next;
    changed_.wait_for(lock, limit, [&] {
      auto it = sleeping_.upper_bound(now());
      if (it != sleeping_.end()) next = *it;
      return next.has_value();
    });
    return next;
  }

 private:
  std::atomic<Clock::duration::rep> ns_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::multiset<Instant> sleeping_;
};

}  // namespace qv::test
