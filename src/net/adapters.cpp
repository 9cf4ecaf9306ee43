/*
 * Reads the system's interface address list and turns each entry with an IP address into an
 * AdapterAddress, deriving an IPv4 broadcast address where one exists. The functions after it
 * filter such a list: addresses others can reach this computer at, broadcast targets for
 * announces, and the adapter a peer is routed through. Each filter also has a form that lists the
 * adapters itself and treats a failed listing as an empty list or no answer.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/text.h"
#include "net/net.h"

namespace qv::net {
namespace {

// Null pointers and non-IP families, such as link-layer entries, come back as none, since
// from_sockaddr accepts only AF_INET and AF_INET6.
std::optional<IpAddr> ip_of(const sockaddr* sa) {
  auto addr = SocketAddr::from_sockaddr(sa);
  if (!addr) return std::nullopt;
  return addr->ip;
}

// The broadcast address of an IPv4 entry: the one the system holds, else the network's highest
// address from the mask. None without IFF_BROADCAST, or for /31 and /32 networks. An address
// configured without one is listed with its own address in that field: that is not one.
std::optional<IpAddr> broadcast_of(const ifaddrs& ifa, const IpAddr& addr) {
  if (!(ifa.ifa_flags & IFF_BROADCAST)) return std::nullopt;
  if (auto brd = ip_of(ifa.ifa_broadaddr); brd && brd->is_v4() && brd->v4_bits() != 0 && *brd != addr) return brd;
  auto mask = ip_of(ifa.ifa_netmask);
  if (!mask || !mask->is_v4()) return std::nullopt;
  uint32_t host_bits = ~mask->v4_bits();
  if (host_bits <= 1) return std::nullopt;
  return IpAddr::v4(addr.v4_bits() | host_bits);
}

// Sorting first makes equal addresses adjacent, which std::unique needs in order to drop them.
void sort_unique(std::vector<IpAddr>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

Result<std::vector<AdapterAddress>> list_adapter_addresses() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return fail(Error(os_error_text(errno)));
  std::vector<AdapterAddress> out;
  for (const ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
    auto addr = ip_of(ifa->ifa_addr);
    // Entries with no address or a non-IP family are skipped.
    if (!addr) continue;
    // The name is copied into a std::string because the list it points into is freed before
    // returning; a null name becomes empty.
    AdapterAddress entry{ifa->ifa_name ? ifa->ifa_name : "", *addr, std::nullopt};
    if (addr->is_v4()) entry.broadcast = broadcast_of(*ifa, *addr);
    out.push_back(std::move(entry));
  }
  freeifaddrs(head);
  return out;
}

std::vector<IpAddr> local_ipv4_addrs(const std::vector<AdapterAddress>& adapters) {
  std::vector<IpAddr> out;
  for (const auto& a : adapters) {
    // Requiring a broadcast address leaves out /31 and /32 networks and adapters without
    // IFF_BROADCAST.
    if (a.addr.is_v4() && a.broadcast && !a.addr.is_loopback() && !a.addr.is_link_local()) out.push_back(a.addr);
  }
  sort_unique(out);
  return out;
}

std::vector<IpAddr> local_ipv4_addrs() {
  auto adapters = list_adapter_addresses();
  // A failed listing gives an empty list rather than an error.
  return adapters ? local_ipv4_addrs(*adapters) : std::vector<IpAddr>{};
}

std::vector<IpAddr> broadcast_addrs(const std::vector<AdapterAddress>& adapters) {
  std::vector<IpAddr> out;
  for (const auto& a : adapters) {
    // Unlike local_ipv4_addrs, link-local adapters still contribute their broadcast address here.
    if (a.addr.is_v4() && !a.addr.is_loopback() && a.broadcast) out.push_back(*a.broadcast);
  }
  sort_unique(out);
  if (out.empty()) out.push_back(IpAddr::v4(0xFFFFFFFF));
  return out;
}

std::vector<IpAddr> broadcast_addrs() {
  auto adapters = list_adapter_addresses();
  // A failed listing becomes an empty adapter list, so the result is then only 255.255.255.255.
  return broadcast_addrs(adapters ? *adapters : std::vector<AdapterAddress>{});
}

std::string interface_label(std::string_view adapter_name) {
  // Tests run on the lower-cased name in order, so earlier ones win: "Wireless LAN" is Wi-Fi
  // before the "lan" test can call it Ethernet. A name matching nothing is returned in its
  // original case.
  std::string lower = to_lower(adapter_name);
  // Linux names wireless adapters "wl…" (wlan0, wlp2s0); Windows and macOS spell it out.
  if (lower.contains("wi-fi") || lower.contains("wifi") || lower.contains("wireless") ||
      lower.contains("wlan") || lower.contains("airport") || lower.starts_with("wl")) {
    return "Wi-Fi";
  }
  if (lower.contains("thunderbolt bridge")) return "Thunderbolt";
  if (lower.contains("ethernet") || lower.contains("lan") || lower.starts_with("en") || lower.starts_with("eth")) {
    return "Ethernet";
  }
  return std::string(adapter_name);
}

std::optional<std::string> peer_link(const IpAddr& peer, const std::vector<AdapterAddress>& adapters) {
  if (peer.is_loopback()) return "This computer";
  for (const auto& a : adapters) {
    if (a.addr == peer) return "This computer";
  }
  // Connecting a datagram socket only makes the system pick the route and the local address.
  auto probe = UdpSocket::open_v4();
  // An IPv6 peer that is not one of the listed addresses gets no label; only IPv4 routes are
  // probed.
  if (!probe || !peer.is_v4()) return std::nullopt;
  if (!probe->bind(SocketAddr{IpAddr::v4(0), 0})) return std::nullopt;
  if (!probe->connect(SocketAddr{peer, LINK_PROBE_PORT})) return std::nullopt;
  // The socket's local address is now the source the route picked; the first adapter entry holding
  // it gives the label.
  auto local = probe->local_addr();
  if (!local) return std::nullopt;
  for (const auto& a : adapters) {
    if (a.addr == local->ip) return interface_label(a.adapter);
  }
  return std::nullopt;
}

std::optional<std::string> peer_link(const IpAddr& peer) {
  auto adapters = list_adapter_addresses();
  // When listing fails even a loopback peer gets none, since the loopback check runs inside the
  // other overload.
  if (!adapters) return std::nullopt;
  return peer_link(peer, *adapters);
}

}  // namespace qv::net
