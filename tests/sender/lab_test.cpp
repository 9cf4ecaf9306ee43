// Sender runs inside the network lab: a sender in one namespace, test receivers in another that
// hear its announces on the discovery port, join it and check its datagrams.

#include <gtest/gtest.h>

#include <thread>

#include "sender/run.h"
#include "sender_support.h"
#include "support/lab.h"
#include "support/pulse_server.h"

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using namespace sender_test;

// A sender run on a thread inside a lab host, with the real address lists of that host.
class LabSender {
 public:
  LabSender(const lab::Host& host, SenderConfig config)
      : config_(std::move(config)), sink_(std::make_shared<RecordingSink>(false)) {
    thread_ = lab::spawn_in(host, [this] {
      result_ = run_sender(config_, stop_, sink_);
      done_ = true;
    });
    sink_->wait_until([&] { return done_ || sink_->updates() > 0; }, 10s);
  }
  ~LabSender() { stop(); }
  Clock::time_point stop() {
    const auto at = Clock::now();
    stop_.set();
    if (thread_.joinable()) thread_.join();
    return at;
  }
  RecordingSink& sink() { return *sink_; }
  bool done() const { return done_; }
  const Status& result() const { return result_; }

 private:
  SenderConfig config_;
  std::shared_ptr<RecordingSink> sink_;
  StopFlag stop_;
  std::thread thread_;
  Status result_;
  std::atomic<bool> done_{false};
};

std::unique_ptr<TestReceiver> receiver_in(const lab::Host& host, net::SocketAddr sender) {
  return lab::run_in(host, [&] {
    return std::make_unique<TestReceiver>(sender, net::IpAddr::v4(0, 0, 0, 0));
  });
}

class SenderLab : public ::testing::Test {
 protected:
  void SetUp() override {
    snd_ = &lab_.add_host("snd");
    rcv_ = &lab_.add_host("rcv");
    lab_.link(*snd_, *rcv_, {.a_ifname = "eth0", .b_ifname = "wlan0"});
  }
  net::SocketAddr sender_addr(uint16_t port) const { return {*net::IpAddr::parse(snd_->address()), port}; }

  lab::Lab lab_;
  lab::Host* snd_ = nullptr;
  lab::Host* rcv_ = nullptr;
};

