#pragma once

// A private PulseAudio daemon for tests.
//
// `PulseServer::start()` starts `pulseaudio` as the current user (root here) with its own runtime
// folder under /tmp, loads only the native protocol on a socket in that folder, waits until it
// answers, and points this process at it (PULSE_SERVER). The destructor stops the daemon by its PID
// and removes the folder. Helpers load null sinks and virtual sources with chosen names, rates,
// channel counts and formats, set the defaults, unload modules, feed a source with a generated tone,
// play a tone into a sink and record a sink's monitor. Every helper is bounded in time.
//
// Usage:
//   auto pulse = qv::test::PulseServer::start();
//   ASSERT_TRUE(pulse) << pulse.error().text();
//   auto sink = (*pulse)->add_null_sink({.name = "speakers", .rate = 48000, .channels = 2});

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/stop_flag.h"

namespace qv::test {

// A virtual device to create. `format` is a PulseAudio sample format name: "s16le", "s32le",
// "float32le" (also "s24le", "u8", ...). `description` defaults to `name`, and is the name the
// audio layer shows.
struct PulseDeviceSpec {
  std::string name;
  uint32_t rate = 48000;
  uint32_t channels = 2;
  std::string format = "s16le";
  std::string description;
};

// A sine tone written as interleaved samples: the same value in every channel.
struct ToneSpec {
  double hz = 440.0;
  double amplitude = 0.5;
};

// A generated tone flowing into the server (into a pipe source, or played into a sink) until the
// handle is released or `stop` is called.
class ToneFeed {
 public:
  virtual ~ToneFeed() = default;
  virtual void stop() = 0;
  // Frames written so far.
  virtual uint64_t frames() const = 0;
};

class PulseServer {
 public:
  // Starts a fresh daemon; waits at most `timeout` until it answers.
  static Result<std::unique_ptr<PulseServer>> start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<dir>/pulse/native", also set as PULSE_SERVER in this process's environment.
  const std::string& address() const { return address_; }
  const std::string& runtime_dir() const { return dir_; }
  int pid() const { return pid_; }

  // Runs pactl against this server; its standard output, or an error with its standard error.
  Result<std::string> pactl(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Loads a module; its index.
  Result<uint32_t> load_module(const std::string& module, const std::vector<std::string>& args);
  Status unload_module(uint32_t index);

  // A null sink (output device); its monitor source is "<name>.monitor". The module index.
  Result<uint32_t> add_null_sink(const PulseDeviceSpec& spec);
  // A source (input device) producing silence. The module index.
  Result<uint32_t> add_null_source(const PulseDeviceSpec& spec);
  // A source fed through a pipe: the module index; use `feed_tone` to give it a signal.
  Result<uint32_t> add_pipe_source(const PulseDeviceSpec& spec);

  Status set_default_sink(const std::string& name);
  Status set_default_source(const std::string& name);
  // Loads module-suspend-on-idle, which suspends idle devices after `seconds`.
  Result<uint32_t> enable_idle_suspend(uint32_t seconds);

  // Feeds a pipe source made by `add_pipe_source` with a tone, paced by the clock.
  Result<std::unique_ptr<ToneFeed>> feed_tone(const std::string& source_name, const ToneSpec& tone);
  // Plays a tone into a sink (through pacat) in the given format.
  Result<std::unique_ptr<ToneFeed>> play_tone(const std::string& sink_name, const ToneSpec& tone,
                                              uint32_t rate = 48000, uint32_t channels = 2);

  // Records `frames` frames of float samples from a source (a sink's monitor is "<sink>.monitor"),
  // interleaved; fails when they do not arrive within `timeout`.
  Result<std::vector<float>> record(const std::string& source_name, uint32_t rate, uint32_t channels,
                                    size_t frames, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Names of sources or sinks ("sources"/"sinks") as `pactl list short` shows them.
  Result<std::vector<std::string>> list_names(const std::string& what);

 private:
  PulseServer() = default;
  void stop_daemon();

  struct Pipe {
    std::string path;
    std::string format;
    uint32_t rate = 0;
    uint32_t channels = 0;
  };

  std::string dir_;
  std::string address_;
  int pid_ = -1;
  std::mutex pipes_mutex_;
  std::map<std::string, Pipe> pipes_;  // FIFOs of pipe sources, by source name
};

}  // namespace qv::test
