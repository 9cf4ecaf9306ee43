// The PulseAudio layer against a private server with virtual devices.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <regex>
#include <thread>

#include "audio/audio.h"
#include "support/manual_clock.h"
#include "support/pulse_env.h"
#include "support/wait.h"

namespace qv::audio {
namespace {

using namespace std::chrono_literals;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new test::PulseEnvironment);

DevicePtr find(Result<std::vector<DevicePtr>> list, const std::string& name) {
  if (!list) return nullptr;
  for (auto& d : *list)
    if (d->name() && *d->name() == name) return std::move(d);
  return nullptr;
}

// What a capture callback saw: samples and the largest absolute value, normalised to [-1, 1].
struct Seen {
  std::atomic<uint64_t> samples{0};
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint32_t> peak_bits{0};
  std::atomic<bool> whole_frames{true};
  std::mutex errors_mutex;
  std::vector<StreamError> errors;

  void add(float v) {
    uint32_t b = std::bit_cast<uint32_t>(std::fabs(v));
    uint32_t cur = peak_bits.load();
    while (b > cur && !peak_bits.compare_exchange_weak(cur, b)) {
    }
  }
  float peak() const { return std::bit_cast<float>(peak_bits.load()); }
  ErrorCallback on_error() {
    return [this](const StreamError& e) {
      std::lock_guard lock(errors_mutex);
      errors.push_back(e);
    };
  }
  // Errors other than a refused real-time request and glitches (a loaded machine may underrun).
  std::vector<StreamError> failures() {
    std::lock_guard lock(errors_mutex);
    std::vector<StreamError> out;
    for (auto& e : errors)
      if (e.kind != ErrorKind::RealtimeDenied && e.kind != ErrorKind::Xrun) out.push_back(e);
    return out;
  }
};

float as_float(int16_t v) { return static_cast<float>(v) / 32768.0f; }
float as_float(int32_t v) { return static_cast<float>(v) / 2147483648.0f; }
float as_float(float v) { return v; }

template <class T>
InputCallback collect(Seen& seen, size_t channels) {
  return InputFn<T>([&seen, channels](std::span<const T> block) {
    if (block.size() % channels) seen.whole_frames = false;
    for (T v : block) seen.add(as_float(v));
    seen.samples += block.size();
    ++seen.blocks;
  });
}

TEST(PulseLayer, ListsDevicesWithTheirDefaultConfigurations) {
  auto& p = test::shared_pulse();
  ASSERT_TRUE(p.add_null_sink({"cfg_s16", 48000, 2, "s16le", "Desk Speakers"}));
  ASSERT_TRUE(p.add_null_sink({"cfg_f32", 96000, 8, "float32le"}));
  ASSERT_TRUE(p.add_null_source({"cfg_s32", 44100, 1, "s32le", "Studio Mic"}));
  ASSERT_TRUE(p.add_null_source({"cfg_s24", 48000, 6, "s24le"}));
  ASSERT_TRUE(p.add_null_source({"cfg_u8", 44100, 2, "u8"}));

  Host& host = default_host();
  struct Want {
    std::string name;
    DeviceKind kind;
    StreamConfig config;
  };
  const Want wants[] = {
      {"Desk Speakers", DeviceKind::Output, {2, 48000, SampleFormat::I16, std::nullopt}},
      {"cfg_f32", DeviceKind::Output, {8, 96000, SampleFormat::F32, std::nullopt}},
      {"Studio Mic", DeviceKind::Input, {1, 44100, SampleFormat::I32, std::nullopt}},
      {"cfg_s24", DeviceKind::Input, {6, 48000, SampleFormat::I32, std::nullopt}},  // the nearest wider format
      {"cfg_u8", DeviceKind::Input, {2, 44100, SampleFormat::I16, std::nullopt}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    auto d = find(w.kind == DeviceKind::Output ? host.output_devices() : host.input_devices(), w.name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind(), w.kind);
    auto cfg = w.kind == DeviceKind::Output ? d->default_output_config() : d->default_input_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, w.config);
    // The other direction's configuration is not there.
    EXPECT_FALSE(w.kind == DeviceKind::Output ? d->default_input_config() : d->default_output_config());
  }
  // Monitors are not input devices.
  auto inputs = host.input_devices();
  ASSERT_TRUE(inputs);
  for (auto& d : *inputs) EXPECT_EQ(d->name()->find("Monitor of"), std::string::npos) << *d->name();

  ASSERT_TRUE(p.set_default_sink("cfg_f32"));
  ASSERT_TRUE(p.set_default_source("cfg_s32"));
  auto out = host.default_output_device();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out->name(), "cfg_f32");
  auto in = host.default_input_device();
  ASSERT_TRUE(in);
  EXPECT_EQ(*in->name(), "Studio Mic");
  // A monitor as the default source is no default input device.
  ASSERT_TRUE(p.set_default_source("cfg_s16.monitor"));
  EXPECT_EQ(host.default_input_device(), nullptr);
}

