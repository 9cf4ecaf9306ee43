// The receiver run against a fake audio device on loopback: which stream it asks the device for,
// how it reacts to stream errors (reopening), and how it fails on a device format it can't feed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "receiver/run_env.h"
#include "receiver/test_sender.h"
#include "support/memory.h"
#include "support/recording_sink.h"
#include "support/wait.h"

namespace qv::receiver {
namespace {

using namespace std::chrono_literals;
using protocol::SampleFormat;
using test::RecordingSink;
using test::wait_for;

// What the fake device saw and can do, shared by every handle to it.
struct FakeState {
  audio::StreamConfig config;
  std::mutex mutex;
  std::vector<audio::StreamRequest> requests;
  std::vector<audio::SampleFormat> formats;
  audio::ErrorCallback error;  // of the newest stream
  std::chrono::steady_clock::time_point built;  // when the newest stream was asked for
  std::atomic<double> peak{0.0};  // largest magnitude the newest stream played (as float)
};

// A device stream that calls its data callback every 5 ms from its own thread, like a sound card.
class FakeStream : public audio::Stream {
 public:
  FakeStream(std::shared_ptr<FakeState> state, audio::OutputCallback data, uint16_t channels)
      : state_(std::move(state)), data_(std::move(data)), channels_(channels) {}
  ~FakeStream() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  Status play() override {
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return {};
  }
  Status pause() override { return {}; }

 private:
  void loop() {
    while (running_) {
      std::visit([&](auto& fn) { fill(fn); }, data_);
      std::this_thread::sleep_for(5ms);
    }
  }
  template <class T>
  void fill(audio::OutputFn<T>& fn) {
    std::vector<T> buf(256 * channels_);
    fn(std::span<T>(buf));
    double peak = 0;
    for (T v : buf) {
      double x;
      if constexpr (std::is_same_v<T, uint16_t>) {
        x = (static_cast<double>(v) - 32768.0) / 32768.0;
      } else if constexpr (std::is_same_v<T, int16_t>) {
        x = v / 32768.0;
      } else if constexpr (std::is_same_v<T, int32_t>) {
        x = v / 2147483648.0;
      } else {
        x = static_cast<double>(v);
      }
      peak = std::max(peak, std::abs(x));
    }
    state_->peak = peak;
  }

