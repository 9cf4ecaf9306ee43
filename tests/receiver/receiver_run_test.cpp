// The receiver run end to end: a test-tone sender in one lab namespace, run_receiver in another
// playing into null sinks of a private PulseAudio server whose monitors the tests record.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "receiver/receiver.h"
#include "receiver/signal_check.h"
#include "receiver/test_sender.h"
#include "sender/sender.h"
#include "support/lab.h"
#include "support/pulse_server.h"
#include "support/recording_sink.h"
#include "support/wait.h"

namespace qv::receiver {
namespace {

using namespace std::chrono_literals;
using protocol::SampleFormat;
using protocol::StreamFormat;
using test::RecordingSink;
using test::wait_for;
using testing::TestSender;
using testing::TestSenderOptions;

bool has_event(const RecordingSink& sink, const std::string& line) {
  for (const auto& e : sink.events())
    if (e == line) return true;
  return false;
}

bool playing(const RecordingSink& sink) {
  auto s = sink.statuses();
  return !s.empty() && s.back().rfind("● playing", 0) == 0;
}

// One run_receiver on a thread inside a lab host.
class ReceiverThread {
 public:
  ReceiverThread(const lab::Host& host, ReceiverConfig config, bool gui = true)
      : sink_(std::make_shared<RecordingSink>(gui)), config_(std::move(config)) {
    thread_ = lab::spawn_in(host, [this] { result_ = run_receiver(config_, stop_, sink_); });
  }
  ~ReceiverThread() { stop(); }
  Status stop() {
    stop_.set();
    if (thread_.joinable()) thread_.join();
    return result_ ? *result_ : Status{};
  }
  bool finished() const { return done_.load(); }
  RecordingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<RecordingSink> sink_;
  ReceiverConfig config_;
  StopFlag stop_;
  std::optional<Status> result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class ReceiverRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = test::PulseServer::start();
    ASSERT_TRUE(server) << server.error().text();
    pulse_ = server->release();
    ASSERT_TRUE(pulse_->add_null_sink({"speakers", 48000, 2, "float32le"}));
    ASSERT_TRUE(pulse_->add_null_sink({"cd", 44100, 2, "s16le"}));
    ASSERT_TRUE(pulse_->add_null_sink({"mono", 48000, 1, "float32le"}));
    ASSERT_TRUE(pulse_->add_null_sink({"quad", 48000, 4, "s32le"}));
    ASSERT_TRUE(pulse_->set_default_sink("speakers"));
  }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }

  void SetUp() override {
    snd_ = &lab_.add_host("snd");
    rcv_ = &lab_.add_host("rcv");
    other_ = &lab_.add_host("oth");
    const std::string net = lab_.lan({snd_, rcv_, other_});
    broadcast_ = net + ".255";
  }

  std::unique_ptr<TestSender> start_sender(TestSenderOptions options = {}) {
    return lab::run_in(*snd_, [&] { return std::make_unique<TestSender>(options); });
  }

  // Records `seconds` of the sink's monitor.
  std::vector<float> record(const std::string& sink, uint32_t rate, uint32_t channels, double seconds = 0.5) {
    auto rec = pulse_->record(sink + ".monitor", rate, channels, static_cast<size_t>(rate * seconds));
    EXPECT_TRUE(rec) << rec.error().text();
    return rec ? *rec : std::vector<float>{};
  }

  // The sink plays the tone at -12 dBFS in `channel` for at least 60 % of a second, judged on up to
  // three seconds of its monitor: a user hears a steady tone with at most a rare click, while a
  // stalled machine may glitch any single second.
  // `rx` (when given) adds the receiver's last status line to a failure: underruns there point at
  // the receiver, output glitches at a stalled sound server.
  void expect_tone(const std::string& sink, uint32_t rate, uint32_t channels, size_t channel,
                   const std::string& what, const RecordingSink* rx = nullptr) {
    std::string seen;
    EXPECT_TRUE(testing::tone_holds([&] { return record(sink, rate, channels, 1.0); }, channels, channel, rate,
                                    -12.0, seen))
        << what << " channel " << channel << ": tone in " << seen << " of each second"
        << (rx ? "; receiver: " + rx->last_line() : std::string());
  }

