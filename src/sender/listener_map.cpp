/*
 * Implements the listener map's operations and the hash that keys its entries by socket address.
 * Every operation runs on a Locked handle, so the map's mutex is held for its whole length. Join
 * and leave come from the control thread, and so does the sweep list. Hold and request_probe set
 * per-entry flags that copy_send_list reads to decide which addresses the run's next packet goes
 * to.
 */
#include "sender/listener_map.h"

#include <algorithm>
#include <cstdint>


namespace qv::sender {

// IPv4 addresses start from their own bits; IPv6 addresses start from a fixed seed and fold in
// each byte. The port is then mixed in, and the final shift-and-multiply rounds spread every input
// bit over the whole 64-bit value.
size_t SocketAddrHash::operator()(const net::SocketAddr& a) const noexcept {
  // Mix address and port with a 64-bit multiplier so neighbouring ports land far apart.
  uint64_t h = a.ip.is_v4() ? a.ip.v4_bits() : 0x9e3779b97f4a7c15ULL;
  if (a.ip.is_v6()) {
    for (uint8_t b : a.ip.v6_bytes()) h = (h ^ b) * 0x100000001b3ULL;
  }
  // Shifting left by 16 leaves the low 16 bits free for the port, so an IPv4 address's bits and
  // its port do not overlap before the final mixing.
  h = (h << 16) ^ a.port;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

JoinResult ListenerMap::Locked::join(const net::SocketAddr& addr, Clock::time_point now) {
  auto& entries = map_.entries_;
  // A known address is refreshed before the cap is checked, so a receiver already in a full map of
  // 128 keeps its place while a 129th new one is ignored.
  if (auto it = entries.find(addr); it != entries.end()) {
    it->second.last_join = now;
    return JoinResult::Refreshed;
  }
  if (entries.size() >= MAX_LISTENERS) return JoinResult::Ignored;
  entries.emplace(addr, Entry{.last_join = now});
  return JoinResult::Added;
}

bool ListenerMap::Locked::leave(const net::SocketAddr& addr) { return map_.entries_.erase(addr) > 0; }

std::vector<net::SocketAddr> ListenerMap::Locked::expired_listeners(Clock::time_point now,
                                                                    Clock::duration timeout) const {
  std::vector<net::SocketAddr> out;
  for (const auto& [addr, entry] : map_.entries_) {
    // The comparison is strict: with a 5000 ms timeout, an entry joined exactly 5000 ms ago stays,
    // and one joined 5001 ms ago is returned.
    if (now - entry.last_join > timeout) out.push_back(addr);
  }
  return out;
}

size_t ListenerMap::Locked::copy_send_list(std::vector<net::SocketAddr>& out) {
  out.clear();
  size_t left_out = 0;
  for (auto& [addr, entry] : map_.entries_) {
    // A held entry with a probe due goes into this one packet and its flag is cleared, so
    // probe_pending turns false and the reach rule sees the probe as taken. For example, two free
    // entries and one held entry without a probe give two addresses and a return value of 1.
    if (!entry.held || entry.probe_due) {
      out.push_back(addr);
      entry.probe_due = false;
    } else {
      ++left_out;
    }
  }
  return left_out;
}

void ListenerMap::Locked::hold(const net::SocketAddr& addr, bool held) {
  // An address no longer in the map, such as one that left between a lookup and this call, is
  // ignored.
  if (auto it = map_.entries_.find(addr); it != map_.entries_.end()) it->second.held = held;
}

void ListenerMap::Locked::request_probe(const net::SocketAddr& addr) {
  if (auto it = map_.entries_.find(addr); it != map_.entries_.end()) it->second.probe_due = true;
}

bool ListenerMap::Locked::probe_pending(const net::SocketAddr& addr) const {
  auto it = map_.entries_.find(addr);
  return it != map_.entries_.end() && it->second.probe_due;
}

}  // namespace qv::sender
