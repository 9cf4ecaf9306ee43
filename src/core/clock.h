#pragma once

// Where the engine's runs read the time. Their timing rules (time-outs, intervals, back-off) are
// functions of the instant they are given; the thread loops around them read it from a TimeSource,
// so a test can hand them a clock it moves by hand.

#include <chrono>

namespace qv {

using SteadyClock = std::chrono::steady_clock;
using SteadyInstant = SteadyClock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual SteadyInstant now() const = 0;
};

// The system's steady clock.
class SystemTime final : public TimeSource {
 public:
  SteadyInstant now() const override { return SteadyClock::now(); }
};

// One shared instance: runs without a clock of their own read this one.
inline const TimeSource& system_time() {
  static const SystemTime clock;
  return clock;
}

}  // namespace qv
