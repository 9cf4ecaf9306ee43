#pragma once

// Internals shared by the PulseAudio files of the audio layer (not part of the public interface).

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "core/clock.h"

namespace qv::audio::pulse {

// How long connecting, listing and building a stream may take before it counts as failed.
inline constexpr std::chrono::seconds kServerTimeout{5};

// A sink or source as the server describes it.
struct DeviceRecord {
  DeviceKind kind = DeviceKind::Input;
  std::string pa_name;
  std::string description;
  std::string monitor_source;  // sinks: the source that records what it plays
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool is_monitor = false;  // sources: the monitor of a sink
};

// The record of a sink or source as the server describes it.
DeviceRecord sink_record(const pa_sink_info& info);
DeviceRecord source_record(const pa_source_info& info);

// A device of the layer for a record (pulse_host.cpp).
DevicePtr make_device(DeviceRecord record);

// The streamable format reported for a server format: its own when it is one of ours, else the
// nearest wider one.
SampleFormat layer_format(pa_sample_format_t f);
// The server format a stream of ours is opened in; none for formats the server cannot carry.
std::optional<pa_sample_format_t> server_format(SampleFormat f);

ErrorKind error_kind(int pa_errno);
// An error value for a server error code: the kind's text for classified codes, else the server's.
Error error_from(int pa_errno);
StreamError stream_error_from(int pa_errno);

// A short-lived connection on the calling thread for listing devices and defaults.
class Query {
 public:
  Query();
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Status connect();
  Result<std::vector<DeviceRecord>> sinks();
  Result<std::vector<DeviceRecord>> sources();
  // Names of the default sink and source (empty when the server has none).
  Result<std::pair<std::string, std::string>> defaults();

 private:
  // Runs the loop until `done` is true; false on time-out or when the connection fails.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline);

  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// Builds a stream, paused, on its own connection and threaded main loop (pulse_stream.cpp).
Result<StreamPtr> build_stream(const DeviceRecord& device, bool capture, const StreamRequest& req,
                               std::variant<InputCallback, OutputCallback> data, ErrorCallback error);

}  // namespace qv::audio::pulse
