// Start-up lines, the silence hint, the status line and the relay's state lines.

#include <gtest/gtest.h>

#include "sender/reports.h"
#include "sender_support.h"

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using protocol::SampleFormat;
using protocol::StreamFormat;
using sender_test::RecordingSink;

// Stands in for the radio: push discards audio, and the three queries return the public fields
// below, so each test sets exactly what the start lines and the status line read.
class FakeRadio : public RadioLink {
 public:
  void push(uint32_t, uint32_t, std::span<const float>) override {}
  std::vector<std::string> page_urls() const override { return urls; }
  std::optional<online::OnlineInfo> online() const override { return info; }
  uint64_t listener_count() const override { return listeners; }

  std::vector<std::string> urls;
  std::optional<online::OnlineInfo> info;
  uint64_t listeners = 0;
};

// The stream format most tests report; the start line renders it as "48000 Hz · 2 ch · s24".
const StreamFormat kTone{48000, 2, SampleFormat::S24};
// A tone source: a frequency and no device or channels, so silence_hint gives nothing for it.
const SourceInfo kToneSource{440.0f, {}, {}};
// A capture source with no tone; the start line renders it as "Interface, channels 3-4" and its
// silence hint names both.
const SourceInfo kMic{std::nullopt, "Interface", "3-4"};

// The list is captured by value, so the returned function keeps its own copy after the argument is
// gone.
std::function<std::vector<net::IpAddr>()> addrs(std::vector<net::IpAddr> list) {
  return [list] { return list; };
}

// A starter that fails the test if it is called, for configs with neither online settings nor a
// radio port, where report_sender_start must not try the radio.
RadioStarter no_radio_expected() {
  return [](auto, auto, auto) -> Result<RadioPtr> {
    ADD_FAILURE() << "the radio must not start";
    return fail("unexpected");
  };
}

// With no radio, both the returned radio and its address stay empty, and the two addresses share
// one line, joined by ", ".
TEST(StartLines, ToneInTheWindowWithoutRadio) {
  RecordingSink sink;
  SenderConfig config{.name = "Studio", .tone_hz = 440.0f};
  auto r = report_sender_start(sink, true, config, kTone, kToneSource, 47801, no_radio_expected(),
                               addrs({net::IpAddr::v4(10, 0, 0, 5), net::IpAddr::v4(192, 168, 1, 20)}));
  EXPECT_FALSE(r.radio);
  EXPECT_FALSE(r.radio_address);
  EXPECT_EQ(sink.events(), (std::vector<std::string>{
                               "Sending \"Studio\" — 48000 Hz · 2 ch · s24",
                               "  source   test tone, 440 Hz at -12 dBFS",
                               "  address  10.0.0.5, 192.168.1.20  port 47801",
                           }));
}

// Unlike the run above, this one ends with the line telling how receivers find the sender, and an
// empty address list gives the "no LAN connection" text in place of addresses.
TEST(StartLines, CaptureInATerminalWithoutLan) {
  RecordingSink sink(false);
  SenderConfig config{.name = "Desk"};
  report_sender_start(sink, false, config, {44100, 2, SampleFormat::S16}, kMic, 47803, no_radio_expected(),
                      addrs({}));
  EXPECT_EQ(sink.events(), (std::vector<std::string>{
                               "Sending \"Desk\" — 44100 Hz · 2 ch · s16",
                               "  source   Interface, channels 3-4",
                               "  address  (no LAN connection found — only receivers on this computer can connect)",
                               "  Receivers find this sender automatically. Ctrl+C to stop.",
                           }));
}

