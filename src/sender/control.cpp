#include "sender/control.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "protocol/protocol.h"
#include "sender/reach.h"

namespace qv::sender {

void AnnounceTargets::refresh() {
  auto& addrs = addrs_.back();
  addrs.clear();
  for (const auto& ip : lookup_()) addrs.push_back(net::SocketAddr{ip, port_});
  addrs_.publish();
}

const std::vector<net::SocketAddr>& AnnounceTargets::current() {
  addrs_.take();
  return addrs_.front();
}

Control::Control(std::shared_ptr<ListenerMap> map, SinkPtr sink, ControlTiming timing, Clock::time_point now,
                 std::optional<net::NeighbourTable> neighbours, std::shared_ptr<AnnounceTargets> targets)
    : map_(std::move(map)),
      sink_(std::move(sink)),
      timing_(timing),
      last_sweep_(now),
      targets_(std::move(targets)),
      next_targets_(now + timing.targets_refresh) {
  if (neighbours) reach_ = std::make_unique<ReachWatch>(std::move(*neighbours));
}

Control::~Control() = default;

void Control::on_datagram(std::span<const uint8_t> bytes, const net::SocketAddr& from, Clock::time_point now) {
  if (bytes.size() > protocol::RECV_BUFFER_LEN) return;
  const auto packet = protocol::decode_packet(bytes);
  if (packet && std::holds_alternative<protocol::JoinPacket>(*packet)) {
    // Looked up before the map is locked; the receiver is held from its first packet on when its
    // next hop does not resolve.
    std::optional<Reach> looked;
    if (reach_ && !reach_->knows(from) && reach_->size() < MAX_LISTENERS) looked = reach_->look_up(from.ip, now);
    std::optional<std::string> line;
    {
      auto locked = map_->lock();
      if (locked.join(from, now) == JoinResult::Added) {
        if (looked) reach_->add(from, std::move(*looked), now, locked);
        line = fmt::format("+ {} joined ({} listening)", from.to_string(), locked.size());
      }
    }
    // Reported once the map is free again: whoever reads the line finds the receiver in the next
    // packet the loop sends, since the loop only ever tries the map's lock.
    if (line) sink_->event(*line);
  } else if (packet && std::holds_alternative<protocol::LeavePacket>(*packet)) {
    std::optional<std::string> line;
    {
      auto locked = map_->lock();
      if (locked.leave(from)) {
        if (reach_) reach_->forget(from);
        line = fmt::format("- {} left ({} listening)", from.to_string(), locked.size());
      }
    }
    if (line) sink_->event(*line);
  }
}

void Control::on_notices(Clock::time_point now) {
  if (reach_) reach_->take_notices(now, *map_);
}

void Control::on_tick(Clock::time_point now) {
  if (reach_) reach_->check(now, *map_);
  if (targets_ && now >= next_targets_) {
    targets_->refresh();
    next_targets_ = now + timing_.targets_refresh;
  }
  if (now - last_sweep_ < timing_.sweep_interval) return;
  std::vector<std::string> lines;
  {
    auto locked = map_->lock();
    for (const auto& addr : locked.expired_listeners(now, timing_.listener_timeout)) {
      locked.leave(addr);
      if (reach_) reach_->forget(addr);
      lines.push_back(fmt::format("- {} timed out ({} listening)", addr.to_string(), locked.size()));
    }
  }
  for (const auto& line : lines) sink_->event(line);
  last_sweep_ = now;
}

int Control::notice_fd() const { return reach_ ? reach_->notice_fd() : -1; }

std::chrono::milliseconds Control::wait_from(Clock::time_point now) const {
  if (!reach_) return timing_.read_timeout;
  const auto until_check = std::chrono::ceil<std::chrono::milliseconds>(reach_->next_check() - now);
  return std::clamp(until_check, std::chrono::milliseconds{0}, timing_.read_timeout);
}

void control_thread(StopFlag stop, std::shared_ptr<const net::UdpSocket> socket,
                    std::shared_ptr<ListenerMap> map, SinkPtr sink, ControlTiming timing, const TimeSource& clock,
                    std::optional<net::NeighbourTable> neighbours, std::shared_ptr<AnnounceTargets> targets) {
  // One byte more than any datagram of ours: a longer one fills it and is refused whole, instead of
  // being read cut down to a join or leave.
  std::array<uint8_t, protocol::RECV_BUFFER_LEN + 1> buf{};
  Control control(std::move(map), std::move(sink), timing, clock.now(), std::move(neighbours), std::move(targets));
  while (!stop.is_set()) {
    // Wait for a datagram or a neighbour notice, no longer than the next check is due.
    std::array<pollfd, 2> fds{{{socket->fd(), POLLIN, 0}, {control.notice_fd(), POLLIN, 0}}};
    const nfds_t count = control.notice_fd() >= 0 ? 2 : 1;
    const int ready = ::poll(fds.data(), count, static_cast<int>(control.wait_from(clock.now()).count()));
    if (ready > 0 && count == 2 && fds[1].revents != 0) control.on_notices(clock.now());
    // Receive errors only lead on to the tick.
    if (ready > 0 && fds[0].revents != 0) {
      if (auto got = socket->recv_from(std::span<uint8_t>(buf.data(), buf.size()))) {
        control.on_datagram(std::span<const uint8_t>(buf.data(), got->len), got->from, clock.now());
      }
    }
    control.on_tick(clock.now());
  }
}

}  // namespace qv::sender
