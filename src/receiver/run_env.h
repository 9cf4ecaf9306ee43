#pragma once

// The receiver run with its outside services made explicit, so tests can play into devices of their
// own and step its timing with a clock of their own.

#include <chrono>

#include "audio/audio.h"
#include "core/clock.h"
#include "receiver/receiver.h"

namespace qv::receiver {

// What the run times, besides the status interval its sink asks for. The defaults are the receiver's.
struct Timing {
  // The longest wait for a datagram, so the run sees a stop request and its timed work in time.
  std::chrono::milliseconds read_timeout{200};
  // No datagram for longer than this, after audio came, is reported as silence.
  std::chrono::milliseconds silence_after{2000};
  // Joins go to the sender this often, keeping this receiver on its list.
  std::chrono::milliseconds join_interval{1000};
  // The longest sleep of the joining thread, so it sees a stop request in time.
  std::chrono::milliseconds join_poll{100};
};

struct RunEnv {
  // Where the output device is looked up; null means the process's audio host.
  audio::Host* host = nullptr;
  Timing timing{};
  // Where the run and its joining thread read the time; null means the system's steady clock.
  const TimeSource* clock = nullptr;
  // Ask for real-time priority and keep the computer awake while receiving.
  bool system_services = true;
};

[[nodiscard]] Status run_receiver(const ReceiverConfig& config, StopFlag stop, SinkPtr sink, const RunEnv& env);

}  // namespace qv::receiver