// Online settings without a radio port: the starter gets no port but does get the settings. The
// failure's context comes before its message in the warning, which follows the title and source
// lines.
TEST(StartLines, RadioThatFailsIsReportedAndLeftOut) {
  RecordingSink sink;
  SenderConfig config{.name = "Studio", .online = online::OnlineSettings{"https://relay.invalid", "abcdef", "k"}};
  auto start = [](auto port, auto online, auto) -> Result<RadioPtr> {
    EXPECT_FALSE(port);
    EXPECT_TRUE(online);
    return fail(Error("no such file").context("can't load libmp3lame.so.0"));
  };
  auto r = report_sender_start(sink, true, config, kTone, kToneSource, 47801, start, addrs({}));
  EXPECT_FALSE(r.radio);
  EXPECT_EQ(sink.events().at(2), "! Browser listening is off: can't load libmp3lame.so.0: no such file");
}

// Each page URL gets its own browsers line, then the online link, then the address line last; the
// returned radio address is the first page URL.
TEST(StartLines, RadioPagesAndOnlineLink) {
  RecordingSink sink;
  SenderConfig config{.name = "Studio",
                      .online = online::OnlineSettings{"https://relay.invalid", "abcdef", "secret"},
                      .radio_port = 8000};
  auto start = [](std::optional<uint16_t> port, std::optional<online::OnlineSettings> online,
                  std::string name) -> Result<RadioPtr> {
    EXPECT_EQ(port, 8000);
    EXPECT_EQ(online->station, "abcdef");
    EXPECT_EQ(name, "Studio");
    auto radio = std::make_unique<FakeRadio>();
    radio->urls = {"http://10.0.0.5:8000", "http://192.168.1.20:8000"};
    radio->info = online::OnlineInfo{"https://relay.invalid/abcdef", OnlineState::connecting(), 0};
    return RadioPtr(std::move(radio));
  };
  auto r = report_sender_start(sink, true, config, kTone, kToneSource, 47801, start,
                               addrs({net::IpAddr::v4(10, 0, 0, 5)}));
  ASSERT_TRUE(r.radio);
  EXPECT_EQ(r.radio_address, "http://10.0.0.5:8000");
  const auto ev = sink.events();
  // Six lines: title, source, two browsers lines, the online line and the address line.
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[2], "  browsers http://10.0.0.5:8000  (anyone on this network can listen)");
  EXPECT_EQ(ev[3], "  browsers http://192.168.1.20:8000  (anyone on this network can listen)");
  EXPECT_EQ(ev[4], "  online   https://relay.invalid/abcdef  (anyone with the link can listen)");
  EXPECT_EQ(ev[5], "  address  10.0.0.5  port 47801");
}

// The text is the shortest decimal that reads back as the same float, so 0.1f gives "0.1" and not
// its long binary expansion.
TEST(StartLines, ToneFrequencyIsTheShortestExactDecimal) {
  EXPECT_EQ(tone_text(440.0f), "440");
  EXPECT_EQ(tone_text(440.5f), "440.5");
  EXPECT_EQ(tone_text(0.1f), "0.1");
  EXPECT_EQ(tone_text(1000.25f), "1000.25");
  // Exponents carry no "+" and no padding zeros.
  EXPECT_EQ(tone_text(1e-5f), "1e-5");
  EXPECT_EQ(tone_text(1e20f), "1e20");
  EXPECT_EQ(tone_text(2.5e-7f), "2.5e-7");
}

TEST(SilenceHint, DependsOnTheSource) {
  EXPECT_FALSE(silence_hint(kToneSource));
  EXPECT_EQ(silence_hint({std::nullopt, "All sound on this computer", "1-2"}),
            "! Only silence so far: nothing is playing on this computer. Play something, or check the volume "
            "isn't muted.");
  // rfind with position 0 tests for a prefix: it finds a match only at the start.
  const auto mic = silence_hint(kMic);
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->rfind("! Only silence so far on Interface channels 3-4. If sound IS playing into it", 0), 0u);
}

