// The HTTP listening server's request handling, driven over a local socket pair.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "radio/embedded.h"
#include "radio/radio.h"
#include "radio/radio_shared.h"

using namespace qv::radio;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<RadioShared> make_shared_state(std::string name = "Studio") {
  auto s = std::make_shared<RadioShared>();
  s->name = std::move(name);
  s->format = std::make_shared<qv::online::SharedText>();
  return s;
}

// One connection: the server side runs handle_connection on its own thread.
class Connection {
 public:
  explicit Connection(std::shared_ptr<RadioShared> shared) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    timeval tv{15, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    result_ = std::async(std::launch::async, [fd = fds[1], shared] { return handle_connection(fd, shared); });
  }
  ~Connection() {
    close_client();
    if (result_.valid()) result_.wait();
  }
  void send(const std::string& data) { ASSERT_EQ(::send(client_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }
  // Reads up to `n` bytes (less at the end of the stream).
  std::string read(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const ssize_t got = ::recv(client_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  std::string read_to_end() { return read(SIZE_MAX); }
  std::string read_head() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      std::string c = read(1);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }
  void finish_sending() { ::shutdown(client_, SHUT_WR); }
  void close_client() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }
  // The server side's error text (none on success).
  std::optional<std::string> result() { return result_.get(); }

 private:
  int client_ = -1;
  std::future<std::optional<std::string>> result_;
};

struct Response {
  std::string head, body;
  std::optional<std::string> error;
  bool has(const std::string& line) const { return head.find(line + "\r\n") != std::string::npos; }
};

Response ask(const std::shared_ptr<RadioShared>& shared, const std::string& request) {
  Connection c(shared);
  c.send(request);
  c.finish_sending();
  const std::string all = c.read_to_end();
  Response r;
  const auto split = all.find("\r\n\r\n");
  if (split != std::string::npos) {
    r.head = all.substr(0, split + 4);
    r.body = all.substr(split + 4);
  } else {
    r.body = all;
  }
  r.error = c.result();
  return r;
}

Response get(const std::shared_ptr<RadioShared>& shared, const std::string& path, const std::string& method = "GET") {
  return ask(shared, method + " " + path + " HTTP/1.1\r\nHost: radio.test:8000\r\n\r\n");
}

}  // namespace

TEST(HttpServer, AnswersEveryRouteWithItsHead) {
  auto shared = make_shared_state();
  struct Route {
    std::string path, status, type, cache;
    std::string body;
  };
  const Route routes[] = {
      {"/", "200 OK", "text/html; charset=utf-8", "no-cache", listening_page("Studio")},
      {"/index.html", "200 OK", "text/html; charset=utf-8", "no-cache", listening_page("Studio")},
      {"/qr.svg", "200 OK", "image/svg+xml", "max-age=3600", qr_svg("http://radio.test:8000/")},
      {"/status.json?t=123", "200 OK", "application/json", "no-store",
       R"({"name":"Studio","format":"","listeners":0,"live":false})"},
      {"/favicon.ico", "204 No Content", "text/plain", "max-age=86400", ""},
      {"/fonts/mono.woff2", "200 OK", "font/woff2", "max-age=86400", std::string(embedded::font_mono())},
      {"/fonts/archivo.woff2", "200 OK", "font/woff2", "max-age=86400", std::string(embedded::font_archivo())},
      {"/Status.json", "404 Not Found", "text/plain", "no-cache", "Not found"},
      {"/nothing", "404 Not Found", "text/plain", "no-cache", "Not found"},
  };
  for (const auto& route : routes) {
    const Response r = get(shared, route.path);
    SCOPED_TRACE(route.path);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.head, "HTTP/1.1 " + route.status + "\r\nContent-Type: " + route.type + "\r\nContent-Length: " +
                          std::to_string(route.body.size()) + "\r\nCache-Control: " + route.cache +
                          "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.body == route.body);
    const Response h = get(shared, route.path, "HEAD");
    EXPECT_EQ(h.head, r.head);
    EXPECT_EQ(h.body, "");
  }
  EXPECT_TRUE(embedded::font_mono().starts_with("wOF2"));
  EXPECT_TRUE(embedded::font_archivo().starts_with("wOF2"));
}

TEST(HttpServer, ClosesWithoutReplyOnBadRequests) {
  auto shared = make_shared_state();
  const std::pair<std::string, std::string> cases[] = {
      {"POST / HTTP/1.1\r\n\r\n", "method POST"},
      {"get / HTTP/1.1\r\n\r\n", "method get"},
      {"", "method "},
      {"GET /\xff HTTP/1.1\r\n\r\n", "request line is not UTF-8"},
      {"GET / HTTP/1.1\r\nX-Name: \xc3\x28\r\n\r\n", "header line is not UTF-8"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "line too long"},
      {"GET / HTTP/1.1\r\nCookie: " + std::string(9000, 'b') + "\r\n\r\n", "line too long"},
  };
  for (const auto& [request, error] : cases) {
    const Response r = ask(shared, request);
    EXPECT_EQ(r.head + r.body, "") << error;
    EXPECT_EQ(r.error.value_or(""), error);
  }
}

TEST(HttpServer, ClosesAClientThatNeverSendsARequest) {
  Connection c(make_shared_state());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.read_to_end(), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 8s);
  EXPECT_TRUE(c.result().has_value());
}

