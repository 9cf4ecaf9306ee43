#pragma once

// Helpers for the sender tests: a fake audio host whose capture streams are fed by a thread at the
// device's rate, and a test receiver on a UDP socket (the recording status sink is shared).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "audio/audio.h"
#include "core/clock.h"
#include "core/triple_buffer.h"
#include "core/unique_fd.h"
#include "net/net.h"
#include "protocol/protocol.h"
#include "sender/run_env.h"
#include "status/status.h"
#include "support/recording_sink.h"

namespace qv::sender_test {

using namespace std::chrono_literals;

using test::RecordingSink;

// A capture device of a fake audio host. Its streams are fed by a thread with a 1 kHz sine at 0.5
// in every channel, in 5 ms blocks paced by the clock; `freeze` stops the feeding (a stalled
// stream) and `fail` reports a stream error.
class FakeDeviceState {
 public:
  FakeDeviceState(std::string name, uint16_t channels, uint32_t rate)
      : name_(std::move(name)), channels_(channels), rate_(rate) {}

  std::string name() const { return name_; }
  uint16_t channels() const { return channels_; }
  uint32_t rate() const { return rate_.load(); }
  void set_rate(uint32_t rate) { rate_ = rate; }
  void freeze(bool on) { frozen_ = on; }
  bool frozen() const { return frozen_; }
  std::atomic<int> streams_built{0};

  // Reports an error on the newest stream.
  void fail(audio::ErrorKind kind) {
    audio::ErrorCallback cb;
    {
      std::lock_guard lock(mutex_);
      cb = error_;
    }
    if (cb) cb(audio::StreamError{kind, {}});
  }
  void set_error_callback(audio::ErrorCallback cb) {
    std::lock_guard lock(mutex_);
    error_ = std::move(cb);
  }

 private:
  std::string name_;
  uint16_t channels_;
  std::atomic<uint32_t> rate_;
  std::atomic<bool> frozen_{false};
  std::mutex mutex_;
  audio::ErrorCallback error_;
};

class FakeStream : public audio::Stream {
 public:
  FakeStream(std::shared_ptr<FakeDeviceState> dev, audio::InputFn<float> data, uint32_t rate, uint16_t channels)
      : dev_(std::move(dev)), data_(std::move(data)), rate_(rate), channels_(channels) {}
  ~FakeStream() override {
    running_ = false;
    if (feeder_.joinable()) feeder_.join();
  }
  Status play() override {
    running_ = true;
    feeder_ = std::thread([this] { feed(); });
    return {};
  }
  Status pause() override { return {}; }

