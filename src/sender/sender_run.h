#pragma once

// One sender run as steps its thread takes: start-up, sending the packets the source has queued, and
// the timed work (capture watchdog, announces, status) as a function of the instant it is given.
// `run_sender` drives it from a thread; tests step it with a clock of their own.
//
// The loop (`loop`, `send_queued`, `step`) runs at real-time priority and paces the audio, so once
// start-up is done it keeps to these rules:
// - It takes no lock it could wait for. The listener map it takes only when the lock is free at
//   once (otherwise the previous packet's receivers and count stand in; the lock is also
//   priority-inheriting, and the control thread holds it only for in-memory work, reporting a
//   change once it has let it go). Every other hand-off is lock-free: the sample ring, the radio's
//   block queue, the announce targets, the relay state (read only when free), the meters and
//   counters, and the sink's `update`.
// - It never waits for another thread: no blocking send (sends are non-blocking; a full socket
//   counts as a failed send), no blocking queue, no join. Its only sleep is the idle wait for audio.
// - It allocates nothing in steady state: packet, address and status buffers are sized at start,
//   the broadcast addresses are looked up by the control thread, and the radio's blocks are all
//   made when it starts (an encoder that falls behind costs the radio samples, never an
//   allocation). Rare events (a watchdog reopen, the silence hint and relay state lines) may
//   allocate; a reopen may also wait for the sound server, as opening a stream does.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/ring.h"
#include "capture/capture.h"
#include "sender/control.h"
#include "sender/listener_map.h"
#include "sender/reports.h"
#include "sender/run_env.h"
#include "sys/sys.h"

namespace qv::sender {

struct ToneSourceState {
  float hz = 0.0f;
  capture::ToneThread thread;
};

struct CaptureSourceState {
  std::string source_name;
  capture::ChannelSelection selection;
  std::string channel_list_text;
  std::optional<std::string> device;  // as configured, for reopening
};

// Reopens a capture that stopped delivering, on the run's thread.
struct CaptureWatchdog {
  std::optional<capture::CaptureStream> stream;  // none: closed
  Clock::time_point next_try;
  int failed_tries = 0;
  uint64_t last_callbacks = 0;
  Clock::time_point last_change;
};

// Stepped from one thread at a time. `config` and `env` (with its clock) outlive it.
class SenderRun {
 public:
  SenderRun(const SenderConfig& config, StopFlag stop, SinkPtr sink, const RunEnv& env)
      : config_(config),
        stop_(std::move(stop)),
        sink_(std::move(sink)),
        env_(env),
        clock_(env.clock ? *env.clock : system_time()) {}

  ~SenderRun() { release(); }

  // Opens the source and the socket, starts the control thread and reports the start-up lines.
  Status start();
  // Sends every full packet the source has queued; how many.
  size_t send_queued();
  // The timed work due at `now`; the instant the next is due.
  Clock::time_point step(Clock::time_point now);
  // Sends and steps until `stop` is set, sleeping while the source has no full packet.
  void loop();
  // Reports the end, stops the control thread and releases everything.
  void teardown();

  // The receivers it sends to, shared with the control thread (tests hold its lock as that thread
  // does). Valid from `start` to `teardown`.
  ListenerMap& listener_map() { return *map_; }

 private:
  audio::Host& host() { return env_.host ? *env_.host : audio::default_host(); }
  Status open_source();
  Status open_socket();
  void send_packet();
  void watch_capture(Clock::time_point now);
  void send_announce();
  SourceInfo source_info() const;
  void release();

  const SenderConfig& config_;
  StopFlag stop_;
  SinkPtr sink_;
  const RunEnv& env_;
  const TimeSource& clock_;

  capture::MetersPtr meters_;
  std::unique_ptr<sys::KeepAwake> keep_awake_;
  bool is_gui_ = false;
  std::variant<std::monostate, ToneSourceState, CaptureSourceState> source_;
  audio::RingConsumer reader_;
  std::optional<CaptureWatchdog> watchdog_;
  protocol::StreamFormat format_;
  std::shared_ptr<net::UdpSocket> socket_;
  std::shared_ptr<ListenerMap> map_;
  std::shared_ptr<AnnounceTargets> announce_targets_;  // refreshed by the control thread
  std::thread control_;
  uint32_t stream_id_ = 0;
  std::vector<uint8_t> announce_;
  size_t frames_per_packet_ = 1;
  size_t samples_per_packet_ = 0;
  std::vector<float> samples_;
  std::vector<uint8_t> send_buffer_;
  std::vector<net::SocketAddr> addresses_;  // the receivers of the latest packet
  size_t held_back_ = 0;                      // receivers left out of it
  std::optional<net::SendBatch> fanout_;  // sized for MAX_LISTENERS once, at start
  uint32_t seq_ = 0;
  uint64_t position_ = 0;
  uint64_t packets_sent_ = 0;
  uint64_t send_errors_ = 0;
  std::optional<Clock::time_point> last_announce_;
  Clock::time_point last_status_;
  RadioPtr radio_;
  std::optional<SenderStatus> status_;
};

}  // namespace qv::sender