  static test::PulseServer* pulse_;
  lab::Lab lab_;
  lab::Host* snd_ = nullptr;
  lab::Host* rcv_ = nullptr;
  lab::Host* other_ = nullptr;
  std::string broadcast_;
};

test::PulseServer* ReceiverRun::pulse_ = nullptr;

TEST_F(ReceiverRun, PlaysTheToneAndFollowsTheSender) {
  auto sender = start_sender();
  const std::string addr = snd_->address() + ":47801";
  ReceiverThread rx(*rcv_, {.from = snd_->address()});
  RecordingSink& sink = rx.sink();

  ASSERT_TRUE(wait_for([&] { return playing(sink); }, 10s)) << "never played";
  const auto events = sink.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "Listening to sender at " + addr);
  EXPECT_EQ(events[1], "  playing into \"speakers\", buffer automatic (starts at 40 ms, grows if the network needs it).");
  EXPECT_EQ(events[2], "▶ receiving 48000 Hz · 2 ch · s24 → 2 ch @ 48000 Hz");
  EXPECT_EQ(sender->receivers(), 1u);

  expect_tone("speakers", 48000, 2, 0, "left", &sink);
  expect_tone("speakers", 48000, 2, 1, "right", &sink);

  // The buffer settles near its target: 40 ms, unless a stalled machine made it grow. The raise
  // lines give the target in whole ms; a raise may land between two looks, so wait for a status
  // that agrees with the lines read just before it. A stalled sound server leaves extra audio
  // queued, which the player throws away once it is more than half the target (at least 10 ms)
  // and otherwise plays off slowly: the level may sit anywhere up to there, plus 1 ms for the
  // status line's whole ms. A shortfall comes from a stalled network side and passes as soon as
  // the queued datagrams arrive.
  auto level_fits = [](int level, int target) {
    return level >= target / 2 && level <= target + std::max(target / 2, 10) + 1;
  };
  int target = 40;
  std::string status;
  LiveStats stats;
  ASSERT_TRUE(wait_for(
      [&] {
        target = 40;
        for (const auto& e : sink.events()) {
          std::smatch r;
          if (std::regex_search(e, r, std::regex("^▲ buffer raised to (\\d+) ms"))) target = std::stoi(r[1]);
        }
        stats = sink.last_stats();
        status = sink.last_line();
        std::smatch b;
        return playing(sink) && std::abs(stats.level - 0.25f) < 0.01f &&
               std::abs(stats.target_ms - static_cast<float>(target)) <= 0.5f &&
               std::regex_search(status, b, std::regex("buffer (\\d+)/(\\d+) ms auto")) &&
               std::abs(std::stoi(b[2]) - target) <= 1 && level_fits(std::stoi(b[1]), target);
      },
      3s))
      << status << " (target " << target << " ms)";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status, m, std::regex("buffer (\\d+)/(\\d+) ms auto"))) << status;
  EXPECT_NEAR(std::stoi(m[2]), target, 1) << status;
  EXPECT_TRUE(level_fits(std::stoi(m[1]), target)) << status << " (target " << target << " ms)";
  EXPECT_TRUE(stats.playing);
  EXPECT_EQ(stats.stream, (StreamFormat{48000, 2, SampleFormat::S24}));

  // A sender that stops: one "no audio" line, then "audio resumed" when it comes back.
  sender->pause(true);
  ASSERT_TRUE(wait_for([&] { return sink.count_events("… no audio for 2 s") > 0; }, 4s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(sink.count_events("… no audio for 2 s (sender stopped, or network trouble) — waiting"), 1);
  sender->pause(false);
  ASSERT_TRUE(wait_for([&] { return has_event(sink, "▶ audio resumed"); }, 3s));
  ASSERT_TRUE(wait_for([&] { return playing(sink); }, 5s));

  // A restarted sender at another rate: a new output, resampled to the device.
  sender->restart({44100, 2, SampleFormat::S24});
  ASSERT_TRUE(wait_for(
      [&] { return has_event(sink, "▶ receiving 44100 Hz · 2 ch · s24 → 2 ch @ 48000 Hz (resampling from 44100 Hz)"); },
      3s));
  ASSERT_TRUE(wait_for([&] { return sink.last_stats().playing && sink.last_stats().stream->rate == 44100; }, 5s));
  expect_tone("speakers", 48000, 2, 0, "after the rate change", &sink);

  // A restart in the same format keeps the output and resyncs. Judge the sound only once the new
  // stream has been sent for a while and a status made since says the player plays again.
  const int openings = sink.count_events("▶ receiving");
  sender->restart({44100, 2, SampleFormat::S24});
  ASSERT_TRUE(wait_for([&] { return sender->position() >= 44100 / 5; }, 5s)) << "the sender did not restart";
  const int updates_before = sink.updates();
  ASSERT_TRUE(wait_for([&] { return sink.updates() > updates_before + 1 && playing(sink); }, 5s));
  EXPECT_EQ(sink.count_events("▶ receiving"), openings);
  expect_tone("speakers", 48000, 2, 1, "after the restart", &sink);
  // Stopping: stopped once, the leave removes the receiver at the sender.
  const int updates = sink.updates();
  EXPECT_TRUE(rx.stop());
  EXPECT_EQ(sink.stopped_count(), 1);
  EXPECT_LE(sink.updates() - updates, 2);
  EXPECT_TRUE(wait_for([&] { return sender->leaves() == 1 && sender->receivers() == 0; }, 2s));
}

TEST_F(ReceiverRun, FindsTheSenderByPartOfItsName) {
  auto sender = start_sender({.name = "Kitchen Speaker", .announce_to = broadcast_});
  ReceiverThread rx(*rcv_, {.from = "Kitchen"});
  RecordingSink& sink = rx.sink();
  ASSERT_TRUE(wait_for([&] { return sink.count_events("▶ receiving") == 1; }, 8s));
  const auto events = sink.events();
  EXPECT_EQ(events[0], "Looking for a sender named \"kitchen\" on the network...");
  EXPECT_EQ(events[1], "Listening to \"Kitchen Speaker\" at " + snd_->address() + ":47801");
}

TEST_F(ReceiverRun, StartupLinesAndStoppingWhileLooking) {
  {
    // A display name (even an empty one) replaces the label; a fixed buffer; a terminal sink.
    ReceiverThread rx(*rcv_, {.from = snd_->address() + ":47811", .name = "", .latency_ms = 100.0f}, false);
    ASSERT_TRUE(wait_for([&] { return rx.sink().events().size() >= 2; }, 5s));
    EXPECT_EQ(rx.sink().events()[0], "Listening to \"\" at " + snd_->address() + ":47811");
    EXPECT_EQ(rx.sink().events()[1], "  playing into \"speakers\", buffer fixed at 100 ms. Ctrl+C to stop.");
    ASSERT_TRUE(wait_for([&] { return rx.sink().updates() > 0; }, 2s));
    EXPECT_EQ(rx.sink().statuses().back(), "… waiting for audio from " + snd_->address() + ":47811");
    EXPECT_FALSE(rx.sink().last_stats().stream.has_value());
    EXPECT_TRUE(rx.stop());
  }
  {
    ReceiverThread rx(*rcv_, {.from = "nobody here", .latency_ms = 2000.0f});
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(rx.stop());
    EXPECT_EQ(rx.sink().events(), std::vector<std::string>{"Looking for a sender named \"nobody here\" on the network..."});
    EXPECT_EQ(rx.sink().stopped_count(), 0);
  }
}

TEST_F(ReceiverRun, LatencyOutOfRangeFails) {
  for (float ms : {1.99f, 2000.5f, std::nanf(""), -5.0f}) {
    auto sink = std::make_shared<RecordingSink>();
    auto r = run_receiver({.from = "127.0.0.1", .latency_ms = ms}, StopFlag{}, sink);
    ASSERT_FALSE(r) << ms;
    EXPECT_EQ(r.error().text(), "--latency must be between 2 and 2000 ms");
    EXPECT_TRUE(sink->events().empty());
  }
}

TEST_F(ReceiverRun, UnknownDeviceFails) {
  auto r = run_receiver({.from = "127.0.0.1", .device = "no such speaker"}, StopFlag{},
                        std::make_shared<RecordingSink>());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no output device matches 'no such speaker'"), std::string::npos) << r.error().text();
}

TEST_F(ReceiverRun, PlaysIntoDevicesOfOtherRatesAndChannelCounts) {
  auto sender = start_sender();
  struct Case {
    std::string device;
    uint32_t rate, channels;
    std::string description;
    std::vector<bool> tone;  // per device channel: tone or silence
  };
  const Case cases[] = {
      {"cd", 44100, 2, "2 ch @ 44100 Hz (resampling from 48000 Hz)", {true, true}},
      {"mono", 48000, 1, "1 ch @ 48000 Hz", {true}},
      {"quad", 48000, 4, "4 ch @ 48000 Hz", {true, true, false, false}},
  };
  for (const auto& c : cases) {
    ReceiverThread rx(*rcv_, {.from = snd_->address(), .device = c.device});
    ASSERT_TRUE(wait_for([&] { return playing(rx.sink()); }, 10s)) << c.device;
    EXPECT_TRUE(has_event(rx.sink(), "▶ receiving 48000 Hz · 2 ch · s24 → " + c.description)) << c.device;
    for (size_t ch = 0; ch < c.channels; ++ch) {
      if (c.tone[ch]) expect_tone(c.device, c.rate, c.channels, ch, c.device, &rx.sink());
    }
    // Channels without a stream channel stay silent throughout, glitches or not.
    auto rec = record(c.device, c.rate, c.channels, 1.0);
    for (size_t ch = 0; ch < c.channels; ++ch) {
      if (!c.tone[ch]) {
        EXPECT_LT(testing::tone_in(rec, c.channels, ch, 440.0, c.rate).peak, 1e-6) << c.device << " channel " << ch;
      }
    }
    EXPECT_TRUE(rx.stop());
  }
}

TEST_F(ReceiverRun, IgnoresForeignAndMalformedDatagrams) {
  auto sender = start_sender();
  ReceiverThread rx(*rcv_, {.from = snd_->address()});
  RecordingSink& sink = rx.sink();
  ASSERT_TRUE(wait_for([&] { return playing(sink); }, 10s));
  const auto receivers = sender->receiver_addrs();
  ASSERT_EQ(receivers.size(), 1u);

  // From the sender itself: 65 channels, an absurd rate, a join, an announce, garbage.
  std::vector<uint8_t> wide;
  std::vector<float> samples(65 * 4, 0.9f);
  protocol::encode_audio(wide, {{48000, 65, SampleFormat::S16}, 0, 99, 0, 4}, samples);
  sender->send_raw(wide);
  std::vector<uint8_t> fast;  // an absurd rate must not size a giant ring
  protocol::encode_audio(fast, {{4000000000u, 2, SampleFormat::S16}, 0, 98, 0, 4}, std::vector<float>(8, 0.9f));
  sender->send_raw(fast);
  sender->send_raw(protocol::encode_control(protocol::PacketType::Join));
  sender->send_raw(protocol::encode_announce({"x", {48000, 2, SampleFormat::S16}, 1, 1}));
  sender->send_raw({'Q', 'V', 'R', 'N', 9, 9, 9});

  // From another computer: audio of another format must not take the output over.
  lab::run_in(*other_, [&] {
    auto s = net::UdpSocket::open_v4();
    ASSERT_TRUE(s);
    std::vector<uint8_t> dg;
    std::vector<float> loud(2 * 64, 0.9f);
    for (uint32_t i = 0; i < 20; ++i) {
      protocol::encode_audio(dg, {{44100, 2, SampleFormat::F32}, i * 64ull, 5, i, 64}, loud);
      (void)s->send_to(dg, receivers[0]);
    }
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink.count_events("▶ receiving"), 1);
  // Still the sender's output; a stalled machine may have made it buffer for a moment.
  EXPECT_TRUE(wait_for([&] { return playing(sink); }, 5s));
  EXPECT_EQ(sink.last_stats().stream, (StreamFormat{48000, 2, SampleFormat::S24}));
  EXPECT_TRUE(wait_for([&] { return std::abs(sink.last_stats().level - 0.25f) < 0.01f; }, 2s))
      << sink.last_stats().level;
}

TEST_F(ReceiverRun, PlaysARealSendersTestTone) {
  auto sender_sink = std::make_shared<RecordingSink>();
  StopFlag sender_stop;
  std::optional<Status> sender_result;
  std::thread tx = lab::spawn_in(*snd_, [&] {
    sender_result = sender::run_sender({.name = "Studio Tone", .tone_hz = 440.0f, .radio_port = std::nullopt},
                                       sender_stop, sender_sink);
  });
  {
    ReceiverThread rx(*rcv_, {.from = "studio"});
    ASSERT_TRUE(wait_for([&] { return playing(rx.sink()); }, 10s));
    EXPECT_EQ(rx.sink().events()[1], "Listening to \"Studio Tone\" at " + snd_->address() + ":47801");
    expect_tone("speakers", 48000, 2, 0, "real sender", &rx.sink());
    expect_tone("speakers", 48000, 2, 1, "real sender", &rx.sink());
    EXPECT_EQ(sender_sink->count_events("+ "), 1);
    EXPECT_TRUE(rx.stop());
  }
  // The receiver's leave reaches the sender.
  EXPECT_TRUE(wait_for([&] { return sender_sink->count_events("- ") == 1; }, 2s));
  for (const auto& e : sender_sink->events()) {
    if (e.rfind("- ", 0) == 0) {
      EXPECT_NE(e.find(" left (0 listening)"), std::string::npos) << e;
    }
  }
  sender_stop.set();
  tx.join();
  ASSERT_TRUE(sender_result && *sender_result) << sender_result->error().text();
}


// The widest, fastest stream a sender sends: a real sender's capture of the widest, fastest source
// a sound server here makes (192 kHz, 32 channels), each channel picked twice: 192 kHz × 64 ch. It
// plays, resampled to the stereo speakers.
TEST_F(ReceiverRun, PlaysARealSendersWideFastCapture) {
  auto source = pulse_->add_pipe_source({"wide-in", 192000, 32, "float32le"});
  ASSERT_TRUE(source);
  // A source this costly goes again with the test, so the tests after it run on a quiet server.
  struct Unload {
    test::PulseServer& pulse;
    uint32_t module;
    ~Unload() { (void)pulse.unload_module(module); }
  } unload{*pulse_, *source};
  auto feed = pulse_->feed_tone("wide-in", {440.0, 0.25});
  ASSERT_TRUE(feed) << feed.error().text();
  auto sender_sink = std::make_shared<RecordingSink>();
  StopFlag sender_stop;
  std::optional<Status> sender_result;
  std::thread tx = lab::spawn_in(*snd_, [&] {
    sender_result = sender::run_sender(
        {.name = "Wide", .device = "wide-in", .channels = "1-32,1-32", .radio_port = std::nullopt,
         .format = SampleFormat::S16},
        sender_stop, sender_sink);
  });
  {
    ReceiverThread rx(*rcv_, {.from = snd_->address()});
    ASSERT_TRUE(wait_for([&] { return playing(rx.sink()); }, 15s)) << rx.sink().last_line();
    EXPECT_TRUE(has_event(rx.sink(),
                          "▶ receiving 192000 Hz · 64 ch · s16 → 2 ch @ 48000 Hz (resampling from 192000 Hz)"));
    EXPECT_EQ(rx.sink().last_stats().levels.size(), 64u);
    expect_tone("speakers", 48000, 2, 0, "wide", &rx.sink());
    expect_tone("speakers", 48000, 2, 1, "wide", &rx.sink());
    EXPECT_EQ(rx.sink().count_events("!"), 0);
    EXPECT_TRUE(rx.stop());
  }
  sender_stop.set();
  tx.join();
  ASSERT_TRUE(sender_result && *sender_result) << sender_result->error().text();
}

}  // namespace
}  // namespace qv::receiver
