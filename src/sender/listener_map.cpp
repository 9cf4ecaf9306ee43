#include "sender/listener_map.h"

#include <array>
#include <cstdint>
#include <variant>

#include <fmt/format.h>

#include "protocol/protocol.h"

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
    it->second = now;
    return JoinResult::Refreshed;
  }
  if (entries.size() >= MAX_LISTENERS) return JoinResult::Ignored;
  entries.emplace(addr, now);
  return JoinResult::Added;
}

bool ListenerMap::Locked::leave(const net::SocketAddr& addr) { return map_.entries_.erase(addr) > 0; }

std::vector<net::SocketAddr> ListenerMap::Locked::expired_listeners(Clock::time_point now,
                                                                    Clock::duration timeout) const {
  std::vector<net::SocketAddr> out;
  for (const auto& [addr, last] : map_.entries_) {
    if (now - last > timeout) out.push_back(addr);
  }
  return out;
}

void ListenerMap::Locked::copy_addresses(std::vector<net::SocketAddr>& out) const {
  out.clear();
  for (const auto& entry : map_.entries_) out.push_back(entry.first);
}

Control::Control(std::shared_ptr<ListenerMap> map, SinkPtr sink, ControlTiming timing, Clock::time_point now)
    : map_(std::move(map)), sink_(std::move(sink)), timing_(timing), last_sweep_(now) {}

void Control::on_datagram(std::span<const uint8_t> bytes, const net::SocketAddr& from, Clock::time_point now) {
  if (bytes.size() > protocol::RECV_BUFFER_LEN) return;
  const auto packet = protocol::decode_packet(bytes);
  if (packet && std::holds_alternative<protocol::JoinPacket>(*packet)) {
    auto locked = map_->lock();
    if (locked.join(from, now) == JoinResult::Added) {
      sink_->event(fmt::format("+ {} joined ({} listening)", from.to_string(), locked.size()));
    }
  } else if (packet && std::holds_alternative<protocol::LeavePacket>(*packet)) {
    auto locked = map_->lock();
    if (locked.leave(from)) {
      sink_->event(fmt::format("- {} left ({} listening)", from.to_string(), locked.size()));
    }
  }
}

void Control::on_tick(Clock::time_point now) {
  if (now - last_sweep_ < timing_.sweep_interval) return;
  auto locked = map_->lock();
  for (const auto& addr : locked.expired_listeners(now, timing_.listener_timeout)) {
    locked.leave(addr);
    sink_->event(fmt::format("- {} timed out ({} listening)", addr.to_string(), locked.size()));
  }
  last_sweep_ = now;
}

void control_thread(StopFlag stop, std::shared_ptr<const net::UdpSocket> socket,
                    std::shared_ptr<ListenerMap> map, SinkPtr sink, ControlTiming timing, const TimeSource& clock) {
  // One byte more than any datagram of ours: a longer one fills it and is refused whole, instead of
  // being read cut down to a join or leave.
  std::array<uint8_t, protocol::RECV_BUFFER_LEN + 1> buf{};
  Control control(std::move(map), std::move(sink), timing, clock.now());
  while (!stop.is_set()) {
    // Receive errors, the read time-out included, only lead on to the sweep.
    if (auto got = socket->recv_from(std::span<uint8_t>(buf.data(), buf.size()))) {
      control.on_datagram(std::span<const uint8_t>(buf.data(), got->len), got->from, clock.now());
    }
    control.on_tick(clock.now());
  }
}

}  // namespace qv::sender
