/*
 * Relays UDP between a receiver and an upstream sender on one background thread, impairing only
 * the upstream-to-receiver direction. Receiver datagrams are sent on at once; upstream datagrams
 * pass through schedule(), which either drops them or gives them a release time and puts them in a
 * heap. The loop releases due datagrams, then polls both sockets until the next release, waiting
 * at most 20 ms. The loop thread shares `mutex` with set_impairment() and counts(). The destructor
 * sets `stop` and joins the thread.
 */
#include "support/udp_proxy.h"

#include "core/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <queue>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace qv::test {
namespace {


// Non-blocking, so the receive loops in loop() end on EAGAIN instead of blocking.
int udp_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

sockaddr_in ipv4(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

struct Held {
  Clock::time_point release;
  uint64_t order;
  std::vector<uint8_t> bytes;
  // With std::greater the heap yields the earliest release first; `order` breaks ties by arrival,
  // so equal release times (common under keep_order) keep their sending order.
  bool operator>(const Held& o) const { return release != o.release ? release > o.release : order > o.order; }
};

}  // namespace

struct UdpProxy::Impl {
  int down = -1;  // faces the receiver
  int up = -1;    // faces the upstream sender
  sockaddr_in upstream{};
  sockaddr_in receiver{};
  bool receiver_known = false;
  std::atomic<bool> stop{false};

  mutable std::mutex mutex;  // guards impairment, rng, counts
  Impairment impairment;
  std::mt19937_64 rng;
  ProxyCounts counts;
  Clock::time_point epoch = Clock::now();
  // Datagrams still to drop in the current burst.
  uint32_t burst_left = 0;
  // Latest release time handed out under keep_order, so no later datagram is scheduled before it.
  Clock::time_point last_release{};
  uint64_t order = 0;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;

  ~Impl() {
    if (down >= 0) ::close(down);
    if (up >= 0) ::close(up);
  }

  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

