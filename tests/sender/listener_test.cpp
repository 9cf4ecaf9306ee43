// The receiver map and the control thread that keeps it, over loopback sockets.

#include <gtest/gtest.h>

#include <thread>

#include "sender/control.h"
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
  EXPECT_TRUE(m.expired_listeners(t0 + 5s, 5s).empty());
  const auto expired = m.expired_listeners(t0 + 5s + 1ns, 5s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], addr(1, 1));
  EXPECT_EQ(m.expired_listeners(t0 + 7s, 5s).size(), 2u);
}

// A sender socket on loopback with its control thread running.
class ControlThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = net::UdpSocket::open_v4();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind({net::IpAddr::v4(127, 0, 0, 1), 0}));
    ASSERT_TRUE(s->set_read_timeout(20ms));  // so the thread ends quickly
    socket_ = std::make_shared<net::UdpSocket>(std::move(*s));
    sender_ = *socket_->local_addr();
    // With the neighbour table, as a run has it (loopback needs no neighbour: nobody is held).
    auto table = net::NeighbourTable::open();
    ASSERT_TRUE(table) << table.error().text();
    thread_ = std::thread([this, t = std::make_shared<net::NeighbourTable>(std::move(*table))] {
      control_thread(stop_, socket_, map_, sink_, {}, system_time(), std::move(*t));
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
  // Datagrams from one socket are handled in order: once this last one is reported, every earlier
  // one has been.
  ASSERT_TRUE(sink_->wait_event("(0 listening)", 2s));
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
  // A join of exactly 2048 bytes is still a join. Handled after everything above (same socket, in
  // order), so once it is reported nothing before it may have joined.
  auto long_join = join;
  long_join.resize(protocol::RECV_BUFFER_LEN, 0);
  r.send(long_join);
  ASSERT_TRUE(sink_->wait_event("joined (1 listening)", 2s));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(sink_->events().size(), 1u);
}

TEST(Control, The129thReceiverWaitsForAFreePlace) {
  auto map = std::make_shared<ListenerMap>();
  auto sink = std::make_shared<RecordingSink>();
  const auto t0 = Clock::time_point(std::chrono::hours(1000));
  Control control(map, sink, ControlTiming{}, t0);
  const auto join = protocol::encode_control(protocol::PacketType::Join);
  for (uint16_t p = 0; p < MAX_LISTENERS; ++p) control.on_datagram(join, addr(1, 1000 + p), t0);
  EXPECT_EQ(sink->events().back(), "+ 10.0.0.1:1127 joined (128 listening)");
  control.on_datagram(join, addr(9, 9), t0);
  EXPECT_EQ(map->lock().size(), MAX_LISTENERS);
  EXPECT_EQ(sink->count_events("+ 10.0.0.9:9"), 0);

  control.on_datagram(protocol::encode_control(protocol::PacketType::Leave), addr(1, 1000), t0);
  EXPECT_EQ(sink->events().back(), "- 10.0.0.1:1000 left (127 listening)");
  control.on_datagram(join, addr(9, 9), t0);
  EXPECT_EQ(sink->events().back(), "+ 10.0.0.9:9 joined (128 listening)");
}

// Sweeps run once a second; a receiver is dropped at the first sweep that finds its latest join
// strictly more than five seconds old.
TEST(Control, SilentReceiverTimesOutAtTheFirstSweepPastFiveSeconds) {
  auto map = std::make_shared<ListenerMap>();
  auto sink = std::make_shared<RecordingSink>();
  const auto t0 = Clock::time_point(std::chrono::hours(1000));
  Control control(map, sink, ControlTiming{}, t0);
  const auto join = protocol::encode_control(protocol::PacketType::Join);
  const auto quiet = addr(1, 1), steady = addr(2, 2);
  control.on_datagram(join, quiet, t0);
  control.on_datagram(join, steady, t0);
  // Ticks every 250 ms for 8 s; `steady` joins again every second and must stay.
  std::optional<Clock::duration> gone_at;
  for (auto at = 250ms; at <= 8s; at += 250ms) {
    if (at % 1s == 0ms) control.on_datagram(join, steady, t0 + at);
    control.on_tick(t0 + at);
    if (!gone_at && sink->count_events("- ") > 0) gone_at = at;
  }
  ASSERT_TRUE(gone_at);
  EXPECT_EQ(*gone_at, 6s);  // the sweep at 5 s found it exactly 5 s old
  EXPECT_EQ(sink->events().back(), "- 10.0.0.1:1 timed out (1 listening)");
  EXPECT_EQ(sink->count_events("- "), 1);
  EXPECT_EQ(map->lock().size(), 1u);
}

TEST(Control, TimingComesFromItsSettings) {
  auto map = std::make_shared<ListenerMap>();
  auto sink = std::make_shared<RecordingSink>();
  const auto t0 = Clock::time_point(std::chrono::hours(1000));
  Control control(map, sink, ControlTiming{.listener_timeout = 300ms, .sweep_interval = 100ms}, t0);
  control.on_datagram(protocol::encode_control(protocol::PacketType::Join), addr(1, 1), t0);
  control.on_tick(t0 + 300ms);
  EXPECT_EQ(map->lock().size(), 1u);
  control.on_tick(t0 + 399ms);  // no sweep due yet
  EXPECT_EQ(map->lock().size(), 1u);
  control.on_tick(t0 + 400ms);
  EXPECT_EQ(map->lock().size(), 0u);
}

// The broadcast addresses are looked up on the control thread once a second; the run reads the
// latest list.
TEST(Control, LooksTheAnnounceTargetsUpOnceASecond) {
  int lookups = 0;
  auto targets = std::make_shared<AnnounceTargets>(
      [&] {
        ++lookups;
        std::vector<net::IpAddr> ips;
        for (int i = 0; i < lookups; ++i) ips.push_back(net::IpAddr::v4(10, 0, 0, static_cast<uint8_t>(i + 1)));
        return ips;
      },
      5555);
  targets->refresh();  // the run, before the control thread starts
  EXPECT_EQ(targets->current(), (std::vector<net::SocketAddr>{addr(1, 5555)}));

  const auto t0 = Clock::time_point(std::chrono::hours(1000));
  Control control(std::make_shared<ListenerMap>(), std::make_shared<RecordingSink>(), ControlTiming{}, t0,
                  std::nullopt, targets);
  for (auto at = 200ms; at < 1s; at += 200ms) control.on_tick(t0 + at);
  EXPECT_EQ(lookups, 1);
  control.on_tick(t0 + 1s);
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(targets->current(), (std::vector<net::SocketAddr>{addr(1, 5555), addr(2, 5555)}));
  EXPECT_EQ(targets->current().size(), 2u) << "read again without a new look-up";
  control.on_tick(t0 + 1500ms);
  control.on_tick(t0 + 2s);
  EXPECT_EQ(lookups, 3);
}

}  // namespace
}  // namespace qv::sender