TEST_F(SenderLab, ToneToReceiversOnAnotherComputer) {
  const uint16_t port = 47801;
  // The discovery port in the receiving namespace, held as discovery holds it.
  auto discovery = lab::run_in(*rcv_, [] { return net::bind_udp(net::DISCOVERY_PORT, net::DISCOVERY_RECV_BUFFER); });
  ASSERT_TRUE(discovery) << discovery.error().text();
  ASSERT_TRUE(discovery->set_read_timeout(100ms));

  LabSender sender(*snd_, {.name = "Lab Studio", .tone_hz = 440.0f, .port = port});
  ASSERT_FALSE(sender.done()) << sender.result().error().text();
  auto& sink = sender.sink();
  const auto start = sink.events();
  ASSERT_GE(start.size(), 4u);
  EXPECT_EQ(start[2], fmt::format("  address  {}  port {}", snd_->address(), port));
  EXPECT_EQ(start[3], "  Receivers find this sender automatically. Ctrl+C to stop.");

  // Announces arrive from the sender's address and port, about once a second.
  std::vector<std::pair<Clock::time_point, net::Datagram>> heard;
  std::vector<uint8_t> buf(protocol::RECV_BUFFER_LEN);
  std::optional<protocol::Announce> announce;
  const auto listen_until = Clock::now() + 2500ms;
  while (Clock::now() < listen_until) {
    auto got = discovery->recv_from(buf);
    if (!got) continue;
    auto p = protocol::decode_packet(std::span<const uint8_t>(buf.data(), got->len));
    if (!p || !std::holds_alternative<protocol::Announce>(*p)) continue;
    announce = std::get<protocol::Announce>(*p);
    heard.emplace_back(Clock::now(), *got);
  }
  ASSERT_GE(heard.size(), 2u);
  EXPECT_LE(heard.size(), 3u);
  EXPECT_EQ(heard[0].second.from, sender_addr(port));
  EXPECT_GT(heard[1].first - heard[0].first, 800ms);
  EXPECT_EQ(announce->name, "Lab Studio");
  EXPECT_EQ(announce->port, port);

  // One receiver joins, checks the stream and leaves.
  auto r1 = receiver_in(*rcv_, sender_addr(port));
  ASSERT_TRUE(r1->ok());
  const std::string r1_text = fmt::format("{}:{}", rcv_->address(), r1->local().port);
  r1->join();
  ASSERT_TRUE(sink.wait_event(fmt::format("+ {} joined (1 listening)", r1_text), 2s));
  StreamCheck c1;
  listen(*r1, c1, 1500ms);
  ASSERT_TRUE(c1.first);
  EXPECT_EQ(c1.bytes, 800u);
  EXPECT_EQ(c1.first->stream_id, announce->stream_id);
  EXPECT_EQ(c1.gaps + c1.bad, 0u);
  EXPECT_GT(c1.first->seq, 0u);
  EXPECT_NEAR(c1.frequency(), 440.0, 3.0);
  EXPECT_NEAR(c1.peak(), 0.25, 0.002);

  // A second receiver on the same computer gets the same packets.
  auto r2 = receiver_in(*rcv_, sender_addr(port));
  r2->join();
  ASSERT_TRUE(sink.wait_event("(2 listening)", 2s));
  StreamCheck both1, both2;
  std::thread second([&] {
    r2->drain();
    listen(*r2, both2, 1000ms);
  });
  r1->drain();
  listen(*r1, both1, 1000ms);
  second.join();
  EXPECT_GT(both1.packets, 250u);
  EXPECT_GT(both2.packets, 250u);
  EXPECT_EQ(both1.gaps + both2.gaps, 0u);

  r2->leave();
  ASSERT_TRUE(sink.wait_event(fmt::format("- {}:{} left (1 listening)", rcv_->address(), r2->local().port), 2s));

  // A second sender on the taken port fails with the hint.
  LabSender again(*snd_, {.name = "Second", .tone_hz = 440.0f, .port = port});
  ASSERT_TRUE(again.done());
  ASSERT_FALSE(again.result());
  EXPECT_EQ(again.result().error().message(),
            "could not open UDP port 47801 — is another sender already running? Try --port 47803");
  EXPECT_EQ(again.sink().stopped_count(), 0);

  // The first receiver stops joining: it times out between 5 and about 6.2 s later.
  r1->join();
  const auto last_join = Clock::now();
  auto gone = sink.wait_event(fmt::format("- {} timed out (0 listening)", r1_text), 8s);
  ASSERT_TRUE(gone);
  EXPECT_GE(Clock::now() - last_join, 5s);
  EXPECT_LE(Clock::now() - last_join, 6500ms);

  const auto stop_at = sender.stop();
  EXPECT_TRUE(sender.result());
  EXPECT_EQ(sink.stopped_count(), 1);
  EXPECT_LT(sink.stopped_at() - stop_at, 50ms);
}

