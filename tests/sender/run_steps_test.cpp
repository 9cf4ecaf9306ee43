// The sender run's timing rules, stepped with a manual clock: the capture watchdog and its reopen
// back-off, announces and status lines. The capture device's callbacks are driven by the test.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "sender/sender_run.h"
#include "sender_support.h"
#include "support/fake_audio.h"
#include "support/manual_clock.h"

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using sender_test::free_udp_port;
using sender_test::RecordingSink;
using sender_test::TestReceiver;

const net::IpAddr kLoopback = net::IpAddr::v4(127, 0, 0, 1);
const std::string kReopening =
    "↻ Fake Interface stopped delivering audio (usually a DAW changing its sample rate) — reopening it";

// A started run on a fake capture device, stepped by the test; announces go to a loopback socket,
// where they are counted.
class SteppedSender : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeDeviceSpec spec;
    spec.name = "Fake Interface";
    log_ = spec.log;
    host_.inputs.push_back(spec);
    auto s = net::UdpSocket::open_v4();
    ASSERT_TRUE(s && s->bind({kLoopback, 0}) && s->set_nonblocking(true));
    discovery_ = std::move(*s);
    env_.host = &host_;
    env_.clock = &clock_;
    env_.system_services = false;
    env_.timing.control.read_timeout = 20ms;  // so the control thread ends quickly
    env_.discovery_port = discovery_.local_addr()->port;
    env_.broadcast_addrs = [] { return std::vector<net::IpAddr>{kLoopback}; };
    env_.local_addrs = [] { return std::vector<net::IpAddr>{}; };
    env_.start_radio = [](auto, auto, auto) -> Result<RadioPtr> { return fail("no radio in this test"); };
    config_ = {.name = "Desk", .device = "Fake Interface", .port = free_udp_port(),
               .format = protocol::SampleFormat::F32};
    run_.emplace(config_, stop_, sink_, env_);
    ASSERT_TRUE(run_->start());
    t0_ = clock_.now();
  }
  void TearDown() override {
    stop_.set();
    if (run_) run_->teardown();
  }

  // Makes every device built from now on fail to start (`error`), or start again (none).
  void refuse_start(std::optional<std::string> error) { host_.inputs[0].play_error = std::move(error); }
  // One capture callback of 128 stereo frames.
  void feed() { log_->feed(std::vector<float>(256, 0.25f)); }
  // The run's timed work at t0 + `at`.
  Clock::time_point step(Clock::duration at) {
    clock_.set(t0_ + at);
    return run_->step(t0_ + at);
  }
  int count(const std::string& prefix) const { return sink_->count_events(prefix); }
  // Announces that have arrived since the last call (a send on loopback arrives before it returns).
  int announces() {
    std::array<uint8_t, protocol::RECV_BUFFER_LEN> buf{};
    int n = 0;
    while (discovery_.recv_from(buf)) ++n;
    return n;
  }

  test::ManualClock clock_;
  test::FakeHost host_;
  std::shared_ptr<test::FakeStreamLog> log_;
  net::UdpSocket discovery_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>(true, 250ms);
  RunEnv env_;
  SenderConfig config_;
  StopFlag stop_;
  std::optional<SenderRun> run_;
  Clock::time_point t0_;
};

