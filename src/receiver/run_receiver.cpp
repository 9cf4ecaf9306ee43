/*
 * Runs one receiver session. start() finds the device and sender, opens a socket with a read
 * timeout, and spawns a thread that keeps joining the sender from a clone of that socket. loop()
 * alternates between reading one datagram and doing the timed work until the stop flag is set.
 * on_datagram routes audio to the open output, refuses formats no device plays, or reopens the
 * output when the format changes. step() feeds underruns to the automatic buffer, reports silence
 * once, and emits status on the sink's interval. finish() runs after loop() and joins the thread,
 * which sends the leave.
 */
#include "receiver/receiver_run.h"

#include <algorithm>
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
#include "receiver/status_line.h"

namespace qv::receiver {
namespace {

// Joins the sender every `timing.join_interval` from the receiving socket (so the sender sends audio
// back to it) and leaves when the run stops. Owns its socket handle.
void keepalive_thread(net::SocketAddr sender, net::UdpSocket socket, StopFlag stop, Timing timing,
                      const TimeSource& clock) {
  const auto join = protocol::encode_control(protocol::PacketType::Join);
  const auto leave = protocol::encode_control(protocol::PacketType::Leave);
  // Starting from now makes the first join go out at once.
  auto next = clock.now();
  while (!stop.is_set()) {
    const auto now = clock.now();
    if (now >= next) {
      (void)socket.send_to(join, sender);
      next = now + timing.join_interval;
    }
    // Sleeps no longer than join_poll, so a stop is seen within that time. With 1000 ms and 100
    // ms, there are about ten wakes per join.
    std::this_thread::sleep_for(std::min<Clock::duration>(next - now, timing.join_poll));
  }
  (void)socket.send_to(leave, sender);
  socket.close();
}

// Throws away whatever queued up in the socket while an output was being opened.
void drain(net::UdpSocket& socket, std::span<uint8_t> buf) {
  // If non-blocking mode can't be set, nothing is drained, since a blocking read would wait out
  // the timeout.
  if (!socket.set_nonblocking(true)) return;
  // Reads until a receive fails, which in non-blocking mode means the queue is empty.
  while (socket.recv_from(buf)) {
  }
  (void)socket.set_nonblocking(false);
}

}  // namespace

ReceiverRun::ReceiverRun(audio::Host& host, const ReceiverConfig& config, StopFlag stop, SinkPtr sink,
                         const RunEnv& env)
    : host_(host),
      config_(config),
      stop_(std::move(stop)),
      sink_(std::move(sink)),
      env_(env),
      clock_(env.clock ? *env.clock : system_time()) {}

ReceiverRun::~ReceiverRun() {
  // Only when the run failed: the joining thread goes on until the caller sets the stop flag.
  if (keepalive_.joinable()) keepalive_.detach();
}

Result<bool> ReceiverRun::start() {
  if (env_.system_services) raise_thread_priority();
  // The negated range test also rejects NaN.
  if (config_.latency_ms && !(*config_.latency_ms >= 2.0f && *config_.latency_ms <= 2000.0f)) {
    return fail("--latency must be between 2 and 2000 ms");
  }

  auto device = devices::find_output_device(host_, config_.device);
  if (!device) return fail(std::move(device.error()));
  device_ = std::move(*device);
  // Falls back to the configured device name, then to an empty name.
  device_name_ = device_->name().value_or(config_.device.value_or(std::string()));

  std::string label;
  // Text that parses as an address is used directly. Any other text becomes a lowercased name
  // filter for discovery.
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
    // A stop during discovery is success, not an error, and no joining thread exists yet.
    if (!*found) return false;  // stopped while looking
    sender_ = (*found)->addr;
    label = fmt::format("\"{}\"", (*found)->announce.name);
  }
  // A configured name replaces the label in both cases.
  if (config_.name) label = fmt::format("\"{}\"", *config_.name);

  if (env_.system_services) keep_awake_.emplace("Receiving audio");

