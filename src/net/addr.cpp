/*
 * Value types for IP and socket addresses with their conversions: to and from text through
 * inet_pton, inet_ntop and decimal formatting, and to and from the system's sockaddr structures,
 * swapping byte order only at that boundary. IPv4 is held in host order, so shifts and comparisons
 * work on the number directly, and ordering puts every IPv4 address before every IPv6 one.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"
#include "net/net.h"

namespace qv::net {
namespace {

// Whole-text decimal parse: empty text, a sign, trailing characters or a value above 4294967295
// all give none.
std::optional<uint32_t> parse_u32(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

IpAddr IpAddr::v4(uint32_t host_order) {
  IpAddr a;
  a.v4_ = host_order;
  return a;
}

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // The first octet becomes the top byte: 10, 0, 0, 1 gives 0x0A000001.
  return v4((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d});
}

IpAddr IpAddr::v6(const std::array<uint8_t, 16>& bytes) {
  IpAddr a;
  a.v6_ = true;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // Longer text cannot be an address, so it is turned away before the copy; the copy gives
  // inet_pton the terminating NUL it needs.
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return v4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), a6.s6_addr, 16);
    return v6(bytes);
  }
  return std::nullopt;
}

bool IpAddr::is_loopback() const {
  // Any IPv4 address whose top octet is 127 counts as loopback.
  if (!v6_) return (v4_ >> 24) == 127;
  static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoop;
}

bool IpAddr::is_link_local() const { return !v6_ && (v4_ >> 16) == 0xA9FE; }

std::string IpAddr::to_string() const {
  if (!v6_) {
    return fmt::format("{}.{}.{}.{}", v4_ >> 24, (v4_ >> 16) & 0xFF, (v4_ >> 8) & 0xFF, v4_ & 0xFF);
  }
  // INET6_ADDRSTRLEN fits the longest IPv6 text with its NUL; inet_ntop writes the compressed
  // form, such as "fe80::1".
  char buf[INET6_ADDRSTRLEN] = {};
  in6_addr a6{};
  std::memcpy(a6.s6_addr, bytes_.data(), 16);
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return buf;
}

std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
  // With mixed families IPv4 sorts first whatever the values.
  if (a.v6_ != b.v6_) return a.v6_ ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a.v6_) return a.v4_ <=> b.v4_;
  return a.bytes_ <=> b.bytes_;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  // A scope is printed only for IPv6 and only when nonzero; IPv4 never gets brackets.
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The closing bracket must be followed by ':' and at least one more character, so "[::1]" and
    // "[::1]5000" give none.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    uint32_t scope = 0;
    // A scope after '%' must be decimal; a named scope such as "%eth0" gives none.
    if (size_t pct = inside.find('%'); pct != std::string_view::npos) {
      auto s = parse_u32(inside.substr(pct + 1));
      if (!s) return std::nullopt;
      scope = *s;
      inside = inside.substr(0, pct);
    }
    auto ip = IpAddr::parse(inside);
    auto port = parse_port_number(text.substr(close + 2));
    if (!ip || !ip->is_v6() || !port) return std::nullopt;
    return SocketAddr{*ip, *port, 0, scope};
  }
  // Unbracketed text splits at the last ':' and must hold IPv4, so "fe80::1:5000" gives none
  // because "fe80::1" parses as IPv6.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::parse(text.substr(0, colon));
  auto port = parse_port_number(text.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return SocketAddr{*ip, *port, 0, 0};
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Zeroing first leaves unused fields and padding at zero.
  std::memset(&out, 0, sizeof out);
  if (ip.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr.s_addr = htonl(ip.v4_bits());
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  sa->sin6_flowinfo = htonl(flowinfo);
  sa->sin6_scope_id = scope_id;
  std::memcpy(sa->sin6_addr.s6_addr, ip.v6_bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

// Copying into a local structure avoids reading fields through a possibly misaligned pointer of
// another type; `sa` must hold a complete structure of its family.
std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    return SocketAddr{IpAddr::v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port), 0, 0};
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, 16);
    return SocketAddr{IpAddr::v6(bytes), ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id};
  }
  return std::nullopt;
}

std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b) {
  // Fields compare in order and the first difference decides.
  if (auto c = a.ip <=> b.ip; c != 0) return c;
  if (auto c = a.port <=> b.port; c != 0) return c;
  if (auto c = a.flowinfo <=> b.flowinfo; c != 0) return c;
  return a.scope_id <=> b.scope_id;
}

}  // namespace qv::net
