#pragma once

// The receivers joined to one sender run (the control thread keeps them, the run sends to them).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/thread.h"
#include "net/net.h"

namespace qv::sender {

inline constexpr size_t MAX_LISTENERS = 128;

struct SocketAddrHash {
  size_t operator()(const net::SocketAddr& a) const noexcept;
};

enum class JoinResult { Added, Refreshed, Ignored };

// Address of every joined receiver with the instant of its latest join, behind one mutex. Shared by
// the run (copies the addresses for every packet, reads the size for its status, both only when
// the lock is free at once) and the control thread (joins, leaves, sweeps). Every operation goes
// through `lock()`, so a change and the count it leaves are read together; the control thread
// reports them once it has let the lock go.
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
    Locked(std::unique_lock<InheritingMutex> lock, ListenerMap& map) : lock_(std::move(lock)), map_(map) {}
    std::unique_lock<InheritingMutex> lock_;
    ListenerMap& map_;
  };

  ListenerMap() { entries_.reserve(MAX_LISTENERS); }
  Locked lock() { return Locked(std::unique_lock(mutex_), *this); }
  // The lock if it is free at once, else none: for the run's loop, which never waits.
  std::optional<Locked> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return std::nullopt;
    return Locked(std::move(lock), *this);
  }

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

}  // namespace qv::sender
