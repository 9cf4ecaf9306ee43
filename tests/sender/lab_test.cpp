// Sender runs inside the network lab: a sender in one namespace, test receivers in another that
// hear its announces on the discovery port, join it and check its datagrams.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "sender/run_env.h"
#include "sender_support.h"
#include "core/thread.h"
#include "support/lab.h"
#include "support/pulse_server.h"
#include "support/threads.h"

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using namespace sender_test;

// A sender run on a thread inside a lab host, with the real address lists of that host.
class LabSender {
 public:
  LabSender(const lab::Host& host, SenderConfig config, RunEnv env = {})
      : config_(std::move(config)), env_(std::move(env)), sink_(std::make_shared<RecordingSink>(false)) {
    thread_ = lab::spawn_in(host, [this] {
      set_thread_name("sender-run");
      result_ = run_sender(config_, stop_, sink_, env_);
      done_ = true;
    });
    sink_->wait_until([&] { return done_ || sink_->updates() > 0; }, 10s);
  }
  ~LabSender() { stop(); }
  // The instant just after asking the run to stop.
  Clock::time_point stop() {
    stop_.set();
    const auto at = Clock::now();
    if (thread_.joinable()) thread_.join();
    return at;
  }
  RecordingSink& sink() { return *sink_; }
  bool done() const { return done_; }
  const Status& result() const { return result_; }

 private:
  SenderConfig config_;
  RunEnv env_;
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

// Sends a join to `to` that seems to come from `from`, through a raw socket: a receiver that joined
// and then left the network without a leave (no host answers for `from`).
void spoof_join(const lab::Host& host, const net::SocketAddr& from, const net::SocketAddr& to) {
  lab::run_in(host, [&] {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto payload = protocol::encode_control(protocol::PacketType::Join);
    std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
    ip->saddr = htonl(from.ip.v4_bits());
    ip->daddr = htonl(to.ip.v4_bits());
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(from.port);
    udp->dest = htons(to.port);
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = ip->daddr;
    EXPECT_EQ(::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
              static_cast<ssize_t>(packet.size()))
        << std::strerror(errno);
    ::close(fd);
  });
}

// What a receiver got over a span of time: the largest time between two arrivals, how many came,
// and how many of the stream's datagrams between the first and the last never came.
struct Arrivals {
  std::chrono::nanoseconds largest_gap{0};
  size_t count = 0;
  size_t missing = 0;
};

Arrivals take_arrivals(const TestReceiver& r, std::chrono::milliseconds span) {
  std::optional<std::chrono::system_clock::time_point> previous;
  std::optional<uint32_t> first_seq, last_seq;
  Arrivals a;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    auto got = r.receive_stamped(50ms);
    if (!got) continue;
    auto p = protocol::decode_packet(got->bytes);
    if (!p || !std::holds_alternative<protocol::AudioPacket>(*p)) continue;
    if (previous) a.largest_gap = std::max(a.largest_gap, got->arrived - *previous);
    previous = got->arrived;
    last_seq = std::get<protocol::AudioPacket>(*p).header.seq;
    if (!first_seq) first_seq = last_seq;
    ++a.count;
  }
  if (first_seq) {
    const size_t sent = size_t{*last_seq - *first_seq} + 1;
    a.missing = sent > a.count ? sent - a.count : 0;
  }
  return a;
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
  stamp_arrivals(*discovery);

  LabSender sender(*snd_, {.name = "Lab Studio", .tone_hz = 440.0f, .port = port});
  ASSERT_FALSE(sender.done()) << sender.result().error().text();
  auto& sink = sender.sink();
  const auto start = sink.events();
  ASSERT_GE(start.size(), 4u);
  EXPECT_EQ(start[2], fmt::format("  address  {}  port {}", snd_->address(), port));
  EXPECT_EQ(start[3], "  Receivers find this sender automatically. Ctrl+C to stop.");

  // Announces arrive from the sender's address and port, about once a second.
  // Timed by their arrival, so a test thread that wakes late does not move them.
  std::vector<std::chrono::system_clock::time_point> heard;
  std::optional<protocol::Announce> announce;
  const auto listen_until = Clock::now() + 5s;
  while (heard.size() < 3 && Clock::now() < listen_until) {
    auto got = receive_stamped(*discovery, 100ms);
    if (!got) continue;
    auto p = protocol::decode_packet(got->bytes);
    if (!p || !std::holds_alternative<protocol::Announce>(*p)) continue;
    announce = std::get<protocol::Announce>(*p);
    heard.push_back(got->arrived);
  }
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_GT(heard[1] - heard[0], 800ms);
  EXPECT_LT(heard[1] - heard[0], 1300ms);
  EXPECT_GT(heard[2] - heard[1], 800ms);
  EXPECT_LT(heard[2] - heard[1], 1300ms);
  // From the sender's address and port.
  std::vector<uint8_t> buf(protocol::RECV_BUFFER_LEN);
  std::optional<net::Datagram> from_sender;
  for (const auto until = Clock::now() + 3s; !from_sender && Clock::now() < until;) {
    if (auto got = discovery->recv_from(buf)) from_sender = *got;
  }
  ASSERT_TRUE(from_sender);
  EXPECT_EQ(from_sender->from, sender_addr(port));
  EXPECT_EQ(announce->name, "Lab Studio");
  EXPECT_EQ(announce->port, port);

