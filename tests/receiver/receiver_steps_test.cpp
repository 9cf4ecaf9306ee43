// The receiver run's timing rules, stepped with a manual clock: the silence line, status lines at the
// sink's interval, and joins once a second. Datagrams are handed to the run directly; the output is
// a fake device whose callbacks nobody drives.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "receiver/receiver_run.h"
#include "support/fake_audio.h"
#include "support/manual_clock.h"
#include "support/memory.h"
#include "support/recording_sink.h"

namespace qv::receiver {
namespace {

using namespace std::chrono_literals;
using protocol::SampleFormat;
using protocol::StreamFormat;
using test::RecordingSink;

const net::IpAddr kLoopback = net::IpAddr::v4(127, 0, 0, 1);
const std::string kSilence = "… no audio for 2 s (sender stopped, or network trouble) — waiting";

class SteppedReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = net::UdpSocket::open_v4();
    ASSERT_TRUE(s && s->bind({kLoopback, 0}) && s->set_read_timeout(50ms));
    sender_ = std::move(*s);
    test::FakeDeviceSpec out;
    out.name = "Fake Out";
    out.kind = audio::DeviceKind::Output;
    host_.outputs.push_back(out);
    host_.default_output = out;
    env_.clock = &clock_;
    env_.system_services = false;
    config_.from = sender_.local_addr()->to_string();
    config_.latency_ms = latency_ms_;
    run_.emplace(host_, config_, stop_, sink_, env_);
    auto started = run_->start();
    ASSERT_TRUE(started && *started);
    t0_ = clock_.now();
  }
  void TearDown() override {
    stop_.set();
    if (run_) run_->finish();
  }

  // One datagram of 48 stereo frames from the sender, handed over at t0 + `at`.
  void datagram(Clock::duration at) {
    const std::vector<float> samples(96, 0.25f);
    std::vector<uint8_t> bytes;
    protocol::encode_audio(bytes, {{48000, 2, protocol::SampleFormat::S16}, uint64_t{seq_} * 48, 7, seq_, 48},
                           samples);
    ++seq_;
    clock_.set(t0_ + at);
    ASSERT_TRUE(run_->on_datagram(bytes, *sender_.local_addr(), t0_ + at));
  }
  // One datagram of `format` with `frames` frames of 0.25 from `from`, handed over now.
  void audio(const StreamFormat& format, uint16_t frames, const net::SocketAddr& from) {
    const std::vector<float> samples(size_t{frames} * format.channels, 0.25f);
    protocol::encode_audio(bytes_, {format, position_, 7, seq_++, frames}, samples);
    position_ += frames;
    ASSERT_TRUE(run_->on_datagram(bytes_, from, clock_.now()));
  }
  void step(Clock::duration at) {
    clock_.set(t0_ + at);
    run_->step(t0_ + at);
  }
  // The next join or leave the sender's socket gets within `limit`.
  std::optional<protocol::PacketType> control(std::chrono::milliseconds limit) {
    std::vector<uint8_t> buf(protocol::RECV_BUFFER_LEN);
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto got = sender_.recv_from(buf);
      if (!got) continue;
      auto p = protocol::decode_packet(std::span<const uint8_t>(buf.data(), got->len));
      if (p && std::holds_alternative<protocol::JoinPacket>(*p)) return protocol::PacketType::Join;
      if (p && std::holds_alternative<protocol::LeavePacket>(*p)) return protocol::PacketType::Leave;
    }
    return std::nullopt;
  }

  float latency_ms_ = 40.0f;
  test::ManualClock clock_;
  test::FakeHost host_;
  net::UdpSocket sender_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>(true, 250ms);
  RunEnv env_;
  ReceiverConfig config_;
  StopFlag stop_;
  std::optional<ReceiverRun> run_;
  Instant t0_;
  uint32_t seq_ = 0;
  uint64_t position_ = 0;
  std::vector<uint8_t> bytes_;
};

TEST_F(SteppedReceiver, SilenceIsReportedAfterTwoSecondsWithoutAudio) {
  datagram(0ms);
  ASSERT_EQ(sink_->count_events("▶ receiving 48000 Hz · 2 ch · s16"), 1);
  datagram(10ms);
  step(10ms + 2s);
  EXPECT_EQ(sink_->count_events(kSilence), 0);
  step(10ms + 2s + 1ns);
  EXPECT_EQ(sink_->count_events(kSilence), 1);
  step(9s);
  EXPECT_EQ(sink_->count_events(kSilence), 1);  // once per silence
  datagram(9s);
  EXPECT_EQ(sink_->events().back(), "▶ audio resumed");
  step(11s);
  EXPECT_EQ(sink_->count_events(kSilence), 1);
  step(11s + 1ns);
  EXPECT_EQ(sink_->count_events(kSilence), 2);
}

