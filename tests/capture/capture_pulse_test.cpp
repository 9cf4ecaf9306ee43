// Capture from real devices of the private PulseAudio server.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "capture/capture.h"
#include "devices/devices.h"
#include "support/pulse_env.h"
#include "support/recording_sink.h"
#include "support/wait.h"

namespace qv::capture {
namespace {

using namespace std::chrono_literals;
using test::RecordingSink;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new test::PulseEnvironment);

struct SenderSide {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  MetersPtr meters = std::make_shared<CaptureMeters>();
  std::optional<CaptureStream> stream;
  ChannelSelection selection;

  // Looks the device up and opens it the way a sender does.
  void open(const std::optional<std::string>& device, const std::optional<std::string>& channels) {
    auto dev = devices::find_input_device(device);
    ASSERT_TRUE(dev) << dev.error().text();
    auto config = capture_config(**dev);
    ASSERT_TRUE(config) << config.error().text();
    auto sel = parse_channel_list(channels, config->channels);
    ASSERT_TRUE(sel) << sel.error().text();
    selection = *sel;
    auto cs = open_capture(**dev, selection, meters, sink);
    ASSERT_TRUE(cs) << cs.error().text();
    stream = std::move(*cs);
  }
  std::vector<float> read(size_t samples) {
    std::vector<float> out(samples);
    EXPECT_TRUE(test::wait_for([&] { return stream->consumer.queued() >= samples; }));
    out.resize(stream->consumer.pop(out.data(), samples));
    return out;
  }
};

TEST(CaptureOnPulse, DeliversAToneFedIntoAnInput) {
  auto& p = test::shared_pulse();
  ASSERT_TRUE(p.add_pipe_source({"tone_mic", 44100, 4, "s32le", "Tone Mic"}));
  auto feed = p.feed_tone("tone_mic", {1000, 0.5});
  ASSERT_TRUE(feed);
  SenderSide run;
  run.open("tone mic", "4,1");
  ASSERT_EQ(run.stream->rate, 44100u);
  run.read(2 * 4410);  // let the pipe settle
  auto s = run.read(2 * 44100);
  ASSERT_EQ(s.size(), 2u * 44100);
  float peak = 0;
  size_t rising = 0;
  for (size_t f = 0; f < s.size() / 2; ++f) {
    EXPECT_EQ(s[2 * f], s[2 * f + 1]);  // the feed writes the same value into every channel
    peak = std::max(peak, std::fabs(s[2 * f]));
    if (f && s[2 * (f - 1)] < 0 && s[2 * f] >= 0) ++rising;
  }
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  EXPECT_NEAR(static_cast<double>(rising), 1000.0, 5.0);  // one second of a 1 kHz tone
  auto peaks = take_peaks(*run.meters, 2);
  EXPECT_NEAR(peaks[0], 0.5f, 0.01f);
  EXPECT_NEAR(peaks[1], 0.5f, 0.01f);
  EXPECT_GT(run.meters->callbacks.load(), 0u);
  EXPECT_EQ(run.meters->dropped.load(), 0u);
  EXPECT_FALSE(run.meters->stream_error.load());
  EXPECT_TRUE(run.sink->events().empty());
}

TEST(CaptureOnPulse, AllSoundRecordsWhatTheDefaultOutputPlays) {
  auto& p = test::shared_pulse();
  ASSERT_TRUE(p.add_null_sink({"speakers", 48000, 2, "float32le", "Speakers"}));
  ASSERT_TRUE(p.set_default_sink("speakers"));
  auto tone = p.play_tone("speakers", {440, 0.25});
  ASSERT_TRUE(tone);
  SenderSide run;
  run.open("All sound on this computer", std::nullopt);
  EXPECT_EQ(run.stream->rate, 48000u);
  EXPECT_EQ(channel_list_text(run.selection), "1-2");
  // The tone reaches the output once its player has connected.
  ASSERT_TRUE(test::wait_for([&] {
    run.stream->consumer.drop(run.stream->consumer.queued());
    return take_peaks(*run.meters, 1)[0] > 0.2f;
  }));
  run.read(9600);
  auto peaks = take_peaks(*run.meters, 2);
  EXPECT_NEAR(peaks[0], 0.25f, 0.01f);
  EXPECT_NEAR(peaks[1], 0.25f, 0.01f);
}

TEST(CaptureOnPulse, ARemovedDeviceIsReportedAndFlaggedForReopening) {
  auto& p = test::shared_pulse();
  auto module = p.add_null_source({"usb_mic", 48000, 2, "s16le", "USB Mic"});
  ASSERT_TRUE(module);
  SenderSide run;
  run.open("USB Mic", std::nullopt);
  ASSERT_TRUE(test::wait_for([&] { return run.meters->callbacks.load() > 2; }));
  EXPECT_FALSE(run.meters->stream_error.load());
  ASSERT_TRUE(p.unload_module(*module));
  ASSERT_TRUE(test::wait_for([&] { return run.meters->stream_error.load(); }));
  EXPECT_EQ(run.sink->events(),
            (std::vector<std::string>{
                "! capture: The requested audio device is not available. It may have been disconnected."}));
  // Reopening fails while it is gone, and finds it again when it comes back.
  EXPECT_FALSE(devices::find_input_device("USB Mic"));
  ASSERT_TRUE(p.add_null_source({"usb_mic", 48000, 2, "s16le", "USB Mic"}));
  run.stream.reset();
  run.open("USB Mic", std::nullopt);
  EXPECT_FALSE(run.meters->stream_error.load());
}

TEST(CaptureOnPulse, AnIdleOutputKeepsDeliveringSilencePastIdleSuspend) {
  auto& p = test::shared_pulse();
  auto suspend = p.enable_idle_suspend(1);
  ASSERT_TRUE(suspend) << suspend.error().text();
  test::PulseDeviceSpec spec{"quiet", 48000, 2, "s16le", "Quiet Output"};
  spec.keep_awake = false;
  ASSERT_TRUE(p.add_null_sink(spec));
  ASSERT_TRUE(p.set_default_sink("quiet"));
  auto state = [&] {
    auto sinks = p.pactl({"list", "short", "sinks"});
    return sinks && sinks->find("SUSPENDED") != std::string::npos ? "suspended" : "awake";
  };
  // The idle output is suspended before the capture starts.
  ASSERT_TRUE(test::wait_for([&] { return state() == std::string("suspended"); }));
  SenderSide run;
  run.open("All sound on this computer", std::nullopt);
  // A resumed null sink renders its first block at its idle block length of 2 s; real outputs start
  // at once. Only what follows the first data is this test's concern.
  ASSERT_TRUE(test::wait_for([&] { return run.meters->callbacks.load() > 0; }));
  // Held for three times the suspend time, the callbacks never pause for long (the sender's watchdog
  // would reopen after 2 s without one).
  auto last = run.meters->callbacks.load();
  auto last_change = std::chrono::steady_clock::now();
  auto longest = 0ms;
  for (auto end = last_change + 3s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    auto now = std::chrono::steady_clock::now();
    auto c = run.meters->callbacks.load();
    if (c != last) {
      last = c;
      last_change = now;
    }
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_change));
    run.stream->consumer.drop(run.stream->consumer.queued());
  }
  EXPECT_LT(longest, 500ms);
  EXPECT_EQ(state(), std::string("awake"));
  EXPECT_EQ(take_peaks(*run.meters, 2), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_FALSE(run.meters->stream_error.load());
  ASSERT_TRUE(p.unload_module(*suspend));
}

}  // namespace
}  // namespace qv::capture
