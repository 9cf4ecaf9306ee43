#include "discovery/discovery.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

namespace qv::discovery {
namespace {

// Receives announces until `stop` is set; owns the socket. Errors and foreign or malformed
// datagrams are skipped: the thread never ends on one.
void browser_thread(net::UdpSocket socket, std::shared_ptr<SenderTable> heard, StopFlag stop) {
  std::array<uint8_t, protocol::RECV_BUFFER_LEN> buf{};
  while (!stop.is_set()) {
    auto got = socket.recv_from(buf);
    if (!got) continue;
    auto packet = protocol::decode_packet(std::span<const uint8_t>(buf.data(), got->len));
    if (!packet) continue;
    auto* announce = std::get_if<protocol::Announce>(&*packet);
    if (!announce) continue;
    net::SocketAddr key{got->from.ip, announce->port, got->from.flowinfo, got->from.scope_id};
    heard->record(DiscoveredSender{std::move(*announce), key}, Clock::now());
  }
}

}  // namespace

bool sender_order(const DiscoveredSender& a, const DiscoveredSender& b) {
  std::string na = to_lower(a.announce.name);
  std::string nb = to_lower(b.announce.name);
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  if (int c = na.compare(nb); c != 0) return c < 0;
  return a.addr < b.addr;
}

void SenderTable::record(DiscoveredSender sender, Clock::time_point seen) {
  std::lock_guard lock(mutex_);
  net::SocketAddr key = sender.addr;
  heard_.insert_or_assign(key, std::make_pair(std::move(sender), seen));
}

std::vector<DiscoveredSender> SenderTable::current(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<DiscoveredSender> out;
  for (auto it = heard_.begin(); it != heard_.end();) {
    if (now - it->second.second >= SENDER_EXPIRY) {
      it = heard_.erase(it);
    } else {
      out.push_back(it->second.first);
      ++it;
    }
  }
  std::stable_sort(out.begin(), out.end(), sender_order);
  return out;
}

Result<SenderBrowser> SenderBrowser::start(uint16_t port) {
  auto socket = net::bind_udp(port, net::DISCOVERY_RECV_BUFFER);
  if (!socket) return fail(socket.error());
  if (auto ok = socket->set_read_timeout(net::DISCOVERY_READ_TIMEOUT); !ok) return fail(ok.error());
  SenderBrowser browser;
  browser.heard_ = std::make_shared<SenderTable>();
  std::thread thread;
  try {
    thread = std::thread(browser_thread, std::move(*socket), browser.heard_, browser.stop_);
  } catch (const std::system_error& e) {
    fatal(std::string("could not start the discovery thread: ") + e.what());
  }
  browser.thread_ = std::move(thread);
  return browser;
}

// The flag is copied, not moved: the emptied browser keeps a flag but no thread, so its stop()
// does nothing.
SenderBrowser::SenderBrowser(SenderBrowser&& other) noexcept
    : heard_(std::move(other.heard_)), stop_(other.stop_), thread_(std::move(other.thread_)) {}

SenderBrowser& SenderBrowser::operator=(SenderBrowser&& other) noexcept {
  if (this != &other) {
    stop();
    heard_ = std::move(other.heard_);
    stop_ = other.stop_;
    thread_ = std::move(other.thread_);
  }
  return *this;
}

SenderBrowser::~SenderBrowser() { stop(); }

std::vector<DiscoveredSender> SenderBrowser::senders() {
  if (!heard_) return {};
  return heard_->current(Clock::now());
}

void SenderBrowser::stop() {
  if (!thread_.joinable()) return;
  stop_.set();
  thread_.join();
}

}  // namespace qv::discovery
