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
//   auto sink = (*pulse)->add_null_sink({"speakers", 48000, 2, "s16le"});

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
// audio layer shows. Example: {"mic", 44100, 1, "s32le", "Studio Mic"}.
struct PulseDeviceSpec {
  PulseDeviceSpec(std::string name_, uint32_t rate_ = 48000, uint32_t channels_ = 2, std::string format_ = "s16le",
                  std::string description_ = {})
      : name(std::move(name_)),
        rate(rate_),
        channels(channels_),
        format(std::move(format_)),
        description(std::move(description_)) {}
  std::string name;
  uint32_t rate;
  uint32_t channels;
  std::string format;
  std::string description;
  // Null sinks only: keep a low-latency recording of the monitor running for the sink's lifetime.
  // An idle null sink sleeps in 2-second blocks, so a stream joining it would wait up to 2 s for its
  // first data; the recording keeps it ticking every 10 ms (and keeps it from idle suspend).
  bool keep_awake = true;
};

// A sine tone written as interleaved samples: the same value in every channel.
struct ToneSpec {
  ToneSpec(double hz_ = 440.0, double amplitude_ = 0.5) : hz(hz_), amplitude(amplitude_) {}
  double hz;
  double amplitude;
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

struct PulseServerOptions {
  // How long the daemon may take to answer: a bound, not a judgement, so generous for a busy machine.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Real-time scheduling and a raised nice level for the daemon, as desktop sessions give it, so a
  // loaded test machine starves the sound path no more than a user's desktop does.
  bool realtime = true;
  // Shared memory between clients and the server, as desktops have it: audio then reaches the
  // server's real-time threads without its main thread. Tests leave it off (see the .cpp).
  bool shared_memory = false;
};

class PulseServer {
 public:
  // Starts a fresh daemon; waits at most `timeout` until it answers.
  static Result<std::unique_ptr<PulseServer>> start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  static Result<std::unique_ptr<PulseServer>> start(const PulseServerOptions& options);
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

  // Feeds a pipe source made by `add_pipe_source` with a tone, paced by the clock. A pipe source
  // unloaded and added again has a new pipe: start a new feed for it.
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
  // One start; `daemon_failed` tells a daemon that ended or hung during start-up from other failures.
  static Result<std::unique_ptr<PulseServer>> start_attempt(const PulseServerOptions& options, bool& daemon_failed);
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
  std::vector<int> keepers_;           // PIDs of the recordings that keep null sinks awake
};

}  // namespace qv::test