TEST(PulseLayer, CapturesAFedToneInEachStreamFormat) {
  auto& p = test::shared_pulse();
  struct Case {
    std::string format;
    uint32_t rate;
    uint32_t channels;
  };
  for (const auto& c : {Case{"s16le", 44100, 2}, Case{"s32le", 48000, 1}, Case{"float32le", 96000, 4}}) {
    SCOPED_TRACE(c.format);
    std::string name = "feed_" + c.format;
    ASSERT_TRUE(p.add_pipe_source({name, c.rate, c.channels, c.format}));
    auto feed = p.feed_tone(name, {1000, 0.5});
    ASSERT_TRUE(feed) << feed.error().text();
    auto dev = find(default_host().input_devices(), name);
    ASSERT_TRUE(dev);
    auto cfg = dev->default_input_config();
    ASSERT_TRUE(cfg);
    Seen seen;
    InputCallback cb;
    switch (cfg->format) {
      case SampleFormat::I16: cb = collect<int16_t>(seen, c.channels); break;
      case SampleFormat::I32: cb = collect<int32_t>(seen, c.channels); break;
      default: cb = collect<float>(seen, c.channels); break;
    }
    auto stream = dev->build_input_stream({cfg->channels, cfg->rate, std::nullopt}, cb, seen.on_error());
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(seen.samples.load(), 0u);  // built paused
    ASSERT_TRUE((*stream)->play());
    const uint64_t half_second = uint64_t{c.rate} * c.channels / 2;
    ASSERT_TRUE(test::wait_for([&] { return seen.samples.load() >= half_second; }));
    EXPECT_NEAR(seen.peak(), 0.5f, 0.01f);
    EXPECT_TRUE(seen.whole_frames.load());
    EXPECT_TRUE(seen.failures().empty());
  }
}

TEST(PulseLayer, CapturingAnOutputRecordsWhatItPlays) {
  auto& p = test::shared_pulse();
  ASSERT_TRUE(p.add_null_sink({"loop_sink", 48000, 2, "s16le"}));
  auto dev = find(default_host().output_devices(), "loop_sink");
  ASSERT_TRUE(dev);
  Seen seen;
  auto stream = dev->build_input_stream({2, 48000, std::nullopt}, collect<int16_t>(seen, 2), seen.on_error());
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->play());
  auto tone = p.play_tone("loop_sink", {440, 0.25});
  ASSERT_TRUE(tone);
  ASSERT_TRUE(test::wait_for([&] { return seen.peak() > 0.2f; }));
  // The block that first shows the tone may end inside its first rising quarter wave: judge the
  // peak only once a further tenth of a second (44 whole cycles) has been captured.
  const uint64_t tone_seen_at = seen.samples.load();
  ASSERT_TRUE(test::wait_for([&] { return seen.samples.load() >= tone_seen_at + 48000 * 2 / 10; }));
  // On a miss, show the server's streams and devices: their volumes, formats and resamplers.
  auto server_state = [&p] {
    std::string text;
    for (const char* what : {"sinks", "sink-inputs", "sources", "source-outputs"}) {
      auto out = p.pactl({"list", what});
      text += std::string("pactl list ") + what + ":\n" + (out ? *out : out.error().text()) + "\n";
    }
    return text;
  };
  EXPECT_NEAR(seen.peak(), 0.25f, 0.01f) << server_state();
}

template <class T>
OutputFn<T> sine(std::shared_ptr<std::atomic<uint64_t>> frames, size_t channels, double scale) {
  return [frames, channels, scale, phase = 0.0](std::span<T> out) mutable {
    for (size_t i = 0; i + channels <= out.size(); i += channels) {
      double v = 0.3 * std::sin(2 * std::numbers::pi * phase);
      phase = std::fmod(phase + 440.0 / 48000.0, 1.0);
      for (size_t c = 0; c < channels; ++c) out[i + c] = static_cast<T>(v * scale);
    }
    *frames += out.size() / channels;
  };
}

