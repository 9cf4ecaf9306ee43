#include "sender/listener_map.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <variant>

#include <fmt/format.h>

#include "protocol/protocol.h"
#include "sender/reach.h"

namespace qv::sender {

size_t SocketAddrHash::operator()(const net::SocketAddr& a) const noexcept {
  // Mix address and port with a 64-bit multiplier so neighbouring ports land far apart.
  uint64_t h = a.ip.is_v4() ? a.ip.v4_bits() : 0x9e3779b97f4a7c15ULL;
  if (a.ip.is_v6()) {
    for (uint8_t b : a.ip.v6_bytes()) h = (h ^ b) * 0x100000001b3ULL;
  }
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
  if (auto it = entries.find(addr); it != entries.end()) {
    it->second.last_join = now;
    return JoinResult::Refreshed;
  }
  if (entries.size() >= MAX_LISTENERS) return JoinResult::Ignored;
  entries.emplace(addr, Entry{.last_join = now});
  return JoinResult::Added;
}

bool ListenerMap::Locked::leave(const net::SocketAddr& addr) { return map_.entries_.erase(addr) > 0; }

std::vector<net::SocketAddr> ListenerMap::Locked::expired_listeners(Clock::time_point now) const {
  std::vector<net::SocketAddr> out;
  for (const auto& [addr, entry] : map_.entries_) {
    if (now - entry.last_join > LISTENER_TIMEOUT) out.push_back(addr);
  }
  return out;
}

size_t ListenerMap::Locked::copy_send_list(std::vector<net::SocketAddr>& out) {
  out.clear();
  size_t left_out = 0;
  for (auto& [addr, entry] : map_.entries_) {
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
  if (auto it = map_.entries_.find(addr); it != map_.entries_.end()) it->second.held = held;
}

void ListenerMap::Locked::request_probe(const net::SocketAddr& addr) {
  if (auto it = map_.entries_.find(addr); it != map_.entries_.end()) it->second.probe_due = true;
}

bool ListenerMap::Locked::probe_pending(const net::SocketAddr& addr) const {
  auto it = map_.entries_.find(addr);
  return it != map_.entries_.end() && it->second.probe_due;
}

namespace {

// Waits for a datagram on the socket or a neighbour notice, at most the read time-out and no later
// than the next check is due. True when a datagram waits.
bool wait_for_input(const net::UdpSocket& socket, ReachWatch& reach, ListenerMap& map) {
  const auto now = Clock::now();
  const auto until_check = std::chrono::ceil<std::chrono::milliseconds>(reach.next_check() - now);
  const auto wait = std::clamp(until_check, std::chrono::milliseconds{0}, CONTROL_READ_TIMEOUT);
  std::array<pollfd, 2> fds{{{socket.fd(), POLLIN, 0}, {reach.notice_fd(), POLLIN, 0}}};
  const nfds_t count = reach.notice_fd() >= 0 ? 2 : 1;
  const int ready = ::poll(fds.data(), count, static_cast<int>(wait.count()));
  if (ready <= 0) return false;
  if (count == 2 && fds[1].revents != 0) reach.take_notices(Clock::now(), map);
  return fds[0].revents != 0;
}

}  // namespace

void control_thread(StopFlag stop, std::shared_ptr<const net::UdpSocket> socket,
                    std::shared_ptr<ListenerMap> map, SinkPtr sink,
                    std::optional<net::NeighbourTable> neighbours) {
  std::optional<ReachWatch> reach;
  if (neighbours) reach.emplace(std::move(*neighbours));
  // One byte more than any datagram of ours: a longer one fills it and is refused whole, instead of
  // being read cut down to a join or leave.
  std::array<uint8_t, protocol::RECV_BUFFER_LEN + 1> buf{};
  auto last_sweep = Clock::now();
  while (!stop.is_set()) {
    // Receive errors, the read time-out included, only lead on to the sweep.
    const bool readable = reach ? wait_for_input(*socket, *reach, *map) : true;
    auto got = readable ? socket->recv_from(std::span<uint8_t>(buf.data(), buf.size()))
                        : Result<net::Datagram>(fail(Error::timeout("nothing to read")));
    if (got && got->len <= protocol::RECV_BUFFER_LEN) {
      const auto packet = protocol::decode_packet(std::span<const uint8_t>(buf.data(), got->len));
      if (packet && std::holds_alternative<protocol::JoinPacket>(*packet)) {
        // Looked up before the map is locked; the receiver is held from its first packet on when
        // its next hop does not resolve.
        std::optional<Reach> looked;
        if (reach && !reach->knows(got->from) && reach->size() < MAX_LISTENERS) looked = reach->look_up(got->from.ip);
        auto locked = map->lock();
        if (locked.join(got->from, Clock::now()) == JoinResult::Added) {
          if (looked) reach->add(got->from, std::move(*looked), Clock::now(), locked);
          sink->event(fmt::format("+ {} joined ({} listening)", got->from.to_string(), locked.size()));
        }
      } else if (packet && std::holds_alternative<protocol::LeavePacket>(*packet)) {
        auto locked = map->lock();
        if (locked.leave(got->from)) {
          if (reach) reach->forget(got->from);
          sink->event(fmt::format("- {} left ({} listening)", got->from.to_string(), locked.size()));
        }
      }
    }
    if (reach) reach->check(Clock::now(), *map);
    const auto now = Clock::now();
    if (now - last_sweep >= SWEEP_INTERVAL) {
      auto locked = map->lock();
      for (const auto& addr : locked.expired_listeners(now)) {
        locked.leave(addr);
        if (reach) reach->forget(addr);
        sink->event(fmt::format("- {} timed out ({} listening)", addr.to_string(), locked.size()));
      }
      last_sweep = Clock::now();
    }
  }
}

}  // namespace qv::sender