 private:
  void feed() {
    const size_t block = rate_ / 200;
    std::vector<float> buf(block * channels_);
    const auto start = Clock::now();
    uint64_t frames = 0;
    double phase = 0.0;
    while (running_) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      while (running_ && frames + block <= static_cast<uint64_t>(elapsed * rate_)) {
        for (size_t f = 0; f < block; ++f) {
          const float s = static_cast<float>(0.5 * std::sin(2.0 * M_PI * phase));
          phase += 1000.0 / rate_;
          phase -= std::floor(phase);
          for (size_t c = 0; c < channels_; ++c) buf[f * channels_ + c] = s;
        }
        frames += block;
        if (!dev_->frozen()) data_(std::span<const float>(buf));
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  std::shared_ptr<FakeDeviceState> dev_;
  audio::InputFn<float> data_;
  uint32_t rate_;
  uint16_t channels_;
  std::atomic<bool> running_{false};
  std::thread feeder_;
};

class FakeDevice : public audio::Device {
 public:
  explicit FakeDevice(std::shared_ptr<FakeDeviceState> s) : s_(std::move(s)) {}
  audio::DeviceKind kind() const override { return audio::DeviceKind::Input; }
  Result<std::string> name() const override { return s_->name(); }
  Result<audio::StreamConfig> default_input_config() const override {
    return audio::StreamConfig{s_->channels(), s_->rate(), audio::SampleFormat::F32, std::nullopt};
  }
  Result<audio::StreamConfig> default_output_config() const override { return fail("not an output"); }
  Result<audio::StreamPtr> build_input_stream(const audio::StreamRequest& req, audio::InputCallback data,
                                              audio::ErrorCallback error) override {
    auto* fn = std::get_if<audio::InputFn<float>>(&data);
    if (!fn) return fail("the fake device streams 32-bit float only");
    s_->set_error_callback(std::move(error));
    ++s_->streams_built;
    return audio::StreamPtr(std::make_unique<FakeStream>(s_, std::move(*fn), req.rate, req.channels));
  }
  Result<audio::StreamPtr> build_output_stream(const audio::StreamRequest&, audio::OutputCallback,
                                               audio::ErrorCallback) override {
    return fail("not an output");
  }

 private:
  std::shared_ptr<FakeDeviceState> s_;
};

// A host with at most one input device, which a test can unplug and plug in again.
class FakeHost : public audio::Host {
 public:
  explicit FakeHost(std::shared_ptr<FakeDeviceState> dev) : dev_(std::move(dev)) {}
  void plug(bool present) { present_ = present; }

  Result<std::vector<audio::DevicePtr>> input_devices() override {
    std::vector<audio::DevicePtr> out;
    if (present_) out.push_back(std::make_unique<FakeDevice>(dev_));
    return out;
  }
  Result<std::vector<audio::DevicePtr>> output_devices() override { return std::vector<audio::DevicePtr>{}; }
  audio::DevicePtr default_input_device() override {
    return present_ ? std::make_unique<FakeDevice>(dev_) : nullptr;
  }
  audio::DevicePtr default_output_device() override { return nullptr; }

 private:
  std::shared_ptr<FakeDeviceState> dev_;
  std::atomic<bool> present_{true};
};

// A UDP port that was free a moment ago.
inline uint16_t free_udp_port() {
  auto s = net::UdpSocket::open_v4();
  if (!s || !s->bind(net::SocketAddr{net::IpAddr::v4(127, 0, 0, 1), 0})) return 0;
  auto local = s->local_addr();
  return local ? local->port : 0;
}

// A TCP port on every address that was free a moment ago (for the radio's listening server).
inline uint16_t free_tcp_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// Keeps updates as the window's sink does: copied into reused slots, so the sink itself allocates
// nothing once they have their size. Events are rare and kept in full.
class SlotSink : public StatusSink {
 public:
  explicit SlotSink(std::chrono::milliseconds interval = 100ms) : interval_(interval) {}

  void event(const std::string& line) override {
    std::lock_guard lock(mutex_);
    events_.push_back(line);
  }
  void update(const std::string& line, const LiveStats& stats) override {
    auto& slot = latest_.back();
    slot.line = line;
    slot.stats = stats;
    latest_.publish();
    updates_.fetch_add(1);
  }
  std::chrono::milliseconds interval() override { return interval_; }
  void stopped() override {}
  bool is_gui() override { return true; }

  bool has_event(std::string_view part) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(events_, [&](const std::string& e) { return e.find(part) != std::string::npos; });
  }
  bool wait_event(std::string_view part, std::chrono::milliseconds limit) {
    for (const auto end = Clock::now() + limit; !has_event(part); std::this_thread::sleep_for(5ms)) {
      if (Clock::now() >= end) return false;
    }
    return true;
  }
  uint64_t updates() const { return updates_.load(); }

 private:
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  TripleBuffer<StatusRecord> latest_;
  std::atomic<uint64_t> updates_{0};
};

// Sets the flag and joins the thread when it goes out of scope, so a failed assertion still stops
// the run it started.
struct StopAndJoin {
  StopFlag& stop;
  std::thread& thread;
  ~StopAndJoin() {
    stop.set();
    thread.join();
  }
};

// A datagram with the instant the system took it in, on the system's wall clock as the system
// stamped it (converting it would add the test thread's own delays; only differences are used).
struct StampedDatagram {
  std::vector<uint8_t> bytes;
  std::chrono::system_clock::time_point arrived;
};

// Asks the system to note when each datagram arrives (see receive_stamped).
inline void stamp_arrivals(const net::UdpSocket& socket) {
  const int on = 1;
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// The next datagram within `limit` with its arrival instant. Arrival stamps
// come from the system, so a test thread that wakes late does not show up as a late datagram.
inline std::optional<StampedDatagram> receive_stamped(const net::UdpSocket& socket, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::vector<uint8_t> buf(protocol::RECV_BUFFER_LEN);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  while (Clock::now() < end) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket.fd(), &msg, 0);
    if (n < 0) continue;
    StampedDatagram out{std::vector<uint8_t>(buf.begin(), buf.begin() + n), std::chrono::system_clock::now()};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec wall;
      std::memcpy(&wall, CMSG_DATA(c), sizeof wall);
      out.arrived = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(wall.tv_sec) +
                                                                          std::chrono::nanoseconds(wall.tv_nsec)));
    }
    return out;
  }
  return std::nullopt;
}

// A receiver's socket: sends joins and leaves, takes the datagrams that come back. Its receive
// buffer is the real receiver's (4 MiB), so a test thread that is held up for a while on a loaded
// machine finds the stream waiting rather than cut.
class TestReceiver {
 public:
  explicit TestReceiver(net::SocketAddr sender, net::IpAddr bind_ip = net::IpAddr::v4(127, 0, 0, 1))
      : sender_(sender) {
    auto s = net::UdpSocket::open_v4();
    if (s && s->bind(net::SocketAddr{bind_ip, 0}) && s->set_read_timeout(50ms)) socket_ = std::move(*s);
    (void)socket_.set_recv_buffer(net::RECEIVER_RECV_BUFFER);
    stamp_arrivals(socket_);
  }
  bool ok() const { return socket_.valid(); }
  // Receives stop waiting at all (for draining many sockets in turn).
  void set_nonblocking() { (void)socket_.set_nonblocking(true); }
  net::SocketAddr local() const { return socket_.local_addr().value_or(net::SocketAddr{}); }
  void join() const { send(protocol::encode_control(protocol::PacketType::Join)); }
  void leave() const { send(protocol::encode_control(protocol::PacketType::Leave)); }
  void send(const std::vector<uint8_t>& bytes) const { (void)socket_.send_to(bytes, sender_); }

