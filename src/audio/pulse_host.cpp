/*
 * Exposes the sound server's sinks and sources through the audio layer's Host and Device
 * interfaces. Each PulseHost call opens a fresh pulse::Query on the calling thread, connects,
 * reads one listing (and, for the defaults, the server's default names) and wraps the
 * DeviceRecords it gets in PulseDevice objects. A PulseDevice keeps its record by value, so its
 * name and configuration come from what the server said at listing time. Building a stream hands
 * that record to pulse::build_stream. default_host hands out one PulseHost for the whole process.
 */
#include <fmt/format.h>

#include "audio/audio.h"
#include "audio/pulse_util.h"

namespace qv::audio {
namespace {

using pulse::DeviceRecord;

class PulseDevice : public Device {
 public:
  explicit PulseDevice(DeviceRecord r) : r_(std::move(r)) {}

  DeviceKind kind() const override { return r_.kind; }

  // Falls back to the server's internal name when the server gave no description; sink_record and
  // source_record turn a null description into an empty string.
  Result<std::string> name() const override { return r_.description.empty() ? r_.pa_name : r_.description; }

  Result<StreamConfig> default_input_config() const override {
    if (r_.kind != DeviceKind::Input) return fail("an output device has no input configuration");
    return config();
  }

  Result<StreamConfig> default_output_config() const override {
    if (r_.kind != DeviceKind::Output) return fail("an input device has no output configuration");
    return config();
  }

  // Unlike output, there is no kind check: for an output device build_stream records from its
  // monitor_source, so capturing from a sink is loopback of what it plays.
  Result<StreamPtr> build_input_stream(const StreamRequest& req, InputCallback data, ErrorCallback error) override {
    return pulse::build_stream(r_, true, req, std::move(data), std::move(error));
  }

  Result<StreamPtr> build_output_stream(const StreamRequest& req, OutputCallback data,
                                        ErrorCallback error) override {
    // Playback needs a sink, so an input device is refused with the OperationNotSupported text.
    if (r_.kind != DeviceKind::Output) return fail(std::string(error_kind_text(ErrorKind::OperationNotSupported)));
    return pulse::build_stream(r_, false, req, std::move(data), std::move(error));
  }

 private:
  // Reports the device's own channel count and rate, with its sample format widened by
  // layer_format to one the layer can stream.
  StreamConfig config() const {
    // The server gives no buffer-size range: streams ask for about 256 frames per period.
    return StreamConfig{static_cast<uint16_t>(r_.spec.channels), r_.spec.rate, pulse::layer_format(r_.spec.format),
                        std::nullopt};
  }

  DeviceRecord r_;
};

std::vector<DevicePtr> wrap(std::vector<DeviceRecord> records) {
  std::vector<DevicePtr> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(std::make_unique<PulseDevice>(std::move(r)));
  return out;
}

class PulseHost : public Host {
 public:
  Result<std::vector<DevicePtr>> input_devices() override {
    pulse::Query q;
    if (auto s = q.connect(); !s) return fail(s.error());
    auto sources = q.sources();
    if (!sources) return fail(sources.error());
    // Monitor sources are left out of the input list; their sinks can still be captured through
    // build_input_stream on the output device.
    std::erase_if(*sources, [](const DeviceRecord& r) { return r.is_monitor; });
    return wrap(std::move(*sources));
  }

  Result<std::vector<DevicePtr>> output_devices() override {
    pulse::Query q;
    if (auto s = q.connect(); !s) return fail(s.error());
    auto sinks = q.sinks();
    if (!sinks) return fail(sinks.error());
    return wrap(std::move(*sinks));
  }

  DevicePtr default_input_device() override {
    pulse::Query q;
    if (!q.connect()) return nullptr;
    auto names = q.defaults();
    // names->second is the default source's name; an empty name means the server has none, so
    // there is no device.
    if (!names || names->second.empty()) return nullptr;
    auto sources = q.sources();
    if (!sources) return nullptr;
    for (auto& r : *sources) {
      // A monitor chosen as the default source is not an input device: that is loopback capture.
      if (r.pa_name == names->second) return r.is_monitor ? nullptr : std::make_unique<PulseDevice>(std::move(r));
    }
    return nullptr;
  }

  DevicePtr default_output_device() override {
    pulse::Query q;
    if (!q.connect()) return nullptr;
    auto names = q.defaults();
    if (!names || names->first.empty()) return nullptr;
    auto sinks = q.sinks();
    if (!sinks) return nullptr;
    for (auto& r : *sinks)
      if (r.pa_name == names->first) return std::make_unique<PulseDevice>(std::move(r));
    return nullptr;
  }
};

}  // namespace

// Lets other files, such as the watching host, turn records they already hold into devices without
// a new query.
DevicePtr pulse::make_device(DeviceRecord record) { return std::make_unique<PulseDevice>(std::move(record)); }

Host& default_host() {
  // A function-local static: it is built on the first call and shared by every caller after that.
  static PulseHost host;
  return host;
}

}  // namespace qv::audio