TEST_F(SteppedReceiver, StatusLinesComeAtTheSinksInterval) {
  step(249ms);
  EXPECT_EQ(sink_->updates(), 0);
  step(250ms);
  ASSERT_EQ(sink_->updates(), 1);
  EXPECT_EQ(sink_->last_line(), "… waiting for audio from " + sender_.local_addr()->to_string());
  datagram(300ms);
  step(499ms);
  EXPECT_EQ(sink_->updates(), 1);
  step(500ms);
  EXPECT_EQ(sink_->updates(), 2);
  // Nothing pulls from the fake output, so its player is still filling.
  EXPECT_EQ(sink_->last_line().rfind("◌ buffering", 0), 0u) << sink_->last_line();
}

TEST_F(SteppedReceiver, JoinsOnceASecondAndLeavesAtTheEnd) {
  EXPECT_EQ(control(2s), protocol::PacketType::Join);
  clock_.set(t0_ + 999ms);
  // However long the test thread waits here, the run's clock has not reached the next join.
  EXPECT_EQ(control(200ms), std::nullopt);
  clock_.set(t0_ + 1s);
  EXPECT_EQ(control(2s), protocol::PacketType::Join);
  clock_.set(t0_ + 1999ms);
  EXPECT_EQ(control(100ms), std::nullopt);
  clock_.set(t0_ + 2s);
  EXPECT_EQ(control(2s), protocol::PacketType::Join);
  stop_.set();
  run_->finish();
  run_.reset();
  EXPECT_EQ(control(2s), protocol::PacketType::Leave);
}

TEST_F(SteppedReceiver, AudioFromTheSendersAddressOnAnotherPortPlays) {
  const StreamFormat format{48000, 2, SampleFormat::S16};
  net::SocketAddr other_port = *sender_.local_addr();
  other_port.port ^= 1;
  audio(format, 48, {net::IpAddr::v4(127, 0, 0, 2), sender_.local_addr()->port});  // another computer
  EXPECT_EQ(host_.outputs[0].log->builds, 0);
  audio(format, 48, other_port);
  EXPECT_EQ(host_.outputs[0].log->builds, 1);
  EXPECT_EQ(sink_->events().back(), "▶ receiving 48000 Hz · 2 ch · s16 → 2 ch @ 48000 Hz");
}

// What queued while the output was being opened is old by then: it is thrown away, not played late.
TEST_F(SteppedReceiver, DatagramsQueuedWhileAnOutputOpensAreDrained) {
  const int fd = run_->socket().fd();
  const net::SocketAddr to{kLoopback, run_->socket().local_addr()->port};
  const std::vector<float> samples(96, 0.25f);
  std::vector<uint8_t> first;
  for (uint32_t i = 0; i < 5; ++i) {
    protocol::encode_audio(bytes_, {{48000, 2, SampleFormat::S16}, i * 48ull, 7, i, 48}, samples);
    if (i == 0) first = bytes_;
    ASSERT_TRUE(sender_.send_to(bytes_, to));
  }
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "nothing arrived";

  ASSERT_TRUE(run_->on_datagram(first, *sender_.local_addr(), clock_.now()));
  ASSERT_EQ(sink_->count_events("▶ receiving"), 1);
  uint8_t buf[2048];
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), -1) << "a datagram was left queued";
  EXPECT_EQ(errno, EAGAIN);
  // Back to waiting for datagrams (with its read time-out), not spinning.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

// A wide, fast stream cycles through its whole ring (3 s, 147 MB at 192 kHz × 64 ch); only what the
// ring holds may stay resident.
TEST_F(SteppedReceiver, AWideFastStreamIsResidentOnlyForWhatItHolds) {
  const StreamFormat wide{192000, 64, SampleFormat::F32};
  const net::SocketAddr from = *sender_.local_addr();
  audio(wide, 5, from);  // opens the output
  auto log = host_.outputs[0].log;
  ASSERT_EQ(log->builds, 1);
  const uint64_t before = test::rss_bytes();
  ASSERT_TRUE(test::reset_peak_rss());
  // 4 s of stream in steps of 5 ms: 192 datagrams, then the device takes 5 ms of its 48 kHz stereo.
  std::vector<float> out(2 * 240);
  for (int step = 0; step < 800; ++step) {
    for (int i = 0; i < 192; ++i) audio(wide, 5, from);
    log->pull(std::span<float>(out));
  }
  EXPECT_NEAR(out.back(), 0.25f, 1e-3f) << "not playing";
  if (test::kResidentSizeIsOurs) {
    EXPECT_LT(test::peak_rss_bytes() - std::min(before, test::peak_rss_bytes()), 32'000'000u);
  }
}