// Status updates driven with a manual clock.
class Tick : public ::testing::Test {
 protected:
  // Every tick is placed relative to the fixture's t0; a null radio leaves out all radio parts.
  void tick(std::chrono::milliseconds at, const RadioLink* radio = nullptr, uint64_t sent = 0,
            uint64_t errors = 0) {
    status.tick(t0 + at, meters, map, sent, errors, kTone, radio, sink);
  }
  // Channel 1 gets half of channel 0's peak. For example, level(0.5f) gives levels {0.5, 0.25},
  // and the line shows the larger peak: 20·log10(0.5) ≈ -6.0 dBFS.
  void level(float v) {
    capture::raise_peak(meters.peaks[0], v);
    capture::raise_peak(meters.peaks[1], v / 2);
  }

  Clock::time_point t0 = Clock::now();
  capture::CaptureMeters meters;
  ListenerMap map;
  RecordingSink sink;
  // Built with the capture source's hint and no radio URL; t0 is where silence starts to be timed.
  SenderStatus status{silence_hint(kMic), std::nullopt, 2, t0};
};

// With all peaks zero the level prints as -inf dBFS, and none of the optional parts is appended.
TEST_F(Tick, QuietLineWithNothingAppended) {
  tick(100ms);
  EXPECT_EQ(sink.last_line(), "● live   listeners 0   level   -inf dBFS   sent 0 packets");
  const auto s = sink.last_stats();
  EXPECT_EQ(s.levels, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(s.stream, kTone);
  EXPECT_FALSE(s.radio_url);
  EXPECT_FALSE(s.online_url);
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.radio_listeners, 0u);
  EXPECT_EQ(s.online_listeners, 0u);
  EXPECT_FALSE(s.playing);
}

TEST_F(Tick, EveryOptionalPartInOrder) {
  map.lock().join({net::IpAddr::v4(10, 0, 0, 9), 5000}, t0);
  level(0.5f);
  meters.dropped = 5;
  meters.input_glitches = 1;
  FakeRadio radio;
  radio.listeners = 3;
  radio.info = online::OnlineInfo{"https://relay.invalid/abcdef", OnlineState::live(), 7};
  // A status made with a radio URL; only then do the stats carry radio_url, and only then does the
  // line append "browsers N".
  status = SenderStatus(std::nullopt, "http://10.0.0.5:8000", 2, t0);
  tick(100ms, &radio, 10, 2);
  EXPECT_EQ(sink.last_line(),
            "● live   listeners 1   level   -6.0 dBFS   sent 10 packets   send errors 2   dropped 5 frames   "
            "input glitches 1   browsers 3   online 7");
  const auto s = sink.last_stats();
  EXPECT_EQ(s.levels, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(s.level, 0.5f);
  EXPECT_EQ(s.listeners, 1u);
  EXPECT_EQ(s.radio_url, "http://10.0.0.5:8000");
  EXPECT_EQ(s.radio_listeners, 3u);
  EXPECT_EQ(s.online_url, "https://relay.invalid/abcdef");
  EXPECT_EQ(s.online, OnlineState::live());
  EXPECT_EQ(s.online_listeners, 7u);
  // Peaks cover only the time since the previous update.
  tick(200ms, &radio, 10, 2);
  EXPECT_EQ(sink.last_stats().level, 0.0f);
}

// Without a radio URL the browsers count stays off the line but still reaches the stats. A relay
// state alone appends "online connecting" or "online reconnecting", with no listener count.
TEST_F(Tick, LanRadioWithoutAddressAndGoingLiveOnly) {
  FakeRadio lan;
  lan.listeners = 2;
  tick(100ms, &lan);
  EXPECT_EQ(sink.last_line(), "● live   listeners 0   level   -inf dBFS   sent 0 packets");
  EXPECT_FALSE(sink.last_stats().radio_url);
  EXPECT_EQ(sink.last_stats().radio_listeners, 2u);

  FakeRadio live_only;
  live_only.info = online::OnlineInfo{"u", OnlineState::connecting(), 0};
  tick(200ms, &live_only);
  EXPECT_TRUE(sink.last_line().ends_with("sent 0 packets   online connecting"));
  live_only.info->state = OnlineState::retrying("x");
  tick(300ms, &live_only);
  EXPECT_TRUE(sink.last_line().ends_with("sent 0 packets   online reconnecting"));
}

// The hint needs strictly more than 15 s of silence since t0: at 15000 ms nothing, at 15001 ms the
// hint, and it is never given again.
TEST_F(Tick, SilenceHintOnceAfterMoreThanFifteenSeconds) {
  tick(5000ms);
  level(0.00001f);  // exactly the threshold still counts as silence
  tick(15000ms);
  EXPECT_TRUE(sink.events().empty());
  level(0.00001f);
  tick(15001ms);
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0], *silence_hint(kMic));
  // Sound then silence again never repeats it.
  level(0.1f);
  tick(16000ms);
  tick(40000ms);
  EXPECT_EQ(sink.events().size(), 1u);
}

