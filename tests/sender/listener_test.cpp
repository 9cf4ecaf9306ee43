// The receiver map and the control thread that keeps it, over loopback sockets.

#include <gtest/gtest.h>

#include <thread>

#include "sender/listener_map.h"
#include "sender_support.h"

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using sender_test::RecordingSink;
using sender_test::TestReceiver;

net::SocketAddr addr(uint8_t last, uint16_t port) { return {net::IpAddr::v4(10, 0, 0, last), port}; }

TEST(ListenerMap, JoinRefreshLeaveAndTheLimit) {
  ListenerMap map;
  const auto t0 = Clock::now();
  auto m = map.lock();
  EXPECT_EQ(m.join(addr(1, 5000), t0), JoinResult::Added);
  EXPECT_EQ(m.join(addr(1, 5000), t0 + 1s), JoinResult::Refreshed);
  // Same computer, another port: another receiver.
  EXPECT_EQ(m.join(addr(1, 5001), t0), JoinResult::Added);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.leave(addr(1, 5001)));
  EXPECT_FALSE(m.leave(addr(1, 5001)));
  EXPECT_FALSE(m.leave(addr(9, 1)));

  for (uint16_t p = 0; m.size() < MAX_LISTENERS; ++p) m.join(addr(2, 6000 + p), t0);
  EXPECT_EQ(m.join(addr(3, 7000), t0), JoinResult::Ignored);
  EXPECT_EQ(m.size(), MAX_LISTENERS);
  EXPECT_EQ(m.join(addr(1, 5000), t0 + 2s), JoinResult::Refreshed);  // a known one still refreshes
  EXPECT_TRUE(m.leave(addr(2, 6000)));
  EXPECT_EQ(m.join(addr(3, 7000), t0), JoinResult::Added);

  std::vector<net::SocketAddr> copy;
  EXPECT_EQ(m.copy_send_list(copy), 0u);
  EXPECT_EQ(copy.size(), MAX_LISTENERS);
}

TEST(ListenerMap, ExpiresOnlyStrictlyAfterFiveSeconds) {
  ListenerMap map;
  const auto t0 = Clock::now();
  auto m = map.lock();
  m.join(addr(1, 1), t0);
  m.join(addr(2, 2), t0 + 1s);
  EXPECT_TRUE(m.expired_listeners(t0 + 5s).empty());
  const auto expired = m.expired_listeners(t0 + 5s + 1ns);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], addr(1, 1));
  EXPECT_EQ(m.expired_listeners(t0 + 7s).size(), 2u);
}

// A sender socket on loopback with its control thread running.
class ControlThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = net::UdpSocket::open_v4();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind({net::IpAddr::v4(127, 0, 0, 1), 0}));
    ASSERT_TRUE(s->set_read_timeout(CONTROL_READ_TIMEOUT));
    socket_ = std::make_shared<net::UdpSocket>(std::move(*s));
    sender_ = *socket_->local_addr();
    // With the neighbour table, as a run has it (loopback needs no neighbour: nobody is held).
    auto table = net::NeighbourTable::open();
    ASSERT_TRUE(table) << table.error().text();
    thread_ = std::thread([this, t = std::make_shared<net::NeighbourTable>(std::move(*table))] {
      control_thread(stop_, socket_, map_, sink_, std::move(*t));
    });
  }
  void TearDown() override {
    stop_.set();
    if (thread_.joinable()) thread_.join();
  }
  size_t count() { return map_->lock().size(); }
  std::string joined(const TestReceiver& r, size_t n) {
    return fmt::format("+ {} joined ({} listening)", r.local().to_string(), n);
  }

  StopFlag stop_;
  std::shared_ptr<net::UdpSocket> socket_;
  net::SocketAddr sender_;
  std::shared_ptr<ListenerMap> map_ = std::make_shared<ListenerMap>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::thread thread_;
};