// The run's own loop on a thread, waiting for datagrams far longer than the test takes: only
// datagrams bring it to the timed work.
class LoopingReceiver : public SteppedReceiver {
 protected:
  LoopingReceiver() { env_.timing.read_timeout = 20s; }

  void send(const StreamFormat& format) {
    const std::vector<float> samples(format.channels, 0.25f);
    protocol::encode_audio(bytes_, {format, position_++, 7, seq_++, 1}, samples);
    EXPECT_TRUE(sender_.send_to(bytes_, {kLoopback, run_->socket().local_addr()->port}));
  }
};

// Datagrams wider than any stream end their pass at once: a flood of them does no timed work (here a
// status line that is due), however long it lasts.
TEST_F(LoopingReceiver, DatagramsWiderThanAnyStreamDoNoTimedWork) {
  std::thread loop([this] { EXPECT_TRUE(run_->loop()); });
  clock_.advance(1s);
  for (int i = 0; i < 20; ++i) send({48000, 65, SampleFormat::S16});
  // Last, one that opens an output, which is not followed by the timed work either: once it is
  // seen, every wide datagram before it has been read.
  send({48000, 2, SampleFormat::S16});
  EXPECT_TRUE(sink_->wait_event("▶ receiving", 5s));
  EXPECT_EQ(sink_->updates(), 0) << sink_->last_line();
  stop_.set();
  send({48000, 2, SampleFormat::S16});  // wakes the loop to see the stop
  loop.join();
}

// The longest fixed target sizes the largest rings.
class SteppedReceiverAtLongestTarget : public SteppedReceiver {
 protected:
  SteppedReceiverAtLongestTarget() { latency_ms_ = 2000.0f; }
};

// Every format up to 64 channels that a device can make plays; what none makes is refused with one
// line until an output opens again; more than 64 channels are ignored without a word.
TEST_F(SteppedReceiverAtLongestTarget, PlaysEveryFormatDevicesMake) {
  const std::string resampled = " → 2 ch @ 48000 Hz (resampling from ";
  struct Step {
    StreamFormat format;
    std::optional<std::string> event;  // the line it adds, if any
  };
  const Step steps[] = {
      {{8000, 65, SampleFormat::S16}, std::nullopt},
      {{768001, 1, SampleFormat::S16}, "! can't play 768001 Hz · 1 ch · s16: no device plays more than 768000 Hz"},
      {{384000, 64, SampleFormat::F32}, std::nullopt},
      {{192000, 64, SampleFormat::F32}, "▶ receiving 192000 Hz · 64 ch · f32" + resampled + "192000 Hz)"},
      {{384000, 33, SampleFormat::F32},
       "! can't play 384000 Hz · 33 ch · f32: no device plays more than 12288000 samples a second (192 kHz × 64 ch)"},
      {{768000, 16, SampleFormat::S24}, "▶ receiving 768000 Hz · 16 ch · s24" + resampled + "768000 Hz)"},
      {{96000, 64, SampleFormat::S16}, "▶ receiving 96000 Hz · 64 ch · s16" + resampled + "96000 Hz)"},
      {{8000, 1, SampleFormat::S16}, "▶ receiving 8000 Hz · 1 ch · s16" + resampled + "8000 Hz)"},
  };
  int builds = 0;
  for (const Step& step : steps) {
    const size_t events = sink_->events().size();
    audio(step.format, 1, *sender_.local_addr());
    if (step.event) {
      ASSERT_EQ(sink_->events().size(), events + 1) << step.format.log_text();
      EXPECT_EQ(sink_->events().back(), *step.event);
    } else {
      EXPECT_EQ(sink_->events().size(), events) << step.format.log_text() << ": " << sink_->events().back();
    }
    if (step.event && step.event->starts_with("▶")) ++builds;
    EXPECT_EQ(host_.outputs[0].log->builds, builds) << step.format.log_text();
  }
}

}  // namespace
}  // namespace qv::receiver
