/*
 * Runs the relay thread's retry loop. Each attempt splits the relay URL and picks a TLS or a plain
 * attempt, with any exception turned into a failure. Afterwards the listener count is cleared, the
 * state becomes "retrying" with the reason, and the Backoff pause is waited out in short slices.
 * Also holds OnlineStatus's mutex-guarded accessors and the helpers that turn Boost error codes
 * into Error values.
 */
#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "online/online.h"
#include "online/relay_link.h"
#include "online/relay_tls.h"

namespace qv::online {

void OnlineStatus::set_state(OnlineState s) {
  std::lock_guard lock(mutex_);
  state_ = std::move(s);
}

OnlineState OnlineStatus::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool OnlineStatus::try_copy_state(OnlineState& into) const {
  // try_to_lock means a real-time reader never blocks on the relay thread.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return false;
  into = state_;
  return true;
}

namespace relay {

std::string error_text(const boost::system::error_code& ec) {
  // System-category codes are worded by os_error_text from their errno value; other categories use
  // Boost's own message.
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

Error error_of(const boost::system::error_code& ec, std::string text) {
  // This catches both finish_op's own time-out and the system's, so either one still reads as a
  // time-out.
  if (ec == boost::asio::error::timed_out) return Error::timeout(std::move(text));
  return Error(std::move(text));
}

// Using {:g}, 10000 ms gives "10 s" and 300 ms gives "0.3 s".
std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{:g} s", d.count() / 1000.0); }

Result<boost::asio::ip::tcp::endpoint> resolve_relay(boost::asio::io_context& ioc, const RelayAddress& addr) {
  boost::asio::ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto found = resolver.resolve(bare_host(addr.host), std::to_string(addr.port), ec);
  if (ec) return fail(error_of(ec, error_text(ec)).context(fmt::format("can't find {} (is this computer online?)", addr.host)));
  if (found.empty()) return fail(fmt::format("can't find {}", addr.host));
  // Only the first endpoint is tried.
  return found.begin()->endpoint();
}

}  // namespace relay

namespace {

constexpr auto STOP_LOOK = std::chrono::milliseconds(100);
constexpr std::string_view RELAY_CLOSED = "the relay closed the connection";

Status guarded_attempt(const relay::LinkInputs& in) {
  try {
    auto addr = split_relay_url(in.settings.relay_url);
    if (!addr) return fail(addr.error());
    return addr->secure ? relay::secure_attempt(*addr, in) : relay::plain_attempt(*addr, in);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

void run_online(OnlineSettings settings, std::string name, std::shared_ptr<SharedText> format,
                ChunkReceiver chunks, std::shared_ptr<OnlineStatus> status, StopFlag stop, RelayTiming timing,
                const TimeSource& clock) {
  // The references point at this function's locals, which outlive every attempt. The raw format
  // pointer stays valid because the shared_ptr is held here.
  relay::LinkInputs in{settings, name, format.get(), chunks, *status, stop, timing};
  Backoff backoff;
  while (!stop.is_set()) {
    const Instant started = clock.now();
    Status result = guarded_attempt(in);
    // The count is cleared because it means nothing once the link is down.
    status->listeners.store(0, std::memory_order_relaxed);
    // Checked before setting the state, so a stop never shows up as "retrying".
    if (stop.is_set()) return;
    status->set_state(OnlineState::retrying(result ? std::string(RELAY_CLOSED) : result.error().text()));

    const Instant ended = clock.now();
    // The attempt's length is passed in so that an attempt lasting more than 30 s resets the pause
    // to 1 s.
    const Instant until = ended + backoff.next_pause(ended - started);
    while (true) {
      if (stop.is_set()) return;
      const Instant now = clock.now();
      if (now >= until) break;
      // Each sleep lasts at most 100 ms, so during a 4 s pause a stop is noticed within about 100
      // ms.
      clock.sleep_until(std::min(now + STOP_LOOK, until));
    }
  }
}

}  // namespace qv::online