TEST(HttpServer, HostHeaderDecidesTheQrLink) {
  auto shared = make_shared_state();
  std::string many;
  for (int i = 0; i < 100; ++i) many += "X-Filler: " + std::to_string(i) + "\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"HOST:  Loud.Example:81 \r\n", "http://Loud.Example:81/"},
      {"Host : spaced\r\n", "http:///"},  // not a Host line; a socket pair has no IPv4 address
      {"Host: first\r\nhost: second\r\n", "http://second/"},
      {"Host: early\r\n" + many + "Host: late\r\n", "http://early/"},
      {"", "http:///"},
  };
  for (const auto& [headers, link] : cases) {
    const Response r = ask(shared, "GET /qr.svg HTTP/1.1\r\n" + headers + "\r\n");
    EXPECT_TRUE(r.body == qr_svg(link)) << link;
  }
  // A request line alone (no header lines at all, end of stream) is answered too.
  EXPECT_TRUE(ask(shared, "GET /status.json").has("HTTP/1.1 200 OK"));
}

TEST(HttpServer, StatusDocumentEscapesTheNameAndReportsTheEncoder) {
  auto shared = make_shared_state("Say \"hi\" \\ <b>\nnow");
  EXPECT_EQ(get(shared, "/status.json").body, R"({"name":"Say \"hi\" \\ <b>\u000anow","format":"","listeners":0,"live":false})");
  shared->format->set("MP3 192 kbps · 48 kHz · stereo");
  shared->listener_count = 3;
  EXPECT_EQ(get(shared, "/status.json").body,
            R"({"name":"Say \"hi\" \\ <b>\u000anow","format":"MP3 192 kbps · 48 kHz · stereo","listeners":3,"live":true})");
  const std::string page = get(shared, "/").body;
  EXPECT_NE(page.find("<h1 id=\"name\">Say &quot;hi&quot; \\ &lt;b&gt;\nnow</h1>"), std::string::npos);
}

TEST(HttpServer, StreamSendsBacklogThenLiveChunksUntilTheRadioStops) {
  auto shared = make_shared_state("Line\r\nFeed");
  const auto a = std::make_shared<const std::vector<uint8_t>>(3, 'a');
  const auto b = std::make_shared<const std::vector<uint8_t>>(3, 'b');
  backlog_append(*shared, a);
  backlog_append(*shared, b);

  Connection c(shared);
  c.send("GET /stream.mp3?t=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_head(),
            "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nCache-Control: no-cache, no-store\r\nPragma: no-cache\r\n"
            "Access-Control-Allow-Origin: *\r\nConnection: close\r\nicy-name: Line  Feed\r\nicy-br: 192\r\n\r\n");
  EXPECT_EQ(c.read(6), "aaabbb");
  for (int i = 0; i < 500 && shared->listener_count == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(shared->listener_count, 1u);

  {
    std::lock_guard lock(shared->listeners_mutex);
    broadcast(shared->listener_queues, b);  // already sent with the backlog: not repeated
    broadcast(shared->listener_queues, std::make_shared<const std::vector<uint8_t>>(2, 'c'));
    broadcast(shared->listener_queues, std::make_shared<const std::vector<uint8_t>>(2, 'd'));
    shared->stop = true;
    shared->listener_queues.clear();  // what the radio does when it stops
  }
  EXPECT_EQ(c.read_to_end(), "ccdd");
  EXPECT_EQ(c.result(), std::nullopt);
  EXPECT_EQ(shared->listener_count, 0u);
}

TEST(HttpServer, StreamRefusedAt200ListenersAndHeadNeverRegisters) {
  auto shared = make_shared_state();
  const Response head = get(shared, "/live.mp3", "HEAD");
  EXPECT_TRUE(head.has("HTTP/1.1 200 OK"));
  EXPECT_TRUE(head.has("icy-br: 192"));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(shared->listener_count, 0u);
  EXPECT_TRUE(shared->listener_queues.empty());

  shared->listener_count = MAX_STREAM_LISTENERS;
  for (const char* path : {"/stream", "/live.mp3", "/stream.mp3"}) {
    const Response r = get(shared, path);
    EXPECT_TRUE(r.has("HTTP/1.1 503 Service Unavailable")) << path;
    EXPECT_TRUE(r.has("Content-Length: 18"));
    EXPECT_EQ(r.body, "Too many listeners");
  }
  shared->listener_count = MAX_STREAM_LISTENERS - 1;
  Connection c(shared);
  c.send("GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_NE(c.read_head().find("200 OK"), std::string::npos);
  shared->stop = true;
  {
    std::lock_guard lock(shared->listeners_mutex);
    shared->listener_queues.clear();
  }
  EXPECT_EQ(c.read_to_end(), "");
}

TEST(HttpServer, ListenerThatStopsReadingIsCutOffAndUncounted) {
  auto shared = make_shared_state();
  Connection c(shared);
  c.send("GET /stream.mp3 HTTP/1.1\r\n\r\n");
  c.read_head();
  for (int i = 0; i < 500 && shared->listener_count == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(shared->listener_count, 1u);

  const auto big = std::make_shared<const std::vector<uint8_t>>(64 * 1024, 'x');
  size_t offered = 0;
  for (; offered < 400; ++offered) {
    std::lock_guard lock(shared->listeners_mutex);
    if (shared->listener_queues.empty()) break;
    broadcast(shared->listener_queues, big);
  }
  EXPECT_LT(offered, 400u) << "removed once its queue held 100 chunks";
  EXPECT_GE(offered, CHUNK_QUEUE_CHUNKS);
  EXPECT_EQ(shared->listener_count, 1u) << "still counted while its writes go on";
  c.close_client();
  EXPECT_TRUE(c.result().has_value()) << "the write failed";
  EXPECT_EQ(shared->listener_count, 0u);
}
