#pragma once

// One receiver run as steps its thread takes: start-up (device, sender, socket, joining), each
// datagram, and the timed work (silence, status, the automatic buffer) as a function of the instant
// it is given. `run_receiver` drives it from a thread; tests step it with a clock of their own.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "protocol/protocol.h"
#include "receiver/auto_latency.h"
#include "receiver/jitter.h"
#include "receiver/output.h"
#include "receiver/run_env.h"
#include "sys/sys.h"

namespace qv::receiver {

// Stepped from one thread at a time. `config` and `env` outlive it; so does `env.clock`, which the
// joining thread reads until the stop flag is set.
class ReceiverRun {
 public:
  ReceiverRun(audio::Host& host, const ReceiverConfig& config, StopFlag stop, SinkPtr sink, const RunEnv& env);
  ~ReceiverRun();

  // Finds the output device and the sender, opens the socket and starts joining the sender. False
  // when stopped while looking for the sender.
  Result<bool> start();
  // One datagram that arrived from `from` at `now`: true when the timed work follows it, false when
  // the loop reads on at once (a datagram wider than any stream, or one that opened an output). Fails
  // only when an output can't be opened.
  Result<bool> on_datagram(std::span<const uint8_t> bytes, const net::SocketAddr& from, Instant now);
  // The timed work due at `now`.
  void step(Instant now);
  // Receives and steps until `stop` is set.
  Status loop();
  // Reports the end, closes the output and leaves the sender.
  void finish();

  // Where joins go and audio comes from.
  const net::SocketAddr& sender() const { return sender_; }
  // The run's socket (bound on start).
  const net::UdpSocket& socket() const { return socket_; }

 private:
  void check_output();
  void hand_over(const protocol::AudioHeader& header, std::span<const uint8_t> bytes, Instant now);
  void refuse(const protocol::StreamFormat& format, const std::string& why);
  void report_status(Instant now);

  audio::Host& host_;
  const ReceiverConfig& config_;
  StopFlag stop_;
  SinkPtr sink_;
  const RunEnv& env_;
  const TimeSource& clock_;

  std::optional<sys::KeepAwake> keep_awake_;
  audio::DevicePtr device_;
  std::string device_name_;
  net::SocketAddr sender_;
  net::UdpSocket socket_;
  std::thread keepalive_;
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

}  // namespace qv::receiver
