#include <cmath>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/thread.h"
#include "core/text.h"
#include "devices/devices.h"
#include "net/net.h"
#include "receiver/auto_latency.h"
#include "receiver/jitter.h"
#include "receiver/output.h"
#include "receiver/receiver.h"
#include "receiver/run.h"
#include "receiver/status_line.h"
#include "sys/sys.h"

namespace qv::receiver {
namespace {

using namespace std::chrono_literals;

// Far above any real device rate. A higher one would size a ring of gigabytes from one datagram.
constexpr uint32_t kMaxRate = 768000;
constexpr auto kReadTimeout = 200ms;
constexpr auto kSilenceAfter = 2s;

// Joins the sender once a second from the receiving socket (so the sender sends audio back to it)
// and leaves when the run stops. Owns its socket handle.
void keepalive_thread(net::SocketAddr sender, net::UdpSocket socket, StopFlag stop) {
  const auto join = protocol::encode_control(protocol::PacketType::Join);
  const auto leave = protocol::encode_control(protocol::PacketType::Leave);
  while (!stop.is_set()) {
    (void)socket.send_to(join, sender);
    for (int i = 0; i < 10 && !stop.is_set(); ++i) std::this_thread::sleep_for(100ms);
  }
  (void)socket.send_to(leave, sender);
  socket.close();
}

std::thread start_keepalive(const net::SocketAddr& sender, net::UdpSocket socket, const StopFlag& stop) {
  return spawn_named("keepalive", [sender, socket = std::make_shared<net::UdpSocket>(std::move(socket)), stop] {
    keepalive_thread(sender, std::move(*socket), stop);
  });
}

// Throws away whatever queued up in the socket while an output was being opened.
void drain(net::UdpSocket& socket, std::span<uint8_t> buf) {
  if (!socket.set_nonblocking(true)) return;
  while (socket.recv_from(buf)) {
  }
  (void)socket.set_nonblocking(false);
}

class Run {
 public:
  Run(audio::Host& host, const ReceiverConfig& config, StopFlag stop, SinkPtr sink)
      : host_(host), config_(config), stop_(std::move(stop)), sink_(std::move(sink)) {}

  Status run();

 private:
  Status receive_loop();
  void hand_over(const protocol::AudioHeader& header, std::span<const uint8_t> bytes);
  void refuse(const protocol::StreamFormat& format, uint64_t bytes);
  void housekeeping();
  void report_status(Instant now);

  audio::Host& host_;
  const ReceiverConfig& config_;
  StopFlag stop_;
  SinkPtr sink_;

