/*
 * Tests the capture layer: parsing and showing channel lists, converting device samples into the
 * sample ring, the peak meters, error reporting, opening devices and the test tone. Harness builds
 * a ring and hands its producer to make_capture_target, then capture_callback converts one block
 * and writes the selected channels of each whole frame into it while the meters gather peaks,
 * callbacks and dropped frames. The OpenFixture tests run open_capture on a FakeDevice, whose log
 * records the requested stream and lets a test feed samples into it or make it fail. ToneGenerator
 * and start_tone write a stereo sine into a ring of their own, either on demand or from a thread.
 */
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "support/fake_audio.h"
#include "support/recording_sink.h"

namespace qv::capture {
namespace {

using audio::SampleFormat;
using namespace std::chrono_literals;
using test::RecordingSink;

// Puts the parse result and its display form into one string: the 0-based channels, then "→ " and
// the shown text. For example, "3-4" on 8 channels gives "2 3 → 3-4", and any failure gives
// "error: " plus its text.
std::string outcome(const std::optional<std::string>& text, uint32_t device_channels) {
  auto r = parse_channel_list(text, device_channels);
  if (!r) return "error: " + r.error().text();
  std::string picked;
  for (uint32_t c : *r) picked += std::to_string(c) + " ";
  return picked + "→ " + channel_list_text(*r);
}

TEST(ChannelList, ParsesAndShowsTheSelection) {
  struct Case {
    std::optional<std::string> text;
    uint32_t channels;
    std::string outcome;  // 0-based channels, then the text shown
  };
  auto bad_for = [&](const std::string& t) { return "error: bad channel list '" + t + "' (examples: 1-2, 3,4, 1)"; };
  const std::string pick = "error: pick between 1 and 64 channels";
  // Without a list, the first two channels are picked, or one on a mono device. A range is shown
  // only when the whole selection is one ascending run; "1-2,5" shows as "1,2,5". Syntax errors
  // are checked before the count limit of 1 to 64, and that limit before whether each channel
  // exists, so "1-65,a" reports bad syntax and "1-65" on 80 channels reports the count.
  const Case cases[] = {
      {std::nullopt, 1, "0 → 1"},
      {std::nullopt, 8, "0 1 → 1-2"},
      {"3-4", 8, "2 3 → 3-4"},
      {" 2 , 1 ", 2, "1 0 → 2,1"},
      {"1,1", 2, "0 0 → 1,1"},
      {"1-2,5", 8, "0 1 4 → 1,2,5"},
      {"+2", 2, "1 → 2"},
      {"1,,2", 2, "0 1 → 1-2"},
      {"2-2", 2, "1 → 2"},
      {"1 - 3", 4, "0 1 2 → 1-3"},
      {"\t1\u00a0,2", 2, "0 1 → 1-2"},  // Unicode blanks around pieces are trimmed too
      {"3,1", 4, "2 0 → 3,1"},
      {"1,3", 4, "0 2 → 1,3"},
      {"0", 2, bad_for("0")},
      {"2-1", 2, bad_for("2-1")},
      {"1-", 2, bad_for("1-")},
      {"-3", 2, bad_for("-3")},
      {"a", 2, bad_for("a")},
      {"1.5", 2, bad_for("1.5")},
      {"+", 2, bad_for("+")},
      {"++1", 2, bad_for("++1")},
      {"1 2", 2, bad_for("1 2")},
      {"1--2", 2, bad_for("1--2")},
      {" 1, x ", 2, bad_for(" 1, x ")},
      {"18446744073709551616", 2, bad_for("18446744073709551616")},  // beyond 64 bits
      {"1-65,a", 80, bad_for("1-65,a")},                             // bad pieces win over the count
      {"", 2, pick},
      {" , ,", 2, pick},
      {"1-65", 80, pick},
      {"1-18446744073709551615", 2, pick},  // a huge range is refused without being spelled out
      {"3", 2, "error: channel 3 doesn't exist — this device has 2 channels"},
      {"1,18446744073709551615", 2, "error: channel 18446744073709551615 doesn't exist — this device has 2 channels"},
      {std::nullopt, 0, "error: channel 1 doesn't exist — this device has 0 channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(outcome(c.text, c.channels), c.outcome);
  }
  // 64 channels are allowed.
  auto all = parse_channel_list("1-64", 64);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 64u);
  EXPECT_EQ(channel_list_text(*all), "1-64");
}

// A data callback target over a ring of `capacity` samples.
struct Harness {
  // The producer end moves into the target and the consumer end stays here, so the test reads
  // exactly what the callback wrote.
  explicit Harness(ChannelSelection sel, size_t device_channels, size_t capacity = 1024)
      : meters(std::make_shared<CaptureMeters>()) {
    auto [p, c] = audio::make_ring(capacity);
    consumer = std::move(c);
    target = make_capture_target(std::move(p), sel, device_channels, meters);
  }
  // Pops everything queued at the time of the call.
  std::vector<float> drain() {
    std::vector<float> out(consumer.queued());
    consumer.pop(out.data(), out.size());
    return out;
  }
  MetersPtr meters;
  audio::RingConsumer consumer;
  CaptureTarget target;
};

template <class T>
std::vector<float> convert(std::vector<T> in) {
  // One channel picked from a one-channel device, so the output holds one converted value for each
  // input sample.
  Harness h({0}, 1);
  capture_callback<T>(h.target, std::span<const T>(in));
  return h.drain();
}

TEST(CaptureCallback, ConvertsEveryDeviceFormat) {
  // Signed 16-bit samples are divided by 32768, so 16384 gives 0.5 and 32767 stays just under 1.
  // Unsigned samples are first shifted by 32768, so 49152 becomes 16384 and gives 0.5.
  EXPECT_EQ(convert<int16_t>({-32768, 0, 16384, 32767}), (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768}));
  EXPECT_EQ(convert<uint16_t>({0, 32768, 49152, 65535}), (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768}));
  // 32-bit samples are scaled by 2^31, so 1 << 30 gives 0.5.
  EXPECT_EQ(convert<int32_t>({std::numeric_limits<int32_t>::min(), 0, 1 << 30, std::numeric_limits<int32_t>::max()}),
            (std::vector<float>{-1.0f, 0.0f, 0.5f, 1.0f}));  // 2^31-1 rounds to 1.0 as a float
  // Float input is not clamped: 2.0 passes through unchanged.
  EXPECT_EQ(convert<float>({-0.75f, 0.125f, 2.0f}), (std::vector<float>{-0.75f, 0.125f, 2.0f}));
  EXPECT_EQ(convert<double>({0.1, -1.0 / 3}), (std::vector<float>{0.1f, static_cast<float>(-1.0 / 3)}));
}