  auto socket = net::receiver_socket();
  if (!socket) return fail(std::move(socket.error()));
  socket_ = std::move(*socket);
  // The timeout bounds each read, so loop() reaches stop checks and timed work even without
  // traffic.
  if (auto set = socket_.set_read_timeout(env_.timing.read_timeout); !set) return fail(std::move(set.error()));
  // Joins go out from a clone of the receiving socket, so the sender sends audio to the port being
  // read.
  auto keepalive_socket = socket_.try_clone();
  if (!keepalive_socket) return fail(std::move(keepalive_socket.error()));

  keepalive_ = spawn_named("keepalive", [sender = sender_,
                                         socket = std::make_shared<net::UdpSocket>(std::move(*keepalive_socket)),
                                         stop = stop_, timing = env_.timing, clock = &clock_] {
    keepalive_thread(sender, std::move(*socket), stop, timing, *clock);
  });
  emit_event(*sink_, fmt::format("Listening to {} at {}", label, sender_.to_string()));

  const Instant now = clock_.now();
  if (!config_.latency_ms) {
    auto_.emplace(now);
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
  // Starting the status timer here puts the first status line one interval after start-up.
  last_status_ = now;
  return true;
}

Status ReceiverRun::loop() {
  while (!stop_.is_set()) {
    check_output();
    // A failed read, such as a timeout, falls through to the timed work.
    if (auto dg = socket_.recv_from(recv_buf_)) {
      auto timed = on_datagram(std::span<const uint8_t>(recv_buf_.data(), dg->len), dg->from, clock_.now());
      // Only a failure to open an output ends the loop with an error.
      if (!timed) return fail(std::move(timed.error()));
      if (!*timed) continue;
    }
    step(clock_.now());
  }
  return {};
}

void ReceiverRun::check_output() {
  // When the stream has reported an error, the output is dropped. The next datagram then reopens
  // it, because no output is open.
  if (output_ && output_->writer.shared()->stream_error.load(std::memory_order_relaxed)) {
    output_.reset();
    emit_event(*sink_, fmt::format("↻ \"{}\" was reconfigured — reopening it", device_name_));
  }
}

Result<bool> ReceiverRun::on_datagram(std::span<const uint8_t> bytes, const net::SocketAddr& from, Instant now) {
  // Only the IP address is compared, not the port. Datagrams from other hosts still let the timed
  // work run.
  if (from.ip != sender_.ip) return true;
  check_output();
  auto packet = protocol::decode_packet(bytes);
  auto* audio = packet ? std::get_if<protocol::AudioPacket>(&*packet) : nullptr;
  if (!audio) return true;
  const protocol::AudioHeader& header = audio->header;
  // Wider than any stream: ignored without a trace, not even the timed work, so a flood of them
  // costs no more than reading it.
  if (header.format.channels > protocol::MAX_CHANNELS) return false;
  // The same format goes to the writer. A format no device plays is refused. Any other format
  // replaces the output, which is released before the new open.
  if (output_ && output_->writer.format() == header.format) {
    hand_over(header, audio->samples, now);
  } else if (auto why = refusal(header.format)) {
    refuse(header.format, *why);  // the current output, if any, stays
  } else {
    output_.reset();
    auto opened = open_output(*device_, device_name_, header.format, header.stream_id, current_target_, sink_);
    if (!opened) return fail(std::move(opened.error()));
    output_ = std::move(*opened);
    // Cleared so a later refusal is reported again.
    refusal_reported_ = false;
    emit_event(*sink_, fmt::format("▶ receiving {} → {}", header.format.log_text(), output_->description));
    if (socket_.valid()) drain(socket_, recv_buf_);
    // Taken after opening and draining, so the open time counts neither as a gap nor as silence.
    previous_ = clock_.now();
    // The new output has fresh shared counters, so the underrun mark starts again from zero.
    underrun_mark_ = 0;
    // Read on first (what queued meanwhile was dropped): the timed work can wait.
    return false;
  }
  return true;
}

void ReceiverRun::hand_over(const protocol::AudioHeader& header, std::span<const uint8_t> bytes, Instant now) {
  protocol::decode_samples(bytes, header.format.format, samples_);

  // Peaks are kept per channel by interleave index. In stereo, even samples go to slot 0 and odd
  // samples to slot 1. The slots are reset when the channel count changes.
  const size_t n = std::max<size_t>(header.format.channels, 1);
  if (stats_.levels.size() != n) stats_.levels.assign(n, 0.0f);
  for (size_t i = 0; i < samples_.size(); ++i) {
    const float m = std::fabs(samples_[i]);
    float& peak = stats_.levels[i % n];
    if (m > peak) peak = m;
  }

  output_->writer.write(header, samples_, stats_);

  if (previous_) {
    // The gap is the time between consecutive handed-over datagrams, and the same pair of instants
    // drives raising the automatic target.
    stats_.max_gap = std::max(stats_.max_gap, std::chrono::duration_cast<std::chrono::nanoseconds>(now - *previous_));
    if (auto_) {
      if (auto change = auto_->raise(now, *previous_)) {
        // The returned target is kept so a reopened output starts from it.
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

// One line until an output opens again, however many refused datagrams or formats arrive.
void ReceiverRun::refuse(const protocol::StreamFormat& format, const std::string& why) {
  if (refusal_reported_) return;
  refusal_reported_ = true;
  emit_event(*sink_, fmt::format("! can't play {}: {}", format.log_text(), why));
}

void ReceiverRun::step(Instant now) {
  check_output();
  if (output_ && auto_) {
    const uint64_t underruns = output_->writer.shared()->underruns.load(std::memory_order_relaxed);
    // Arms the automatic buffer once for each new batch of underruns. The mark keeps the same ones
    // from arming it again.
    if (underruns > underrun_mark_) {
      auto_->arm(now);
      underrun_mark_ = underruns;
    }
  }
  // Silence is reported once and stays set until hand_over sees audio again.
  if (!silent_ && previous_ && now - *previous_ > env_.timing.silence_after) {
    emit_event(*sink_, fmt::format("… no audio for {} s (sender stopped, or network trouble) — waiting",
                                   std::chrono::duration_cast<std::chrono::seconds>(env_.timing.silence_after).count()));
    silent_ = true;
  }
  if (now - last_status_ < sink_->interval()) return;
  last_status_ = now;
  report_status(now);
  // Max gap and peaks restart after each report, so each line covers one interval.
  stats_.max_gap = std::chrono::nanoseconds::zero();
  std::fill(stats_.levels.begin(), stats_.levels.end(), 0.0f);
}

void ReceiverRun::report_status(Instant now) {
  if (auto_) {
    // Lowering is checked only at status time and still runs with no output open, where the writer
    // passed is null.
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

void ReceiverRun::finish() {
  sink_->stopped();
  // The output closes before the join. finish() follows loop(), which returns normally only once
  // stop is set, so the thread ends.
  output_.reset();
  if (keepalive_.joinable()) keepalive_.join();  // it sends the leave
  socket_.close();
}

Status run_receiver(const ReceiverConfig& config, StopFlag stop, SinkPtr sink, const RunEnv& env) {
  ReceiverRun run(env.host ? *env.host : audio::default_host(), config, std::move(stop), std::move(sink), env);
  auto started = run.start();
  if (!started) return fail(std::move(started.error()));
  if (!*started) return {};
  // On failure finish() is skipped, and the destructor detaches the joining thread.
  if (auto looped = run.loop(); !looped) return looped;
  run.finish();
  return {};
}

Status run_receiver(const ReceiverConfig& config, StopFlag stop, SinkPtr sink) {
  const RunEnv env;
  return run_receiver(config, std::move(stop), std::move(sink), env);
}

}  // namespace qv::receiver