  audio::DevicePtr device_;
  std::string device_name_;
  net::SocketAddr sender_;
  net::UdpSocket socket_;
  float current_target_ = AutoLatency::kInitialMs;
  std::optional<AutoLatency> auto_;
  std::vector<uint8_t> recv_buf_ = std::vector<uint8_t>(protocol::RECV_BUFFER_LEN);
  std::vector<float> samples_;
  ReceiveStats stats_;
  std::unique_ptr<ActiveOutput> output_;
  std::optional<Instant> previous_;
  uint64_t underrun_mark_ = 0;
  bool silent_ = false;
  bool refusal_reported_ = false;
  Instant last_status_;
};

Status Run::run() {
  raise_thread_priority();
  if (config_.latency_ms && !(*config_.latency_ms >= 2.0f && *config_.latency_ms <= 2000.0f)) {
    return fail("--latency must be between 2 and 2000 ms");
  }

  auto device = devices::find_output_device(host_, config_.device);
  if (!device) return fail(std::move(device.error()));
  device_ = std::move(*device);
  device_name_ = device_->name().value_or(config_.device.value_or(std::string()));

  std::string label;
  std::optional<net::SocketAddr> addr = config_.from ? net::parse_from(*config_.from) : std::nullopt;
  if (addr) {
    sender_ = *addr;
    label = "sender";
  } else {
    std::optional<std::string> filter;
    if (config_.from) {
      filter = to_lower(*config_.from);
      emit_event(*sink_, fmt::format("Looking for a sender named \"{}\" on the network...", *filter));
    } else {
      emit_event(*sink_, "Looking for a sender on the network... (or pass --from <ip>)");
    }
    auto found = net::find_sender(std::nullopt, stop_, filter);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return {};  // stopped while looking
    sender_ = (*found)->addr;
    label = fmt::format("\"{}\"", (*found)->announce.name);
  }
  if (config_.name) label = fmt::format("\"{}\"", *config_.name);

  sys::KeepAwake keep_awake("Receiving audio");

  auto socket = net::receiver_socket();
  if (!socket) return fail(std::move(socket.error()));
  socket_ = std::move(*socket);
  if (auto set = socket_.set_read_timeout(kReadTimeout); !set) return fail(std::move(set.error()));
  auto keepalive_socket = socket_.try_clone();
  if (!keepalive_socket) return fail(std::move(keepalive_socket.error()));

  std::thread keepalive = start_keepalive(sender_, std::move(*keepalive_socket), stop_);
  emit_event(*sink_, fmt::format("Listening to {} at {}", label, sender_.to_string()));

  if (!config_.latency_ms) {
    auto_.emplace(Clock::now());
    current_target_ = AutoLatency::kInitialMs;
  } else {
    current_target_ = *config_.latency_ms;
  }
  const std::string suffix = sink_->is_gui() ? "" : " Ctrl+C to stop.";
  if (auto_) {
    emit_event(*sink_, fmt::format("  playing into \"{}\", buffer automatic (starts at {} ms, grows if the network "
                                   "needs it).{}",
                                   device_name_, latency_text(AutoLatency::kInitialMs), suffix));
  } else {
    emit_event(*sink_, fmt::format("  playing into \"{}\", buffer fixed at {} ms.{}", device_name_,
                                   latency_text(*config_.latency_ms), suffix));
  }
  samples_.reserve(2048);
  last_status_ = Clock::now();

  if (auto looped = receive_loop(); !looped) {
    // The keepalive thread goes on joining until the caller sets the stop flag.
    keepalive.detach();
    return looped;
  }
  sink_->stopped();
  output_.reset();
  keepalive.join();  // it sends the leave
  socket_.close();
  return {};
}

Status Run::receive_loop() {
  while (!stop_.is_set()) {
    if (output_ && output_->writer.shared()->stream_error.load(std::memory_order_relaxed)) {
      output_.reset();
      emit_event(*sink_, fmt::format("↻ \"{}\" was reconfigured — reopening it", device_name_));
    }

    if (auto dg = socket_.recv_from(recv_buf_); dg && dg->from.ip == sender_.ip) {
      auto packet = protocol::decode_packet(std::span<const uint8_t>(recv_buf_.data(), dg->len));
      if (auto* audio = packet ? std::get_if<protocol::AudioPacket>(&*packet) : nullptr) {
        const protocol::AudioHeader& header = audio->header;
        if (header.format.channels > protocol::MAX_CHANNELS || header.format.rate > kMaxRate) continue;
        if (output_ && output_->writer.format() == header.format) {
          hand_over(header, audio->samples);
        } else if (const uint64_t bytes = ring_bytes(header.format, current_target_); bytes > MAX_RING_BYTES) {
          refuse(header.format, bytes);  // the current output, if any, stays
        } else {
          output_.reset();
          auto opened = open_output(*device_, device_name_, header.format, header.stream_id, current_target_, sink_);
          if (!opened) return fail(std::move(opened.error()));
          output_ = std::move(*opened);
          refusal_reported_ = false;
          emit_event(*sink_, fmt::format("▶ receiving {} → {}", header.format.log_text(), output_->description));
          drain(socket_, recv_buf_);
          previous_ = Clock::now();
          underrun_mark_ = 0;
          continue;
        }
      }
    }
    housekeeping();
  }
  return {};
}

void Run::hand_over(const protocol::AudioHeader& header, std::span<const uint8_t> bytes) {
  protocol::decode_samples(bytes, header.format.format, samples_);

  const size_t n = std::max<size_t>(header.format.channels, 1);
  if (stats_.levels.size() != n) stats_.levels.assign(n, 0.0f);
  for (size_t i = 0; i < samples_.size(); ++i) {
    const float m = std::fabs(samples_[i]);
    float& peak = stats_.levels[i % n];
    if (m > peak) peak = m;
  }

  output_->writer.write(header, samples_, stats_);

  const Instant now = Clock::now();
  if (previous_) {
    stats_.max_gap = std::max(stats_.max_gap, std::chrono::duration_cast<std::chrono::nanoseconds>(now - *previous_));
    if (auto_) {
      if (auto change = auto_->raise(now, *previous_)) {
        current_target_ = apply_latency(*change, &output_->writer, *sink_);
      }
    }
  }
  if (silent_) {
    emit_event(*sink_, "▶ audio resumed");
    silent_ = false;
  }
  previous_ = now;
}

// One line until an output opens again, however many costly datagrams or formats arrive.
void Run::refuse(const protocol::StreamFormat& format, uint64_t bytes) {
  if (refusal_reported_) return;
  refusal_reported_ = true;
  emit_event(*sink_, fmt::format("! can't play {}: its buffer would take {:.0f} MB (the limit is {:.0f} MB)",
                                 format.log_text(), static_cast<double>(bytes) / 1e6,
                                 static_cast<double>(MAX_RING_BYTES) / 1e6));
}

void Run::housekeeping() {
  const Instant now = Clock::now();
  if (output_ && auto_) {
    const uint64_t underruns = output_->writer.shared()->underruns.load(std::memory_order_relaxed);
    if (underruns > underrun_mark_) {
      auto_->arm(now);
      underrun_mark_ = underruns;
    }
  }
  if (!silent_ && previous_ && now - *previous_ > kSilenceAfter) {
    emit_event(*sink_, "… no audio for 2 s (sender stopped, or network trouble) — waiting");
    silent_ = true;
  }
  if (now - last_status_ < sink_->interval()) return;
  last_status_ = now;
  report_status(now);
  stats_.max_gap = std::chrono::nanoseconds::zero();
  std::fill(stats_.levels.begin(), stats_.levels.end(), 0.0f);
}

void Run::report_status(Instant now) {
  if (auto_) {
    if (auto change = auto_->lower(now)) {
      current_target_ = apply_latency(*change, output_ ? &output_->writer : nullptr, *sink_);
    }
  }
  if (!output_) {
    emit_status(*sink_, fmt::format("… waiting for audio from {}", sender_.to_string()), LiveStats{});
    return;
  }
  const StatusView view{output_->writer.format(), output_->writer.shared().get(), &stats_, auto_.has_value()};
  const LiveStats stats = live_stats(view);
  emit_status(*sink_, status_line(view), stats);
}

}  // namespace

Status run_receiver_on(audio::Host& host, const ReceiverConfig& config, StopFlag stop, SinkPtr sink) {
  Run run(host, config, std::move(stop), std::move(sink));
  return run.run();
}

Status run_receiver(const ReceiverConfig& config, StopFlag stop, SinkPtr sink) {
  return run_receiver_on(audio::default_host(), config, std::move(stop), std::move(sink));
}

}  // namespace qv::receiver
