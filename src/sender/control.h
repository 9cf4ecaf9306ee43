#pragma once

// The control thread of a sender run: reads joins and leaves from the run's socket, keeps the
// listener map, drops receivers that fell silent, and reports each change as an event line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/stop_flag.h"
#include "core/triple_buffer.h"
#include "net/net.h"
#include "sender/listener_map.h"
#include "status/status.h"

namespace qv::sender {

// What the control thread times. The defaults are the sender's.
struct ControlTiming {
  // A receiver whose latest join is more than this old is dropped.
  std::chrono::milliseconds listener_timeout{5000};
  // Time between two sweeps for silent receivers.
  std::chrono::milliseconds sweep_interval{1000};
  // The longest wait for a datagram, so a stop request is seen in time.
  std::chrono::milliseconds read_timeout{200};
  // Time between two look-ups of the broadcast addresses for the announces.
  std::chrono::milliseconds targets_refresh{1000};
};

// Where the announces go. Finding the broadcast addresses reads every interface and allocates, so
// the control thread looks them up (once a second) and the run's loop reads the latest list
// without waiting or allocating.
class AnnounceTargets {
 public:
  AnnounceTargets(std::function<std::vector<net::IpAddr>()> lookup, uint16_t port)
      : lookup_(std::move(lookup)), port_(port) {}

  // Looks the addresses up again. One thread at a time: the run before it starts the control
  // thread, then the control thread.
  void refresh();
  // The addresses (with the discovery port) of the latest refresh. The run's thread only; no
  // lock, wait or allocation.
  const std::vector<net::SocketAddr>& current();

 private:
  std::function<std::vector<net::IpAddr>()> lookup_;
  uint16_t port_;
  TripleBuffer<std::vector<net::SocketAddr>> addrs_;
};

class ReachWatch;

// The control thread's work as a function of the instants it is given: keeps `map` from joins and
// leaves, sweeps out silent receivers, and reports each change as an event line once the map is free
// again (so the line is seen only when the sender's loop can already send to the change).
// With the neighbour table it also holds back the audio of receivers the system cannot resolve.
class Control {
 public:
  Control(std::shared_ptr<ListenerMap> map, SinkPtr sink, ControlTiming timing, Clock::time_point now,
          std::optional<net::NeighbourTable> neighbours = std::nullopt,
          std::shared_ptr<AnnounceTargets> targets = nullptr);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // One datagram that arrived from `from`; anything but a join or leave no longer than any datagram
  // of ours changes nothing.
  void on_datagram(std::span<const uint8_t> bytes, const net::SocketAddr& from, Clock::time_point now);
  // Applies the neighbour table's change notices (when `notice_fd()` is readable).
  void on_notices(Clock::time_point now);
  // Looks up the next hops and the announce targets that are due, and drops the receivers that
  // went silent when a sweep is due.
  void on_tick(Clock::time_point now);

  // The neighbour table's notice descriptor, or -1 without one.
  int notice_fd() const;
  // How long the thread may wait for a datagram from `now` before the next tick is due.
  std::chrono::milliseconds wait_from(Clock::time_point now) const;

 private:
  std::shared_ptr<ListenerMap> map_;
  SinkPtr sink_;
  ControlTiming timing_;
  Clock::time_point last_sweep_;
  std::unique_ptr<ReachWatch> reach_;  // none without the neighbour table
  std::shared_ptr<AnnounceTargets> targets_;
  Clock::time_point next_targets_;
};

// Reads joins and leaves from the sender's socket until `stop` is set and hands them to a `Control`
// with the instants `clock` gives. The socket needs its read time-out (`timing.read_timeout`) set.
void control_thread(StopFlag stop, std::shared_ptr<const net::UdpSocket> socket,
                    std::shared_ptr<ListenerMap> map, SinkPtr sink, ControlTiming timing = {},
                    const TimeSource& clock = system_time(),
                    std::optional<net::NeighbourTable> neighbours = std::nullopt,
                    std::shared_ptr<AnnounceTargets> targets = nullptr);

}  // namespace qv::sender
