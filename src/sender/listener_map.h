#pragma once

// The receivers joined to one sender run, and the control thread that keeps them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/stop_flag.h"
#include "core/thread.h"
#include "net/net.h"
#include "status/status.h"

namespace qv::sender {

inline constexpr size_t MAX_LISTENERS = 128;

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

class ReachWatch;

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
    // Replaces `out` with the addresses the next packet goes to: every receiver not held back, and
    // each held one that is due a probe (once). Returns how many held receivers it leaves out.
    // Allocates nothing once `out` holds 128 places.
    size_t copy_send_list(std::vector<net::SocketAddr>& out);
    // Holds back (or lets through again) the audio of a receiver whose next hop does not resolve.
    void hold(const net::SocketAddr& addr, bool held);
    // A held receiver gets the next packet all the same, once: the datagram that makes the system
    // try its address again.
    void request_probe(const net::SocketAddr& addr);
    // True while a requested probe has not gone into a packet yet.
    bool probe_pending(const net::SocketAddr& addr) const;

   private:
    friend class ListenerMap;
    explicit Locked(ListenerMap& map) : lock_(map.mutex_), map_(map) {}
    std::unique_lock<InheritingMutex> lock_;
    ListenerMap& map_;
  };

  ListenerMap() { entries_.reserve(MAX_LISTENERS); }
  Locked lock() { return Locked(*this); }

 private:
  struct Entry {
    Clock::time_point last_join;
    bool held = false;       // its next hop does not resolve: its audio is held back
    bool probe_due = false;  // held, but the next packet goes to it all the same
  };
  // The run (real-time) takes it for every packet; the control thread (normal priority) holds it
  // while it changes the map, and must not keep the run waiting when it is preempted there.
  InheritingMutex mutex_;
  std::unordered_map<net::SocketAddr, Entry, SocketAddrHash> entries_;
};

// The control thread's work as a function of the instants it is given: keeps `map` from joins and
// leaves, sweeps out silent receivers, and reports each change as an event line while holding the map.
// With the neighbour table it also holds back the audio of receivers the system cannot resolve.
class Control {
 public:
  Control(std::shared_ptr<ListenerMap> map, SinkPtr sink, ControlTiming timing, Clock::time_point now,
          std::optional<net::NeighbourTable> neighbours = std::nullopt);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // One datagram that arrived from `from`; anything but a join or leave no longer than any datagram
  // of ours changes nothing.
  void on_datagram(std::span<const uint8_t> bytes, const net::SocketAddr& from, Clock::time_point now);
  // Applies the neighbour table's change notices (when `notice_fd()` is readable).
  void on_notices(Clock::time_point now);
  // Looks up the next hops that are due, and drops the receivers that went silent when a sweep is due.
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
};

// Reads joins and leaves from the sender's socket until `stop` is set and hands them to a `Control`
// with the instants `clock` gives. The socket needs its read time-out (`timing.read_timeout`) set.
void control_thread(StopFlag stop, std::shared_ptr<const net::UdpSocket> socket,
                    std::shared_ptr<ListenerMap> map, SinkPtr sink, ControlTiming timing = {},
                    const TimeSource& clock = system_time(),
                    std::optional<net::NeighbourTable> neighbours = std::nullopt);

}  // namespace qv::sender
