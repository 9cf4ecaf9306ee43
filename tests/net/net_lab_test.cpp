// Addresses, link texts and name resolution inside lab namespaces.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

#include <chrono>

#include <fmt/format.h>

#include "net/net.h"
#include "support/lab.h"

namespace qv::net {
namespace {

std::vector<std::string> texts(const std::vector<IpAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

IpAddr ip(const std::string& text) { return *IpAddr::parse(text); }

TEST(NetLab, AddressListsPerNamespace) {
  lab::Lab lab;
  auto& snd = lab.add_host("snd");
  auto& rcv = lab.add_host("rcv");
  auto& other = lab.add_host("oth");
  auto& lonely = lab.add_host("lonely");
  std::string net1 = lab.link(snd, rcv, {.a_ifname = "eth0", .b_ifname = "wlan0"});
  std::string net2 = lab.link(snd, other, {.a_ifname = "eth1", .b_ifname = "eth0"});
  lab.add_address(snd, "eth0", "169.254.10.20/16");
  lab.add_address(snd, "eth1", net1 + ".1/24");  // the eth0 address held by a second adapter
  lab.add_address(rcv, "wlan0", "192.168.77.5/24", false);  // no broadcast given: from the mask

  auto [snd_local, snd_bcast] = lab::run_in(snd, [] { return std::pair(local_ipv4_addrs(), broadcast_addrs()); });
  EXPECT_EQ(texts(snd_local), (std::vector<std::string>{net1 + ".1", net2 + ".1"}));
  EXPECT_EQ(texts(snd_bcast), (std::vector<std::string>{net1 + ".255", net2 + ".255", "169.254.255.255"}));

  auto rcv_bcast = lab::run_in(rcv, [] { return broadcast_addrs(); });
  EXPECT_EQ(texts(rcv_bcast), (std::vector<std::string>{net1 + ".255", "192.168.77.255"}));

  auto [lonely_local, lonely_bcast] = lab::run_in(lonely, [] { return std::pair(local_ipv4_addrs(), broadcast_addrs()); });
  EXPECT_TRUE(lonely_local.empty());
  EXPECT_EQ(texts(lonely_bcast), (std::vector<std::string>{"255.255.255.255"}));
}

TEST(NetLab, PeerLinkNamesTheAdapterOfTheRoute) {
  lab::Lab lab;
  auto& snd = lab.add_host("snd");
  auto& rcv = lab.add_host("rcv");
  auto& oth = lab.add_host("oth");
  auto& lonely = lab.add_host("lonely");
  lab.link(snd, rcv, {.a_ifname = "enp3s0", .b_ifname = "wlan0"});
  lab.link(snd, oth, {.a_ifname = "studio-link", .b_ifname = "eth0"});

  EXPECT_EQ(lab::run_in(rcv, [&] { return peer_link(ip(snd.address())); }), "Wi-Fi");
  EXPECT_EQ(lab::run_in(snd, [&] { return peer_link(ip(rcv.address())); }), "Ethernet");
  EXPECT_EQ(lab::run_in(snd, [&] { return peer_link(ip(oth.address())); }), "studio-link");
  EXPECT_EQ(lab::run_in(snd, [&] { return peer_link(ip(snd.address())); }), "This computer");
  EXPECT_EQ(lab::run_in(snd, [&] { return peer_link(ip("127.0.0.1")); }), "This computer");
  // No route at all: no answer.
  EXPECT_EQ(lab::run_in(lonely, [&] { return peer_link(ip("10.1.2.3")); }), std::nullopt);
  EXPECT_EQ(lab::run_in(lonely, [&] { return peer_link(ip("fe80::1234")); }), std::nullopt);
}

TEST(NetLab, NamesTheResolverCannotFindGiveNone) {
  // Inside a namespace with only loopback a lookup that would need a name server fails at once.
  lab::Lab lab;
  auto& lonely = lab.add_host("lonely");
  const char* texts[] = {"studio.local:abc", "studio.local:70000", "no-such-host.invalid:7000", "a.b"};
  for (const char* text : texts) {
    EXPECT_EQ(lab::run_in(lonely, [&] { return parse_from(text); }), std::nullopt) << text;
  }
  EXPECT_EQ(lab::run_in(lonely, [&] { return parse_from("localhost:7000"); }),
            (SocketAddr{ip("127.0.0.1"), 7000}));
}

// Waits (bounded) for a notice about `hop`; its state, or none.
std::optional<NeighbourState> notice_for(NeighbourTable& table, const NextHop& hop) {
  std::vector<NeighbourNotice> notices;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    pollfd fd{table.notice_fd(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    table.read_notices(notices);
    for (const auto& n : notices) {
      if (n.hop == hop) return n.state;
    }
  }
  return std::nullopt;
}

TEST(NetLab, NeighbourTableFollowsTheSystem) {
  lab::Lab lab;
  auto& snd = lab.add_host("snd");
  auto& rcv = lab.add_host("rcv");
  const std::string net1 = lab.link(snd, rcv);
  // Resolution gives up after one unanswered try, 100 ms.
  lab.exec(snd, "sysctl -q -w net.ipv4.neigh.eth0.mcast_solicit=1 net.ipv4.neigh.eth0.retrans_time_ms=100");
  lab.exec(snd, fmt::format("ip route add 192.0.2.0/24 via {}.2", net1));

  lab::run_in(snd, [&] {
    auto table = NeighbourTable::open();
    ASSERT_TRUE(table) << table.error().text();
    ASSERT_GE(table->notice_fd(), 0);
    const int eth0 = static_cast<int>(if_nametoindex("eth0"));
    ASSERT_GT(eth0, 0);

    // On the link: the address itself; behind a gateway: the gateway; no neighbour for this
    // computer's own addresses, nor without a route.
    EXPECT_EQ(table->next_hop(ip(net1 + ".2")).value(), (NextHop{eth0, ip(net1 + ".2")}));
    EXPECT_EQ(table->next_hop(ip("192.0.2.9")).value(), (NextHop{eth0, ip(net1 + ".2")}));
    EXPECT_EQ(table->next_hop(ip(net1 + ".1")).value(), std::nullopt);
    EXPECT_EQ(table->next_hop(ip("127.0.0.1")).value(), std::nullopt);
    EXPECT_EQ(table->next_hop(ip("198.51.100.1")).value(), std::nullopt);

    // An address nobody answers for: absent, then resolving once a datagram waits for it, then
    // failed, told by a notice.
    const NextHop ghost{eth0, ip(net1 + ".77")};
    EXPECT_EQ(table->state(ghost).value(), NeighbourState::Absent);
    auto socket = UdpSocket::open_v4();
    ASSERT_TRUE(socket);
    const std::vector<uint8_t> datagram{1, 2, 3};
    ASSERT_TRUE(socket->send_to(datagram, SocketAddr{ghost.addr, 40000}));
    EXPECT_EQ(table->state(ghost).value(), NeighbourState::Resolving);
    EXPECT_EQ(notice_for(*table, ghost), NeighbourState::Failed);
    EXPECT_EQ(table->state(ghost).value(), NeighbourState::Failed);

    // A peer that answers: resolved, told by a notice too.
    const NextHop peer{eth0, ip(net1 + ".2")};
    ASSERT_TRUE(socket->send_to(datagram, SocketAddr{peer.addr, 40000}));
    EXPECT_EQ(notice_for(*table, peer), NeighbourState::Resolved);
    EXPECT_EQ(table->state(peer).value(), NeighbourState::Resolved);
  });
}

}  // namespace
}  // namespace qv::net
