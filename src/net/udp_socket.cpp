#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/net.h"

namespace qv::net {
namespace {

Error system_error() { return Error(os_error_text(errno)); }

Status set_int_option(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return fail(system_error());
  return {};
}

}  // namespace

Result<UdpSocket> UdpSocket::open_v4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(system_error());
  return UdpSocket(fd);
}

Status UdpSocket::set_reuse_addr(bool on) { return set_int_option(fd_.get(), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

Status UdpSocket::set_recv_buffer(int bytes) { return set_int_option(fd_.get(), SOL_SOCKET, SO_RCVBUF, bytes); }

Status UdpSocket::set_send_buffer(int bytes) { return set_int_option(fd_.get(), SOL_SOCKET, SO_SNDBUF, bytes); }

Status UdpSocket::set_broadcast(bool on) { return set_int_option(fd_.get(), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

Status UdpSocket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  if (timeout && timeout->count() > 0) {
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
  }
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(system_error());
  return {};
}

Status UdpSocket::set_nonblocking(bool on) {
  int flags = fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return fail(system_error());
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd_.get(), F_SETFL, flags) != 0) return fail(system_error());
  return {};
}

Status UdpSocket::bind(const SocketAddr& addr) {
  sockaddr_storage ss{};
  unsigned len = addr.to_sockaddr(ss);
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail(system_error());
  return {};
}

Status UdpSocket::connect(const SocketAddr& addr) {
  sockaddr_storage ss{};
  unsigned len = addr.to_sockaddr(ss);
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail(system_error());
  return {};
}

Result<SocketAddr> UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(system_error());
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!addr) return fail("unsupported address family");
  return *addr;
}

Result<UdpSocket> UdpSocket::try_clone() const {
  int fd = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(system_error());
  return UdpSocket(fd);
}

Result<size_t> UdpSocket::send_to(std::span<const uint8_t> data, const SocketAddr& to) const {
  sockaddr_storage ss{};
  unsigned len = to.to_sockaddr(ss);
  for (;;) {
    ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(system_error());
  }
}

Result<Datagram> UdpSocket::recv_from(std::span<uint8_t> buf) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // MSG_TRUNC reports the datagram's real length, so one longer than the buffer is refused rather
  // than handed on cut short.
  ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return fail(Error::timeout("receive timed out"));
    return fail(system_error());
  }
  if (static_cast<size_t>(n) > buf.size()) {
    return fail(fmt::format("datagram of {} bytes is longer than the {}-byte buffer", n, buf.size()));
  }
  auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!from) return fail("datagram from an unsupported address family");
  return Datagram{static_cast<size_t>(n), *from};
}

// One shared iovec (every message carries the same bytes), one header and one address per place.
struct SendBatch::Arrays {
  iovec data{};
  std::vector<mmsghdr> messages;
  std::vector<sockaddr_storage> addrs;
};

SendBatch::SendBatch(size_t capacity) : arrays_(std::make_unique<Arrays>()) {
  capacity = std::max<size_t>(capacity, 1);
  arrays_->messages.resize(capacity);
  arrays_->addrs.resize(capacity);
}

SendBatch::SendBatch(SendBatch&&) noexcept = default;
SendBatch& SendBatch::operator=(SendBatch&&) noexcept = default;
SendBatch::~SendBatch() = default;

size_t SendBatch::send(const UdpSocket& socket, std::span<const uint8_t> data, std::span<const SocketAddr> to) {
  auto& a = *arrays_;
  a.data.iov_base = const_cast<uint8_t*>(data.data());  // only read by the system
  a.data.iov_len = data.size();
  size_t failed = 0;
  while (!to.empty()) {
    const size_t count = std::min(to.size(), a.messages.size());
    for (size_t i = 0; i < count; ++i) {
      msghdr& h = a.messages[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &a.addrs[i];
      h.msg_namelen = to[i].to_sockaddr(a.addrs[i]);
      h.msg_iov = &a.data;
      h.msg_iovlen = 1;
    }
    // A blocking send would wait, for every receiver, as long as the socket's buffer is full of
    // datagrams the system holds for an address it cannot resolve (a receiver that left the network
    // without a leave): seconds. So nothing here waits.
    // sendmmsg stops at the first message that fails and reports only what went before it (its
    // error is lost), or the error when that message was the first. So a failed message is
    // counted and stepped over, and the call resumes after it.
    size_t next = 0;
    while (next < count) {
      const int sent = ::sendmmsg(socket.fd(), &a.messages[next], static_cast<unsigned>(count - next),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        next += static_cast<size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        ++failed;
        ++next;
      }
    }
    to = to.subspan(count);
  }
  return failed;
}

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