TEST_F(SteppedSender, StalledCaptureIsReopenedWithBackOff) {
  EXPECT_EQ(sink_->events().at(1), "  source   Fake Interface, channels 1-2");
  feed();
  step(0s);  // the callback count moved: the stall is timed from here
  step(2s);
  EXPECT_EQ(count(kReopening), 0);
  EXPECT_EQ(log_->live, 1);
  step(2s + 1ns);  // strictly more than 2 s without a callback
  EXPECT_EQ(count(kReopening), 1);
  EXPECT_EQ(log_->live, 0);

  // The first try 300 ms after closing, then one a second; the third failure says so once.
  refuse_start("the device is busy");
  const auto closed = 2s + 1ns;
  const std::vector<std::pair<Clock::duration, int>> tries = {
      {closed + 299ms, 1}, {closed + 300ms, 2},   {closed + 1299ms, 2}, {closed + 1300ms, 3},
      {closed + 2300ms, 4}, {closed + 3299ms, 4}, {closed + 3300ms, 5},
  };
  for (const auto& [at, builds] : tries) {
    step(at);
    EXPECT_EQ(log_->builds, builds) << "at " << std::chrono::duration<double>(at).count() << " s";
    EXPECT_EQ(count("! can't reopen Fake Interface yet ("), builds >= 4 ? 1 : 0) << log_->builds;
  }
  EXPECT_EQ(sink_->events().back(),
            "! can't reopen Fake Interface yet (the device is busy) — retrying every second");

  refuse_start(std::nullopt);
  host_.inputs[0].config->rate = 44100;
  step(closed + 4300ms);
  EXPECT_EQ(log_->builds, 6);
  EXPECT_EQ(sink_->events().back(), "▶ capture restarted — Fake Interface at 44100 Hz");
  EXPECT_EQ(count("↻"), 1);
  // Delivering again: no stall however long the clock runs, as long as callbacks come.
  for (int s = 5; s < 15; ++s) {
    feed();
    step(closed + std::chrono::seconds(s));
  }
  EXPECT_EQ(count("↻"), 1);
}

TEST_F(SteppedSender, StreamErrorReopensAtOnceAndTheNewRateGoesOnTheWire) {
  TestReceiver r({kLoopback, config_.port});
  r.join();
  ASSERT_TRUE(sink_->wait_event("joined", 5s));
  feed();
  ASSERT_EQ(run_->send_queued(), 1u);
  const auto first = r.receive(2s);
  ASSERT_TRUE(first);
  const auto before = protocol::decode_packet(*first);
  ASSERT_TRUE(before && std::holds_alternative<protocol::AudioPacket>(*before));
  const auto h1 = std::get<protocol::AudioPacket>(*before).header;

  step(0s);
  log_->fail(audio::ErrorKind::DeviceNotAvailable);
  feed();  // callbacks still come, but the stream reported a failure
  step(1ms);
  EXPECT_EQ(count(kReopening), 1);
  const auto events = sink_->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].rfind("! capture: ", 0), 0u) << events[events.size() - 2];
  EXPECT_EQ(log_->live, 0);
  host_.inputs[0].config->rate = 44100;
  step(300ms);
  EXPECT_EQ(log_->builds, 1);
  step(301ms);
  EXPECT_EQ(log_->builds, 2);
  EXPECT_EQ(sink_->events().back(), "▶ capture restarted — Fake Interface at 44100 Hz");

  // Same stream, sequence and position continuing, the new rate in audio and announces.
  feed();
  ASSERT_EQ(run_->send_queued(), 1u);
  const auto next = r.receive(2s);
  ASSERT_TRUE(next);
  const auto after = protocol::decode_packet(*next);
  ASSERT_TRUE(after && std::holds_alternative<protocol::AudioPacket>(*after));
  const auto h2 = std::get<protocol::AudioPacket>(*after).header;
  EXPECT_EQ(h2.stream_id, h1.stream_id);
  EXPECT_EQ(h2.format.rate, 44100u);
  EXPECT_EQ(h2.seq, h1.seq + 1);
  EXPECT_EQ(h2.position, h1.position + h1.frames);

  std::vector<uint8_t> buf(protocol::RECV_BUFFER_LEN);
  while (discovery_.set_nonblocking(true) && discovery_.recv_from(buf)) {
  }
  (void)discovery_.set_nonblocking(false);
  step(1001ms);  // the next announce is due a second after the one at 0 s
  auto got = discovery_.recv_from(buf);
  ASSERT_TRUE(got);
  const auto announce = protocol::decode_packet(std::span<const uint8_t>(buf.data(), got->len));
  ASSERT_TRUE(announce && std::holds_alternative<protocol::Announce>(*announce));
  EXPECT_EQ(std::get<protocol::Announce>(*announce).format.rate, 44100u);
  EXPECT_EQ(std::get<protocol::Announce>(*announce).stream_id, h1.stream_id);
}

