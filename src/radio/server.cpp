// The HTTP listening server: one "radio-server" thread runs an event loop over the listening
// socket and every connection; each connection carries one request. Writes never block: a stream
// listener takes its next chunks from its queue only once the previous ones were written, so a
// slow one fills its queue and is cut off by the encoder, as with a blocking writer.
// No client holds up the others: streams are served first in every turn, request work gets a
// small budget per turn, every answer costs little (the page is made once, QR codes are kept per
// host text), and the connections waiting for their head are shared out per peer address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fmt/format.h>
#include <memory>
#include <set>
#include <unordered_map>

#include "core/clock.h"
#include "online/online.h"
#include "radio/embedded.h"
#include "radio/radio.h"
#include "radio/radio_shared.h"

namespace qv::radio {
namespace {

using namespace std::chrono_literals;

constexpr auto ACCEPT_PAUSE = 100ms;   // after a failed accept (out of descriptors, say)
constexpr auto POLL_LIMIT = 100ms;     // longest wait, so `stop` is seen without a wake-up
constexpr auto DRAIN_TIME = 500ms;     // reading what a peer still sends after its response
constexpr size_t DRAIN_BYTES = 65536;
constexpr auto STOP_GRACE = 300ms;     // after `stop`, for what is queued to go out
constexpr size_t ACCEPTS_PER_ROUND = 64;
constexpr size_t READS_PER_TURN = 4;   // of a head, before the next connection's turn
// Bounds the work one request may cost: a Host longer than any name and port (253 + ":" + 5
// digits) gets the empty answer at once instead of an encoding of a large QR code (268 bytes of
// Host already make a 16.7 KB one).
constexpr size_t MAX_HOST_TEXT = 259;
constexpr size_t QR_CACHE_ENTRIES = 16;
constexpr size_t BATCH_CHUNKS = 32;    // chunks taken from a listener's queue at a time
constexpr size_t MAX_IOV = 64;
constexpr int MAX_EVENTS = 256;
constexpr uint64_t LISTENER_KEY = 0;
constexpr uint64_t WAKE_KEY = 1;

enum class Phase { head, respond, drain, stream };

struct Connection {
  uint64_t key = 0;  // grows with every accept: a smaller key is an older connection
  UniqueFd fd;
  uint32_t peer = 0;  // the peer's IPv4 address
  uint64_t joined = 0;  // its place among the waiting connections
  Phase phase = Phase::head;
  bool closed = false;
  bool ready = false;  // in the queue of heads with bytes to read

  RequestReader reader;
  Clock::time_point head_deadline, last_read;

  // What is written: `head`, then `body` (response) or the chunks in `out` (stream).
  std::string head;
  size_t head_sent = 0;
  std::string body_text;                          // owns the body when it is made per request
  std::shared_ptr<const std::string> body_shared;  // or shares it with the QR cache
  std::string_view body;
  size_t body_sent = 0;
  size_t held = 0;  // unsent bytes of a body made per request, counted in the server's total
  bool blocked = false;  // a write stopped short; EPOLLOUT resumes it
  Clock::time_point blocked_since;

  Clock::time_point drain_deadline;
  size_t drained = 0;

  std::optional<ChunkReceiver> queue;
  std::deque<Mp3Chunk> out;
  size_t out_offset = 0;         // bytes of out.front() already written
  std::vector<Mp3Chunk> backlog;  // sent at the start; skipped when the queue repeats them
  bool past_backlog = true;
};

// The connections waiting for their request, oldest first, and the same per peer address: a peer's
// share is judged without a look at every connection.
class PeerGroup {
 public:
  using Entry = std::pair<uint64_t, uint64_t>;  // when it joined, its key

  void add(Connection& c) {
    c.joined = next_++;
    all_.emplace(c.joined, c.key);
    by_peer_[c.peer].emplace(c.joined, c.key);
  }
  void remove(const Connection& c) {
    if (all_.erase({c.joined, c.key}) == 0) return;
    const auto it = by_peer_.find(c.peer);
    it->second.erase({c.joined, c.key});
    if (it->second.empty()) by_peer_.erase(it);
  }