  // The next datagram within `limit` (its bytes), or none.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    std::vector<uint8_t> buf(protocol::RECV_BUFFER_LEN);
    while (Clock::now() < end) {
      auto got = socket_.recv_from(buf);
      if (got) {
        buf.resize(got->len);
        return buf;
      }
    }
    return std::nullopt;
  }
  // The next datagram within `limit` with its arrival instant.
  std::optional<StampedDatagram> receive_stamped(std::chrono::milliseconds limit) const {
    return sender_test::receive_stamped(socket_, limit);
  }
  // Drops what is waiting now (stops at the first wait, or after 200 ms of a steady stream).
  void drain() const {
    std::vector<uint8_t> buf(protocol::RECV_BUFFER_LEN);
    const auto end = Clock::now() + 200ms;
    while (Clock::now() < end && socket_.recv_from(buf)) {
    }
  }

 private:
  net::SocketAddr sender_;
  net::UdpSocket socket_;
};

// Follows one receiver's audio datagrams: checks that each is well formed and continues the one
// before, and gathers the first channel's samples to measure the tone.
struct StreamCheck {
  size_t packets = 0;
  size_t bad = 0;         // malformed, or of another size/format/stream than the first
  size_t gaps = 0;        // seq or position not following the previous datagram
  std::optional<protocol::AudioHeader> first, last;
  size_t bytes = 0;       // size of the first datagram
  std::vector<float> channel0;

  // Takes one datagram; false when it is not an audio datagram.
  bool add(const std::vector<uint8_t>& d) {
    auto packet = protocol::decode_packet(d);
    const auto* audio = packet ? std::get_if<protocol::AudioPacket>(&*packet) : nullptr;
    if (!audio) return false;
    const auto& h = audio->header;
    if (!first) {
      first = h;
      bytes = d.size();
    } else if (d.size() != bytes || h.stream_id != first->stream_id || !(h.format == last->format) ||
               h.frames != first->frames) {
      ++bad;
    } else if (h.seq != last->seq + 1 || h.position != last->position + last->frames) {
      ++gaps;
    }
    last = h;
    ++packets;
    std::vector<float> samples;
    protocol::decode_samples(audio->samples, h.format.format, samples);
    for (size_t i = 0; i < samples.size(); i += h.format.channels) channel0.push_back(samples[i]);
    return true;
  }

  float peak() const {
    float p = 0;
    for (float v : channel0) p = std::max(p, std::fabs(v));
    return p;
  }
  // Frequency from rising zero crossings of the first channel.
  double frequency() const {
    if (!last || channel0.size() < 2) return 0.0;
    size_t first_cross = 0, last_cross = 0, crossings = 0;
    for (size_t i = 1; i < channel0.size(); ++i) {
      if (channel0[i - 1] < 0.0f && channel0[i] >= 0.0f) {
        if (crossings == 0) first_cross = i;
        last_cross = i;
        ++crossings;
      }
    }
    if (crossings < 2) return 0.0;
    return (crossings - 1) * double(last->format.rate) / double(last_cross - first_cross);
  }
};

// A sender run environment on loopback without the system's services: announces go to 127.0.0.1 on
// a free port, and no address counts as this computer's own.
inline sender::RunEnv loopback_env() {
  sender::RunEnv env;
  env.broadcast_addrs = [] { return std::vector<net::IpAddr>{net::IpAddr::v4(127, 0, 0, 1)}; };
  env.local_addrs = [] { return std::vector<net::IpAddr>{}; };
  env.discovery_port = free_udp_port();
  env.system_services = false;
  return env;
}

// Receives until `check` holds `count` audio datagrams or `limit` has passed, joining again every
// second. Counting datagrams rather than watching a window keeps the result free of how much CPU
// time the test thread got.
inline void listen_for(const TestReceiver& r, StreamCheck& check, size_t count, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  auto next_join = Clock::now() + 1s;
  while (check.packets < count && Clock::now() < end) {
    if (auto d = r.receive(50ms)) check.add(*d);
    if (Clock::now() >= next_join) {
      r.join();
      next_join += 1s;
    }
  }
}

// Receives for `span`, following the stream in `check` and joining again every second.
inline void listen(const TestReceiver& r, StreamCheck& check, std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  auto next_join = Clock::now() + 1s;
  while (Clock::now() < end) {
    if (auto d = r.receive(50ms)) check.add(*d);
    if (Clock::now() >= next_join) {
      r.join();
      next_join += 1s;
    }
  }
}

}  // namespace qv::sender_test
