#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "net/net.h"

namespace qv::net {
namespace {

constexpr const char* kTimedOut = "receive timed out";

Error system_error() { return Error(os_error_text(errno)); }

Status set_int_option(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return fail(system_error());
  return {};
}

}  // namespace

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<UdpSocket> UdpSocket::open_v4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(system_error());
  return UdpSocket(fd);
}

Status UdpSocket::set_reuse_addr(bool on) { return set_int_option(fd_, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

Status UdpSocket::set_recv_buffer(int bytes) { return set_int_option(fd_, SOL_SOCKET, SO_RCVBUF, bytes); }

Status UdpSocket::set_broadcast(bool on) { return set_int_option(fd_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

Status UdpSocket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  if (timeout && timeout->count() > 0) {
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
  }
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(system_error());
  return {};
}

Status UdpSocket::set_nonblocking(bool on) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags < 0) return fail(system_error());
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd_, F_SETFL, flags) != 0) return fail(system_error());
  return {};
}

Status UdpSocket::bind(const SocketAddr& addr) {
  sockaddr_storage ss{};
  unsigned len = addr.to_sockaddr(ss);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail(system_error());
  return {};
}

Status UdpSocket::connect(const SocketAddr& addr) {
  sockaddr_storage ss{};
  unsigned len = addr.to_sockaddr(ss);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail(system_error());
  return {};
}

Result<SocketAddr> UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(system_error());
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!addr) return fail("unsupported address family");
  return *addr;
}

Result<UdpSocket> UdpSocket::try_clone() const {
  int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(system_error());
  return UdpSocket(fd);
}

Result<size_t> UdpSocket::send_to(std::span<const uint8_t> data, const SocketAddr& to) const {
  sockaddr_storage ss{};
  unsigned len = to.to_sockaddr(ss);
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(system_error());
  }
}

Result<Datagram> UdpSocket::recv_from(std::span<uint8_t> buf) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // MSG_TRUNC reports the datagram's real length, so one longer than the buffer is refused rather
  // than handed on cut short.
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return fail(kTimedOut);
    return fail(system_error());
  }
  if (static_cast<size_t>(n) > buf.size()) {
    return fail(fmt::format("datagram of {} bytes is longer than the {}-byte buffer", n, buf.size()));
  }
  auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!from) return fail("datagram from an unsupported address family");
  return Datagram{static_cast<size_t>(n), *from};
}

bool is_timeout(const Error& error) { return error.message() == kTimedOut && error.causes().empty(); }

Result<UdpSocket> bind_udp(uint16_t port, int recv_buffer_bytes) {
  auto sock = UdpSocket::open_v4();
  if (!sock) return sock;
  if (auto ok = sock->set_reuse_addr(true); !ok) return fail(ok.error());
  (void)sock->set_recv_buffer(recv_buffer_bytes);
  if (auto ok = sock->bind(SocketAddr{IpAddr::v4(0), port}); !ok) {
    return fail(ok.error().context(fmt::format("could not bind UDP port {}", port)));
  }
  return sock;
}

Result<UdpSocket> receiver_socket() {
  auto sock = UdpSocket::open_v4();
  if (!sock) return sock;
  (void)sock->set_recv_buffer(RECEIVER_RECV_BUFFER);
  if (auto ok = sock->bind(SocketAddr{IpAddr::v4(0), 0}); !ok) return fail(ok.error());
  return sock;
}

Result<UdpSocket> open_udp_port(uint16_t port) {
  auto sock = UdpSocket::open_v4();
  if (!sock) return sock;
  if (auto ok = sock->bind(SocketAddr{IpAddr::v4(0), port}); !ok) return fail(ok.error());
  return sock;
}

}  // namespace qv::net
