// Addresses, link texts and name resolution inside lab namespaces.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::net
