// Whole sender runs on loopback: a test tone, and start-up failures. Announces go to a loopback port
// in place of the broadcast addresses. The timing rules are stepped in run_steps_test.cpp.

#include <gtest/gtest.h>

#include <thread>

#include "sender/run_env.h"
#include "sender_support.h"

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using namespace sender_test;

const net::IpAddr kLoopback = net::IpAddr::v4(127, 0, 0, 1);

// A run on its own thread with announces sent to a loopback listener.
class SenderUnderTest {
 public:
  explicit SenderUnderTest(SenderConfig config, audio::Host* host = nullptr, bool gui = true)
      : config_(std::move(config)), sink_(std::make_shared<RecordingSink>(gui)) {
    auto s = net::UdpSocket::open_v4();
    if (s && s->bind({kLoopback, 0}) && s->set_read_timeout(100ms)) discovery_ = std::move(*s);
    stamp_arrivals(discovery_);
    env_.host = host;
    env_.discovery_port = discovery_.local_addr().value_or(net::SocketAddr{}).port;
    env_.broadcast_addrs = [] { return std::vector<net::IpAddr>{kLoopback}; };
    env_.local_addrs = [] { return std::vector<net::IpAddr>{}; };
    env_.start_radio = [](auto, auto, auto) -> Result<RadioPtr> { return fail("no radio in this test"); };
  }
  ~SenderUnderTest() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      result_ = run_sender(config_, stop_, sink_, env_);
      done_ = true;
    });
  }
  // Runs to the end of start-up or failure; the error when it failed.
  std::optional<Error> start_and_wait() {
    start();
    sink_->wait_until([&] { return done_ || sink_->updates() > 0; }, 5s);
    if (done_ && !result_) return result_.error();
    return std::nullopt;
  }
  // Asks the run to stop; the instant just after asking (a test thread held up before it takes
  // the time makes the run look faster, never slower).
  Clock::time_point stop() {
    stop_.set();
    const auto at = Clock::now();
    if (thread_.joinable()) thread_.join();
    return at;
  }
  // Drops the announces heard so far.
  void drain_announces() {
    std::vector<uint8_t> buf(protocol::RECV_BUFFER_LEN);
    while (discovery_.recv_from(buf)) {
    }
  }
  // The next announce heard within `limit`, and when it arrived.
  std::optional<protocol::Announce> announce(std::chrono::milliseconds limit,
                                             std::chrono::system_clock::time_point* arrived = nullptr) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto got = receive_stamped(discovery_, 100ms);
      if (!got) continue;
      auto p = protocol::decode_packet(got->bytes);
      if (!p || !std::holds_alternative<protocol::Announce>(*p)) continue;
      if (arrived) *arrived = got->arrived;
      return std::get<protocol::Announce>(*p);
    }
    return std::nullopt;
  }
  net::SocketAddr addr() const { return {kLoopback, config_.port}; }
  RecordingSink& sink() { return *sink_; }
  const Status& result() const { return result_; }
  bool done() const { return done_; }

 private:
  SenderConfig config_;
  std::shared_ptr<RecordingSink> sink_;
  net::UdpSocket discovery_;
  RunEnv env_;
  StopFlag stop_;
  std::thread thread_;
  Status result_;
  std::atomic<bool> done_{false};
};

// The sent count from a status line.
uint64_t sent_count(const std::string& line) {
  const auto at = line.find("sent ");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 5));
}