TEST_F(SenderLab, CaptureDeviceRemovedAndAddedAgain) {
  auto pulse = test::PulseServer::start();
  ASSERT_TRUE(pulse) << pulse.error().text();
  auto& server = **pulse;
  auto module = server.add_pipe_source({"labmic", 48000, 2, "s16le", "Lab Mic"});
  ASSERT_TRUE(module) << module.error().text();
  auto feed = server.feed_tone("labmic", {1000.0, 0.5});
  ASSERT_TRUE(feed) << feed.error().text();

  const uint16_t port = 47805;
  LabSender sender(*snd_, {.name = "Mic", .device = "Lab Mic", .port = port});
  ASSERT_FALSE(sender.done()) << sender.result().error().text();
  auto& sink = sender.sink();
  EXPECT_EQ(sink.events().at(1), "  source   Lab Mic, channels 1-2");

  auto r = receiver_in(*rcv_, sender_addr(port));
  r->join();
  ASSERT_TRUE(sink.wait_event("joined", 2s));
  StreamCheck before;
  listen(*r, before, 1000ms);
  ASSERT_TRUE(before.first);
  EXPECT_EQ(before.first->format.rate, 48000u);
  EXPECT_NEAR(before.frequency(), 1000.0, 5.0);

  // The device goes away: the capture reports it, the watchdog reopens, fails, says so once.
  const size_t from = sink.events().size();
  (*feed)->stop();
  ASSERT_TRUE(server.unload_module(*module));
  StreamCheck during;
  listen(*r, during, 3000ms);
  auto reopening = sink.wait_event("↻ Lab Mic stopped delivering audio (usually a DAW changing its sample rate) — "
                                   "reopening it",
                                   1s, from);
  auto cant = sink.wait_event("! can't reopen Lab Mic yet (", 1s, from);
  ASSERT_TRUE(reopening && cant);
  EXPECT_LT(*reopening, *cant);

  // It comes back at another rate: sending goes on in the same stream.
  auto again = server.add_pipe_source({"labmic", 44100, 2, "s16le", "Lab Mic"});
  ASSERT_TRUE(again) << again.error().text();
  auto feed2 = server.feed_tone("labmic", {1000.0, 0.5});
  ASSERT_TRUE(feed2);
  r->join();
  auto restarted = sink.wait_event("▶ capture restarted — Lab Mic at 44100 Hz", 3s, from);
  ASSERT_TRUE(restarted);
  const auto ev = sink.events();
  EXPECT_EQ(std::count_if(ev.begin() + from, ev.end(), [](const auto& l) { return l.starts_with("! can't"); }), 1);

  // What piled up in the receiver's socket while the test waited for the restart line may have
  // overflowed it; the continuity check is about the stream from here on.
  r->drain();
  StreamCheck after;
  listen(*r, after, 1000ms);
  ASSERT_TRUE(after.first);
  EXPECT_EQ(after.first->stream_id, before.first->stream_id);
  EXPECT_EQ(after.first->format.rate, 44100u);
  EXPECT_EQ(after.first->position, uint64_t{after.first->seq} * before.first->frames);
  EXPECT_GT(after.first->seq, before.last->seq);
  EXPECT_EQ(after.gaps + after.bad, 0u);
  EXPECT_NEAR(after.frequency(), 1000.0, 5.0);

  sender.stop();
  EXPECT_TRUE(sender.result());
  EXPECT_EQ(sink.stopped_count(), 1);
}

TEST_F(SenderLab, BrowserRadioGetsTheSameAudio) {
  const uint16_t port = 47807;
  LabSender sender(*snd_, {.name = "Radio Studio", .tone_hz = 440.0f, .radio_port = 8000, .port = port});
  ASSERT_FALSE(sender.done()) << sender.result().error().text();
  auto& sink = sender.sink();
  const std::string page = fmt::format("http://{}:8000", snd_->address());
  const auto start = sink.events();
  ASSERT_GE(start.size(), 3u);
  EXPECT_EQ(start[2], fmt::format("  browsers {}  (anyone on this network can listen)", page));
  ASSERT_TRUE(sink.wait_until([&] { return sink.last_stats().radio_url == page; }, 2s));
  EXPECT_NE(sink.last_line().find("   browsers 0"), std::string::npos) << sink.last_line();

  // A browser on the other computer streams MP3 made from the pushed packets; while it streams, the
  // status line counts it.
  std::string bytes;
  std::thread browser([&] {
    bytes = lab_.exec(*rcv_, fmt::format("sh -c 'curl -s --max-time 3 {}/stream.mp3 | wc -c'", page));
  });
  const bool counted = sink.wait_until([&] { return sink.last_stats().radio_listeners == 1; }, 3s);
  browser.join();
  EXPECT_TRUE(counted);
  EXPECT_GT(std::stoul(bytes), 20000u);  // 192 kbit/s for a good part of 3 s

  sender.stop();
  EXPECT_TRUE(sender.result());
}

}  // namespace
}  // namespace qv::sender
