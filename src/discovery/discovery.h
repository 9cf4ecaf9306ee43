#pragma once

// The list of senders on the network right now: a listener on the discovery port that remembers
// the newest announce of every sender and hands out those heard within the last 3.5 seconds.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/stop_flag.h"
#include "net/net.h"

namespace qv::discovery {

using net::DiscoveredSender;
using Clock = std::chrono::steady_clock;

// An entry whose newest announce is this old or older is gone.
inline constexpr std::chrono::milliseconds SENDER_EXPIRY{3500};

// Whether `a` sorts before `b`: by lower-cased name (bytewise UTF-8), then by address (IPv4
// before IPv6; by address, then port).
bool sender_order(const DiscoveredSender& a, const DiscoveredSender& b);

// The senders heard, keyed by address (the announce's source IP with the port it names), each
// with the time its newest announce arrived. Thread-safe.
class SenderTable {
 public:
  // Inserts or replaces the entry of `sender.addr`.
  void record(DiscoveredSender sender, Clock::time_point seen);
  // Removes the entries 3.5 s old or older at `now` and returns copies of the rest, sorted by
  // sender_order.
  std::vector<DiscoveredSender> current(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<net::SocketAddr, std::pair<DiscoveredSender, Clock::time_point>> heard_;
};

// The discovery listener: one thread that receives announces until stopped. Move only;
// releasing it stops it.
class SenderBrowser {
 public:
  // Binds the discovery port (with address reuse, so find_sender can listen beside it), sets the
  // 250 ms read time-out and starts the thread. `port` other than DISCOVERY_PORT is for tests.
  static Result<SenderBrowser> start(uint16_t port = net::DISCOVERY_PORT);

  SenderBrowser(SenderBrowser&& other) noexcept;
  SenderBrowser& operator=(SenderBrowser&& other) noexcept;
  ~SenderBrowser();

  // The senders heard within the last 3.5 seconds, sorted by sender_order.
  std::vector<DiscoveredSender> senders();
  // Ends the thread and waits for it (within about 250 ms). Calling it again does nothing.
  void stop();

 private:
  SenderBrowser() = default;

  std::shared_ptr<SenderTable> heard_;
  StopFlag stop_;
  std::thread thread_;
};

}  // namespace qv::discovery
