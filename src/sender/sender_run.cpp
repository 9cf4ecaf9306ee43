#include "sender/sender_run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "audio/ring.h"
#include "capture/capture.h"
#include "core/thread.h"
#include "devices/devices.h"
#include "protocol/protocol.h"
#include "sender/listener_map.h"
#include "sys/sys.h"

namespace qv::sender {

namespace {

constexpr size_t kSendBufferBytes = protocol::AUDIO_HEADER_LEN + protocol::MAX_PAYLOAD;

std::string source_name_for(const std::optional<std::string>& device, const audio::Device& dev) {
  if (device && devices::is_all_sound(*device)) return std::string(devices::kAllSound);
  auto name = dev.name();
  if (name) return *name;
  // The device vanished between lookup and now; its configured name is the best we can show.
  return device.value_or("the default input");
}

}  // namespace

Status SenderRun::start() {
  if (env_.system_services) raise_thread_priority();
  meters_ = std::make_shared<capture::CaptureMeters>();
  if (env_.system_services) keep_awake_ = std::make_unique<sys::KeepAwake>("Streaming audio");
  is_gui_ = sink_->is_gui();

  if (auto s = open_source(); !s) return s;
  if (auto s = open_socket(); !s) return s;

  map_ = std::make_shared<ListenerMap>();
  announce_targets_ = std::make_shared<AnnounceTargets>(env_.broadcast_addrs, env_.discovery_port);
  announce_targets_->refresh();
  // Without the neighbour table (no route netlink here) every receiver is sent to, as it joined.
  auto neighbours = std::make_shared<std::optional<net::NeighbourTable>>();
  if (auto table = net::NeighbourTable::open()) neighbours->emplace(std::move(*table));
  control_ = spawn_named("send-control", [stop = stop_, socket = std::shared_ptr<const net::UdpSocket>(socket_),
                                           map = map_, sink = sink_, timing = env_.timing.control, clock = &clock_,
                                           neighbours, targets = announce_targets_] {
    control_thread(stop, socket, map, sink, timing, *clock, std::move(*neighbours), targets);
  });

  stream_id_ = protocol::new_stream_id();
  announce_ = protocol::encode_announce({config_.name, format_, stream_id_, config_.port});

  const SourceInfo info = source_info();
  StartReport report =
      report_sender_start(*sink_, is_gui_, config_, format_, info, config_.port, env_.start_radio, env_.local_addrs);
  radio_ = std::move(report.radio);

  frames_per_packet_ = protocol::frames_per_packet(format_.channels, config_.format,
                                                   static_cast<size_t>(std::min<uint64_t>(config_.max_frames, SIZE_MAX)));
  samples_per_packet_ = size_t{format_.channels} * frames_per_packet_;
  samples_.assign(samples_per_packet_, 0.0f);
  send_buffer_.reserve(kSendBufferBytes);
  addresses_.reserve(MAX_LISTENERS);
  fanout_.emplace(MAX_LISTENERS);

  const auto now = clock_.now();
  last_status_ = now;
  status_.emplace(silence_hint(info), std::move(report.radio_address), format_.channels, now);
  return {};
}

Status SenderRun::open_source() {
  if (config_.tone_hz) {
    auto tone = capture::start_tone(*config_.tone_hz, stop_, meters_);
    reader_ = std::move(tone.consumer);
    source_ = ToneSourceState{*config_.tone_hz, std::move(tone.thread)};
    format_ = {capture::kToneRate, capture::kToneChannels, config_.format};
    return {};
  }

  auto device = devices::find_input_device(host(), config_.device);
  if (!device) return fail(std::move(device.error()));
  CaptureSourceState cap;
  cap.source_name = source_name_for(config_.device, **device);
  cap.device = config_.device;
  auto cfg = capture::capture_config(**device);
  if (!cfg) return fail(cfg.error().context(fmt::format("can't read the format of '{}'", cap.source_name)));
  if (cfg->channels == 0) return fail(fmt::format("'{}' has no channels to capture", cap.source_name));
  auto selection = capture::parse_channel_list(config_.channels, cfg->channels);
  if (!selection) return fail(std::move(selection.error()));
  cap.selection = std::move(*selection);
  cap.channel_list_text = capture::channel_list_text(cap.selection);
  auto stream = capture::open_capture(**device, cap.selection, meters_, sink_);
  if (!stream) return fail(std::move(stream.error()));

  format_ = {stream->rate, static_cast<uint16_t>(cap.selection.size()), config_.format};
  reader_ = std::move(stream->consumer);
  const auto now = clock_.now();
  watchdog_.emplace();
  watchdog_->stream = std::move(*stream);
  watchdog_->next_try = now;
  watchdog_->last_change = now;
  source_ = std::move(cap);
  return {};
}

Status SenderRun::open_socket() {
  auto socket = net::open_udp_port(config_.port);
  if (!socket) {
    const uint16_t next = static_cast<uint16_t>(config_.port + 2);
    return fail(socket.error().context(fmt::format(
        "could not open UDP port {} — is another sender already running? Try --port {}", config_.port, next)));
  }
  (void)socket->set_send_buffer(env_.socket_send_buffer);
  if (auto s = socket->set_broadcast(true); !s) return s;
  if (auto s = socket->set_read_timeout(env_.timing.control.read_timeout); !s) return s;
  socket_ = std::make_shared<net::UdpSocket>(std::move(*socket));
  return {};
}

SourceInfo SenderRun::source_info() const {
  SourceInfo info;
  if (const auto* tone = std::get_if<ToneSourceState>(&source_)) {
    info.tone_hz = tone->hz;
  } else if (const auto* cap = std::get_if<CaptureSourceState>(&source_)) {
    info.source_name = cap->source_name;
    info.channel_list_text = cap->channel_list_text;
  }
  return info;
}

void SenderRun::loop() {
  while (!stop_.is_set()) {
    if (reader_.queued() >= samples_per_packet_) {
      send_packet();
      continue;
    }
    // The sleep is real time whatever clock the run reads.
    const auto real_now = Clock::now();
    const auto now = clock_.now();
    const auto due = step(now);
    // Sleep until the capture (or the tone) has a full packet, or the next timed work is due. The
    // limit keeps a stop request noticed while the source is silent.
    const auto wait = std::min<Clock::duration>(due - now, env_.timing.max_idle_wait);
    reader_.wait_until(samples_per_packet_, real_now + wait);
  }
}

size_t SenderRun::send_queued() {
  size_t sent = 0;
  while (reader_.queued() >= samples_per_packet_) {
    send_packet();
    ++sent;
  }
  return sent;
}

// Packet path: allocates nothing once the buffers have their capacity.
void SenderRun::send_packet() {
  reader_.pop(samples_.data(), samples_per_packet_);
  const std::span<const float> samples(samples_.data(), samples_per_packet_);
  if (radio_) radio_->push(format_.rate, format_.channels, samples);
  // While the control thread holds the map, the previous packet's receivers stand in: the loop
  // never waits for it, and a change reaches the next packet instead. A receiver held back (its
  // address does not resolve) counts as a failed send.
  if (auto locked = map_->try_lock()) held_back_ = locked->copy_send_list(addresses_);
  send_errors_ += held_back_;
  if (!addresses_.empty()) {
    protocol::AudioHeader header;
    header.format = format_;
    header.position = position_;
    header.stream_id = stream_id_;
    header.seq = seq_;
    header.frames = static_cast<uint16_t>(frames_per_packet_);
    protocol::encode_audio(send_buffer_, header, samples);
    // One datagram to every receiver in few system calls; a failing receiver is counted and the
    // others still get it.
    send_errors_ += fanout_->send(*socket_, send_buffer_, addresses_);
    ++packets_sent_;
  }
  ++seq_;
  position_ += frames_per_packet_;
}

Clock::time_point SenderRun::step(Clock::time_point now) {
  const auto& timing = env_.timing;
  if (watchdog_) watch_capture(now);
  if (!last_announce_ || now - *last_announce_ >= timing.announce_interval) {
    send_announce();
    last_announce_ = now;
  }
  const auto interval = sink_->interval();
  if (now - last_status_ >= interval) {
    status_->tick(now, *meters_, *map_, packets_sent_, send_errors_, format_, radio_.get(), *sink_);
    last_status_ = now;
  }
  auto due = std::min(*last_announce_ + timing.announce_interval, last_status_ + interval);
  if (watchdog_ && !watchdog_->stream) due = std::min(due, watchdog_->next_try);
  return due;
}

void SenderRun::send_announce() {
  // A failed announce is ignored; the batch send reports failures without allocating a text.
  (void)fanout_->send(*socket_, announce_, announce_targets_->current());
}

void SenderRun::watch_capture(Clock::time_point now) {
  auto& wd = *watchdog_;
  auto& cap = std::get<CaptureSourceState>(source_);
  if (wd.stream) {
    const uint64_t callbacks = meters_->callbacks.load(std::memory_order_relaxed);
    if (callbacks != wd.last_callbacks) {
      wd.last_callbacks = callbacks;
      wd.last_change = now;
    }
    if (now - wd.last_change > env_.timing.capture_stall || meters_->stream_error.load(std::memory_order_acquire)) {
      emit_event(*sink_, fmt::format("↻ {} stopped delivering audio (usually a DAW changing its sample rate) — "
                                     "reopening it",
                                     cap.source_name));
      wd.stream.reset();
      wd.failed_tries = 0;
      wd.next_try = now + env_.timing.first_reopen_delay;
    }
    return;
  }
  if (now < wd.next_try) return;
  wd.next_try = now + env_.timing.reopen_interval;
  auto device = devices::find_input_device(host(), cap.device);
  Result<capture::CaptureStream> opened =
      device ? capture::open_capture(**device, cap.selection, meters_, sink_) : fail(std::move(device.error()));
  if (!opened) {
    if (++wd.failed_tries == 3) {
      emit_event(*sink_, fmt::format("! can't reopen {} yet ({}) — retrying every second", cap.source_name,
                                     opened.error().text()));
    }
    return;
  }
  wd.last_callbacks = meters_->callbacks.load(std::memory_order_relaxed);
  wd.last_change = now;
  emit_event(*sink_, fmt::format("▶ capture restarted — {} at {} Hz", cap.source_name, opened->rate));
  reader_ = std::move(opened->consumer);
  if (opened->rate != format_.rate) {
    format_.rate = opened->rate;
    announce_ = protocol::encode_announce({config_.name, format_, stream_id_, config_.port});
  }
  wd.stream = std::move(*opened);
}

void SenderRun::teardown() {
  sink_->stopped();
  if (control_.joinable()) control_.join();
  release();
}

// Releases what the run holds, in the order the run was built backwards: reporting state and
// buffers, radio, announce, map and socket, source, ring and capture stream, then the keep-awake
// request. Also used when start-up fails part way (nothing then waits for the control thread,
// which was not started).
void SenderRun::release() {
  if (control_.joinable()) {
    // Only reached if start-up is abandoned after the thread started; it ends on the flag.
    stop_.set();
    control_.join();
  }
  status_.reset();
  samples_ = {};
  send_buffer_ = {};
  addresses_ = {};
  fanout_.reset();
  radio_.reset();
  announce_ = {};
  map_.reset();
  announce_targets_.reset();
  socket_.reset();
  source_ = std::monostate{};
  reader_ = audio::RingConsumer{};
  watchdog_.reset();
  keep_awake_.reset();
  meters_.reset();
}

Status run_sender(const SenderConfig& config, StopFlag stop, SinkPtr sink, const RunEnv& env) {
  SenderRun run(config, std::move(stop), std::move(sink), env);
  if (auto started = run.start(); !started) return started;
  run.loop();
  run.teardown();
  return {};
}

Status run_sender(const SenderConfig& config, StopFlag stop, SinkPtr sink) {
  const RunEnv env;
  return run_sender(config, std::move(stop), std::move(sink), env);
}

}  // namespace qv::sender
