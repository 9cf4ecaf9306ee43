/*
 * Listens for announce datagrams on one thread and keeps the newest announce of each sender, with
 * its arrival time, in a table shared with readers. The table pairs a list ordered by recency with
 * a map from address to list node, so replacing an entry or evicting the least recently heard one
 * needs no scan. Readers call current(), which drops expired entries and returns sorted copies
 * under the same mutex.
 */
#include "discovery/discovery.h"

#include "core/text.h"
#include "core/thread.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

namespace qv::discovery {
namespace {

// Receives announces until `stop` is set; owns the socket. Errors and foreign or malformed
// datagrams are skipped: the thread never ends on one.
void browser_thread(net::UdpSocket socket, std::shared_ptr<SenderTable> heard, StopFlag stop,
                    const TimeSource& clock) {
  // The read time-out set in start() makes recv_from return regularly, so the stop flag is checked
  // even when nothing arrives.
  std::array<uint8_t, protocol::RECV_BUFFER_LEN> buf{};
  while (!stop.is_set()) {
    auto got = socket.recv_from(buf);
    if (!got) continue;
    auto packet = protocol::decode_packet(std::span<const uint8_t>(buf.data(), got->len));
    if (!packet) continue;
    auto* announce = std::get_if<protocol::Announce>(&*packet);
    if (!announce) continue;
    // The key takes the IP, flow info and scope from the datagram's source but the port from the
    // announce, so a sender keeps one entry whatever port it sends from.
    net::SocketAddr key{got->from.ip, announce->port, got->from.flowinfo, got->from.scope_id};
    heard->record(DiscoveredSender{std::move(*announce), key}, clock.now());
  }
}

// By lower-cased name, compared as unsigned bytes (std::string compares like memcmp), then by
// address.
bool ordered(const std::string& name_a, const net::SocketAddr& addr_a, const std::string& name_b,
             const net::SocketAddr& addr_b) {
  if (int c = name_a.compare(name_b); c != 0) return c < 0;
  return addr_a < addr_b;
}

}  // namespace

bool sender_order(const DiscoveredSender& a, const DiscoveredSender& b) {
  return ordered(to_lower(a.announce.name), a.addr, to_lower(b.announce.name), b.addr);
}

void SenderTable::record(DiscoveredSender sender, Clock::time_point seen) {
  std::string sort_name = to_lower(sender.announce.name);  // before taking the lock
  std::lock_guard lock(mutex_);
  if (auto it = heard_.find(sender.addr); it != heard_.end()) {
    *it->second = Entry{std::move(sender), std::move(sort_name), seen};
    // Splicing moves the node to the front without invalidating it, so the iterator stored in the
    // map stays valid.
    by_recency_.splice(by_recency_.begin(), by_recency_, it->second);
    return;
  }
  if (capacity_ == 0) return;
  // With capacity 2 after A then B, a new C evicts A; had A been heard again before C, B would go
  // instead.
  if (heard_.size() >= capacity_) {
    heard_.erase(by_recency_.back().sender.addr);
    by_recency_.pop_back();
  }
  // The key is copied first because `sender` is moved into the list on the next line.
  const net::SocketAddr key = sender.addr;
  by_recency_.push_front(Entry{std::move(sender), std::move(sort_name), seen});
  heard_.emplace(key, by_recency_.begin());
}

std::vector<DiscoveredSender> SenderTable::current(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<const Entry*> live;
  live.reserve(by_recency_.size());
  for (auto it = by_recency_.begin(); it != by_recency_.end();) {
    // An entry seen at 0 s is dropped at exactly 3.5 s and kept at 3.499 s. Its map entry is
    // erased while the node still holds the address.
    if (now - it->seen >= SENDER_EXPIRY) {
      heard_.erase(it->sender.addr);
      it = by_recency_.erase(it);
    } else {
      live.push_back(&*it);
      ++it;
    }
  }
  // Sorting pointers moves no entries; the copies are made afterwards, still under the lock.
  std::stable_sort(live.begin(), live.end(), [](const Entry* a, const Entry* b) {
    return ordered(a->sort_name, a->sender.addr, b->sort_name, b->sender.addr);
  });
  std::vector<DiscoveredSender> out;
  out.reserve(live.size());
  for (const Entry* e : live) out.push_back(e->sender);
  return out;
}

Result<SenderBrowser> SenderBrowser::start(uint16_t port, const TimeSource& clock) {
  auto socket = net::bind_udp(port, net::DISCOVERY_RECV_BUFFER);
  if (!socket) return fail(socket.error());
  if (auto ok = socket->set_read_timeout(net::DISCOVERY_READ_TIMEOUT); !ok) return fail(ok.error());
  SenderBrowser browser;
  browser.heard_ = std::make_shared<SenderTable>();
  browser.clock_ = &clock;
  // The socket sits in a shared_ptr so the lambda stays copyable, as std::function needs. The
  // thread shares the table and gets a copy of the flag that stop() sets.
  browser.thread_ = spawn_named("discovery", [socket = std::make_shared<net::UdpSocket>(std::move(*socket)),
                                               heard = browser.heard_, stop = browser.stop_, &clock]() mutable {
    browser_thread(std::move(*socket), heard, stop, clock);
  });
  return browser;
}

// The flag is copied, not moved: the emptied browser keeps a flag but no thread, so its stop()
// does nothing.
SenderBrowser::SenderBrowser(SenderBrowser&& other) noexcept
    : heard_(std::move(other.heard_)), clock_(other.clock_), stop_(other.stop_), thread_(std::move(other.thread_)) {}

SenderBrowser& SenderBrowser::operator=(SenderBrowser&& other) noexcept {
  if (this != &other) {
    // The running thread is stopped and joined first, because assigning over a joinable
    // std::thread calls std::terminate.
    stop();
    heard_ = std::move(other.heard_);
    clock_ = other.clock_;
    stop_ = other.stop_;
    thread_ = std::move(other.thread_);
  }
  return *this;
}

SenderBrowser::~SenderBrowser() { stop(); }

std::vector<DiscoveredSender> SenderBrowser::senders() {
  // A moved-from browser has no table and reports no senders.
  if (!heard_) return {};
  return heard_->current(clock_->now());
}

void SenderBrowser::stop() {
  if (!thread_.joinable()) return;
  stop_.set();
  thread_.join();
}

}  // namespace qv::discovery