  // One receiver joins, checks the stream and leaves.
  auto r1 = receiver_in(*rcv_, sender_addr(port));
  ASSERT_TRUE(r1->ok());
  const std::string r1_text = fmt::format("{}:{}", rcv_->address(), r1->local().port);
  r1->join();
  ASSERT_TRUE(sink.wait_event(fmt::format("+ {} joined (1 listening)", r1_text), 5s));
  StreamCheck c1;
  listen_for(*r1, c1, 375, 5s);
  ASSERT_EQ(c1.packets, 375u);
  EXPECT_EQ(c1.bytes, 800u);
  EXPECT_EQ(c1.first->stream_id, announce->stream_id);
  EXPECT_EQ(c1.gaps + c1.bad, 0u);
  EXPECT_GT(c1.first->seq, 0u);
  EXPECT_NEAR(c1.frequency(), 440.0, 3.0);
  EXPECT_NEAR(c1.peak(), 0.25, 0.002);

  // A second receiver on the same computer gets the same packets.
  auto r2 = receiver_in(*rcv_, sender_addr(port));
  r2->join();
  ASSERT_TRUE(sink.wait_event("(2 listening)", 5s));
  StreamCheck both1, both2;
  std::thread second([&] {
    r2->drain();
    listen_for(*r2, both2, 300, 5s);
  });
  r1->drain();
  listen_for(*r1, both1, 300, 5s);
  second.join();
  EXPECT_EQ(both1.packets, 300u);
  EXPECT_EQ(both2.packets, 300u);
  EXPECT_EQ(both1.gaps + both2.gaps, 0u);

  r2->leave();
  ASSERT_TRUE(sink.wait_event(fmt::format("- {}:{} left (1 listening)", rcv_->address(), r2->local().port), 5s));

  // A second sender on the taken port fails with the hint.
  LabSender again(*snd_, {.name = "Second", .tone_hz = 440.0f, .port = port});
  ASSERT_TRUE(again.done());
  ASSERT_FALSE(again.result());
  EXPECT_EQ(again.result().error().message(),
            "could not open UDP port 47801 — is another sender already running? Try --port 47803");
  EXPECT_EQ(again.sink().stopped_count(), 0);

  // The first receiver stops joining: it times out between 5 and about 6.2 s later (timed from
  // just before the last join to when the run reported the time-out).
  const auto last_join = Clock::now();
  r1->join();
  auto gone = sink.wait_event(fmt::format("- {} timed out (0 listening)", r1_text), 10s);
  ASSERT_TRUE(gone);
  EXPECT_GE(sink.event_time(*gone) - last_join, 5s);
  EXPECT_LE(sink.event_time(*gone) - last_join, 6500ms);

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
  ASSERT_TRUE(sink.wait_event("joined", 5s));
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
                                   5s, from);
  auto cant = sink.wait_event("! can't reopen Lab Mic yet (", 5s, from);
  ASSERT_TRUE(reopening && cant);
  EXPECT_LT(*reopening, *cant);

  // It comes back at another rate: sending goes on in the same stream.
  auto again = server.add_pipe_source({"labmic", 44100, 2, "s16le", "Lab Mic"});
  ASSERT_TRUE(again) << again.error().text();
  auto feed2 = server.feed_tone("labmic", {1000.0, 0.5});
  ASSERT_TRUE(feed2);
  r->join();
  auto restarted = sink.wait_event("▶ capture restarted — Lab Mic at 44100 Hz", 6s, from);
  ASSERT_TRUE(restarted);
  const auto ev = sink.events();
  EXPECT_EQ(std::count_if(ev.begin() + from, ev.end(), [](const auto& l) { return l.starts_with("! can't"); }), 1);

  // What piled up in the receiver's socket while the test waited for the restart line may have
  // overflowed it; the continuity check is about the stream from here on.
  r->drain();
  StreamCheck after;
  listen_for(*r, after, 375, 5s);
  ASSERT_EQ(after.packets, 375u);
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

  // A browser on the other computer streams two seconds of MP3 made from the pushed packets (the
  // time limit only bounds a failure); while it streams, the status line counts it.
  std::string bytes;
  std::thread browser([&] {
    bytes = lab_.exec(*rcv_, fmt::format("sh -c 'curl -s --max-time 15 {}/stream.mp3 | head -c 48000 | wc -c'", page));
  });
  const bool counted = sink.wait_until([&] { return sink.last_stats().radio_listeners == 1; }, 15s);
  // Only the run and the tone run at real-time priority; the threads they start (control, radio
  // encoder and server) do not, so they never outrank the sound server.
  const auto realtime = test::realtime_thread_names();
  const auto all = test::thread_policies();
  browser.join();
  EXPECT_TRUE(counted);
  if (geteuid() == 0) {
    EXPECT_EQ(realtime, (std::vector<std::string>{"sender-run", "tone"}));
    for (const char* name : {"send-control", "radio-encoder", "radio-server"}) {
      EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& t) { return t.name == name; })) << name;
    }
  }
  EXPECT_EQ(std::stoul(bytes), 48000u);  // 2 s at 192 kbit/s

  sender.stop();
  EXPECT_TRUE(sender.result());
}

