#pragma once

// What a sender run takes from outside: its services (audio host, browser radio, addresses,
// clock) and its timing, made explicit so tests can point it at a fake audio host, a fake radio, or
// loopback in place of the broadcast addresses; and `run_sender` taking them.

#include <chrono>
#include <functional>
#include <vector>

#include "audio/audio.h"
#include "core/clock.h"
#include "net/net.h"
#include "sender/control.h"
#include "sender/reports.h"
#include "sender/sender.h"

namespace qv::sender {

// What the run times, besides the status interval its sink asks for. The defaults are the sender's.
struct Timing {
  // A capture with no data callback for longer than this is closed and reopened.
  std::chrono::milliseconds capture_stall{2000};
  // From closing a failed capture to the first try to open it again, then between tries.
  std::chrono::milliseconds first_reopen_delay{300};
  std::chrono::milliseconds reopen_interval{1000};
  std::chrono::milliseconds announce_interval{1000};
  // Longest sleep of the loop while waiting for audio: bounds how long a stop request goes unseen
  // when the source delivers nothing.
  std::chrono::milliseconds max_idle_wait{20};
  // Joins, leaves and the receiver time-out.
  ControlTiming control{};
};

// Room for bursts on the send socket; the system may grant less.
inline constexpr int SOCKET_SEND_BUFFER = 4 << 20;

struct RunEnv {
  // Where capture devices are looked up; null means the process's audio host.
  audio::Host* host = nullptr;
  RadioStarter start_radio = sender::start_radio;
  std::function<std::vector<net::IpAddr>()> local_addrs = [] { return net::local_ipv4_addrs(); };
  std::function<std::vector<net::IpAddr>()> broadcast_addrs = [] { return net::broadcast_addrs(); };
  uint16_t discovery_port = net::DISCOVERY_PORT;
  // Ask for real-time priority and keep the computer awake while sending.
  bool system_services = true;
  Timing timing{};
  // Where the run and its control thread read the time; null means the system's steady clock.
  const TimeSource* clock = nullptr;
  // Send buffer asked for on the run's socket; the system caps it (net.core.wmem_max). Tests ask
  // for the stock cap to see the run as it behaves on an untuned computer.
  int socket_send_buffer = SOCKET_SEND_BUFFER;
};

[[nodiscard]] Status run_sender(const SenderConfig& config, StopFlag stop, SinkPtr sink, const RunEnv& env);

}  // namespace qv::sender