  // Decides the fate of one datagram towards the receiver. Called with `mutex` held.
  void schedule(std::vector<uint8_t> bytes, Clock::time_point now) {
    const Impairment& im = impairment;
    // A running burst is used up before any random draw: with burst_drop_len 3, the datagram that
    // starts the burst and the next two are dropped.
    if (burst_left > 0) {
      --burst_left;
      ++counts.dropped;
      return;
    }
    if (im.burst_drop > 0 && uniform() < im.burst_drop && im.burst_drop_len > 0) {
      burst_left = im.burst_drop_len - 1;
      ++counts.dropped;
      return;
    }
    if (im.drop > 0 && uniform() < im.drop) {
      ++counts.dropped;
      return;
    }
    // Example: delay 10 ms, jitter 30000 µs and a draw of 0.5 give a release 25 ms after now.
    auto release = now + im.delay;
    if (im.jitter.count() > 0) {
      release += std::chrono::microseconds(
          static_cast<int64_t>(uniform() * static_cast<double>(im.jitter.count())));
    }
    if (im.stall_every.count() > 0 && im.stall_for.count() > 0) {
      const auto since = now - epoch;
      // Example: stall_every 1000 ms, stall_for 200 ms, 2050 ms after epoch: cycle is 50 ms, which
      // is under 200, so the release moves to at least now + 150 ms, the end of the stall.
      const auto cycle = since % im.stall_every;
      if (cycle < im.stall_for) release = std::max(release, now + (im.stall_for - cycle));
    }
    if (im.reorder > 0 && uniform() < im.reorder) {
      // A reordered datagram skips the keep_order clamp and does not move last_release, so later
      // datagrams can overtake it.
      release += im.reorder_by;
      ++counts.reordered;
    } else if (im.keep_order) {
      release = std::max(release, last_release);
      last_release = release;
    }
    held.push(Held{release, order++, std::move(bytes)});
  }
};

Result<std::unique_ptr<UdpProxy>> UdpProxy::start(const std::string& listen_ip, const UpstreamAddr& upstream,
                                                  const Impairment& impairment) {
  std::unique_ptr<UdpProxy> proxy(new UdpProxy());
  proxy->impl_ = std::make_unique<Impl>();
  Impl& im = *proxy->impl_;
  im.impairment = impairment;
  // Seeding from the impairment makes the sequence of drops and delays repeatable.
  im.rng.seed(impairment.seed);
  im.upstream = ipv4(upstream.ip, upstream.port);
  im.down = udp_socket();
  im.up = udp_socket();
  if (im.down < 0 || im.up < 0) return fail(fmt::format("proxy socket: {}", errno));
  sockaddr_in listen = ipv4(listen_ip, 0);
  if (::bind(im.down, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0) {
    return fail(fmt::format("proxy bind {}: errno {}", listen_ip, errno));
  }
  sockaddr_in any = ipv4("0.0.0.0", 0);
  if (::bind(im.up, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return fail(fmt::format("proxy upstream bind: errno {}", errno));
  }
  // 4 MiB receive buffers let bursts queue in the kernel between polls.
  int big = 4 << 20;
  ::setsockopt(im.down, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(im.up, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  socklen_t len = sizeof listen;
  ::getsockname(im.down, reinterpret_cast<sockaddr*>(&listen), &len);
  proxy->port_ = ntohs(listen.sin_port);
  // The thread starts only after every socket is set up; it holds a raw pointer, which the
  // destructor's join keeps valid.
  proxy->thread_ = std::thread([p = proxy.get()] { p->loop(); });
  return proxy;
}

UdpProxy::~UdpProxy() {
  // The loop sees `stop` within about one 20 ms poll timeout.
  if (impl_) impl_->stop = true;
  if (thread_.joinable()) thread_.join();
}

void UdpProxy::set_impairment(const Impairment& impairment) {
  std::lock_guard lock(impl_->mutex);
  impl_->impairment = impairment;
  impl_->rng.seed(impairment.seed);
  // Clears any running burst and restarts the stall cycle from now.
  impl_->burst_left = 0;
  impl_->epoch = Clock::now();
}

ProxyCounts UdpProxy::counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

void UdpProxy::loop() {
  Impl& im = *impl_;
  std::vector<uint8_t> buf(65536);
  while (!im.stop.load()) {
    int timeout_ms = 20;
    {
      std::lock_guard lock(im.mutex);
      const auto now = Clock::now();
      while (!im.held.empty() && im.held.top().release <= now) {
        const Held& h = im.held.top();
        // Until the receiver has sent something, due datagrams are popped without being sent or
        // counted.
        if (im.receiver_known) {
          ::sendto(im.down, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&im.receiver),
                   sizeof im.receiver);
          ++im.counts.to_receiver;
        }
        im.held.pop();
      }
      if (!im.held.empty()) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(im.held.top().release - now);
        // The wait is capped at 20 ms so `stop` is checked often; it can be 0 if the head became
        // due meanwhile.
        timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 20));
      }
    }
    pollfd fds[2] = {{im.down, POLLIN, 0}, {im.up, POLLIN, 0}};
    // A timeout or error goes straight back to releasing due datagrams.
    if (::poll(fds, 2, timeout_ms) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = ::recvfrom(im.down, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len)) >= 0) {
        std::lock_guard lock(im.mutex);
        im.receiver = from;
        im.receiver_known = true;
        ::sendto(im.up, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&im.upstream),
                 sizeof im.upstream);
        ++im.counts.to_upstream;
        // recvfrom overwrites `len`, so it is reset before the next call.
        len = sizeof from;
      }
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n;
      while ((n = ::recv(im.up, buf.data(), buf.size(), 0)) >= 0) {
        std::lock_guard lock(im.mutex);
        // Only the n received bytes are copied into the held datagram.
        im.schedule(std::vector<uint8_t>(buf.begin(), buf.begin() + n), Clock::now());
      }
    }
  }
}

}  // namespace qv::test