  std::shared_ptr<FakeState> state_;
  audio::OutputCallback data_;
  uint16_t channels_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class FakeDevice : public audio::Device {
 public:
  explicit FakeDevice(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  audio::DeviceKind kind() const override { return audio::DeviceKind::Output; }
  Result<std::string> name() const override { return std::string("Fake Out"); }
  Result<audio::StreamConfig> default_input_config() const override { return fail("not an input"); }
  Result<audio::StreamConfig> default_output_config() const override { return state_->config; }
  Result<audio::StreamPtr> build_input_stream(const audio::StreamRequest&, audio::InputCallback,
                                              audio::ErrorCallback) override {
    return fail("not an input");
  }
  Result<audio::StreamPtr> build_output_stream(const audio::StreamRequest& req, audio::OutputCallback data,
                                               audio::ErrorCallback error) override {
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back(req);
    state_->formats.push_back(audio::callback_format(data));
    state_->error = std::move(error);
    state_->built = std::chrono::steady_clock::now();
    return std::make_unique<FakeStream>(state_, std::move(data), req.channels);
  }

 private:
  std::shared_ptr<FakeState> state_;
};

class FakeHost : public audio::Host {
 public:
  explicit FakeHost(audio::StreamConfig config) : state(std::make_shared<FakeState>()) { state->config = config; }
  Result<std::vector<audio::DevicePtr>> input_devices() override { return std::vector<audio::DevicePtr>{}; }
  Result<std::vector<audio::DevicePtr>> output_devices() override {
    std::vector<audio::DevicePtr> list;
    list.push_back(std::make_unique<FakeDevice>(state));
    return list;
  }
  audio::DevicePtr default_input_device() override { return nullptr; }
  audio::DevicePtr default_output_device() override { return std::make_unique<FakeDevice>(state); }

  void raise_error(audio::ErrorKind kind) {
    audio::ErrorCallback cb;
    {
      std::lock_guard lock(state->mutex);
      cb = state->error;
    }
    cb(audio::StreamError{kind, {}});
  }
  size_t builds() {
    std::lock_guard lock(state->mutex);
    return state->requests.size();
  }

  std::shared_ptr<FakeState> state;
};

struct Harness {
  FakeHost host;
  RunEnv env;
  std::unique_ptr<testing::TestSender> sender;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  StopFlag stop;
  std::optional<Status> result;
  std::atomic<bool> ended{false};
  std::thread thread;

  explicit Harness(audio::StreamConfig config, Timing timing = {}) : host(config) {
    sender = std::make_unique<testing::TestSender>(testing::TestSenderOptions{.port = 0});
    ReceiverConfig rc{.from = "127.0.0.1:" + std::to_string(sender->port())};
    env.host = &host;
    env.timing = timing;
    thread = std::thread([this, rc] {
      result = run_receiver(rc, stop, sink, env);
      ended = true;
    });
  }
  ~Harness() {
    stop.set();
    thread.join();
  }
  bool playing() const {
    auto s = sink->statuses();
    return !s.empty() && s.back().rfind("● playing", 0) == 0;
  }
};

TEST(ReceiverOnFakeDevice, AsksForTheDeviceConfigAndReopensAfterAStreamError) {
  Harness h({2, 44100, audio::SampleFormat::U16, audio::BufferRange{512, 2048}});
  ASSERT_TRUE(wait_for([&] { return h.playing(); }, 5s));
  {
    std::lock_guard lock(h.host.state->mutex);
    ASSERT_EQ(h.host.state->requests.size(), 1u);
    EXPECT_EQ(h.host.state->requests[0].channels, 2);
    EXPECT_EQ(h.host.state->requests[0].rate, 44100u);
    EXPECT_EQ(h.host.state->requests[0].buffer_frames, 512u);
    EXPECT_EQ(h.host.state->formats[0], audio::SampleFormat::U16);
  }
  EXPECT_TRUE(wait_for([&] { return std::abs(h.host.state->peak.load() - 0.25) < 0.01; }, 2s))
      << h.host.state->peak.load();

  // Refused real-time scheduling changes nothing; an xrun counts only from 2 s after the stream was
  // built. A loaded machine may get here later than that, so judge by the time actually passed (the
  // rule's exact edges are in the player's tests, with a clock they control).
  std::chrono::steady_clock::time_point built;
  {
    std::lock_guard lock(h.host.state->mutex);
    built = h.host.state->built;
  }
  const bool late = std::chrono::steady_clock::now() - built > 2s;
  h.host.raise_error(audio::ErrorKind::Xrun);
  h.host.raise_error(audio::ErrorKind::RealtimeDenied);
  // The callbacks' instant comes just before `built`: leave a margin on the early side.
  const bool early = std::chrono::steady_clock::now() - built < 1900ms;
  if (early) {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.sink->statuses().back().find("output glitches"), std::string::npos);
  } else if (late) {
    EXPECT_TRUE(wait_for([&] { return h.sink->statuses().back().find("output glitches 1") != std::string::npos; }, 2s))
        << h.sink->statuses().back();
  }
  EXPECT_EQ(h.sink->count_events("!"), 0);

  // A failed stream is reported, released and reopened by the next datagram.
  h.host.raise_error(audio::ErrorKind::DeviceNotAvailable);
  ASSERT_TRUE(wait_for([&] { return h.sink->count_events("▶ receiving") == 2; }, 3s));
  EXPECT_EQ(h.host.builds(), 2u);
  EXPECT_EQ(h.sink->count_events(
                "! playback: The requested audio device is not available. It may have been disconnected."),
            1);
  EXPECT_EQ(h.sink->count_events("↻ \"Fake Out\" was reconfigured — reopening it"), 1);
  EXPECT_EQ(h.sink->count_events("▶ receiving 48000 Hz · 2 ch · s24 → 2 ch @ 44100 Hz (resampling from 48000 Hz)"), 2);
  EXPECT_TRUE(wait_for([&] { return h.playing(); }, 5s));
}

// Sends datagrams from the sender's address whose sample format alternates (s16, f32), so that each
// one asks for a new output, `frames` frames of 0.5 each, a pair every 2 ms, until `done` holds
// (checked after each pair) or 10 s have passed; false on time-out.
bool send_alternating(testing::TestSender& sender, uint32_t rate, uint16_t channels, uint16_t frames,
                      const std::function<bool()>& done) {
  std::vector<uint8_t> dg;
  std::vector<float> samples(size_t{frames} * channels, 0.5f);
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (uint32_t seq = 0; std::chrono::steady_clock::now() < end; seq += 2) {
    for (SampleFormat f : {SampleFormat::S16, SampleFormat::F32}) {
      protocol::encode_audio(dg, {{rate, channels, f}, uint64_t{seq} * frames, 77, seq, frames}, samples);
      sender.send_raw(dg);
    }
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

TEST(ReceiverOnFakeDevice, ImpossibleFormatsAreRefusedAndMemoryStaysBounded) {
  Harness h({2, 48000, audio::SampleFormat::F32, std::nullopt});
  ASSERT_TRUE(wait_for([&] { return h.playing(); }, 5s));
  ASSERT_TRUE(test::reset_peak_rss());

  // 64 channels at 768 kHz: no device plays that, refused with one line; the tone plays on.
  int pairs = 0;
  ASSERT_TRUE(send_alternating(*h.sender, 768000, 64, 10, [&] {
    return ++pairs >= 200 && h.sink->count_events("! can't play") > 0;
  })) << "never refused";
  EXPECT_EQ(h.sink->count_events("! can't play"), 1);
  EXPECT_EQ(h.sink->count_events("! can't play 768000 Hz · 64 ch · s16: no device plays more than 12288000 samples "
                                 "a second (192 kHz × 64 ch)"),
            1);
  EXPECT_EQ(h.sink->count_events("▶ receiving"), 1);
  EXPECT_EQ(h.host.builds(), 1u);
  EXPECT_TRUE(wait_for([&] { return std::abs(h.host.state->peak.load() - 0.25) < 0.01; }, 2s));

  // Formats that play, each opening an output with a 46 MB ring, cost only what is written.
  EXPECT_TRUE(send_alternating(*h.sender, 768000, 5, 70, [&] {
    return h.sink->count_events("▶ receiving 768000 Hz · 5 ch") >= 20;
  })) << h.sink->count_events("▶ receiving 768000 Hz · 5 ch");
  // The sanitizer's shadow memory is its own, not the receiver's.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(test::peak_rss_bytes(), 100'000'000u) << "peak resident bytes";
#endif
  // The tone takes the output back.
  EXPECT_TRUE(wait_for([&] { return h.playing() && std::abs(h.host.state->peak.load() - 0.25) < 0.01; }, 5s));
}

TEST(ReceiverOnFakeDevice, UnsupportedDeviceFormatEndsTheRunButKeepsJoining) {
  Harness h({2, 48000, audio::SampleFormat::I24, std::nullopt}, Timing{.join_interval = 100ms});
  ASSERT_TRUE(wait_for([&] { return h.ended.load(); }, 5s));
  ASSERT_TRUE(h.result.has_value());
  ASSERT_FALSE(*h.result);
  EXPECT_EQ(h.result->error().text(), "could not play into 'Fake Out': output sample format i24 isn't supported yet");
  EXPECT_EQ(h.sink->stopped_count(), 0);

  // The keepalive goes on until the caller sets the stop flag, then leaves.
  const uint64_t joins = h.sender->joins();
  EXPECT_TRUE(wait_for([&] { return h.sender->joins() > joins; }, 2s));
  EXPECT_EQ(h.sender->receivers(), 1u);
  h.stop.set();
  EXPECT_TRUE(wait_for([&] { return h.sender->leaves() == 1; }, 2s));
}

}  // namespace
}  // namespace qv::receiver
