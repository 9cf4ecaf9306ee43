#pragma once

// The engine's network and naming services: UDP sockets, this computer's IPv4 and broadcast
// addresses, reading a sender address typed by a user, waiting for a sender's announce, the kind
// of link a peer is reached over, and the computer's name.
//
// Every socket made here is close-on-exec. Nothing here keeps state between calls; all of it may
// run on any thread.

#include <array>
#include <chrono>
#include <compare>
#include <expected>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/stop_flag.h"
#include "core/unique_fd.h"
#include "protocol/protocol.h"

struct nlmsghdr;
struct sockaddr;
struct sockaddr_storage;

namespace qv::net {

inline constexpr uint16_t DISCOVERY_PORT = 47800;       // destination port of announces
inline constexpr uint16_t DEFAULT_SENDER_PORT = 47801;  // assumed when an address has no port
inline constexpr int DISCOVERY_RECV_BUFFER = 65536;     // bytes asked for on discovery sockets
inline constexpr int RECEIVER_RECV_BUFFER = 4194304;    // bytes asked for on the receiver's socket
inline constexpr std::chrono::milliseconds DISCOVERY_READ_TIMEOUT{250};
inline constexpr uint16_t LINK_PROBE_PORT = 9;  // peer_link connects here; nothing is sent

// An IPv4 or IPv6 address. IPv4 is kept as a number in host order (10.0.0.1 = 0x0A000001), so
// comparing numbers compares addresses in network byte order.
class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(uint32_t host_order);
  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr v6(const std::array<uint8_t, 16>& bytes);
  // Dotted IPv4 ("10.0.0.5") or IPv6 text ("fe80::1"); nothing for anything else.
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  uint32_t v4_bits() const { return v4_; }  // 0 for IPv6
  const std::array<uint8_t, 16>& v6_bytes() const { return bytes_; }  // zeros for IPv4
  bool is_loopback() const;    // 127.0.0.0/8 or ::1
  bool is_link_local() const;  // 169.254.0.0/16 (IPv4 only)
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  // IPv4 before IPv6; IPv4 by number, IPv6 by its bytes in order.
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b);

 private:
  bool v6_ = false;
  uint32_t v4_ = 0;
  std::array<uint8_t, 16> bytes_{};
};

// An IP address with a port (and, for IPv6, flow information and scope id).
struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only

  // "10.0.0.5:47801" or "[fe80::1]:5000" ("[fe80::1%2]:5000" with a scope id).
  std::string to_string() const;
  // A socket address text as above (a numeric scope); nothing otherwise.
  static std::optional<SocketAddr> parse(std::string_view text);

  // Fills `out` and returns the length to pass to the system.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  // IPv4 before IPv6; IPv4 by address then port; IPv6 by bytes, port, flow information, scope id.
  friend std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b);
};

struct Datagram {
  size_t len = 0;    // bytes received into the caller's buffer
  SocketAddr from;   // source address
};

// An owned UDP socket descriptor, closed when released. Created close-on-exec. Move only.
// Send and receive may be used from two threads at once (one sending, one receiving).
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}

  // A new unbound IPv4 UDP socket.
  static Result<UdpSocket> open_v4();

  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  Status set_reuse_addr(bool on);
  Status set_recv_buffer(int bytes);
  // Asks for a send buffer of `bytes`; the system may grant less.
  Status set_send_buffer(int bytes);
  Status set_broadcast(bool on);
  // Longest wait of one receive; zero or none waits without limit.
  Status set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  Status set_nonblocking(bool on);
  Status bind(const SocketAddr& addr);
  Status connect(const SocketAddr& addr);
  Result<SocketAddr> local_addr() const;
  // A second handle to the same socket (its own descriptor, also close-on-exec).
  Result<UdpSocket> try_clone() const;

  // Sends one datagram without waiting: one the system cannot take now fails (EAGAIN) rather than
  // holding up the caller. The byte count sent, or the system's error.
  Result<size_t> send_to(std::span<const uint8_t> data, const SocketAddr& to) const;
  // Receives one datagram into `buf` (a longer one is cut). A read time-out, or nothing waiting
  // on a non-blocking socket, is an error that is_timeout(); other failures carry the
  // system's text.
  Result<Datagram> recv_from(std::span<uint8_t> buf) const;

 private:
  UniqueFd fd_;
};

// Sends one datagram to many addresses with as few system calls as the system allows (sendmmsg),
// in the order given. Its message and address arrays are sized once, for `capacity` addresses, so
// a send allocates nothing; longer lists go out in chunks of that size. Use from one thread.
class SendBatch {
 public:
  explicit SendBatch(size_t capacity);
  SendBatch(SendBatch&&) noexcept;
  SendBatch& operator=(SendBatch&&) noexcept;
  ~SendBatch();

  // Sends `data` from `socket` to each address of `to`, never waiting: a datagram the system cannot
  // take now fails for that address. A failure for one address does not keep the datagram from the
  // others. Returns how many addresses it failed for.
  size_t send(const UdpSocket& socket, std::span<const uint8_t> data, std::span<const SocketAddr> to);

 private:
  struct Arrays;
  std::unique_ptr<Arrays> arrays_;
};

// What the system knows of the link-layer address of a next hop. Datagrams toward a next hop it
// is still resolving wait inside the system, charged to the sending socket's buffer, until the
// address answers or resolution fails (about 3 s).
enum class NeighbourState {
  Resolved,   // known, or not needed: datagrams leave at once
  Resolving,  // being asked for now: datagrams wait
  Failed,     // nobody answered: the next datagram starts asking again, and waits
  Absent,     // no entry: the next datagram starts asking, and waits
};

