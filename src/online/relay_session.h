#pragma once

// One connection to the relay, over a plain or a TLS WebSocket: the session template shared by the
// two attempt kinds. The members are defined below the class, not inside it, so that the link can be
// compiled in a file of its own (relay_plain.h, relay_secure.h).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "online/online.h"
#include "online/relay_link.h"

namespace qv::online::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

inline constexpr auto CHUNK_WAIT = std::chrono::milliseconds(100);
inline constexpr size_t MAX_RELAY_MESSAGE = 1 << 20;
// The socket holds little unsent MP3 (about a second of it at 192 kbit/s), so that a relay that
// stops taking data blocks a write within seconds and the write time-out ends the link; left to
// itself the system grows the buffer to megabytes, minutes of audio.
inline constexpr int SEND_BUFFER_BYTES = 32 * 1024;
inline constexpr int UNSENT_LOW_WATER_BYTES = 16 * 1024;

// A WebSocket over `NextLayer`. The link never offers compression, so the stream is built without it.
template <class NextLayer>
using WsStream = websocket::stream<NextLayer, false>;

std::string error_text(const beast::error_code& ec);
// The failure an operation ended with; a time-out (ours or the system's) stays one.
Error error_of(const beast::error_code& ec, std::string text);
inline Error error_of(const beast::error_code& ec) { return error_of(ec, error_text(ec)); }
// A duration as seconds for a message: "10 s", "0.3 s".
std::string seconds_text(std::chrono::milliseconds d);
// The first address the name lookup gives for the relay.
Result<tcp::endpoint> resolve_relay(net::io_context& ioc, const RelayAddress& addr);

// One connection to the relay over `Ws` (plain or TLS WebSocket). Every operation is asynchronous
// and runs on the calling thread through `ioc`, each bounded by a deadline, so that reading the
// relay's messages never holds up sending. Whatever is still pending when the session ends is
// cancelled and drained before its state goes away.
template <class Ws>
class Session {
 public:
  template <class... Args>
  Session(net::io_context& ioc, RelayTiming timing, Args&&... args);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }
  Ws& ws() { return ws_; }

  Status connect(const tcp::endpoint& endpoint, const std::string& host);

  // Starts an operation through `start`, which is given the completion handler, and runs it to its
  // end or its time-out.
  template <class Start>
  beast::error_code run_op(Start start);

  Status websocket_handshake(const RelayAddress& addr, const OnlineSettings& settings);

  // Runs the established link until it ends: success means it ended without an error (stopped,
  // chunk queue closed, or closed by the relay without a reason).
  Status link(LinkInputs in);

 private:
  void start_op();
  auto completion();
  // Runs handlers until `op_done_` or the deadline; on time-out the connection is dropped so that
  // the operation ends, and the result is a time-out.
  beast::error_code finish_op(Clock::time_point deadline);
  // Closes the socket under a pending operation and lets its handler run.
  void abandon();
  bool run_until(Clock::time_point deadline);
  Status write_text(std::string text);
  Status write_chunk(Mp3Chunk chunk);
  Status finish_write();
  void start_read();
  // Sends a close message without code or reason; errors are ignored and the wait is short.
  void close_quietly();
  void set_cork(bool on);
  void end_link(std::optional<Error> error);
  Status link_result() const;

  net::io_context& ioc_;
  RelayTiming timing_;
  Ws ws_;
  bool op_done_ = false;
  beast::error_code op_ec_;
  std::string out_text_;
  Mp3Chunk out_chunk_;
  beast::flat_buffer in_buffer_;
  OnlineStatus* status_ = nullptr;
  bool link_ended_ = false;
  std::optional<Error> link_error_;
};

template <class Ws>
template <class... Args>
Session<Ws>::Session(net::io_context& ioc, RelayTiming timing, Args&&... args)
    : ioc_(ioc), timing_(timing), ws_(ioc, std::forward<Args>(args)...) {}

template <class Ws>
Session<Ws>::~Session() {
  beast::error_code ignored;
  socket().close(ignored);
  ioc_.restart();
  ioc_.run_for(timing_.drain_limit);
}

template <class Ws>
Status Session<Ws>::connect(const tcp::endpoint& endpoint, const std::string& host) {
  if (auto ec = run_op([&](auto done) { socket().async_connect(endpoint, std::move(done)); })) {
    return fail(error_of(ec).context(fmt::format("can't reach {}", host)));
  }
  beast::error_code ec;
  socket().set_option(tcp::no_delay(true), ec);
  if (!ec) socket().set_option(net::socket_base::send_buffer_size(SEND_BUFFER_BYTES), ec);
  if (ec) return fail(error_of(ec));
  const int low_water = UNSENT_LOW_WATER_BYTES;
  if (::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, sizeof low_water) != 0) {
    return fail(Error(os_error_text(errno)));
  }
  return {};
}

template <class Ws>
template <class Start>
beast::error_code Session<Ws>::run_op(Start start) {
  start_op();
  start(completion());
  return finish_op(Clock::now() + timing_.io_timeout);
}

template <class Ws>
Status Session<Ws>::websocket_handshake(const RelayAddress& addr, const OnlineSettings& settings) {
  ws_.set_option(websocket::stream_base::decorator(
      [auth = "Bearer " + settings.key](websocket::request_type& req) {
        req.set(http::field::authorization, auth);
        req.set(http::field::user_agent, std::string(RELAY_USER_AGENT));
      }));
  websocket::response_type res;
  auto ec = run_op([&](auto done) {
    ws_.async_handshake(res, addr.authority, fmt::format("/{}/source", settings.station), std::move(done));
  });
  if (ec == websocket::error::upgrade_declined) {
    if (res.result_int() == 403) return fail("this link belongs to another computer");
    std::string body(trim_space(utf8_lossy(res.body())));
    return fail(fmt::format("the relay said {}{}", res.result_int(), body.empty() ? "" : ": " + body));
  }
  if (ec) return fail(error_of(ec).context("couldn't connect to the relay"));
  return {};
}

