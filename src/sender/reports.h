#pragma once

// What a sender run tells its caller: the start-up lines (with the browser radio's start), the
// periodic status line with its statistics, the one-time silence hint and the relay's state changes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "core/error.h"
#include "net/net.h"
#include "online/online.h"
#include "protocol/protocol.h"
#include "sender/listener_map.h"
#include "sender/sender.h"
#include "status/status.h"

namespace qv::sender {

// Silence is a level at or below this (linear amplitude).
inline constexpr float SILENCE_LEVEL = 0.00001f;
// How long only silence may come before the hint is shown.
inline constexpr std::chrono::seconds SILENCE_HINT_AFTER{15};

// The browser radio as the run uses it. The real one wraps radio::Radio; tests drive a fake.
class RadioLink {
 public:
  virtual ~RadioLink() = default;
  // Called with the samples of every packet, from the run's thread only.
  virtual void push(uint32_t rate, uint32_t channels, std::span<const float> samples) = 0;
  virtual std::vector<std::string> page_urls() const = 0;
  virtual std::optional<online::OnlineInfo> online() const = 0;
  // The same into `into`, false when not going live; for the run's loop, which must not wait or
  // allocate. The default goes through `online()`.
  virtual bool online_into(online::OnlineInfo& into) const {
    auto info = online();
    if (info) into = std::move(*info);
    return info.has_value();
  }
  virtual uint64_t listener_count() const = 0;
};
using RadioPtr = std::unique_ptr<RadioLink>;
using RadioStarter = std::function<Result<RadioPtr>(std::optional<uint16_t> port,
                                                    std::optional<online::OnlineSettings> online,
                                                    std::string name)>;

// Starts the real browser radio.
Result<RadioPtr> start_radio(std::optional<uint16_t> port, std::optional<online::OnlineSettings> online,
                             std::string name);

// What the start-up lines and the hint say about the source.
struct SourceInfo {
  std::optional<float> tone_hz;     // a test tone of this frequency, else a capture device
  std::string source_name;          // capture: "All sound on this computer" or the device's name
  std::string channel_list_text;    // capture: "1-2", "3,4"
};

struct StartReport {
  RadioPtr radio;                           // none without one or when it failed to start
  std::optional<std::string> radio_address; // the first page address, when there is one
};

// Reports the start-up lines in order ("Sending", source, radio, address, terminal hint), starting
// the radio with `start` when browser listening or going live was asked for. `local_addrs` gives
// this computer's LAN addresses for the address line.
StartReport report_sender_start(StatusSink& sink, bool is_gui, const SenderConfig& config,
                                const protocol::StreamFormat& format, const SourceInfo& source,
                                uint16_t port, const RadioStarter& start,
                                const std::function<std::vector<net::IpAddr>()>& local_addrs);

// The hint shown once when a capture stays silent; none for the test tone.
std::optional<std::string> silence_hint(const SourceInfo& source);

// The test tone's frequency as the shortest decimal that reads back as the same float ("440", "440.5").
std::string tone_text(float hz);

// The reporting state of one run, on the run's thread. An update builds its line and statistics in
// buffers made at start: in steady state it allocates nothing (the hint and relay lines, once each
// per change, do).
class SenderStatus {
 public:
  SenderStatus(std::optional<std::string> hint, std::optional<std::string> radio_address,
               uint16_t channels, Clock::time_point loop_start);

  // One status update: the hint and relay lines when due, then one `update` with the status line.
  void tick(Clock::time_point now, capture::CaptureMeters& meters, ListenerMap& map, uint64_t packets_sent,
            uint64_t send_errors, const protocol::StreamFormat& format, const RadioLink* radio,
            StatusSink& sink);

  bool hint_shown() const { return hint_shown_; }

 private:
  std::optional<std::string> hint_;
  bool hint_shown_ = false;
  Clock::time_point last_sound_;
  std::optional<OnlineState> last_online_;
  std::optional<std::string> radio_address_;
  size_t peak_count_;
  uint64_t listeners_ = 0;  // the receivers' count last read
  // Reused by every update.
  std::string line_;
  LiveStats stats_;
  online::OnlineInfo online_;
};

}  // namespace qv::sender