TEST(CaptureCallback, WritesSelectedChannelsOfWholeFramesInSelectionOrder) {
  // Channels can repeat and come in any order. Frame 1 is {100,1,-200,3} and gives ch2, ch0, ch2 =
  // -200, 100, -200. Frame 2 gives 300, -400, 300. The last two values do not make up a frame.
  Harness h({2, 0, 2}, 4);
  // Two whole frames of four channels and a partial third one, which is ignored.
  const std::vector<int16_t> block = {100, 1, -200, 3, -400, 5, 300, 7, 9, 9};
  capture_callback<int16_t>(h.target, std::span<const int16_t>(block));
  auto s = [](int v) { return static_cast<float>(v) / 32768; };
  EXPECT_EQ(h.drain(), (std::vector<float>{s(-200), s(100), s(-200), s(300), s(-400), s(300)}));
  // Peaks are kept per selection slot: slot 0 holds max(|-200|, |300|) = 300, and slot 1 holds
  // max(100, 400) = 400.
  auto peaks = take_peaks(*h.meters, 3);
  EXPECT_EQ(peaks, (std::vector<float>{s(300), s(400), s(300)}));
  EXPECT_EQ(h.meters->callbacks.load(), 1u);
  EXPECT_EQ(h.meters->dropped.load(), 0u);
  // A take leaves every slot at 0 until the next block.
  EXPECT_EQ(take_peaks(*h.meters, 3), (std::vector<float>{0, 0, 0}));
}

TEST(CaptureCallback, FullRingDropsWholeFramesAndPeaksCoverOnlyWrittenOnes) {
  // There are five stereo frames, but only three fit whole into 6 of the 7 slots. The other two
  // count as dropped frames, not samples. Their 0.9 and 0.8 values are left out of the peaks, so
  // slot 0 is 0.3 and slot 1 is 0.2.
  Harness h({0, 1}, 2, /*capacity=*/7);  // room for three frames and one stray sample
  const std::vector<float> block = {0.1f, -0.2f, 0.3f, 0.1f, 0.1f, 0.1f, 0.9f, -0.9f, 0.8f, 0.8f};
  capture_callback<float>(h.target, std::span<const float>(block));
  EXPECT_EQ(h.drain(), (std::vector<float>{0.1f, -0.2f, 0.3f, 0.1f, 0.1f, 0.1f}));
  EXPECT_EQ(h.meters->dropped.load(), 2u);
  EXPECT_EQ(take_peaks(*h.meters, 2), (std::vector<float>{0.3f, 0.2f}));
  // Once the reader makes room, frames flow again; drops accumulate over the run.
  capture_callback<float>(h.target, std::span<const float>(block));
  EXPECT_EQ(h.meters->dropped.load(), 4u);
  EXPECT_EQ(h.meters->callbacks.load(), 2u);
}

