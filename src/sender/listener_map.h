#pragma once

// The receivers joined to one sender run, and the control thread that keeps them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/stop_flag.h"
#include "core/thread.h"
#include "net/net.h"
#include "status/status.h"

namespace qv::sender {

inline constexpr size_t MAX_LISTENERS = 128;

using Clock = std::chrono::steady_clock;

// What the control thread times. The defaults are the sender's.
struct ControlTiming {
  // A receiver whose latest join is more than this old is dropped.
  std::chrono::milliseconds listener_timeout{5000};
  // Time between two sweeps for silent receivers.
  std::chrono::milliseconds sweep_interval{1000};
  // The longest wait for a datagram, so a stop request is seen in time.
  std::chrono::milliseconds read_timeout{200};
};

struct SocketAddrHash {
  size_t operator()(const net::SocketAddr& a) const noexcept;
};

enum class JoinResult { Added, Refreshed, Ignored };

// Address of every joined receiver with the instant of its latest join, behind one mutex. Shared by
// the run (copies the addresses for every packet, reads the size for its status) and the control
// thread (joins, leaves, sweeps). Every operation goes through `lock()`, so a caller can report a
// change while the count it reports is still exact.
class ListenerMap {
 public:
  class Locked {
   public:
    // A known address is refreshed; a new one is added while fewer than 128 are held.
    JoinResult join(const net::SocketAddr& addr, Clock::time_point now);
    // True when the address was present.
    bool leave(const net::SocketAddr& addr);
    // Addresses whose latest join lies strictly more than `timeout` before `now`.
    std::vector<net::SocketAddr> expired_listeners(Clock::time_point now, Clock::duration timeout) const;
    size_t size() const { return map_.entries_.size(); }
    // Replaces `out` with every address; allocates nothing once `out` holds 128 places.
    void copy_addresses(std::vector<net::SocketAddr>& out) const;

   private:
    friend class ListenerMap;
    explicit Locked(ListenerMap& map) : lock_(map.mutex_), map_(map) {}
    std::unique_lock<InheritingMutex> lock_;
    ListenerMap& map_;
  };

  ListenerMap() { entries_.reserve(MAX_LISTENERS); }
  Locked lock() { return Locked(*this); }

 private:
  // The run (real-time) takes it for every packet; the control thread (normal priority) holds it
  // while it changes the map, and must not keep the run waiting when it is preempted there.
  InheritingMutex mutex_;
  std::unordered_map<net::SocketAddr, Clock::time_point, SocketAddrHash> entries_;
};

// The control thread's work as a function of the instants it is given: keeps `map` from joins and
// leaves, sweeps out silent receivers, and reports each change as an event line while holding the map.
class Control {
 public:
  Control(std::shared_ptr<ListenerMap> map, SinkPtr sink, ControlTiming timing, Clock::time_point now);

  // One datagram that arrived from `from`; anything but a join or leave no longer than any datagram
  // of ours changes nothing.
  void on_datagram(std::span<const uint8_t> bytes, const net::SocketAddr& from, Clock::time_point now);
  // Drops the receivers that went silent, when a sweep is due at `now`.
  void on_tick(Clock::time_point now);

 private:
  std::shared_ptr<ListenerMap> map_;
  SinkPtr sink_;
  ControlTiming timing_;
  Clock::time_point last_sweep_;
};

// Reads joins and leaves from the sender's socket until `stop` is set and hands them to a `Control`
// with the instants `clock` gives. The socket needs its read time-out (`timing.read_timeout`) set.
void control_thread(StopFlag stop, std::shared_ptr<const net::UdpSocket> socket,
                    std::shared_ptr<ListenerMap> map, SinkPtr sink, ControlTiming timing = {},
                    const TimeSource& clock = system_time());

}  // namespace qv::sender
