#pragma once

// How the engine's long runs report to their caller.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace qv {

// State of the internet link while going live.
struct OnlineState {
  enum class Kind { Connecting, Live, Retrying };
  Kind kind = Kind::Connecting;
  std::string problem;  // the last failure's text, for Retrying

  static OnlineState connecting() { return {Kind::Connecting, {}}; }
  static OnlineState live() { return {Kind::Live, {}}; }
  static OnlineState retrying(std::string why) { return {Kind::Retrying, std::move(why)}; }

  friend bool operator==(const OnlineState&, const OnlineState&) = default;
};

// Statistics handed to the sink with every status update. The default is the empty record.
struct LiveStats {
  std::vector<float> levels;  // peak per channel since the previous update, linear
  float level = 0.0f;         // largest entry of levels, NaN ignored
  std::optional<protocol::StreamFormat> stream;
  std::optional<std::string> radio_url;
  uint64_t radio_listeners = 0;
  std::optional<std::string> online_url;
  std::optional<OnlineState> online;
  uint64_t online_listeners = 0;
  uint64_t listeners = 0;
  bool playing = false;
  float buffer_ms = 0.0f;
  float target_ms = 0.0f;
  uint64_t lost = 0;
  uint64_t underruns = 0;
};

// The largest level, starting from 0.0 and ignoring NaN.
float max_level(const std::vector<float>& levels);

// Where a run reports: event lines, the status line with its statistics, and two questions.
// `event` may be called from several threads at once (the run, the sender's control thread, audio
// error callbacks): implementations must not call back into the engine from it. The texts and stats passed in are only valid for the call.
// Some callers run at real-time priority (the sender's loop, audio callbacks), so `event` and
// `update` must never wait for another thread (not even for a short lock that a slower thread may
// hold), and `update`, called by the sender's loop ten times a second, should not allocate once
// its copies have their size.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void event(const std::string& line) = 0;
  virtual void update(const std::string& status_line, const LiveStats& stats) = 0;
  virtual std::chrono::milliseconds interval() = 0;
  virtual void stopped() = 0;
  virtual bool is_gui() = 0;
};

using SinkPtr = std::shared_ptr<StatusSink>;

// One status update as a sink keeps it.
struct StatusRecord {
  // Sized once, when made, for any status line and channel count, so that filling a reused record
  // from the send loop never allocates, also when a line grows by a digit.
  StatusRecord() {
    line.reserve(512);
    stats.levels.reserve(64);
  }
  std::string line;
  LiveStats stats;
};

void emit_event(StatusSink& sink, std::string line);
void emit_status(StatusSink& sink, std::string line, const LiveStats& stats);

// The level readout: "{:>6.1} dBFS" of 20·log10(x), or "  -inf dBFS" at or below one millionth.
std::string level_text(float amplitude);

}  // namespace qv