// Sound seen at the 10 s tick restarts the silence timer: 25000 ms is exactly 15 s later and gives
// nothing, while 25001 ms is past it and gives the hint.
TEST_F(Tick, SoundKeepsTheHintAway) {
  level(0.0001f);
  tick(10000ms);
  tick(25000ms);
  EXPECT_TRUE(sink.events().empty());
  tick(25001ms);
  EXPECT_EQ(sink.events().size(), 1u);
}

// Sixty seconds of zero peaks and still no line, because a tone has no hint to give.
TEST_F(Tick, ToneNeverHints) {
  SenderStatus tone(silence_hint(kToneSource), std::nullopt, 2, t0);
  tone.tick(t0 + 60s, meters, map, 0, 0, kTone, nullptr, sink);
  EXPECT_TRUE(sink.events().empty());
}

// A line is given only when the state changes: the first connecting gives none, a repeated retry
// with the same reason gives none, and a new reason is reported again.
TEST_F(Tick, RelayStateChangesAreReportedOnce) {
  FakeRadio radio;
  radio.info = online::OnlineInfo{"u", OnlineState::connecting(), 0};
  const std::vector<std::pair<OnlineState, std::vector<std::string>>> steps = {
      {OnlineState::connecting(), {}},
      {OnlineState::live(), {"  online   live on the internet"}},
      {OnlineState::retrying("x"), {"! Online: x. Trying again…"}},
      {OnlineState::retrying("x"), {}},
      {OnlineState::retrying("y"), {"! Online: y. Trying again…"}},
      {OnlineState::live(), {"  online   live on the internet"}},
  };
  int ms = 0;
  for (const auto& [state, lines] : steps) {
    const size_t before = sink.events().size();
    radio.info->state = state;
    tick(std::chrono::milliseconds(ms += 100), &radio);
    const auto ev = sink.events();
    EXPECT_EQ(std::vector<std::string>(ev.begin() + before, ev.end()), lines);
  }
  // A radio that stops giving relay information leaves the last state alone.
  radio.info.reset();
  tick(std::chrono::milliseconds(ms += 100), &radio);
  radio.info = online::OnlineInfo{"u", OnlineState::live(), 0};
  const size_t before = sink.events().size();
  tick(std::chrono::milliseconds(ms += 100), &radio);
  EXPECT_EQ(sink.events().size(), before);
}

// max_frames caps the count, more channels or wider samples lower it, a cap of 0 still yields one
// frame, and a very large cap on mono s16 comes out at 700.
TEST(FramesPerPacket, ByChannelsAndFormat) {
  struct Case {
    uint16_t channels;
    SampleFormat format;
    size_t max_frames;
    size_t frames;
  };
  for (const auto& c : std::vector<Case>{{2, SampleFormat::S24, 128, 128},
                                         {2, SampleFormat::F32, 128, 128},
                                         {8, SampleFormat::S24, 128, 58},
                                         {64, SampleFormat::F32, 128, 5},
                                         {2, SampleFormat::S24, 0, 1},
                                         {1, SampleFormat::S16, 100000, 700}}) {
    EXPECT_EQ(protocol::frames_per_packet(c.channels, c.format, c.max_frames), c.frames)
        << c.channels << " ch, max " << c.max_frames;
  }
}

}  // namespace
}  // namespace qv::sender
