// The HTTP listening server: "radio-server" accepts, one "radio-client" thread per connection
// serves exactly one request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <thread>

#include "core/thread.h"
#include "core/text.h"
#include "online/online.h"
#include "radio/embedded.h"
#include "radio/radio.h"
#include "radio/radio_shared.h"

namespace qv::radio {
namespace {

constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
constexpr auto STREAM_WAIT = std::chrono::seconds(5);
constexpr int READ_TIMEOUT_S = 5;
constexpr int WRITE_TIMEOUT_S = 10;
constexpr size_t MAX_HEADER_LINES = 100;
constexpr size_t CLIENT_STACK_BYTES = 256 * 1024;
constexpr int DRAIN_MS = 500;

Status set_timeout(int fd, int option, int seconds) {
  timeval tv{seconds, 0};
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(os_error("could not set a socket time-out", errno));
  return {};
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write failed", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_all(int fd, const std::vector<uint8_t>& bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads lines through one 8192-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its "\n"; what is left at the end of the stream (maybe ""); an error on a
  // read failure, a time-out, or a line longer than MAX_LINE_BYTES.
  Result<std::string> read_line() {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(os_error("read failed", errno));
        }
        if (n == 0) return line;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buf_ + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const size_t take = nl ? static_cast<size_t>(nl - start) + 1 : len_ - pos_;
      if (line.size() + take > MAX_LINE_BYTES) return fail("line too long");
      line.append(start, take);
      pos_ += take;
      if (nl) return line;
    }
  }

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool is_host_name(std::string_view name) {
  if (name.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != "host"[i]) return false;
  }
  return true;
}

std::string head(std::string_view status, std::string_view type, size_t length, std::string_view cache) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: {}\r\n"
      "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n",
      status, type, length, cache);
}

std::string status_json(const RadioShared& shared) {
  const std::string format = shared.format->get();
  return fmt::format(R"({{"name":{},"format":{},"listeners":{},"live":{}}})",
                     online::json_string(shared.name), online::json_string(format),
                     shared.listener_count.load(), format.empty() ? "false" : "true");
}

// Answers one response with a fixed length; HEAD gets the head only.
Status respond(int fd, bool head_only, std::string_view status, std::string_view type, std::string_view body,
               std::string_view cache) {
  if (auto r = write_all(fd, head(status, type, body.size(), cache)); !r) return r;
  if (head_only || body.empty()) return {};
  return write_all(fd, body);
}

Status serve_stream(int fd, bool head_only, const std::shared_ptr<RadioShared>& shared) {
  if (shared->listener_count.load() >= MAX_STREAM_LISTENERS) {
    return respond(fd, head_only, "503 Service Unavailable", "text/plain", "Too many listeners", "no-cache");
  }
  std::string icy_name = shared->name;
  std::replace(icy_name.begin(), icy_name.end(), '\r', ' ');
  std::replace(icy_name.begin(), icy_name.end(), '\n', ' ');
  const std::string stream_head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nCache-Control: no-cache, no-store\r\nPragma: no-cache\r\n"
      "Access-Control-Allow-Origin: *\r\nConnection: close\r\nicy-name: {}\r\nicy-br: {}\r\n\r\n",
      icy_name, MP3_BITRATE_KBPS);
  if (head_only) return write_all(fd, stream_head);

  auto [tx, rx] = Channel<Mp3Chunk>::make(CHUNK_QUEUE_CHUNKS);
  if (auto r = write_all(fd, stream_head); !r) return r;

  // Registered before the backlog is read, so no chunk made meanwhile is missed; the queue may
  // then repeat the newest backlog chunks, which are skipped below.
  {
    std::lock_guard lock(shared->listeners_mutex);
    shared->listener_queues.push_back(std::move(tx));
  }
  shared->listener_count.fetch_add(1);
  struct Uncount {
    RadioShared& shared;
    ~Uncount() { shared.listener_count.fetch_sub(1); }
  } uncount{*shared};

  std::vector<Mp3Chunk> snapshot;
  {
    std::lock_guard lock(shared->backlog_mutex);
    snapshot.assign(shared->backlog.begin(), shared->backlog.end());
  }
  for (const auto& chunk : snapshot) {
    if (auto r = write_all(fd, *chunk); !r) return r;
  }

  bool past_backlog = snapshot.empty();
  for (;;) {
    std::optional<Mp3Chunk> chunk = rx.recv_for(STREAM_WAIT);
    if (!chunk) {
      if (rx.disconnected()) return {};
      if (shared->stop.load(std::memory_order_acquire)) return {};
      continue;
    }
    if (!past_backlog) {
      if (std::find(snapshot.begin(), snapshot.end(), *chunk) != snapshot.end()) continue;
      past_backlog = true;
    }
    if (auto r = write_all(fd, **chunk); !r) return r;
  }
}