// The neighbour a datagram to some address is handed to: the address itself on its own link, or
// the gateway of its route.
struct NextHop {
  int ifindex = 0;
  IpAddr addr;
  friend bool operator==(const NextHop&, const NextHop&) = default;
};

struct NeighbourNotice {
  NextHop hop;
  NeighbourState state = NeighbourState::Absent;
};

// The system's IPv4 neighbour table (route netlink, no privileges needed): next-hop lookups, and
// notices of changes as the system makes them. Lookups answer at once; use from one thread.
class NeighbourTable {
 public:
  static Result<NeighbourTable> open();

  // The next hop of the route the system would take to `dest`; none when datagrams to it need no
  // neighbour (this computer's own address, broadcast, no route at all) or `dest` is not IPv4.
  Result<std::optional<NextHop>> next_hop(const IpAddr& dest);
  Result<NeighbourState> state(const NextHop& hop);

  // Becomes readable when change notices wait; -1 when the system gives none (then only lookups
  // tell of changes).
  int notice_fd() const { return notice_fd_.get(); }
  // Replaces `out` with the notices waiting, without blocking. False when the system dropped some
  // (the caller looks everything up again).
  bool read_notices(std::vector<NeighbourNotice>& out);

 private:
  NeighbourTable(UniqueFd request_fd, UniqueFd notice_fd);
  std::expected<const ::nlmsghdr*, int> ask(const std::vector<uint8_t>& msg);

  UniqueFd request_fd_;
  UniqueFd notice_fd_;
  uint32_t seq_ = 0;
  std::vector<uint8_t> buffer_;
};

// IPv4 UDP socket with address reuse and the asked receive buffer (a refusal of the size is
// ignored), bound to 0.0.0.0:port. A failed bind: "could not bind UDP port {}" over the system's
// error. Used for the discovery port, which several listeners hold at once.
Result<UdpSocket> bind_udp(uint16_t port, int recv_buffer_bytes);

// The receiver's socket: IPv4 UDP, 4 MiB receive buffer asked for, bound to 0.0.0.0 at a port the
// system picks, without address reuse. The caller sets the read time-out.
Result<UdpSocket> receiver_socket();

// IPv4 UDP socket bound to 0.0.0.0:port with an ordinary bind (no address reuse, no buffer
// setting): a second socket on the same port fails. The error is the system's, without context.
Result<UdpSocket> open_udp_port(uint16_t port);

// One address of one network adapter, as the interface enumerator lists it.
struct AdapterAddress {
  std::string adapter;               // the adapter's name as the system shows it ("wlan0")
  IpAddr addr;                       // IPv4 or IPv6
  std::optional<IpAddr> broadcast;   // IPv4 broadcast address, when one can be derived
};

// Every address of every adapter (loopback included), or the system's error.
Result<std::vector<AdapterAddress>> list_adapter_addresses();

// This computer's IPv4 addresses for other computers to reach it: with a broadcast address, not
// loopback, not link-local; sorted, without duplicates. Empty when none or unreadable.
std::vector<IpAddr> local_ipv4_addrs();
std::vector<IpAddr> local_ipv4_addrs(const std::vector<AdapterAddress>& adapters);

// The IPv4 broadcast addresses to send announces to, sorted, without duplicates; never empty
// (255.255.255.255 when no adapter has one).
std::vector<IpAddr> broadcast_addrs();
std::vector<IpAddr> broadcast_addrs(const std::vector<AdapterAddress>& adapters);

// A sender address typed by a user: "10.0.0.5:6000", "10.0.0.5" (port 47801), "[fe80::1]:5000",
// or a host name with a dot or colon, resolved to its first IPv4 address ("studio.local:7000").
// None when the text is not an address. May block on the system's resolver.
std::optional<SocketAddr> parse_from(const std::string& text);

// The host and port parse_from hands to the resolver for a text that is not an address: a port
// (decimal 0 to 65535, optional '+') after the last ':' splits it off; otherwise the whole text at
// DEFAULT_SENDER_PORT.
std::pair<std::string, uint16_t> split_host_port(const std::string& text);

// One sender heard on the network: its announce and where to send joins (the announce's source
// IP address with the port it names).
struct DiscoveredSender {
  protocol::Announce announce;
  SocketAddr addr;
};

// Listens on the discovery port (`port`, normally DISCOVERY_PORT) for the first sender whose
// lower-cased name contains `filter` (any sender without a filter). Each sender is judged by the
// first announce heard from it during the call. None when `stop` is set or `deadline` passes
// first; an error only when the socket cannot be set up. Blocks; sees `stop` within 250 ms.
Result<std::optional<DiscoveredSender>> find_sender(std::optional<std::chrono::milliseconds> deadline,
                                                    const StopFlag& stop,
                                                    const std::optional<std::string>& filter,
                                                    uint16_t port = DISCOVERY_PORT);

// A short text for the kind of link an adapter gives: "Wi-Fi", "Thunderbolt", "Ethernet", or the
// name unchanged.
std::string interface_label(std::string_view adapter_name);

// How this computer reaches `peer`: "This computer" for loopback and own addresses, else the
// label of the adapter the system routes through; none when that cannot be told.
std::optional<std::string> peer_link(const IpAddr& peer);
std::optional<std::string> peer_link(const IpAddr& peer, const std::vector<AdapterAddress>& adapters);

// This computer's name: $COMPUTERNAME when set and valid, else the output of "hostname" without
// trailing ".local", else "quorvine". Never fails.
std::string computer_name();

}  // namespace qv::net
