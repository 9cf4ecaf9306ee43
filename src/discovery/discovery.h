#pragma once

// The list of senders on the network right now: a listener on the discovery port that remembers
// the newest announce of every sender and hands out those heard within the last 3.5 seconds.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/stop_flag.h"
#include "net/net.h"

namespace qv::discovery {

using net::DiscoveredSender;

// An entry whose newest announce is this old or older is gone.
inline constexpr std::chrono::milliseconds SENDER_EXPIRY{3500};
// The most senders kept. Anyone on the network can announce from as many ports as they like; a cap
// keeps the list (built on the window's event-loop thread once a second) cheap under such a flood.
// When it is full, a new sender replaces the one heard least recently.
inline constexpr size_t MAX_SENDERS = 256;

// Whether `a` sorts before `b`: by lower-cased name (bytewise UTF-8), then by address (IPv4
// before IPv6; by address, then port).
bool sender_order(const DiscoveredSender& a, const DiscoveredSender& b);

// The senders heard, keyed by address (the announce's source IP with the port it names), each
// with the time its newest announce arrived; at most `capacity` of them, the most recently heard.
// Thread-safe.
class SenderTable {
 public:
  explicit SenderTable(size_t capacity = MAX_SENDERS) : capacity_(capacity) {}

  // Inserts or replaces the entry of `sender.addr`; when the table is full, a new address takes
  // the place of the entry heard least recently.
  void record(DiscoveredSender sender, Clock::time_point seen);
  // Removes the entries 3.5 s old or older at `now` and returns copies of the rest, sorted by
  // sender_order.
  std::vector<DiscoveredSender> current(Clock::time_point now);

 private:
  struct Entry {
    DiscoveredSender sender;
    std::string sort_name;  // the name lower-cased once, not in every comparison
    Clock::time_point seen;
  };
  using Entries = std::list<Entry>;

  const size_t capacity_;
  std::mutex mutex_;
  Entries by_recency_;  // most recently heard first
  std::map<net::SocketAddr, Entries::iterator> heard_;
};

// The discovery listener: one thread that receives announces until stopped. Move only;
// releasing it stops it.
class SenderBrowser {
 public:
  // Binds the discovery port (with address reuse, so find_sender can listen beside it), sets the
  // 250 ms read time-out and starts the thread. Arrivals are stamped and entries aged by `clock`,
  // which outlives the browser. A `port` other than DISCOVERY_PORT, and another clock, are for tests.
  static Result<SenderBrowser> start(uint16_t port = net::DISCOVERY_PORT, const TimeSource& clock = system_time());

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
  const TimeSource* clock_ = &system_time();
  StopFlag stop_;
  std::thread thread_;
};

}  // namespace qv::discovery