TEST(CaptureCallback, NanIsPassedOnButLeavesThePeak) {
  Harness h({0}, 1);
  // The NaN samples are written through, yet the peak comes from |-0.5| alone.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> block = {0.25f, nan, -0.5f, nan};
  capture_callback<float>(h.target, std::span<const float>(block));
  auto out = h.drain();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_EQ(take_peaks(*h.meters, 1), (std::vector<float>{0.5f}));
}

TEST(Meters, PeakIsAnAtomicMaximumAndTakeIsBoundedBy64) {
  CaptureMeters m;
  // raise_peak only ever raises the slot, and the slot keeps the float's bits in an integer
  // atomic, so reading it needs bit_cast. take_peaks caps the count at 64 slots, and a count of 0
  // gives an empty vector.
  raise_peak(m.peaks[5], 0.5f);
  raise_peak(m.peaks[5], 0.25f);
  raise_peak(m.peaks[5], 0.0f);
  EXPECT_EQ(std::bit_cast<float>(m.peaks[5].load()), 0.5f);
  raise_peak(m.peaks[63], 1.5f);
  auto all = take_peaks(m, 100);
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all[5], 0.5f);
  EXPECT_EQ(all[63], 1.5f);
  EXPECT_EQ(take_peaks(m, 0).size(), 0u);
}

TEST(CaptureError, GlitchesCountOnlyAfterTwoSecondsAndOtherErrorsAreReported) {
  auto sink = std::make_shared<RecordingSink>();
  auto meters = std::make_shared<CaptureMeters>();
  // Xrun one second after the stream was built is ignored, while at three seconds it counts a
  // glitch. RealtimeDenied neither reports nor flags. Device loss and backend errors are reported
  // as "! capture: " plus their text and set stream_error, and the backend error uses its own
  // words.
  CaptureErrorContext ctx{sink, meters, "capture", std::chrono::steady_clock::now()};
  const auto t0 = ctx.built;

  on_capture_error(ctx, {audio::ErrorKind::Xrun, {}}, t0 + 1s);
  EXPECT_EQ(meters->input_glitches.load(), 0u);
  on_capture_error(ctx, {audio::ErrorKind::Xrun, {}}, t0 + 3s);
  EXPECT_EQ(meters->input_glitches.load(), 1u);
  on_capture_error(ctx, {audio::ErrorKind::RealtimeDenied, {}}, t0 + 3s);
  EXPECT_TRUE(sink->events().empty());
  EXPECT_FALSE(meters->stream_error.load());

  on_capture_error(ctx, {audio::ErrorKind::DeviceNotAvailable, {}}, t0 + 3s);
  on_capture_error(ctx, {audio::ErrorKind::BackendSpecific, "PulseAudio: Internal error"}, t0 + 4s);
  EXPECT_EQ(sink->events(),
            (std::vector<std::string>{
                "! capture: The requested audio device is not available. It may have been disconnected.",
                "! capture: PulseAudio: Internal error"}));
  EXPECT_TRUE(meters->stream_error.load());
  EXPECT_EQ(meters->input_glitches.load(), 1u);
}

TEST(ErrorKinds, HaveTheirTexts) {
  // Text supplied with the error replaces the kind's standard text.
  auto text = [](audio::ErrorKind k, std::string own = {}) { return audio::StreamError{k, std::move(own)}.text(); };
  EXPECT_EQ(text(audio::ErrorKind::Xrun), "A buffer underrun or overrun occurred.");
  EXPECT_EQ(text(audio::ErrorKind::Other), "An error occurred.");
  EXPECT_EQ(text(audio::ErrorKind::HostNotAvailable),
            "The requested audio host is not available. The subsystem or daemon may not be installed or running.");
  EXPECT_EQ(text(audio::ErrorKind::DeviceBusy, "own words"), "own words");
}

struct OpenFixture : ::testing::Test {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  MetersPtr meters = std::make_shared<CaptureMeters>();
};