TEST(PulseLayer, PlaysIntoASinkInEachStreamFormat) {
  auto& p = test::shared_pulse();
  struct Case {
    std::string format;
  };
  for (const std::string format : {"s16le", "s32le", "float32le"}) {
    SCOPED_TRACE(format);
    std::string name = "play_" + format;
    ASSERT_TRUE(p.add_null_sink({name, 48000, 2, format}));
    auto dev = find(default_host().output_devices(), name);
    ASSERT_TRUE(dev);
    auto cfg = dev->default_output_config();
    ASSERT_TRUE(cfg);
    auto frames = std::make_shared<std::atomic<uint64_t>>(0);
    OutputCallback cb;
    switch (cfg->format) {
      case SampleFormat::I16: cb = sine<int16_t>(frames, 2, 32767.0); break;
      case SampleFormat::I32: cb = sine<int32_t>(frames, 2, 2147483647.0); break;
      default: cb = sine<float>(frames, 2, 1.0); break;
    }
    Seen seen;
    auto stream = dev->build_output_stream({2, 48000, 256}, cb, seen.on_error());
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(test::wait_for([&] { return frames->load() > 4800; }));
    auto rec = p.record(name + ".monitor", 48000, 2, 4800);
    ASSERT_TRUE(rec) << rec.error().text();
    float peak = 0;
    for (float v : *rec) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.3f, 0.01f);
  }
}

// The latency the server has configured `sink` for, in µs: with one playback stream on it, the part
// of the stream's latency that the sink buffers, which the stream's request fixes.
std::optional<double> configured_latency_us(test::PulseServer& p, const std::string& sink) {
  auto sinks = p.pactl({"list", "sinks"});
  std::smatch m;
  const std::regex block("Name: " + sink + "\\s[\\s\\S]*?Latency: \\d+ usec, configured (\\d+) usec");
  if (!sinks || !std::regex_search(*sinks, m, block)) return std::nullopt;
  return std::stod(m[1]);
}

TEST(PulseLayer, APlaybackStreamGrowsAfterUnderflowsUpToABoundAndStepsBackOnceSteady) {
  auto& p = test::shared_pulse();
  test::PulseDeviceSpec spec{"grow", 48000, 2, "float32le"};
  spec.keep_awake = false;  // its recording would ask the sink for a latency of its own
  ASSERT_TRUE(p.add_null_sink(spec));
  auto dev = find(default_host().output_devices(), "grow");
  ASSERT_TRUE(dev);
  // The callback stalls for 100 ms whenever asked: far longer than any buffer the stream may grow
  // to, so the server runs dry each time.
  auto stalls = std::make_shared<std::atomic<int>>(0);
  auto writes = std::make_shared<std::atomic<uint64_t>>(0);
  OutputCallback cb = OutputFn<float>([stalls, writes](std::span<float> out) {
    if (stalls->load() > 0) {
      std::this_thread::sleep_for(100ms);
      stalls->fetch_sub(1);
    }
    std::fill(out.begin(), out.end(), 0.0f);
    ++*writes;
  });
  std::atomic<int> xruns{0};
  // The settle time passes on a clock the test moves: the machine's own underflows restart it at
  // whatever instant the test has set, so they cannot make a step back come early.
  test::ManualClock clock;
  StreamRequest request{2, 48000, std::nullopt};
  request.playback_settle = 10s;
  request.clock = [&clock] { return clock.now(); };
  auto stream = dev->build_output_stream(request, cb, [&](const StreamError& e) {
    if (e.kind == ErrorKind::Xrun) ++xruns;
  });
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->play());
  const double period_us = 1e6 * default_playback_frames(48000) / 48000;
  // The server splits a stream's latency L into the sink's (L - 2 periods) / 2 and its own queue.
  auto sink_share = [&](int periods) { return (periods - 2) * period_us / 2; };
  auto is = [&](int periods) {
    auto now = configured_latency_us(p, "grow");
    return now && std::abs(*now - sink_share(periods)) < 0.1 * period_us;
  };
  auto stall_once = [&] {
    const int seen = xruns.load();
    stalls->store(1);
    return test::wait_for([&] { return xruns.load() > seen && stalls->load() == 0; }, 5s);
  };
  auto some_writes = [&] {
    const uint64_t w = writes->load();
    return test::wait_for([&] { return writes->load() > w + 100; }, 5s);
  };

  std::optional<double> first;
  ASSERT_TRUE(test::wait_for([&] { return (first = configured_latency_us(p, "grow")).has_value(); }, 5s));
  // Four short periods; a loaded machine may already have made it grow.
  if (xruns.load() == 0) {
    EXPECT_NEAR(*first, sink_share(4), 0.1 * period_us);
  }

  // Ten underflows: enough to pass the bound several times over if nothing held the growth.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(stall_once()) << "stall " << i;
    ASSERT_TRUE(some_writes());
  }
  EXPECT_TRUE(test::wait_for([&] { return is(8); }, 5s)) << "first " << *first;

  // One more underflow at the cap, most of a settle time on: the settle time starts again there, so a
  // settle time after the cap was reached it has not stepped back yet.
  clock.advance(9s);
  ASSERT_TRUE(stall_once());
  clock.advance(2s);
  ASSERT_TRUE(some_writes());
  EXPECT_TRUE(is(8)) << configured_latency_us(p, "grow").value_or(-1) << " µs";

  // Steady: a step back per settle time, down to the four periods it started with. Each round moves
  // the clock by one: a round that the machine's own underflow restarted only adds one more.
  bool stepped_back = false;
  for (int round = 0; round < 10 && !stepped_back; ++round) {
    clock.advance(request.playback_settle);
    stepped_back = test::wait_for([&] { return is(4); }, 500ms);
  }
  EXPECT_TRUE(stepped_back) << configured_latency_us(p, "grow").value_or(-1) << " µs";
}

