#pragma once

// Holding back the audio of receivers the system cannot reach. A datagram to an address whose next
// hop has no resolved link-layer address waits inside the system (up to about 200 KB per address,
// for about 3 s until resolution fails), charged to the sender's socket; a few receivers that left
// the network without a leave would fill the socket's buffer, and every other receiver's datagrams
// would then fail for seconds. So the control thread follows the system's neighbour table and
// marks such receivers held in the listener map; the run skips them (counting each skipped
// datagram as a send error) but for a probe now and then, which makes the system ask for the
// address again, so a receiver that comes back gets its audio again by itself.

#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "net/net.h"
#include "sender/listener_map.h"

namespace qv::sender {

// Least time between two probes of one held receiver.
inline constexpr std::chrono::seconds PROBE_INTERVAL{1};
// How often the next hops of held receivers are looked up again, besides the system's notices.
inline constexpr std::chrono::milliseconds HELD_RECHECK{100};
// How often every receiver's route and next hop are looked up again (routes change, notices get
// lost).
inline constexpr std::chrono::seconds FULL_RECHECK{1};

// What the watch knows of one receiver, and the rule that decides whether it is held.
struct Reach {
  // None: datagrams to it need no neighbour (or the lookup failed): never held.
  std::optional<net::NextHop> hop;

  net::NeighbourState state() const { return state_; }
  // The next hop's state as the system gave it at `at`.
  void set_state(net::NeighbourState state, Clock::time_point at) {
    state_ = state;
    state_seen_ = at;
  }

  struct Decision {
    bool held = false;
    bool probe = false;  // ask the run for one probe now
  };
  // `probe_pending`: the run has not yet sent the probe asked for last.
  Decision decide(Clock::time_point now, bool probe_pending);

 private:
  net::NeighbourState state_ = net::NeighbourState::Resolved;
  Clock::time_point state_seen_{};
  std::optional<Clock::time_point> last_probe_;  // when a probe was last asked for
  bool probe_asked_ = false;                     // asked, not yet seen taken by the run
  bool probe_for_absent_ = false;                // asked while the next hop had no entry
  std::optional<Clock::time_point> probe_taken_;
  bool unseen_ = false;  // a probe made no entry for this next hop: it is not the one the system uses
};

// Lives on the control thread. Looks up next hops outside the map's lock, and changes the map's
// flags under it.
class ReachWatch {
 public:
  explicit ReachWatch(net::NeighbourTable table);

  int notice_fd() const { return table_.notice_fd(); }
  bool knows(const net::SocketAddr& addr) const { return receivers_.contains(addr); }
  size_t size() const { return receivers_.size(); }
  // The next hop of an address that is about to join.
  Reach look_up(const net::IpAddr& ip, Clock::time_point now);
  // A receiver just added to the map (whose lock the caller holds): held from its first packet on
  // when its next hop does not resolve.
  void add(const net::SocketAddr& addr, Reach reach, Clock::time_point now, ListenerMap::Locked& map);
  void forget(const net::SocketAddr& addr) { receivers_.erase(addr); }
  // Applies the system's change notices.
  void take_notices(Clock::time_point now, ListenerMap& map);
  // Looks up what is due and applies the rule to every receiver.
  void check(Clock::time_point now, ListenerMap& map);
  // When `check` next has something to look up.
  Clock::time_point next_check() const;

 private:
  void refresh_state(Reach& reach, Clock::time_point now);
  void apply_all(Clock::time_point now, ListenerMap& map);
  void apply(const net::SocketAddr& addr, Reach& reach, Clock::time_point now, ListenerMap::Locked& map);

  net::NeighbourTable table_;
  std::unordered_map<net::SocketAddr, Reach, SocketAddrHash> receivers_;
  std::vector<net::NeighbourNotice> notices_;
  Clock::time_point next_full_{};
  Clock::time_point next_held_{};
  bool any_held_ = false;
};

}  // namespace qv::sender