TEST_F(OpenFixture, OpensStartsAndFeedsTheRing) {
  auto spec = test::fake_input("Mic", 4, SampleFormat::I16, 44100);
  test::FakeDevice dev(spec);
  // Set beforehand, so the test proves that a successful open clears it.
  meters->stream_error = true;
  auto cs = open_capture(dev, {3, 1}, meters, sink);
  ASSERT_TRUE(cs) << cs.error().text();
  EXPECT_EQ(cs->rate, 44100u);
  // Selected channels × rate × 2: 2 × 44100 × 2 = 176400 samples.
  EXPECT_EQ(cs->consumer.capacity(), 2u * 44100 * 2);
  EXPECT_FALSE(meters->stream_error.load());
  auto& log = *spec.log;
  EXPECT_TRUE(log.playing);
  EXPECT_EQ(log.request.channels, 4);
  EXPECT_EQ(log.request.rate, 44100u);
  EXPECT_EQ(log.request.buffer_frames, std::nullopt);  // no range given: the layer's default

  // One 4-channel frame {0, 16384, 0, -8192}. The selection {3,1} yields -8192/32768 = -0.25, then
  // 16384/32768 = 0.5.
  log.feed<int16_t>(std::vector<int16_t>{0, 16384, 0, -8192});
  std::vector<float> out(2);
  ASSERT_EQ(cs->consumer.pop(out.data(), 2), 2u);
  EXPECT_EQ(out, (std::vector<float>{-0.25f, 0.5f}));

  // A stream failure reported by the layer goes through the same path as on_capture_error: one
  // event, and stream_error set.
  log.fail(audio::ErrorKind::DeviceNotAvailable);
  EXPECT_EQ(sink->events().size(), 1u);
  EXPECT_TRUE(meters->stream_error.load());

  // The log's live count reaches 0 once the stream object is gone, meaning the fake stream was
  // released.
  cs->stream.reset();
  EXPECT_EQ(log.live, 0);
}

TEST_F(OpenFixture, AsksFor256FramesWithinTheDeviceRange) {
  struct Case {
    audio::BufferRange range;
    uint32_t frames;
  };
  // 256 frames clamped into the device range: {512,2048} gives 512, {64,128} gives 128, and
  // {64,4096} gives 256.
  for (auto c : {Case{{512, 2048}, 512}, Case{{64, 128}, 128}, Case{{64, 4096}, 256}}) {
    auto spec = test::fake_input("Mic");
    spec.config->buffer_range = c.range;
    test::FakeDevice dev(spec);
    ASSERT_TRUE(open_capture(dev, {0}, meters, sink));
    EXPECT_EQ(spec.log->request.buffer_frames, c.frames);
  }
}

TEST_F(OpenFixture, LoopbackUsesTheOutputConfiguration) {
  // An output device is opened with its own channel count and rate, 6 and 96000 here.
  auto spec = test::fake_output("Speakers", 6, SampleFormat::F32, 96000);
  test::FakeDevice dev(spec);
  auto cs = open_capture(dev, {4, 5}, meters, sink);
  ASSERT_TRUE(cs) << cs.error().text();
  EXPECT_EQ(cs->rate, 96000u);
  EXPECT_EQ(spec.log->request.channels, 6);
}

TEST_F(OpenFixture, EachFormatGetsItsCallbackAndOthersAreRefused) {
  // Each of the five supported formats is opened with the callback for that format, and I24 is
  // refused with a message naming the device.
  for (auto f : {SampleFormat::I16, SampleFormat::I32, SampleFormat::U16, SampleFormat::F32, SampleFormat::F64}) {
    auto spec = test::fake_input("Mic", 2, f);
    test::FakeDevice dev(spec);
    ASSERT_TRUE(open_capture(dev, {0}, meters, sink));
    EXPECT_EQ(audio::callback_format(spec.log->input), f);
  }
  test::FakeDevice odd(test::fake_input("Odd Mic", 2, SampleFormat::I24));
  auto r = open_capture(odd, {0}, meters, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "'Odd Mic' uses sample format i24, which isn't supported yet");
}