template <class Ws>
Status Session<Ws>::link(LinkInputs in) {
  in.status.set_state(OnlineState::live());
  status_ = &in.status;
  // Start at the live edge: whatever queued up before the link is stale.
  while (in.chunks.try_recv()) {
  }
  ws_.read_message_max(MAX_RELAY_MESSAGE);
  ws_.auto_fragment(false);  // each chunk goes out as one frame
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::close) return;
    if (payload.empty()) {
      end_link(std::nullopt);
    } else {
      end_link(Error(std::string(payload)));
    }
  });
  start_read();

  std::optional<std::string> sent_format;
  while (true) {
    if (in.stop.is_set()) {
      close_quietly();
      return {};
    }
    std::string format = in.format ? in.format->get() : std::string();
    if (!sent_format || *sent_format != format) {
      if (auto sent = write_text(name_format_message(in.name, format)); !sent) return sent;
      sent_format = std::move(format);
    }
    if (auto chunk = in.chunks.recv_for(CHUNK_WAIT)) {
      // The whole batch leaves in as few segments as possible: corked, then pushed out at once.
      set_cork(true);
      Status sent = write_chunk(std::move(*chunk));
      while (sent) {
        auto more = in.chunks.try_recv();
        if (!more) break;
        sent = write_chunk(std::move(*more));
      }
      set_cork(false);
      if (!sent) return sent;
    } else if (in.chunks.disconnected()) {
      return {};
    }
    // Take in whatever the relay has sent meanwhile, without waiting.
    if (ioc_.stopped()) ioc_.restart();
    ioc_.poll();
    if (link_ended_) return link_result();
  }
}

template <class Ws>
void Session<Ws>::start_op() {
  op_done_ = false;
  op_ec_ = {};
}

template <class Ws>
auto Session<Ws>::completion() {
  return [this](beast::error_code ec, auto&&...) {
    op_ec_ = ec;
    op_done_ = true;
  };
}

template <class Ws>
beast::error_code Session<Ws>::finish_op(Clock::time_point deadline) {
  if (run_until(deadline)) return op_ec_;
  abandon();
  return net::error::timed_out;
}

template <class Ws>
void Session<Ws>::abandon() {
  beast::error_code ignored;
  socket().close(ignored);
  run_until(Clock::now() + timing_.drain_limit);
}

template <class Ws>
bool Session<Ws>::run_until(Clock::time_point deadline) {
  while (!op_done_) {
    if (ioc_.stopped()) ioc_.restart();
    if (ioc_.run_one_until(deadline) == 0 && !op_done_) {
      if (Clock::now() >= deadline || ioc_.stopped()) return false;
    }
  }
  return true;
}

// Text and chunks go out through the same buffer type, so the write is compiled once.
template <class Ws>
Status Session<Ws>::write_text(std::string text) {
  out_text_ = std::move(text);
  ws_.text(true);
  start_op();
  ws_.async_write(net::buffer(std::as_const(out_text_)), completion());
  return finish_write();
}

template <class Ws>
Status Session<Ws>::write_chunk(Mp3Chunk chunk) {
  if (!chunk) return {};
  out_chunk_ = std::move(chunk);
  ws_.binary(true);
  start_op();
  ws_.async_write(net::buffer(*out_chunk_), completion());
  return finish_write();
}

template <class Ws>
Status Session<Ws>::finish_write() {
  if (!run_until(Clock::now() + timing_.io_timeout)) {
    // Noted before the connection is dropped, so that the aborted read does not stand for the cause.
    end_link(Error::timeout(fmt::format("timed out after {}", seconds_text(timing_.io_timeout)))
                 .context("the relay stopped taking data"));
    abandon();
    return link_result();
  }
  if (!op_ec_) return {};
  // A write that fails because the relay closed the link reports the relay's reason.
  if (link_ended_) return link_result();
  return fail(error_of(op_ec_));
}

template <class Ws>
void Session<Ws>::start_read() {
  ws_.async_read(in_buffer_, [this](beast::error_code ec, size_t) {
    if (ec) {
      // A close message has already been noted by the control callback.
      end_link(ec == websocket::error::closed ? std::nullopt : std::optional<Error>(error_of(ec)));
      return;
    }
    if (ws_.got_text()) {
      if (auto count = listener_count(beast::buffers_to_string(in_buffer_.data()))) {
        status_->listeners.store(*count, std::memory_order_relaxed);
      }
    }
    in_buffer_.consume(in_buffer_.size());
    if (!link_ended_) start_read();
  });
}

template <class Ws>
void Session<Ws>::close_quietly() {
  start_op();
  ws_.async_close(websocket::close_reason{}, completion());
  run_until(Clock::now() + timing_.close_grace);
}

template <class Ws>
void Session<Ws>::set_cork(bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

template <class Ws>
void Session<Ws>::end_link(std::optional<Error> error) {
  if (link_ended_) return;
  link_ended_ = true;
  link_error_ = std::move(error);
}

template <class Ws>
Status Session<Ws>::link_result() const {
  if (link_error_) return fail(*link_error_);
  return {};
}

}  // namespace qv::online::relay
