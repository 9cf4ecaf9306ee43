#include "discovery/discovery.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qv::discovery {
namespace {

using namespace std::chrono_literals;
using net::IpAddr;
using net::SocketAddr;

DiscoveredSender sender(const std::string& name, const std::string& addr) {
  return DiscoveredSender{protocol::Announce{name, {48000, 2, protocol::SampleFormat::S24}, 1, 0},
                          *SocketAddr::parse(addr)};
}

std::vector<std::string> listed(const std::vector<DiscoveredSender>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.announce.name + "@" + s.addr.to_string());
  return out;
}

TEST(SenderOrder, ByLowerCasedNameThenAddress) {
  SenderTable table;
  auto now = Clock::now();
  for (const auto& s : {sender("beta", "10.0.0.9:47801"), sender("Alpha", "10.0.0.2:47801"),
                        sender("alpha", "10.0.0.1:47801"), sender("alpha", "[::1]:47801"),
                        sender("alpha", "10.0.0.1:47800"), sender("alphabet", "9.0.0.1:1"),
                        sender("Ärger", "1.1.1.1:1"), sender("zebra", "1.1.1.2:1")}) {
    table.record(s, now);
  }
  // Bytewise UTF-8 after lower-casing: "ä" (C3 A4) sorts after every ASCII letter.
  EXPECT_EQ(listed(table.current(now)),
            (std::vector<std::string>{"alpha@10.0.0.1:47800", "alpha@10.0.0.1:47801", "Alpha@10.0.0.2:47801",
                                      "alpha@[::1]:47801", "alphabet@9.0.0.1:1", "beta@10.0.0.9:47801",
                                      "zebra@1.1.1.2:1", "Ärger@1.1.1.1:1"}));
  auto a = sender("x", "10.0.0.1:1");
  EXPECT_FALSE(sender_order(a, a));  // strict
}

TEST(SenderTable, ExpiryReplacementAndKeys) {
  SenderTable table;
  auto t0 = Clock::now();
  EXPECT_TRUE(table.current(t0).empty());

  table.record(sender("Kitchen", "10.0.0.5:47801"), t0);
  table.record(sender("Den", "10.0.0.5:47803"), t0);  // same computer, other port: its own entry
  table.record(sender("Kitchen", "10.0.1.5:47801"), t0);  // heard through a second adapter
  EXPECT_EQ(table.current(t0 + 3400ms).size(), 3u);
  EXPECT_EQ(table.current(t0 + 3499ms).size(), 3u);

  // A restart on the same address with another name replaces the entry at its next announce.
  table.record(sender("Studio", "10.0.0.5:47801"), t0 + 3s);
  EXPECT_EQ(listed(table.current(t0 + 3500ms)), (std::vector<std::string>{"Studio@10.0.0.5:47801"}));
  EXPECT_EQ(table.current(t0 + 6499ms).size(), 1u);
  EXPECT_TRUE(table.current(t0 + 6500ms).empty());

  // Expired entries were removed, not hidden: an older reading does not bring them back.
  EXPECT_TRUE(table.current(t0).empty());
}

TEST(SenderTable, AFloodKeepsOnlyTheMostRecentlyHeard) {
  SenderTable table;
  const auto t0 = Clock::now();
  table.record(sender("Kitchen", "10.0.0.5:47801"), t0);
  // 10 000 senders from one address, each naming its own port, within one second.
  for (int i = 0; i < 10000; ++i) {
    table.record(sender("flood", "10.0.0.66:" + std::to_string(20000 + i)), t0 + i * 100us);
  }
  auto list = table.current(t0 + 1s);
  ASSERT_EQ(list.size(), MAX_SENDERS);
  EXPECT_EQ(list.front().addr.port, 20000 + 10000 - MAX_SENDERS);
  EXPECT_EQ(list.back().addr.port, 29999);

  // A sender pushed out comes back with its next announce, in place of the one heard least
  // recently; a sender already kept is refreshed and pushes out nobody.
  table.record(sender("Kitchen", "10.0.0.5:47801"), t0 + 1s);
  table.record(sender("flood", "10.0.0.66:29999"), t0 + 1s);
  list = table.current(t0 + 1s);
  ASSERT_EQ(list.size(), MAX_SENDERS);
  EXPECT_EQ(list.front().addr.port, 20000 + 10000 - MAX_SENDERS + 1);
  EXPECT_EQ(list.back().announce.name, "Kitchen");

  // The flood stops: its entries expire as usual while the real sender goes on announcing.
  table.record(sender("Kitchen", "10.0.0.5:47801"), t0 + 4s);
  EXPECT_EQ(listed(table.current(t0 + 4600ms)), (std::vector<std::string>{"Kitchen@10.0.0.5:47801"}));
}

uint16_t free_port() {
  auto s = net::open_udp_port(0);
  return s ? s->local_addr()->port : 0;
}

TEST(SenderBrowser, ListsAnnouncesOnLoopbackAndSkipsTheRest) {
  uint16_t port = free_port();
  auto browser = SenderBrowser::start(port);
  ASSERT_TRUE(browser) << browser.error().text();
  EXPECT_TRUE(browser->senders().empty());

  auto tx = net::UdpSocket::open_v4();
  ASSERT_TRUE(tx);
  SocketAddr to{IpAddr::v4(127, 0, 0, 1), port};
  auto announce = [&](const std::string& name, uint16_t sender_port) {
    protocol::Announce a{name, {44100, 1, protocol::SampleFormat::S16}, 9, sender_port};
    (void)tx->send_to(protocol::encode_announce(a), to);
  };
  const std::vector<std::vector<uint8_t>> junk = {
      {}, {'Q', 'V', 'R', 'N', 1}, {'Q', 'V', 'R', 'N', 2, 2}, {'Q', 'V', 'R', 'N', 1, 3},
      {'Q', 'V', 'R', 'N', 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 9}, std::vector<uint8_t>(3000, 'Q')};

  auto deadline = Clock::now() + 5s;
  std::vector<DiscoveredSender> seen;
  while (Clock::now() < deadline) {
    for (const auto& j : junk) (void)tx->send_to(j, to);
    announce("Bad \xFF name", 47801);
    announce("Attic", 47803);
    seen = browser->senders();
    if (seen.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(listed(seen), (std::vector<std::string>{"Attic@127.0.0.1:47803", "Bad \uFFFD name@127.0.0.1:47801"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].announce.format, (protocol::StreamFormat{44100, 1, protocol::SampleFormat::S16}));
  EXPECT_EQ(seen[0].announce.stream_id, 9u);

  // Stopping twice, and releasing after stop, is harmless; a moved browser keeps running.
  SenderBrowser moved = std::move(*browser);
  browser->stop();
  EXPECT_FALSE(moved.senders().empty());
  moved.stop();
  moved.stop();
}

TEST(SenderBrowser, StartFailsWhenThePortIsHeldWithoutReuse) {
  uint16_t port = free_port();
  auto holder = net::open_udp_port(port);
  ASSERT_TRUE(holder);
  auto browser = SenderBrowser::start(port);
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().text(),
            "could not bind UDP port " + std::to_string(port) + ": Address already in use (os error 98)");
}

}  // namespace
}  // namespace qv::discovery