TEST_F(OpenFixture, FailuresNameTheDeviceAndLeaveNothingOpen) {
  auto unreadable = test::fake_input("Mic");
  unreadable.config.reset();
  auto gone_channel = test::fake_input("Mic", 2);
  auto build_fails = test::fake_input("Mic");
  build_fails.build_error = "The requested audio device is not available. It may have been disconnected.";
  auto play_fails = test::fake_input("Mic");
  play_fails.play_error = "Permission denied. Grant the required access and retry.";
  struct Case {
    test::FakeDeviceSpec spec;
    ChannelSelection sel;
    std::string error;
  } cases[] = {
      {unreadable, {0}, "can't read the format of 'Mic': can't read the default configuration"},
      {gone_channel, {0, 2}, "'Mic' no longer has a channel 3"},
      {build_fails, {0},
       "could not open 'Mic' for capture: The requested audio device is not available. It may have been disconnected."},
      {play_fails, {0}, "Permission denied. Grant the required access and retry."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Set again on every case, because only a successful open clears it. live == 0 shows that each
    // failure left no stream open.
    meters->stream_error = true;
    test::FakeDevice dev(c.spec);
    auto r = open_capture(dev, c.sel, meters, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(c.spec.log->live, 0);
    EXPECT_TRUE(meters->stream_error.load());  // only a successful open clears it
  }
}

TEST(Tone, WritesTheDueFramesOfA440HzSine) {
  // pass(t) writes the frames due up to t seconds at 48000 Hz: 0.01 s gives 480 frames, or 960
  // stereo samples. Frame k is 0.25·sin(2π·frac(k·440/48000)) on both channels.
  auto [prod, cons] = audio::make_ring(kToneRingSamples);
  CaptureMeters m;
  ToneGenerator gen(440.0f);
  gen.pass(0.01, prod, m);  // 480 frames due
  EXPECT_EQ(gen.written(), 480u);
  std::vector<float> out(cons.queued());
  cons.pop(out.data(), out.size());
  ASSERT_EQ(out.size(), 960u);
  for (size_t k : {0u, 1u, 27u, 479u}) {
    double p = std::fmod(k * 440.0 / 48000.0, 1.0);
    float want = static_cast<float>(0.25 * std::sin(2.0 * 3.14159265358979323846 * p));
    EXPECT_NEAR(out[2 * k], want, 1e-6f) << k;
    EXPECT_EQ(out[2 * k], out[2 * k + 1]);
  }
  // After 480 frames the phase is frac(480·440/48000) = frac(4.4) = 0.4.
  EXPECT_NEAR(gen.phase(), std::fmod(480 * 440.0 / 48000.0, 1.0), 1e-9);
  EXPECT_EQ(take_peaks(m, 2), (std::vector<float>{0.25f, 0.25f}));
  // An early or repeated instant writes nothing more but still counts as a pass with its peaks.
  gen.pass(0.005, prod, m);
  gen.pass(-1.0, prod, m);
  EXPECT_EQ(cons.queued(), 0u);
  EXPECT_EQ(m.callbacks.load(), 3u);
  EXPECT_EQ(take_peaks(m, 2), (std::vector<float>{0.25f, 0.25f}));
}

TEST(Tone, CatchesUpAfterAStallDroppingWhatDoesNotFit) {
  // One second is due, which is 48000 frames. Five fit, and the remaining 47995 are counted as
  // dropped. The phase still advances over all 48000 frames: frac(1000) = 0.
  auto [prod, cons] = audio::make_ring(11);  // five stereo frames fit
  CaptureMeters m;
  ToneGenerator gen(1000.0f);
  gen.pass(1.0, prod, m);
  EXPECT_EQ(cons.queued(), 10u);
  EXPECT_EQ(m.dropped.load(), 47995u);
  // The phase advanced for every due frame, not only the written ones.
  EXPECT_NEAR(gen.phase(), std::fmod(48000 * 1000.0 / 48000.0, 1.0), 1e-6);
}

TEST(Tone, ThreadFeedsItsRingUntilStopped) {
  auto meters = std::make_shared<CaptureMeters>();
  StopFlag stop;
  // Waits for 4800 samples, 2400 stereo frames, with a 5 s deadline so that a stalled thread fails
  // the test instead of hanging it.
  auto tone = start_tone(440.0f, stop, meters);
  EXPECT_EQ(tone.consumer.capacity(), kToneRingSamples);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (tone.consumer.queued() < 4800 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(tone.consumer.queued(), 4800u);
  EXPECT_EQ(take_peaks(*meters, 2), (std::vector<float>{0.25f, 0.25f}));
  EXPECT_GT(meters->callbacks.load(), 0u);
  // After stop and join, the pass count holding steady for 20 ms shows that the thread stopped
  // writing.
  stop.set();
  tone.thread.join();
  auto passes = meters->callbacks.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(meters->callbacks.load(), passes);
}

}  // namespace
}  // namespace qv::capture