TEST(PulseLayer, PauseStopsTheCallbacksAndPlayResumesThem) {
  auto& p = test::shared_pulse();
  ASSERT_TRUE(p.add_null_source({"pause_src", 48000, 2, "float32le"}));
  auto dev = find(default_host().input_devices(), "pause_src");
  ASSERT_TRUE(dev);
  Seen seen;
  auto stream = dev->build_input_stream({2, 48000, std::nullopt}, collect<float>(seen, 2), seen.on_error());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(test::wait_for([&] { return seen.blocks.load() > 5; }));
  ASSERT_TRUE((*stream)->pause());
  std::this_thread::sleep_for(100ms);
  auto paused_at = seen.blocks.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen.blocks.load(), paused_at);
  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(test::wait_for([&] { return seen.blocks.load() > paused_at + 5; }));
}

TEST(PulseLayer, ARemovedDeviceFailsItsStreamOnceAndCannotBeOpenedAgain) {
  auto& p = test::shared_pulse();
  auto src_module = p.add_null_source({"gone_src", 48000, 2, "s16le"});
  auto sink_module = p.add_null_sink({"gone_sink", 48000, 2, "s16le"});
  ASSERT_TRUE(src_module && sink_module);
  auto src = find(default_host().input_devices(), "gone_src");
  auto sink = find(default_host().output_devices(), "gone_sink");
  ASSERT_TRUE(src && sink);
  Seen in_seen, out_seen;
  auto in = src->build_input_stream({2, 48000, std::nullopt}, collect<int16_t>(in_seen, 2), in_seen.on_error());
  auto frames = std::make_shared<std::atomic<uint64_t>>(0);
  auto out = sink->build_output_stream({2, 48000, std::nullopt}, sine<int16_t>(frames, 2, 32767.0), out_seen.on_error());
  ASSERT_TRUE(in && out);
  ASSERT_TRUE((*in)->play() && (*out)->play());
  ASSERT_TRUE(test::wait_for([&] { return in_seen.blocks.load() > 2 && frames->load() > 0; }));

  ASSERT_TRUE(p.unload_module(*src_module));
  ASSERT_TRUE(p.unload_module(*sink_module));
  for (Seen* seen : {&in_seen, &out_seen}) {
    ASSERT_TRUE(test::wait_for([&] { return !seen->failures().empty(); }));
    std::this_thread::sleep_for(100ms);
    auto errors = seen->failures();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, ErrorKind::DeviceNotAvailable);
    EXPECT_EQ(errors[0].text(), "The requested audio device is not available. It may have been disconnected.");
  }
  in->reset();
  out->reset();

  Seen again;
  auto reopened = src->build_input_stream({2, 48000, std::nullopt}, collect<int16_t>(again, 2), again.on_error());
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().text(), "The requested audio device is not available. It may have been disconnected.");
}

TEST(PulseLayer, RefusesFormatsTheServerCannotCarry) {
  auto& p = test::shared_pulse();
  ASSERT_TRUE(p.add_null_source({"odd_src", 48000, 2, "s16le"}));
  auto dev = find(default_host().input_devices(), "odd_src");
  ASSERT_TRUE(dev);
  auto r = dev->build_input_stream({2, 48000, std::nullopt}, InputFn<uint16_t>([](std::span<const uint16_t>) {}), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sample format u16 can't be streamed");
  auto wrong_dir = dev->build_output_stream({2, 48000, std::nullopt}, OutputFn<float>([](std::span<float>) {}), {});
  ASSERT_FALSE(wrong_dir);
}

}  // namespace
}  // namespace qv::audio
