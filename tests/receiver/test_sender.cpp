/*
 * Runs the test tone sender. The constructor binds a UDP socket and starts a worker thread that
 * runs `loop()`. Each pass of the loop takes any join or leave datagram, sends an announce at most
 * once a second when a broadcast target is set, then makes up enough sine packets to match the
 * time elapsed on the clock. The public methods share the format, stream id, position and receiver
 * map with the loop through `mutex_`. The destructor sets `stop_` and joins the thread.
 */
#include "receiver/test_sender.h"

#include "core/clock.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace qv::testing {

using namespace std::chrono_literals;

TestSender::TestSender(TestSenderOptions options)
    : options_(std::move(options)), format_(options_.format), stream_id_(protocol::new_stream_id()) {
  auto socket = net::bind_udp(options_.port, 1 << 20);
  if (!socket) throw std::runtime_error(socket.error().text());
  socket_ = std::move(*socket);
  // With port 0 the system picks the port, so the bound address gives the real one; the option is
  // only the fallback.
  port_ = socket_.local_addr() ? socket_.local_addr()->port : options_.port;
  (void)socket_.set_broadcast(true);
  (void)socket_.set_read_timeout(1ms);
  // Started last, after every member the loop reads has been set.
  thread_ = std::thread([this] { loop(); });
}

TestSender::~TestSender() {
  stop_ = true;
  thread_.join();
}

void TestSender::restart(protocol::StreamFormat format) {
  std::lock_guard lock(mutex_);
  format_ = format;
  uint32_t id = protocol::new_stream_id();
  while (id == stream_id_) id = protocol::new_stream_id();
  stream_id_ = id;
  position_ = 0;
}

void TestSender::send_raw(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  for (const auto& [addr, unused] : receivers_) (void)socket_.send_to(bytes, addr);
}

size_t TestSender::receivers() const {
  std::lock_guard lock(mutex_);
  return receivers_.size();
}

std::vector<net::SocketAddr> TestSender::receiver_addrs() const {
  std::lock_guard lock(mutex_);
  std::vector<net::SocketAddr> out;
  for (const auto& [addr, unused] : receivers_) out.push_back(addr);
  return out;
}

uint32_t TestSender::stream_id() const {
  std::lock_guard lock(mutex_);
  return stream_id_;
}

uint64_t TestSender::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void TestSender::loop() {
  std::vector<uint8_t> buf(protocol::RECV_BUFFER_LEN), datagram;
  datagram.reserve(1500);
  std::vector<float> samples;
  uint32_t seq = 0;
  double sent_until = 0.0;  // stream seconds produced since the clock origin
  auto origin = Clock::now();
  auto next_announce = Clock::now();
  protocol::StreamFormat last_format = format_;
  std::optional<net::SocketAddr> broadcast;
  if (options_.announce_to) broadcast = net::parse_from(*options_.announce_to + ":" + std::to_string(net::DISCOVERY_PORT));

  while (!stop_) {
    if (auto dg = socket_.recv_from(buf); dg) {
      auto packet = protocol::decode_packet(std::span<const uint8_t>(buf.data(), dg->len));
      if (packet && std::holds_alternative<protocol::JoinPacket>(*packet)) {
        std::lock_guard lock(mutex_);
        // Keyed by address: a repeated join keeps one entry but still counts in `joins_`.
        receivers_[dg->from] = 1;
        ++joins_;
      } else if (packet && std::holds_alternative<protocol::LeavePacket>(*packet)) {
        std::lock_guard lock(mutex_);
        // A leave from an address that never joined is not counted.
        if (receivers_.erase(dg->from) > 0) ++leaves_;
      }
    }

    const auto now = Clock::now();
    if (broadcast && now >= next_announce) {
      std::lock_guard lock(mutex_);
      protocol::Announce a{options_.name, format_, stream_id_, port_};
      (void)socket_.send_to(protocol::encode_announce(a), *broadcast);
      next_announce = now + 1s;
    }

    // Held for the rest of the pass, so generation and sends never see a half-done `restart`.
    std::lock_guard lock(mutex_);
    // A new format restarts pacing, since `elapsed` is measured in the new rate.
    if (format_ != last_format) {
      last_format = format_;
      origin = now;
      sent_until = 0.0;
    }
    const double elapsed = std::chrono::duration<double>(now - origin).count();
    const uint32_t rate = format_.rate;
    const uint16_t frames = options_.frames;
    // At 48000 Hz and 128 frames a packet covers about 2.67 ms. If a pass comes 10 ms late, the
    // loop sends 4 packets (`sent_until` reaches 10.67 ms) to catch up.
    while (sent_until < elapsed) {
      samples.resize(size_t{frames} * format_.channels);
      for (uint16_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(position_ + i) / rate;
        const float v = options_.amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * options_.hz * t));
        for (uint16_t c = 0; c < format_.channels; ++c) samples[size_t{i} * format_.channels + c] = v;
      }
      protocol::AudioHeader h{format_, position_, stream_id_, seq++, frames};
      // While paused, `seq` and `position_` still advance.
      if (!paused_) {
        protocol::encode_audio(datagram, h, samples);
        for (const auto& [addr, unused] : receivers_) (void)socket_.send_to(datagram, addr);
      }
      position_ += frames;
      sent_until += static_cast<double>(frames) / rate;
    }
  }
}

}  // namespace qv::testing