TEST(SenderRun, ToneReachesReceiversAndIsAnnounced) {
  SenderUnderTest run({.name = "Studio", .tone_hz = 440.0f, .port = free_udp_port()});
  ASSERT_FALSE(run.start_and_wait());
  EXPECT_EQ(run.sink().events().at(0), "Sending \"Studio\" — 48000 Hz · 2 ch · s24");

  // Its interval is stepped exactly in run_steps_test.cpp.
  auto a1 = run.announce(3s);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->name, "Studio");
  EXPECT_EQ(a1->port, run.addr().port);
  EXPECT_EQ(a1->format, (protocol::StreamFormat{48000, 2, protocol::SampleFormat::S24}));
  // The next announce comes a second later: by then the stream has run on with nobody listening.
  ASSERT_TRUE(run.announce(3s));

  TestReceiver r1(run.addr());
  r1.join();
  ASSERT_TRUE(run.sink().wait_event(fmt::format("+ {} joined (1 listening)", r1.local().to_string()), 5s));
  StreamCheck c1;
  listen_for(r1, c1, 375, 5s);  // one second of audio
  ASSERT_EQ(c1.packets, 375u);
  EXPECT_EQ(c1.bytes, 800u);  // 128 stereo frames of 24-bit samples
  EXPECT_EQ(c1.first->frames, 128);
  EXPECT_EQ(c1.first->stream_id, a1->stream_id);
  // Sequence and position ran on before anyone joined.
  EXPECT_GT(c1.first->seq, 0u);
  EXPECT_EQ(c1.first->position, uint64_t{c1.first->seq} * 128);
  EXPECT_EQ(c1.bad, 0u);
  EXPECT_EQ(c1.gaps, 0u);
  EXPECT_NEAR(c1.frequency(), 440.0, 3.0);
  EXPECT_NEAR(c1.peak(), 0.25, 0.002);

  // A second receiver on the same computer: both get every packet, counted once.
  TestReceiver r2(run.addr());
  r2.join();
  ASSERT_TRUE(run.sink().wait_event("(2 listening)", 5s));
  const auto [t_before, line_before] = run.sink().timed_statuses().back();
  StreamCheck both1, both2;
  std::thread second([&] {
    r2.drain();
    listen_for(r2, both2, 300, 5s);
  });
  r1.drain();
  listen_for(r1, both1, 300, 5s);
  second.join();
  EXPECT_EQ(both1.packets, 300u);
  EXPECT_EQ(both2.packets, 300u);
  EXPECT_EQ(both1.gaps + both2.gaps + both1.bad + both2.bad, 0u);
  // The rate between two status lines a second or more apart, timed when the run reported them.
  ASSERT_TRUE(run.sink().wait_until([&] { return run.sink().timed_statuses().back().first - t_before >= 1s; }, 5s));
  const auto [t_after, line_after] = run.sink().timed_statuses().back();
  const double seconds = std::chrono::duration<double>(t_after - t_before).count();
  const double sent_rate = (sent_count(line_after) - sent_count(line_before)) / seconds;
  EXPECT_GT(sent_rate, 300.0);
  EXPECT_LT(sent_rate, 450.0);  // 375 packets a second, not twice that
  EXPECT_NE(run.sink().last_line().find("listeners 2"), std::string::npos);

  r2.leave();
  EXPECT_TRUE(run.sink().wait_event(fmt::format("- {} left (1 listening)", r2.local().to_string()), 5s));
  r1.leave();
  EXPECT_TRUE(run.sink().wait_event("left (0 listening)", 5s));

  const auto stop_at = run.stop();
  EXPECT_TRUE(run.result());
  EXPECT_EQ(run.sink().stopped_count(), 1);
  EXPECT_LT(run.sink().stopped_at() - stop_at, 50ms);
  const auto after = run.sink().events().size();
  EXPECT_FALSE(run.sink().wait_event("", 300ms, after));  // nothing reported after the end
}

TEST(SenderRun, TakenPortFailsWithAHint) {
  const uint16_t port = free_udp_port();
  auto holder = net::open_udp_port(port);
  ASSERT_TRUE(holder);
  SenderUnderTest run({.name = "Second", .tone_hz = 440.0f, .port = port});
  auto error = run.start_and_wait();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(),
            fmt::format("could not open UDP port {} — is another sender already running? Try --port {}", port,
                        port + 2));
  EXPECT_FALSE(error->causes().empty());  // the system's own text
  EXPECT_EQ(run.sink().stopped_count(), 0);
  EXPECT_TRUE(run.sink().events().empty());
}

TEST(SenderRun, StartUpErrorsOfTheDevice) {
  auto dev = std::make_shared<FakeDeviceState>("Fake Interface", 2, 48000);
  FakeHost host(dev);
  {
    SenderUnderTest run({.name = "x", .device = "Fake Interface", .channels = "3", .port = free_udp_port()}, &host);
    auto error = run.start_and_wait();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "channel 3 doesn't exist — this device has 2 channels");
  }
  host.plug(false);
  {
    SenderUnderTest run({.name = "x", .device = "Fake Interface", .port = free_udp_port()}, &host);
    auto error = run.start_and_wait();
    ASSERT_TRUE(error);
    EXPECT_NE(error->text().find("Fake Interface"), std::string::npos) << error->text();
    EXPECT_EQ(run.sink().stopped_count(), 0);
  }
}

}  // namespace
}  // namespace qv::sender