  const std::set<Entry>& all() const { return all_; }
  size_t size() const { return all_.size(); }
  size_t count(uint32_t peer) const {
    const auto it = by_peer_.find(peer);
    return it == by_peer_.end() ? 0 : it->second.size();
  }
  // The key of `peer`'s oldest connection (it has one).
  uint64_t oldest_of(uint32_t peer) const { return by_peer_.at(peer).begin()->second; }
  // The key of the oldest connection of the peer holding the most, when it holds more than `share`.
  std::optional<uint64_t> oldest_beyond(size_t share) const {
    const auto most = std::max_element(by_peer_.begin(), by_peer_.end(),
                                       [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    if (most == by_peer_.end() || most->second.size() <= share) return std::nullopt;
    return most->second.begin()->second;
  }

 private:
  std::set<Entry> all_;
  std::unordered_map<uint32_t, std::set<Entry>> by_peer_;
  uint64_t next_ = 0;
};

std::string head_text(std::string_view status, std::string_view type, size_t length, std::string_view cache) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: {}\r\n"
      "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n",
      status, type, length, cache);
}

std::string stream_head(const RadioShared& shared) {
  std::string icy_name = shared.name;
  std::replace(icy_name.begin(), icy_name.end(), '\r', ' ');
  std::replace(icy_name.begin(), icy_name.end(), '\n', ' ');
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nCache-Control: no-cache, no-store\r\nPragma: no-cache\r\n"
      "Access-Control-Allow-Origin: *\r\nConnection: close\r\nicy-name: {}\r\nicy-br: {}\r\n\r\n",
      icy_name, shared.stream_kbps.load());
}

std::string status_json(const RadioShared& shared) {
  const std::string format = shared.format->get();
  return fmt::format(R"({{"name":{},"format":{},"listeners":{},"live":{}}})", online::json_string(shared.name),
                     online::json_string(format), shared.listener_count.load(), format.empty() ? "false" : "true");
}

bool is_stream_path(std::string_view path) { return path == "/stream" || path == "/live.mp3" || path == "/stream.mp3"; }

// Sends as much of `iov` as the socket takes now: the byte count, 0 when it takes none, or -1 on
// a failure (peer gone).
ssize_t send_some(int fd, iovec* iov, size_t count) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

class Server {
 public:
  Server(UniqueFd listener, std::shared_ptr<RadioShared> shared, ServerLimits limits)
      : listener_(std::move(listener)), shared_(std::move(shared)), limits_(limits) {}

