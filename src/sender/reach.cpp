#include "sender/reach.h"

#include <algorithm>
#include <utility>

namespace qv::sender {

namespace {

using net::NeighbourState;

// A probe toward a next hop without an entry makes the system create one at once; when a lookup
// this long after the probe left still finds none, the system sends through some other neighbour
// than the one looked at, and holding the receiver back would only starve it.
constexpr std::chrono::milliseconds kNoEntryAfterProbe{20};

}  // namespace

Reach::Decision Reach::decide(Clock::time_point now, bool probe_pending) {
  if (probe_asked_ && !probe_pending) {
    probe_asked_ = false;
    probe_taken_ = now;
  }
  if (state_ != NeighbourState::Absent) {
    unseen_ = false;
    probe_for_absent_ = false;
  }
  if (!hop || state_ == NeighbourState::Resolved) return {};
  if (state_ == NeighbourState::Absent && probe_for_absent_ && probe_taken_ &&
      state_seen_ >= *probe_taken_ + kNoEntryAfterProbe) {
    unseen_ = true;
  }
  if (unseen_) return {};

  // Not while the system is still asking: each probe would only wait beside the last one.
  Decision d{.held = true};
  if (state_ != NeighbourState::Resolving && !probe_asked_ && (!last_probe_ || now - *last_probe_ >= PROBE_INTERVAL)) {
    d.probe = true;
    probe_asked_ = true;
    probe_for_absent_ = state_ == NeighbourState::Absent;
    probe_taken_.reset();
    last_probe_ = now;
  }
  return d;
}

ReachWatch::ReachWatch(net::NeighbourTable table) : table_(std::move(table)) {}

Reach ReachWatch::look_up(const net::IpAddr& ip, Clock::time_point now) {
  Reach reach;
  if (auto hop = table_.next_hop(ip)) reach.hop = *hop;  // a failed lookup holds nothing back
  refresh_state(reach, now);
  return reach;
}

void ReachWatch::refresh_state(Reach& reach, Clock::time_point now) {
  if (!reach.hop) {
    reach.set_state(NeighbourState::Resolved, now);
    return;
  }
  auto state = table_.state(*reach.hop);
  reach.set_state(state ? *state : NeighbourState::Resolved, now);
}

void ReachWatch::add(const net::SocketAddr& addr, Reach reach, Clock::time_point now, ListenerMap::Locked& map) {
  auto [it, inserted] = receivers_.insert_or_assign(addr, std::move(reach));
  apply(addr, it->second, now, map);
}

void ReachWatch::take_notices(Clock::time_point now, ListenerMap& map) {
  if (!table_.read_notices(notices_)) next_full_ = now;  // some were lost: look everything up
  bool changed = false;
  for (const auto& notice : notices_) {
    for (auto& [addr, reach] : receivers_) {
      if (reach.hop == notice.hop) {
        reach.set_state(notice.state, now);
        changed = true;
      }
    }
  }
  if (changed) apply_all(now, map);
}

Clock::time_point ReachWatch::next_check() const {
  return any_held_ ? std::min(next_full_, next_held_) : next_full_;
}

void ReachWatch::check(Clock::time_point now, ListenerMap& map) {
  if (now >= next_full_) {
    for (auto& [addr, reach] : receivers_) {
      reach.hop.reset();
      if (auto hop = table_.next_hop(addr.ip)) reach.hop = *hop;
      refresh_state(reach, now);
    }
    next_full_ = now + FULL_RECHECK;
    next_held_ = now + HELD_RECHECK;
  } else if (any_held_ && now >= next_held_) {
    for (auto& [addr, reach] : receivers_) {
      if (reach.state() != NeighbourState::Resolved) refresh_state(reach, now);
    }
    next_held_ = now + HELD_RECHECK;
  } else {
    return;
  }
  apply_all(now, map);
}

void ReachWatch::apply_all(Clock::time_point now, ListenerMap& map) {
  auto locked = map.lock();
  any_held_ = false;
  for (auto& [addr, reach] : receivers_) apply(addr, reach, now, locked);
}

void ReachWatch::apply(const net::SocketAddr& addr, Reach& reach, Clock::time_point now, ListenerMap::Locked& map) {
  const auto d = reach.decide(now, map.probe_pending(addr));
  map.hold(addr, d.held);
  if (d.probe) map.request_probe(addr);
  any_held_ = any_held_ || d.held;
}

}  // namespace qv::sender
