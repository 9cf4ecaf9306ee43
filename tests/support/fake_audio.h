/*
 * Implements audio::Host, Device and Stream without hardware. FakeHost builds new FakeDevice
 * objects from its specs on every listing or default query, and each device copies its spec.
 * Because the spec's log is a shared_ptr, every copy writes builds, the latest request and the
 * callbacks into one place. A stream also holds that log, counting itself in `live` from
 * construction to destruction. A test lets the code under test build a stream through the fake,
 * then calls feed, pull or fail on the log to act as the audio backend would.
 */
#pragma once

// A fake audio layer for unit tests (header-only; link qv_audio). A `FakeHost` hands out fresh
// `FakeDevice` objects built from `FakeDeviceSpec` records; every device built from one record
// shares one `FakeStreamLog`, through which a test sees the stream that was built and drives its
// callbacks directly.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio.h"

namespace qv::test {

// What the streams of one fake device did, and the callbacks to drive.
struct FakeStreamLog {
  // Counts successful builds, input and output together; a build that fails through build_error
  // leaves it unchanged.
  int builds = 0;
  int live = 0;  // streams not yet destroyed
  // Set by play and cleared by pause. Destroying any stream of this log also clears it, even if
  // another stream of the same log is playing.
  bool playing = false;
  // Holds only the request of the most recent build; earlier ones are overwritten.
  audio::StreamRequest request;
  // A variant; feed uses std::get, so T must match the alternative the code under test stored, or
  // std::bad_variant_access is thrown.
  audio::InputCallback input;
  audio::OutputCallback output;
  audio::ErrorCallback error;

  // Calls the stored input callback synchronously on the test's own thread.
  template <class T>
  void feed(std::span<const T> block) {
    std::get<audio::InputFn<T>>(input)(block);
  }
  // Lets a test pass a vector, deducing T from its element type.
  template <class T>
  void feed(const std::vector<T>& block) {
    feed(std::span<const T>(block));
  }
  // Calls the stored output callback on the test's thread to fill `buffer`.
  template <class T>
  void pull(std::span<T> buffer) {
    std::get<audio::OutputFn<T>>(output)(buffer);
  }
  // Reports an error of `kind` through the latest build's error callback.
  void fail(audio::ErrorKind kind, std::string message = {}) { error(audio::StreamError{kind, std::move(message)}); }
};

struct FakeDeviceSpec {
  std::string name;
  audio::DeviceKind kind = audio::DeviceKind::Input;
  // The default configuration for the device's kind; none: reading it fails.
  std::optional<audio::StreamConfig> config = audio::StreamConfig{2, 48000, audio::SampleFormat::F32, std::nullopt};
  // Makes name() fail with the disconnected-device text instead of returning `name`.
  bool name_fails = false;
  std::optional<std::string> build_error;  // building a stream fails with this text
  std::optional<std::string> play_error;   // starting it fails with this text
  // Each default-built spec gets its own log, but copies of a spec share it; that is how a test
  // reaches streams built by devices the host created.
  std::shared_ptr<FakeStreamLog> log = std::make_shared<FakeStreamLog>();
};

class FakeStream : public audio::Stream {
 public:
  FakeStream(std::shared_ptr<FakeStreamLog> log, std::optional<std::string> play_error)
      : log_(std::move(log)), play_error_(std::move(play_error)) {
    ++log_->live;
  }
  ~FakeStream() override {
    --log_->live;
    log_->playing = false;
  }
  // With play_error set, every call fails and `playing` stays as it was.
  Status play() override {
    if (play_error_) return qv::fail(*play_error_);
    log_->playing = true;
    return {};
  }
  Status pause() override {
    log_->playing = false;
    return {};
  }

 private:
  std::shared_ptr<FakeStreamLog> log_;
  std::optional<std::string> play_error_;
};

class FakeDevice : public audio::Device {
 public:
  explicit FakeDevice(FakeDeviceSpec spec) : spec_(std::move(spec)) {}