// Receivers that joined and then left the network without a leave: the system cannot resolve their
// addresses and holds their datagrams, charged to the sender's socket, until it gives up (3 s). The
// send path must not wait for them, nor let them fill the socket's buffer, or every other
// receiver's audio stops with it.
TEST(SenderLabVanished, HealthyReceiverKeepsItsAudio) {
  lab::Lab lab;
  auto& snd = lab.add_host("snd");
  auto& rcv = lab.add_host("rcv");
  auto& ghost = lab.add_host("ghost");
  // The healthy receiver on a link of its own, so its arrival stamps are taken as the sender sends;
  // the vanished ones on another link of the sender.
  lab.link(snd, rcv);
  const std::string subnet = lab.link(snd, ghost, {.a_ifname = "eth1"});
  const uint16_t port = 47809;
  const net::SocketAddr sender_at{*net::IpAddr::parse(snd.address()), port};
  const net::SocketAddr sender_on_ghost_link{*net::IpAddr::parse(snd.addresses.at(1)), port};

  // The send buffer an untuned system grants (net.core.wmem_max 212992, doubled): the held
  // datagrams of two vanished receivers fill it.
  RunEnv env;
  env.socket_send_buffer = 212992;
  LabSender sender(snd, {.name = "Vanishing", .tone_hz = 440.0f, .port = port}, env);
  ASSERT_FALSE(sender.done()) << sender.result().error().text();
  auto& sink = sender.sink();
  auto healthy = receiver_in(rcv, sender_at);
  healthy->join();
  ASSERT_TRUE(sink.wait_event("(1 listening)", 5s));

  constexpr int kVanished = 8;
  auto vanished = [&](int i) { return net::SocketAddr{*net::IpAddr::parse(fmt::format("{}.{}", subnet, 201 + i)), 40000}; };
  for (int i = 0; i < kVanished; ++i) spoof_join(ghost, vanished(i), sender_on_ghost_link);
  ASSERT_TRUE(sink.wait_event(fmt::format("({} listening)", kVanished + 1), 5s));
  // Longer than the system takes to give up resolving an address (3 s), so a stall shows whole.
  // Arrival stamps make the datagrams that waited in the socket count at their real times.
  // A send that fails for it loses datagrams for good; a late one only delays them.
  const auto [gap, count, missing] = take_arrivals(*healthy, 3500ms);
  EXPECT_GT(count, 1000u);  // 375 datagrams a second
  EXPECT_EQ(missing, 0u);
  // Audio held up behind unresolved addresses waits until the system gives up on them (3 s, the
  // gaps seen without the hold were 2986 and 3028 ms); a loaded machine delays a datagram by tens
  // of milliseconds (up to 125 ms seen at load 40). 250 ms tells the two apart; the missing count
  // above needs no such bound.
  EXPECT_LT(gap, 250ms) << "largest gap " << std::chrono::duration<double, std::milli>(gap).count() << " ms";
  std::printf("largest gap with %d vanished receivers: %.1f ms\n", kVanished,
              std::chrono::duration<double, std::milli>(gap).count());
  // What they did not get counts as failed sends.
  ASSERT_TRUE(sink.wait_until([&] { return sink.last_line().find("   send errors ") != std::string::npos; }, 2s))
      << sink.last_line();

  // One of them comes back (its address answers again) and joins once more: its audio flows again,
  // not only the odd probe.
  const auto back = vanished(0);
  const auto back_at = Clock::now();
  lab.add_address(ghost, "eth0", back.ip.to_string() + "/24");
  auto back_socket = lab::run_in(ghost, [&] { return net::UdpSocket::open_v4(); });
  ASSERT_TRUE(back_socket);
  ASSERT_TRUE(back_socket->bind(back));
  ASSERT_TRUE(back_socket->set_read_timeout(50ms));
  // The system asks for its address again within a few seconds (at the next probe at the latest).
  size_t arrived = 0;
  std::vector<uint8_t> buf(protocol::RECV_BUFFER_LEN);
  std::optional<Clock::time_point> joined;
  for (const auto until = Clock::now() + 8s; arrived < 100 && Clock::now() < until;) {
    if (!joined || Clock::now() - *joined > 2s) {
      spoof_join(ghost, back, sender_on_ghost_link);
      joined = Clock::now();
    }
    if (back_socket->recv_from(buf) && ++arrived == 1) {
      std::printf("audio again %.0f ms after its address answered\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - back_at).count());
    }
  }
  EXPECT_EQ(arrived, 100u);

  sender.stop();
  EXPECT_TRUE(sender.result());
}

}  // namespace
}  // namespace qv::sender