Status serve(int fd, const std::shared_ptr<RadioShared>& shared) {
  if (auto r = set_timeout(fd, SO_RCVTIMEO, READ_TIMEOUT_S); !r) return r;
  // Every response, not only the stream, gives up on a peer that stops reading.
  (void)set_timeout(fd, SO_SNDTIMEO, WRITE_TIMEOUT_S);

  LineReader reader(fd);
  auto request_line = reader.read_line();
  if (!request_line) return fail(request_line.error());
  if (!is_valid_utf8(*request_line)) return fail("request line is not UTF-8");
  const auto pieces = split_whitespace(*request_line);
  const std::string method(pieces.empty() ? "" : pieces[0]);
  const std::string target(pieces.size() > 1 ? pieces[1] : "/");
  if (method != "GET" && method != "HEAD") return fail(fmt::format("method {}", method));

  std::optional<std::string> host;
  for (size_t i = 0; i < MAX_HEADER_LINES; ++i) {
    auto line = reader.read_line();
    if (!line) return fail(line.error());
    if (!is_valid_utf8(*line)) return fail("header line is not UTF-8");
    if (line->empty() || *line == "\n" || *line == "\r\n") break;
    const auto colon = line->find(':');
    if (colon != std::string::npos && is_host_name(std::string_view(*line).substr(0, colon))) {
      host = std::string(trim_space(std::string_view(*line).substr(colon + 1)));
    }
  }

  const std::string path = target.substr(0, target.find('?'));
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const bool head_only = method == "HEAD";

  if (path == "/" || path == "/index.html") {
    return respond(fd, head_only, "200 OK", "text/html; charset=utf-8", listening_page(shared->name), "no-cache");
  }
  if (path == "/qr.svg") {
    const std::string link = fmt::format("http://{}/", host ? *host : local_addr_text(fd));
    return respond(fd, head_only, "200 OK", "image/svg+xml", qr_svg(link), "max-age=3600");
  }
  if (path == "/status.json") {
    return respond(fd, head_only, "200 OK", "application/json", status_json(*shared), "no-store");
  }
  if (path == "/favicon.ico") return respond(fd, head_only, "204 No Content", "text/plain", "", "max-age=86400");
  if (path == "/fonts/mono.woff2") {
    return respond(fd, head_only, "200 OK", "font/woff2", embedded::font_mono(), "max-age=86400");
  }
  if (path == "/fonts/archivo.woff2") {
    return respond(fd, head_only, "200 OK", "font/woff2", embedded::font_archivo(), "max-age=86400");
  }
  if (path == "/stream" || path == "/live.mp3" || path == "/stream.mp3") return serve_stream(fd, head_only, shared);
  return respond(fd, head_only, "404 Not Found", "text/plain", "Not found", "no-cache");
}

// Ends an answered connection: the response is sent on, and what the peer still sends (header
// lines not read) is drained for a moment, so that closing does not reset the connection and
// destroy the response on its way.
void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  size_t drained = 0;
  pollfd p{fd, POLLIN, 0};
  while (drained < 65536 && ::poll(&p, 1, DRAIN_MS) > 0) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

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

std::optional<std::string> handle_connection(int fd, const std::shared_ptr<RadioShared>& shared) {
  auto result = serve(fd, shared);
  if (result) close_gracefully(fd);
  else ::close(fd);
  if (!result) return result.error().text();
  return std::nullopt;
}

void run_server(int listen_fd, std::shared_ptr<RadioShared> shared) {
  while (!shared->stop.load(std::memory_order_acquire)) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Wait for the next connection, at most one pause, so that `stop` is seen in time.
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(ACCEPT_PAUSE.count())) < 0 || (p.revents & (POLLERR | POLLNVAL))) {
        std::this_thread::sleep_for(ACCEPT_PAUSE);
      }
      continue;
    }
    if (!spawn_detached("radio-client", CLIENT_STACK_BYTES, [fd, shared] { (void)handle_connection(fd, shared); })) ::close(fd);
  }
  ::close(listen_fd);
}

}  // namespace qv::radio