  audio::DeviceKind kind() const override { return spec_.kind; }
  Result<std::string> name() const override {
    if (spec_.name_fails) return qv::fail("The requested audio device is not available. It may have been disconnected.");
    return spec_.name;
  }
  Result<audio::StreamConfig> default_input_config() const override {
    return config_for(audio::DeviceKind::Input);
  }
  Result<audio::StreamConfig> default_output_config() const override {
    return config_for(audio::DeviceKind::Output);
  }
  // A build_error returns before the log is touched, so builds, request and callbacks keep the
  // values of the previous build.
  Result<audio::StreamPtr> build_input_stream(const audio::StreamRequest& req, audio::InputCallback data,
                                              audio::ErrorCallback error) override {
    if (spec_.build_error) return qv::fail(*spec_.build_error);
    auto& log = *spec_.log;
    ++log.builds;
    log.request = req;
    log.input = std::move(data);
    log.error = std::move(error);
    return audio::StreamPtr(new FakeStream(spec_.log, spec_.play_error));
  }
  // Replaces the output and error callbacks but leaves any stored input callback in place.
  Result<audio::StreamPtr> build_output_stream(const audio::StreamRequest& req, audio::OutputCallback data,
                                               audio::ErrorCallback error) override {
    if (spec_.build_error) return qv::fail(*spec_.build_error);
    auto& log = *spec_.log;
    ++log.builds;
    log.request = req;
    log.output = std::move(data);
    log.error = std::move(error);
    return audio::StreamPtr(new FakeStream(spec_.log, spec_.play_error));
  }

  const FakeDeviceSpec& spec() const { return spec_; }

 private:
  // A device answers only for its own kind. For example, an Output spec asked for
  // default_input_config fails even when `config` is set.
  Result<audio::StreamConfig> config_for(audio::DeviceKind k) const {
    if (spec_.kind != k || !spec_.config) return qv::fail("can't read the default configuration");
    return *spec_.config;
  }
  FakeDeviceSpec spec_;
};

// Tests fill these public fields; nothing is cached, so each query builds new devices from the
// current specs.
class FakeHost : public audio::Host {
 public:
  std::vector<FakeDeviceSpec> inputs;
  std::vector<FakeDeviceSpec> outputs;
  std::optional<FakeDeviceSpec> default_input;
  std::optional<FakeDeviceSpec> default_output;
  std::optional<std::string> list_error;  // listing fails with this text

  // list_error fails both listing calls but leaves the default-device queries working.
  Result<std::vector<audio::DevicePtr>> input_devices() override { return list(inputs); }
  Result<std::vector<audio::DevicePtr>> output_devices() override { return list(outputs); }
  // Returns nullptr when no default is set, as for a system without that kind of device.
  audio::DevicePtr default_input_device() override {
    return default_input ? std::make_unique<FakeDevice>(*default_input) : nullptr;
  }
  audio::DevicePtr default_output_device() override {
    return default_output ? std::make_unique<FakeDevice>(*default_output) : nullptr;
  }

 private:
  Result<std::vector<audio::DevicePtr>> list(const std::vector<FakeDeviceSpec>& specs) {
    if (list_error) return qv::fail(*list_error);
    std::vector<audio::DevicePtr> out;
    for (auto& s : specs) out.push_back(std::make_unique<FakeDevice>(s));
    return out;
  }
};

// Shortcuts for specs.
inline FakeDeviceSpec fake_input(std::string name, uint16_t channels = 2,
                                 audio::SampleFormat format = audio::SampleFormat::F32, uint32_t rate = 48000) {
  FakeDeviceSpec s;
  s.name = std::move(name);
  s.config = audio::StreamConfig{channels, rate, format, std::nullopt};
  return s;
}
// Same configuration as fake_input; only the kind changes to Output.
inline FakeDeviceSpec fake_output(std::string name, uint16_t channels = 2,
                                  audio::SampleFormat format = audio::SampleFormat::F32, uint32_t rate = 48000) {
  FakeDeviceSpec s = fake_input(std::move(name), channels, format, rate);
  s.kind = audio::DeviceKind::Output;
  return s;
}

}  // namespace qv::test