TEST_F(ControlThread, JoinsAndLeavesAreReportedOnce) {
  TestReceiver a(sender_), b(sender_);
  a.join();
  ASSERT_TRUE(sink_->wait_event("joined", 2s));
  a.join();
  a.join();
  b.join();  // same IP, another port
  ASSERT_TRUE(sink_->wait_event("(2 listening)", 2s));
  b.leave();
  ASSERT_TRUE(sink_->wait_event("left", 2s));
  b.leave();  // a second leave, and one from a stranger, say nothing
  TestReceiver(sender_).leave();
  a.leave();
  ASSERT_TRUE(sink_->wait_event("(0 listening)", 2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink_->events(), (std::vector<std::string>{
                                 joined(a, 1),
                                 joined(b, 2),
                                 fmt::format("- {} left (1 listening)", b.local().to_string()),
                                 fmt::format("- {} left (0 listening)", a.local().to_string()),
                             }));
}

TEST_F(ControlThread, ForeignAndOversizedDatagramsChangeNothing) {
  TestReceiver r(sender_);
  protocol::AudioHeader h;
  h.format = {48000, 2, protocol::SampleFormat::S16};
  h.frames = 1;
  std::vector<uint8_t> audio;
  protocol::encode_audio(audio, h, std::vector<float>{0.1f, 0.2f});
  auto join = protocol::encode_control(protocol::PacketType::Join);
  auto wrong_magic = join;
  wrong_magic[0] = 'X';
  auto oversized_join = join;
  oversized_join.resize(3000, 0);  // reads as a join if cut to 2048 bytes
  for (const auto& d : std::vector<std::vector<uint8_t>>{
           audio, protocol::encode_announce({"x", h.format, 1, 2}), {'Q', 'V', 'R', 'N', 1}, wrong_magic,
           oversized_join}) {
    r.send(d);
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(sink_->events().empty());

  // A join of exactly 2048 bytes is still a join.
  auto long_join = join;
  long_join.resize(protocol::RECV_BUFFER_LEN, 0);
  r.send(long_join);
  EXPECT_TRUE(sink_->wait_event("joined (1 listening)", 2s));
}

TEST_F(ControlThread, The129thReceiverWaitsForAFreePlace) {
  std::vector<std::unique_ptr<TestReceiver>> rs;
  for (size_t i = 0; i < MAX_LISTENERS; ++i) {
    rs.push_back(std::make_unique<TestReceiver>(sender_));
    rs.back()->join();
  }
  ASSERT_TRUE(sink_->wait_event("(128 listening)", 5s));
  TestReceiver extra(sender_);
  extra.join();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(count(), MAX_LISTENERS);
  EXPECT_FALSE(sink_->wait_event(extra.local().to_string(), 1ms));

  rs[0]->leave();
  ASSERT_TRUE(sink_->wait_event("(127 listening)", 2s));
  extra.join();
  EXPECT_TRUE(sink_->wait_event(joined(extra, 128), 2s));
}

TEST_F(ControlThread, SilentReceiverTimesOutBetweenFiveAndSixPointTwoSeconds) {
  TestReceiver quiet(sender_), steady(sender_);
  // Timed from just before the last join to when the thread reported the time-out, so a test
  // thread that runs late cannot move either end.
  const auto last_join = Clock::now();
  quiet.join();
  steady.join();
  ASSERT_TRUE(sink_->wait_event("(2 listening)", 5s));
  // `steady` keeps joining every second and must never time out.
  std::optional<size_t> gone;
  for (int i = 0; i < 8 && !gone; ++i) {
    gone = sink_->wait_event("timed out", 1s);
    steady.join();
  }
  ASSERT_TRUE(gone);
  const auto elapsed = sink_->event_time(*gone) - last_join;
  EXPECT_EQ(sink_->events()[*gone], fmt::format("- {} timed out (1 listening)", quiet.local().to_string()));
  EXPECT_GE(elapsed, 5s);
  EXPECT_LE(elapsed, 6500ms);
  EXPECT_EQ(count(), 1u);
}

}  // namespace
}  // namespace qv::sender
