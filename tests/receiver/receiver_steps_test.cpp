// The receiver run's timing rules, stepped with a manual clock: the silence line, status lines at the
// sink's interval, and joins once a second. Datagrams are handed to the run directly; the output is
// a fake device whose callbacks nobody drives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/receiver_run.h"
#include "support/fake_audio.h"
#include "support/manual_clock.h"
#include "support/recording_sink.h"

namespace qv::receiver {
namespace {

using namespace std::chrono_literals;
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
    config_.latency_ms = 40.0f;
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

}  // namespace
}  // namespace qv::receiver
