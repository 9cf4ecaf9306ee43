#pragma once

// A clock that moves only when the test moves it, for stepping timing rules exactly.

#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace qv::test {

class ManualClock final : public TimeSource {
 public:
  // Starts at an instant far from the epoch, so "before the start" stays representable.
  explicit ManualClock(SteadyInstant start = SteadyInstant(std::chrono::hours(1000)))
      : ns_(start.time_since_epoch().count()) {}

  SteadyInstant now() const override { return SteadyInstant(SteadyClock::duration(ns_.load())); }
  void set(SteadyInstant at) { ns_ = at.time_since_epoch().count(); }
  void advance(SteadyClock::duration by) { ns_ += by.count(); }

 private:
  std::atomic<SteadyClock::duration::rep> ns_;
};

}  // namespace qv::test