TEST_F(SteppedSender, AnnouncesOnceASecondAndReportsAtTheSinksInterval) {
  // Steps every 50 ms for 3 s, the capture delivering all along.
  std::vector<int> announced_at, reported_at;
  for (int ms = 0; ms <= 3000; ms += 50) {
    const int u = sink_->updates();
    feed();
    const auto due = step(std::chrono::milliseconds(ms));
    if (announces() > 0) announced_at.push_back(ms);
    if (sink_->updates() != u) reported_at.push_back(ms);
    // The loop sleeps no longer than until the next announce or status line.
    EXPECT_LE(due, t0_ + std::chrono::milliseconds(ms) + 250ms);
    EXPECT_GT(due, t0_ + std::chrono::milliseconds(ms));
  }
  EXPECT_EQ(announced_at, (std::vector<int>{0, 1000, 2000, 3000}));
  EXPECT_EQ(reported_at, (std::vector<int>{250, 500, 750, 1000, 1250, 1500, 1750, 2000, 2250, 2500, 2750, 3000}));
  EXPECT_EQ(count(kReopening), 0);
}

// The status line's packet count follows the packets that went to a receiver, not the audio
// captured: before the first join and after the last leave nothing is counted.
TEST_F(SteppedSender, CountsOnlyPacketsThatWentToAReceiver) {
  feed();
  ASSERT_EQ(run_->send_queued(), 1u);
  step(250ms);
  EXPECT_TRUE(sink_->last_line().ends_with("sent 0 packets")) << sink_->last_line();

  TestReceiver r({kLoopback, config_.port});
  r.join();
  ASSERT_TRUE(sink_->wait_event("joined", 5s));
  feed();
  feed();
  ASSERT_EQ(run_->send_queued(), 2u);
  ASSERT_TRUE(r.receive(2s) && r.receive(2s));
  step(500ms);
  EXPECT_TRUE(sink_->last_line().ends_with("sent 2 packets")) << sink_->last_line();

  r.leave();
  ASSERT_TRUE(sink_->wait_event("left", 5s));
  feed();
  ASSERT_EQ(run_->send_queued(), 1u);
  step(750ms);
  EXPECT_TRUE(sink_->last_line().ends_with("sent 2 packets")) << sink_->last_line();
}

// While the control thread holds the listener map the loop does not wait for it: the receivers of
// the packet before get the next one, and the status line keeps their count.
TEST_F(SteppedSender, WhileTheMapIsHeldTheLatestReceiversStandIn) {
  TestReceiver a({kLoopback, config_.port}), b({kLoopback, config_.port});
  a.join();
  b.join();
  ASSERT_TRUE(sink_->wait_event("(2 listening)", 5s));
  feed();
  ASSERT_EQ(run_->send_queued(), 1u);
  ASSERT_TRUE(a.receive(2s) && b.receive(2s));
  step(250ms);
  ASSERT_NE(sink_->last_line().find("listeners 2 "), std::string::npos) << sink_->last_line();

  std::promise<void> held, release;
  std::atomic<bool> let_go{false};
  std::thread holder([&, release_wait = release.get_future()] {
    auto locked = run_->listener_map().lock();
    held.set_value();
    release_wait.wait_for(5s);  // a loop that waits for the map is let go, and seen to have waited
    let_go = true;
  });
  held.get_future().wait();
  feed();
  const size_t sent = run_->send_queued();
  step(500ms);
  const size_t updates = sink_->updates();
  const bool waited = let_go.load();
  release.set_value();
  holder.join();

  EXPECT_FALSE(waited) << "the loop waited for the map";
  EXPECT_EQ(sent, 1u);
  for (const TestReceiver* r : {&a, &b}) {
    const auto got = r->receive(2s);
    ASSERT_TRUE(got) << "a known receiver got nothing while the map was held";
    const auto packet = protocol::decode_packet(*got);
    ASSERT_TRUE(packet && std::holds_alternative<protocol::AudioPacket>(*packet));
    EXPECT_EQ(std::get<protocol::AudioPacket>(*packet).header.seq, 1u);
  }
  EXPECT_EQ(updates, 2u);
  EXPECT_NE(sink_->last_line().find("listeners 2 "), std::string::npos) << sink_->last_line();
  EXPECT_TRUE(sink_->last_line().ends_with("sent 2 packets")) << sink_->last_line();
}

}  // namespace
}  // namespace qv::sender