  void run() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_ || !watch(listener_.get(), EPOLLIN, LISTENER_KEY) ||
        (shared_->wake_fd && !watch(shared_->wake_fd.get(), EPOLLIN, WAKE_KEY))) {
      return;  // nothing can be served; the radio's other parts run on
    }
    page_ = listening_page(shared_->name);  // the name never changes
    std::array<epoll_event, MAX_EVENTS> events;
    Clock::time_point stop_at{};
    for (;;) {
      // Deadlines are judged by the time before the wait: whatever a peer sent by then has been
      // read first, so a late thread never cuts off a peer for bytes it has not read yet.
      const Clock::time_point before = limits_.clock();
      if (shared_->stop.load(std::memory_order_acquire) && listener_) {
        listener_.reset();  // accepts nothing more
        stop_at = before + STOP_GRACE;
        feed_streams(before);
      }
      if (!listener_ && (connections_.empty() || before >= stop_at)) break;

      Clock::time_point until = before + POLL_LIMIT;
      until = std::min(until, next_check_);
      if (accept_paused_until_) until = std::min(until, *accept_paused_until_);
      if (!listener_) until = std::min(until, stop_at);
      if (!ready_.empty()) until = before;  // heads left from the last turn
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - before);
      const int n = ::epoll_wait(epoll_.get(), events.data(), MAX_EVENTS, static_cast<int>(std::max(wait.count(), 0L)));
      const Clock::time_point now = limits_.clock();
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == LISTENER_KEY) {
          accept_some(now);
        } else if (key == WAKE_KEY) {
          uint64_t count;
          (void)!::read(shared_->wake_fd.get(), &count, sizeof count);
          feed_streams(now);
        } else if (auto it = connections_.find(key); it != connections_.end() && !it->second->closed) {
          on_event(*it->second, events[i].events, now);
        }
      }
      serve_requests(now);
      if (accept_paused_until_ && now >= *accept_paused_until_ && listener_) {
        accept_paused_until_.reset();
        if (!watch(listener_.get(), EPOLLIN, LISTENER_KEY)) accept_paused_until_ = now + ACCEPT_PAUSE;
      }
      if (before >= next_check_) check_deadlines(before);
      if (!listener_) feed_streams(now);  // streams whose queue has ended finish
      remove_closed();
    }
    for (auto& [key, c] : connections_) close(*c);
    remove_closed();
  }

 private:
  bool watch(int fd, uint32_t events, uint64_t key) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void due_at(Clock::time_point t) { next_check_ = std::min(next_check_, t); }

  void accept_some(Clock::time_point now) {
    if (accept_paused_until_) return;
    for (size_t i = 0; i < ACCEPTS_PER_ROUND && listener_; ++i) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        // Out of descriptors or memory, say: the connection stays queued and the socket keeps
        // reporting it, so pause instead of spinning.
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
        accept_paused_until_ = now + ACCEPT_PAUSE;
        return;
      }
      auto c = std::make_unique<Connection>();
      c->key = next_key_++;
      c->fd = std::move(fd);
      c->peer = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
      if (!watch(c->fd.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, c->key)) continue;
      c->head_deadline = now + limits_.head_deadline;
      c->last_read = now;
      due_at(std::min(c->head_deadline, now + limits_.read_timeout));
      make_room(c->peer);
      waiting_.add(*c);
      connections_.emplace(c->key, std::move(c));
    }
  }

  // Before a new connection waits, when every slot is taken: a peer within its share takes the
  // oldest slot of a peer beyond its share (else the oldest of all); a peer at or beyond its share
  // gives up its own oldest. So one host can never keep another's new connection out, while a
  // burst from one host is taken whole as long as there is room.
  void make_room(uint32_t peer) {
    if (waiting_.size() < std::max<size_t>(limits_.max_waiting, 1)) return;
    const size_t share = std::max<size_t>(limits_.max_waiting_per_address, 1);
    const std::optional<uint64_t> oldest =
        waiting_.count(peer) >= share ? waiting_.oldest_of(peer) : waiting_.oldest_beyond(share);
    close(*connections_.at(oldest.value_or(waiting_.all().begin()->second)));
  }

  void on_event(Connection& c, uint32_t events, Clock::time_point now) {
    switch (c.phase) {
      case Phase::head:
        // Read in this turn's share of request work, after the streams.
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) mark_ready(c);
        break;
      case Phase::respond:
        if (events & (EPOLLHUP | EPOLLERR)) close(c);
        else if (events & EPOLLOUT) write_response(c, now);
        break;
      case Phase::drain:
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) drain(c);
        break;
      case Phase::stream:
        // What a listener sends after its request is never read.
        if (events & (EPOLLHUP | EPOLLERR)) close(c);
        else if ((events & EPOLLOUT) && c.blocked) write_stream(c, now);
        break;
    }
  }

  void mark_ready(Connection& c) {
    if (c.ready) return;
    c.ready = true;
    ready_.push_back(c.key);
  }

  // Heads with bytes to read, in turn, until this turn's budget is spent; the rest wait for the
  // next turn, after the streams have been served again.
  void serve_requests(Clock::time_point now) {
    const auto start = Clock::now();  // real time, whatever clock the limits give
    while (!ready_.empty()) {
      const uint64_t key = ready_.front();
      ready_.pop_front();
      const auto it = connections_.find(key);
      if (it == connections_.end() || it->second->closed || it->second->phase != Phase::head) continue;
      it->second->ready = false;
      read_head(*it->second, now);
      if (Clock::now() - start >= limits_.request_budget) return;
    }
  }

  void read_head(Connection& c, Clock::time_point now) {
    for (size_t reads = 0;; ++reads) {
      if (reads == READS_PER_TURN) return mark_ready(c);  // the rest in a later turn
      const ssize_t n = ::recv(c.fd.get(), scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        // Stamped with the time after the read: bytes that arrived while this thread was held up
        // after reading the clock must not count as sent before it.
        c.last_read = limits_.clock();
        if (c.reader.feed(std::string_view(scratch_.data(), static_cast<size_t>(n))) != RequestReader::State::reading) break;
        continue;
      }
      if (n == 0) {
        c.reader.finish();
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return close(c);
    }
    if (c.reader.state() == RequestReader::State::failed) return close(c);  // no reply
    answer(c, now);
  }

  void answer(Connection& c, Clock::time_point now) {
    const std::string& target = c.reader.target();
    const std::string path = target.substr(0, target.find('?'));
    const bool head_only = c.reader.method() == "HEAD";
    if (is_stream_path(path)) {
      // At the cap every stream request is refused, whoever asks: a playing stream is never ended
      // to make room.
      if (shared_->listener_count.load() >= limits_.max_streams) {
        return respond(c, head_only, "503 Service Unavailable", "text/plain", "Too many listeners", "no-cache", now);
      }
      if (!head_only) return start_stream(c, now);
      c.head = stream_head(*shared_);
      c.phase = Phase::respond;
      return write_response(c, now);
    }

    // The stream keeps the small-packet delay so chunks travel in full segments; short responses
    // go out at once.
    const int on = 1;
    ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (path == "/" || path == "/index.html") {
      return respond(c, head_only, "200 OK", "text/html; charset=utf-8", page_, "no-cache", now);
    }
    if (path == "/qr.svg") {
      const auto& host = c.reader.host();
      c.body_shared = qr_code(host ? *host : local_addr_text(c.fd.get()));
      return respond(c, head_only, "200 OK", "image/svg+xml", *c.body_shared, "max-age=3600", now, true);
    }
    if (path == "/status.json") {
      c.body_text = status_json(*shared_);
      return respond(c, head_only, "200 OK", "application/json", c.body_text, "no-store", now, true);
    }
    if (path == "/favicon.ico") return respond(c, head_only, "204 No Content", "text/plain", "", "max-age=86400", now);
    if (path == "/fonts/mono.woff2") {
      return respond(c, head_only, "200 OK", "font/woff2", embedded::font_mono(), "max-age=86400", now);
    }
    if (path == "/fonts/archivo.woff2") {
      return respond(c, head_only, "200 OK", "font/woff2", embedded::font_archivo(), "max-age=86400", now);
    }
    respond(c, head_only, "404 Not Found", "text/plain", "Not found", "no-cache", now);
  }

  // The QR code of the page's address at `host`, kept for the next request with the same text.
  std::shared_ptr<const std::string> qr_code(const std::string& host) {
    static const auto no_code = std::make_shared<const std::string>();
    if (host.size() > MAX_HOST_TEXT) return no_code;
    const auto found = std::find_if(qr_cache_.begin(), qr_cache_.end(), [&](const auto& e) { return e.first == host; });
    if (found != qr_cache_.end()) {
      std::rotate(qr_cache_.begin(), found, found + 1);  // the most recently used first
      return qr_cache_.front().second;
    }
    if (qr_cache_.size() == QR_CACHE_ENTRIES) qr_cache_.pop_back();
    qr_cache_.emplace(qr_cache_.begin(), host, std::make_shared<const std::string>(qr_svg(fmt::format("http://{}/", host))));
    return qr_cache_.front().second;
  }

  // `body` stays valid for the connection's life (a constant, the page, or the connection's own).
  // A body `made` for this request counts against the bytes answers may hold unsent.
  void respond(Connection& c, bool head_only, std::string_view status, std::string_view type, std::string_view body,
               std::string_view cache, Clock::time_point now, bool made = false) {
    c.head = head_text(status, type, body.size(), cache);
    c.body = head_only ? std::string_view() : body;
    c.phase = Phase::respond;
    if (made) set_held(c, c.body.size());
    write_response(c, now);
    if (held_bytes_ > limits_.max_response_bytes) free_response_bytes(c);
  }

  void set_held(Connection& c, size_t bytes) {
    held_bytes_ = held_bytes_ - c.held + bytes;
    c.held = bytes;
  }

  // Closes the oldest connections that hold unsent answers (peers that do not read them) until
  // the total is within its bound again; `keep` is the connection just answered.
  void free_response_bytes(const Connection& keep) {
    const auto& waiting = waiting_.all();
    for (auto it = waiting.begin(); it != waiting.end() && held_bytes_ > limits_.max_response_bytes;) {
      Connection& c = *connections_.at((it++)->second);
      if (&c != &keep && c.held > 0) close(c);
    }
  }

  void write_response(Connection& c, Clock::time_point now) {
    iovec iov[2] = {{c.head.data() + c.head_sent, c.head.size() - c.head_sent},
                    {const_cast<char*>(c.body.data()) + c.body_sent, c.body.size() - c.body_sent}};
    const size_t left = iov[0].iov_len + iov[1].iov_len;
    const ssize_t n = left == 0 ? 0 : send_some(c.fd.get(), iov, 2);
    if (n < 0) return close(c);
    const size_t head_part = std::min(static_cast<size_t>(n), iov[0].iov_len);
    c.head_sent += head_part;
    c.body_sent += static_cast<size_t>(n) - head_part;
    if (c.held) set_held(c, c.body.size() - c.body_sent);
    if (static_cast<size_t>(n) < left) return write_stalled(c, n > 0, now);
    // Answered: end our side, then read what the peer still sends for a moment, so that closing
    // does not reset the connection and destroy the response on its way.
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::drain;
    c.drain_deadline = now + DRAIN_TIME;
    due_at(c.drain_deadline);
    drain(c);
  }

  void write_stalled(Connection& c, bool progressed, Clock::time_point now) {
    if (!c.blocked || progressed) c.blocked_since = now;
    c.blocked = true;
    due_at(c.blocked_since + limits_.write_timeout);
  }

  void drain(Connection& c) {
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        c.drained += static_cast<size_t>(n);
        if (c.drained >= DRAIN_BYTES) return close(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return close(c);  // the peer's end, or its failure
    }
  }

  // Registers the listener before the backlog is read, so no chunk made meanwhile is missed; the
  // queue may then repeat the newest backlog chunks, which are skipped. One thread registers, so
  // the cap holds exactly.
  void start_stream(Connection& c, Clock::time_point now) {
    auto [tx, rx] = Channel<Mp3Chunk>::make(CHUNK_QUEUE_CHUNKS);
    {
      std::lock_guard lock(shared_->listeners_mutex);
      // Queues of listeners that left go with the encoder's next chunk; while no audio comes,
      // they go here, so listeners coming and going cannot grow the list.
      std::erase_if(shared_->listener_queues, [](const ChunkSender& q) { return !q.connected(); });
      shared_->listener_queues.push_back(std::move(tx));
    }
    shared_->listener_count.fetch_add(1);
    waiting_.remove(c);
    c.phase = Phase::stream;
    streams_.push_back(&c);
    c.queue.emplace(std::move(rx));
    {
      std::lock_guard lock(shared_->backlog_mutex);
      c.backlog.assign(shared_->backlog.begin(), shared_->backlog.end());
    }
    c.out.assign(c.backlog.begin(), c.backlog.end());
    c.past_backlog = c.backlog.empty();
    c.head = stream_head(*shared_);
    write_stream(c, now);
  }

  // Takes the next chunks from the queue, at most one batch, and only once the previous batch
  // is written: a listener that does not read leaves them queued.
  void take_chunks(Connection& c) {
    while (c.out.size() < BATCH_CHUNKS) {
      std::optional<Mp3Chunk> chunk = c.queue->try_recv();
      if (!chunk) return;
      if (!c.past_backlog) {
        if (std::find(c.backlog.begin(), c.backlog.end(), *chunk) != c.backlog.end()) continue;
        c.past_backlog = true;
        c.backlog.clear();
      }
      c.out.push_back(std::move(*chunk));
    }
  }

  void write_stream(Connection& c, Clock::time_point now) {
    for (;;) {
      if (c.out.empty()) take_chunks(c);
      const size_t head_left = c.head.size() - c.head_sent;
      if (head_left == 0 && c.out.empty()) {
        c.blocked = false;
        // The queue ended (the listener was cut off, or the radio stopped) and all is written.
        if (c.queue->disconnected() || !listener_) close(c);
        return;
      }
      std::array<iovec, MAX_IOV> iov;
      size_t count = 0, total = 0;
      if (head_left) iov[count++] = {c.head.data() + c.head_sent, head_left};
      for (size_t i = 0; i < c.out.size() && count < MAX_IOV; ++i) {
        const size_t skip = i == 0 ? c.out_offset : 0;
        iov[count++] = {const_cast<uint8_t*>(c.out[i]->data()) + skip, c.out[i]->size() - skip};
      }
      for (size_t i = 0; i < count; ++i) total += iov[i].iov_len;
      const ssize_t n = send_some(c.fd.get(), iov.data(), count);
      if (n < 0) return close(c);
      size_t sent = static_cast<size_t>(n);
      const size_t head_part = std::min(sent, head_left);
      c.head_sent += head_part;
      sent -= head_part;
      while (sent > 0) {
        const size_t rest = c.out.front()->size() - c.out_offset;
        if (sent < rest) {
          c.out_offset += sent;
          break;
        }
        sent -= rest;
        c.out.pop_front();
        c.out_offset = 0;
      }
      if (static_cast<size_t>(n) < total) return write_stalled(c, n > 0, now);
      c.blocked = false;
    }
  }

  // New chunks (or the end of the queues): every stream not waiting for room writes on.
  void feed_streams(Clock::time_point now) {
    for (size_t i = 0; i < streams_.size(); ++i) {
      Connection& c = *streams_[i];
      if (!c.closed && !c.blocked) write_stream(c, now);
    }
  }

  void check_deadlines(Clock::time_point now) {
    next_check_ = Clock::time_point::max();
    for (auto& [key, ptr] : connections_) {
      Connection& c = *ptr;
      if (c.closed) continue;
      std::optional<Clock::time_point> due;
      if (c.phase == Phase::head) {
        // Bytes that wait for their turn to be read are not silence.
        due = c.ready ? c.head_deadline : std::min(c.head_deadline, c.last_read + limits_.read_timeout);
      }
      else if (c.phase == Phase::drain) due = c.drain_deadline;
      else if (c.blocked) due = c.blocked_since + limits_.write_timeout;
      if (!due) continue;
      if (now >= *due) close(c);
      else next_check_ = std::min(next_check_, *due);
    }
  }

  void close(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    if (c.phase == Phase::stream) {
      shared_->listener_count.fetch_sub(1);
      ::shutdown(c.fd.get(), SHUT_RDWR);
    } else {
      waiting_.remove(c);
      set_held(c, 0);
    }
    c.fd.reset();  // also leaves the epoll set
    closed_.push_back(c.key);
  }

  void remove_closed() {
    if (closed_.empty()) return;
    std::erase_if(streams_, [](const Connection* c) { return c->closed; });
    for (uint64_t key : closed_) connections_.erase(key);
    closed_.clear();
  }

  UniqueFd listener_;
  std::shared_ptr<RadioShared> shared_;
  ServerLimits limits_;
  UniqueFd epoll_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> streams_;
  std::vector<uint64_t> closed_;
  PeerGroup waiting_;  // connections not streaming
  std::deque<uint64_t> ready_;  // heads with bytes to read, in arrival order
  std::string page_;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> qr_cache_;  // by host text
  size_t held_bytes_ = 0;
  uint64_t next_key_ = WAKE_KEY + 1;
  std::optional<Clock::time_point> accept_paused_until_;
  Clock::time_point next_check_ = Clock::time_point::max();
  std::array<char, 16384> scratch_;
};

}  // namespace

std::string local_addr_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return "";
  const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return "";
  return fmt::format("{}:{}", text, ntohs(in.sin_port));
}

void run_server(UniqueFd listener, std::shared_ptr<RadioShared> shared, ServerLimits limits) {
  Server(std::move(listener), std::move(shared), limits).run();
}

}  // namespace qv::radio
