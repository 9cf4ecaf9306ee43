// The HTTP listening server on loopback: request reading, routes, the stream, and the bounds on
// connections (caps, deadlines, write time-out).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "radio/embedded.h"
#include "radio/radio.h"
#include "radio/radio_shared.h"
#include "support/wait.h"

using namespace qv::radio;
using namespace std::chrono_literals;
using qv::UniqueFd;
using qv::test::wait_for;

namespace {

Mp3Chunk chunk_of(size_t bytes, char fill) { return std::make_shared<const std::vector<uint8_t>>(bytes, fill); }

// A clock the test moves by hand; it starts at the real time of its making.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
};

// The server's event loop on 127.0.0.1 (a free port) over its own shared state; with `clock`, its
// deadlines follow that clock (which must outlive the rig).
class ServerRig {
 public:
  explicit ServerRig(std::string name = "Studio", ServerLimits limits = {}, ManualClock* clock = nullptr)
      : clock_(clock) {
    if (clock_) limits.clock = [clock] { return clock->now(); };
    shared->name = std::move(name);
    shared->format = std::make_shared<qv::online::SharedText>();
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener.get(), SOMAXCONN), 0);
    socklen_t len = sizeof addr_;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr_), &len);
    thread_ = std::thread([this, fd = listener.release(), limits] { run_server(UniqueFd(fd), shared, limits); });
  }
  ~ServerRig() { stop(); }

  // What the radio does when it is dropped.
  void stop() {
    if (!thread_.joinable()) return;
    if (clock_) clock_->advance(std::chrono::hours(1));  // past every deadline and the stop grace
    shared->stop = true;
    {
      std::lock_guard lock(shared->listeners_mutex);
      shared->listener_queues.clear();
    }
    shared->wake_server();
    thread_.join();
  }

  // A connected client socket (15 s receive time-out), from `from` (a loopback address).
  UniqueFd connect(const char* from = "127.0.0.1") const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{15, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), 0);
    return fd;
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)); }

  void publish(const Mp3Chunk& chunk) {
    {
      std::lock_guard lock(shared->listeners_mutex);
      broadcast(shared->listener_queues, chunk);
    }
    shared->wake_server();
  }
  size_t queues() {
    std::lock_guard lock(shared->listeners_mutex);
    return shared->listener_queues.size();
  }

  // Moves the hand-driven clock and has the server look at it at once.
  void advance(std::chrono::nanoseconds by) {
    clock_->advance(by);
    shared->wake_server();
  }

  std::shared_ptr<RadioShared> shared = std::make_shared<RadioShared>();

 private:
  ManualClock* clock_;
  sockaddr_in addr_{};
  std::thread thread_;
};

void send_text(const UniqueFd& fd, const std::string& data) {
  ASSERT_EQ(::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

// Reads up to `n` bytes (less at the end of the stream or on a reset).
std::string read_n(const UniqueFd& fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd.get(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}
std::string read_to_end(const UniqueFd& fd) { return read_n(fd, SIZE_MAX); }
std::string read_head(const UniqueFd& fd) {
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    std::string c = read_n(fd, 1);
    if (c.empty()) break;
    out += c;
  }
  return out;
}

struct Response {
  std::string head, body;
  bool has(const std::string& line) const { return head.find(line + "\r\n") != std::string::npos; }
};

// Sends a whole request from `from`, ends the sending side and reads the answer to its end.
Response ask(const ServerRig& rig, const std::string& request, const char* from = "127.0.0.1") {
  UniqueFd fd = rig.connect(from);
  send_text(fd, request);
  ::shutdown(fd.get(), SHUT_WR);
  const std::string all = read_to_end(fd);
  Response r;
  const auto split = all.find("\r\n\r\n");
  if (split != std::string::npos) {
    r.head = all.substr(0, split + 4);
    r.body = all.substr(split + 4);
  } else {
    r.body = all;
  }
  return r;
}

Response get(const ServerRig& rig, const std::string& path, const std::string& method = "GET") {
  return ask(rig, method + " " + path + " HTTP/1.1\r\nHost: radio.test:8000\r\n\r\n");
}

// The server closed the connection without a byte (end of stream or reset) within `limit`.
bool closed_silently(const UniqueFd& fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const ssize_t got = ::recv(fd.get(), &c, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace

TEST(RequestReader, ReadsTheHeadLineByLineAsBytesArrive) {
  std::string many;
  for (int i = 0; i < 100; ++i) many += "X-Filler: " + std::to_string(i) + "\r\n";
  struct Case {
    std::string bytes;
    bool end;  // the peer ends its side after the bytes
    RequestReader::State state;
    std::string method, target, error;
    std::optional<std::string> host;
  };
  using S = RequestReader::State;
  const Case cases[] = {
      {"GET /a?b HTTP/1.1\r\nHOST:  Loud.Example:81 \r\n\r\n", false, S::done, "GET", "/a?b", "", "Loud.Example:81"},
      {"HEAD / HTTP/1.1\nHost: first\nhost: second\n\n", false, S::done, "HEAD", "/", "", "second"},
      {"GET / HTTP/1.1\r\nHost : spaced\r\n\r\n", false, S::done, "GET", "/", "", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: early\r\n" + many + "Host: late\r\n", false, S::done, "GET", "/", "", "early"},
      {"GET\r\n\r\n", false, S::done, "GET", "/", "", std::nullopt},
      {"GET /status.json", true, S::done, "GET", "/status.json", "", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: x", false, S::reading, "GET", "/", "", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: x", true, S::done, "GET", "/", "", "x"},
      {"POST / HTTP/1.1\r\n\r\n", false, S::failed, "POST", "/", "method POST", std::nullopt},
      {"get / HTTP/1.1\r\n", false, S::failed, "get", "/", "method get", std::nullopt},
      {"", true, S::failed, "", "/", "method ", std::nullopt},
      {"GET /\xff HTTP/1.1\r\n\r\n", false, S::failed, "", "/", "request line is not UTF-8", std::nullopt},
      {"GET / HTTP/1.1\r\nX-Name: \xc3\x28\r\n\r\n", false, S::failed, "GET", "/", "header line is not UTF-8", std::nullopt},
      {"GET /" + std::string(9000, 'a'), false, S::failed, "", "/", "line too long", std::nullopt},
      {"GET / HTTP/1.1\r\nCookie: " + std::string(9000, 'b') + "\r\n\r\n", false, S::failed, "GET", "/", "line too long",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    // Byte by byte and all at once read alike.
    for (bool bytewise : {false, true}) {
      RequestReader r;
      if (bytewise) {
        for (char b : c.bytes) r.feed(std::string_view(&b, 1));
      } else {
        r.feed(c.bytes);
      }
      if (c.end) r.finish();
      EXPECT_EQ(r.state(), c.state);
      EXPECT_EQ(r.error().text(), c.error);
      if (c.state == S::failed) continue;
      EXPECT_EQ(r.method(), c.method);
      EXPECT_EQ(r.target(), c.target);
      EXPECT_EQ(r.host(), c.host);
    }
  }
}

TEST(HttpServer, AnswersEveryRouteWithItsHead) {
  ServerRig rig;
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
    const Response r = get(rig, route.path);
    SCOPED_TRACE(route.path);
    EXPECT_EQ(r.head, "HTTP/1.1 " + route.status + "\r\nContent-Type: " + route.type + "\r\nContent-Length: " +
                          std::to_string(route.body.size()) + "\r\nCache-Control: " + route.cache +
                          "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.body == route.body);
    const Response h = get(rig, route.path, "HEAD");
    EXPECT_EQ(h.head, r.head);
    EXPECT_EQ(h.body, "");
  }
  EXPECT_TRUE(embedded::font_mono().starts_with("wOF2"));
  EXPECT_TRUE(embedded::font_archivo().starts_with("wOF2"));
  // Without a Host line the QR code links to the address the client connected to.
  EXPECT_TRUE(ask(rig, "GET /qr.svg HTTP/1.1\r\n\r\n").body == qr_svg("http://" + rig.authority() + "/"));
  // A request line alone, ended by the peer, is answered too.
  EXPECT_TRUE(ask(rig, "GET /status.json").has("HTTP/1.1 200 OK"));
}

TEST(HttpServer, ClosesWithoutReplyOnBadRequests) {
  ServerRig rig;
  const std::string requests[] = {"POST / HTTP/1.1\r\n\r\n", "get / HTTP/1.1\r\n\r\n", "", "GET /\xff HTTP/1.1\r\n\r\n",
                                  "GET / HTTP/1.1\r\nCookie: " + std::string(9000, 'b') + "\r\n\r\n"};
  for (const std::string& request : requests) {
    const Response r = ask(rig, request);
    EXPECT_EQ(r.head + r.body, "") << request.substr(0, 30);
  }
}

TEST(HttpServer, StatusDocumentEscapesTheNameAndReportsTheEncoder) {
  ServerRig rig("Say \"hi\" \\ <b>\nnow");
  EXPECT_EQ(get(rig, "/status.json").body, R"({"name":"Say \"hi\" \\ <b>\u000anow","format":"","listeners":0,"live":false})");
  rig.shared->format->set("MP3 192 kbps · 48 kHz · stereo");
  rig.shared->listener_count = 3;
  EXPECT_EQ(get(rig, "/status.json").body,
            R"({"name":"Say \"hi\" \\ <b>\u000anow","format":"MP3 192 kbps · 48 kHz · stereo","listeners":3,"live":true})");
  const std::string page = get(rig, "/").body;
  EXPECT_NE(page.find("<h1 id=\"name\">Say &quot;hi&quot; \\ &lt;b&gt;\nnow</h1>"), std::string::npos);
}

TEST(HttpServer, StreamSendsBacklogThenLiveChunksUntilTheRadioStops) {
  ServerRig rig("Line\r\nFeed");
  const auto a = chunk_of(3, 'a');
  const auto b = chunk_of(3, 'b');
  backlog_append(*rig.shared, a);
  backlog_append(*rig.shared, b);
  rig.shared->stream_kbps = 160;  // what the encoder found in its frames

  UniqueFd fd = rig.connect();
  send_text(fd, "GET /stream.mp3?t=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_head(fd),
            "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nCache-Control: no-cache, no-store\r\nPragma: no-cache\r\n"
            "Access-Control-Allow-Origin: *\r\nConnection: close\r\nicy-name: Line  Feed\r\nicy-br: 160\r\n\r\n");
  EXPECT_EQ(read_n(fd, 6), "aaabbb");
  EXPECT_EQ(rig.shared->listener_count, 1u);

  rig.publish(b);  // already sent with the backlog: not repeated
  rig.publish(chunk_of(2, 'c'));
  EXPECT_EQ(read_n(fd, 2), "cc");
  rig.publish(chunk_of(2, 'd'));
  rig.stop();
  EXPECT_EQ(read_to_end(fd), "dd");
  EXPECT_EQ(rig.shared->listener_count, 0u);
}

TEST(HttpServer, ListenersThatLeftWhileNoAudioCameAreNotKept) {
  // No chunk comes while they come and go; each one leaves with backlog unread, so the server
  // sees it go when its write fails.
  ServerRig rig("Quiet");
  backlog_append(*rig.shared, chunk_of(60000, 'x'));
  for (int i = 0; i < 40; ++i) {
    UniqueFd fd = rig.connect();
    send_text(fd, "GET /stream HTTP/1.1\r\n\r\n");
    read_head(fd);
    ASSERT_TRUE(wait_for([&] { return rig.shared->listener_count == 1; }, 10s));
    fd.reset();
    ASSERT_TRUE(wait_for([&] { return rig.shared->listener_count == 0; }, 10s));
  }
  std::lock_guard lock(rig.shared->listeners_mutex);
  EXPECT_LE(rig.shared->listener_queues.size(), 1u);
}

TEST(HttpServer, StreamRefusedAtTheCapAndHeadNeverRegisters) {
  ServerRig rig;
  const Response head = get(rig, "/live.mp3", "HEAD");
  EXPECT_TRUE(head.has("HTTP/1.1 200 OK"));
  EXPECT_TRUE(head.has("icy-br: 192"));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(rig.shared->listener_count, 0u);
  EXPECT_EQ(rig.queues(), 0u);

  rig.shared->listener_count = MAX_STREAM_LISTENERS;
  for (const char* path : {"/stream", "/live.mp3", "/stream.mp3"}) {
    const Response r = get(rig, path);
    EXPECT_TRUE(r.has("HTTP/1.1 503 Service Unavailable")) << path;
    EXPECT_TRUE(r.has("Content-Length: 18"));
    EXPECT_EQ(r.body, "Too many listeners");
  }
  rig.shared->listener_count = MAX_STREAM_LISTENERS - 1;
  UniqueFd fd = rig.connect();
  send_text(fd, "GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_NE(read_head(fd).find("200 OK"), std::string::npos);
  rig.stop();
  EXPECT_EQ(read_to_end(fd), "");
}

namespace {

// A stream listener with a small receive buffer that reads nothing after the head.
UniqueFd stalled_listener(const ServerRig& rig) {
  UniqueFd fd = rig.connect();
  int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_text(fd, "GET /stream.mp3 HTTP/1.1\r\n\r\n");
  read_head(fd);
  return fd;
}

// Publishes big chunks until no listener queue is left (or 400 were offered); how many were.
size_t publish_until_cut_off(ServerRig& rig) {
  const auto big = chunk_of(64 * 1024, 'x');
  size_t offered = 0;
  for (; offered < 400 && rig.queues() > 0; ++offered) {
    rig.publish(big);
    std::this_thread::sleep_for(1ms);
  }
  return offered;
}

}  // namespace

TEST(HttpServer, ListenerThatStopsReadingIsCutOffAndUncounted) {
  ManualClock clock;
  ServerRig rig("Studio", ServerLimits{.write_timeout = 3s}, &clock);
  UniqueFd fd = stalled_listener(rig);
  ASSERT_EQ(rig.shared->listener_count, 1u);

  const size_t offered = publish_until_cut_off(rig);
  EXPECT_LT(offered, 400u) << "removed once its queue held 100 chunks";
  EXPECT_GE(offered, CHUNK_QUEUE_CHUNKS);
  EXPECT_EQ(rig.shared->listener_count, 1u) << "still counted while its writes go on";
  // Its writes make no progress: it is closed once they have stood still for the write time-out.
  rig.advance(3s - 1ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.shared->listener_count, 1u) << "closed before the write time-out";
  rig.advance(1ms);
  EXPECT_TRUE(wait_for([&] { return rig.shared->listener_count == 0; }, 10s));
}

TEST(HttpServer, RequestHeadHasADeadlineAndSilenceATimeOut) {
  ManualClock clock;
  ServerRig rig("Studio", ServerLimits{.head_deadline = 1200ms, .read_timeout = 600ms}, &clock);
  // Answered only after every connection made before it was accepted (at the clock's start).
  const auto accepted_all = [&] { return get(rig, "/status.json").has("HTTP/1.1 200 OK"); };

  // Silent: closed when the read time-out has passed, not a moment before.
  UniqueFd silent = rig.connect();
  ASSERT_TRUE(accepted_all());
  rig.advance(599ms);
  EXPECT_FALSE(closed_silently(silent, 300ms)) << "closed before the read time-out";
  rig.advance(1ms);
  EXPECT_TRUE(closed_silently(silent, 10s));

  // A byte every 100 ms keeps it open past the read time-out, but the head deadline ends it.
  UniqueFd trickle = rig.connect();
  ASSERT_TRUE(accepted_all());
  for (char c : std::string("GET /status")) {  // never a whole line
    ASSERT_EQ(::send(trickle.get(), &c, 1, MSG_NOSIGNAL), 1);
    rig.advance(100ms);
  }
  rig.advance(99ms);
  EXPECT_FALSE(closed_silently(trickle, 300ms)) << "closed before the head deadline";
  EXPECT_TRUE(accepted_all()) << "others are served meanwhile";
  rig.advance(1ms);
  EXPECT_TRUE(closed_silently(trickle, 10s)) << "closed at the deadline, without a reply";
  EXPECT_TRUE(accepted_all());
}

TEST(HttpServer, WaitingSlotsAreSharedPerAddressAndTheOldestMakesRoom) {
  ServerRig rig("Studio", ServerLimits{.max_waiting = 4, .max_waiting_per_address = 2});
  // Is the connection still open? A request on it is answered.
  const auto served = [](const UniqueFd& fd) {
    if (::send(fd.get(), "GET /favicon.ico HTTP/1.1\r\n\r\n", 30, MSG_NOSIGNAL) != 30) return false;
    return read_head(fd).find("204 No Content") != std::string::npos;
  };
  UniqueFd stream = rig.connect("127.0.0.2");
  send_text(stream, "GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_NE(read_head(stream).find("200 OK"), std::string::npos);

  // With room, a host may wait with more than its share (accepted in the order they connect).
  UniqueFd b1 = rig.connect("127.0.0.3");  // the oldest of all, never the one to make room
  UniqueFd a1 = rig.connect("127.0.0.2"), a2 = rig.connect("127.0.0.2"), a3 = rig.connect("127.0.0.2");
  // Every slot taken: a host at its share gives up its own oldest, long before any time-out.
  UniqueFd a4 = rig.connect("127.0.0.2");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_silently(a1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // A host within its share takes the oldest slot of the one beyond it.
  UniqueFd c1 = rig.connect("127.0.0.4");
  EXPECT_TRUE(closed_silently(a2, 10s));
  EXPECT_TRUE(served(c1));
  EXPECT_TRUE(served(b1));
  EXPECT_TRUE(served(a4));
  // Streams hold no slot: the listener streams on.
  EXPECT_EQ(rig.shared->listener_count, 1u);
  rig.publish(chunk_of(2, 's'));
  EXPECT_EQ(read_n(stream, 2), "ss");
}

TEST(HttpServer, AtTheStreamCapEveryHostIsRefusedAndNoStreamEnds) {
  ServerRig rig;  // the product's cap
  const auto refused = [&](const char* from, const std::string& method) {
    const Response r = ask(rig, method + " /stream.mp3 HTTP/1.1\r\n\r\n", from);
    return r.has("HTTP/1.1 503 Service Unavailable") && r.has("Content-Length: 18") &&
           r.body == (method == "GET" ? "Too many listeners" : "");
  };
  // One host holds every stream.
  std::vector<UniqueFd> streams;
  for (uint64_t i = 0; i < MAX_STREAM_LISTENERS; ++i) {
    streams.push_back(rig.connect("127.0.0.2"));
    send_text(streams.back(), "GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(read_head(streams.back()).starts_with("HTTP/1.1 200 OK\r\n")) << i;
  }
  ASSERT_EQ(rig.shared->listener_count, MAX_STREAM_LISTENERS);

  // Another host, again and again, and the one holding them all: refused, and nobody's stream ends.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(refused("127.0.0.3", "GET")) << i;
  EXPECT_TRUE(refused("127.0.0.3", "HEAD"));
  EXPECT_TRUE(refused("127.0.0.2", "GET"));
  EXPECT_EQ(rig.shared->listener_count, MAX_STREAM_LISTENERS);
  rig.publish(chunk_of(2, 'p'));
  for (size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(read_n(streams[i], 2), "pp") << "listener " << i;

  // Once one has gone (noticed at its next write), the next request is served.
  streams.front().reset();
  rig.publish(chunk_of(2, 'q'));
  ASSERT_TRUE(wait_for([&] { return rig.shared->listener_count == MAX_STREAM_LISTENERS - 1; }, 10s));
  UniqueFd late = rig.connect("127.0.0.3");
  send_text(late, "GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_head(late).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpServer, QrCodeOfAHostLongerThanAnyNameIsEmpty) {
  ServerRig rig;
  const std::string longest_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                   "." + std::string(61, 'd');  // 253 characters
  struct Case {
    std::string host;
    bool code;
  };
  const Case cases[] = {
      {longest_name + ":65535", true},
      {longest_name + ":655351", false},
      {std::string(2300, 'h'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.size());
    for (int i = 0; i < 2; ++i) {  // made, then kept
      const Response r = ask(rig, "GET /qr.svg HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
      EXPECT_TRUE(r.has("HTTP/1.1 200 OK"));
      EXPECT_TRUE(r.body == (c.code ? qr_svg("http://" + c.host + "/") : ""));
      EXPECT_EQ(r.body.empty(), !c.code);
    }
  }
}

TEST(HttpServer, DroppingTheRadioWaitsOnlyBrieflyForAListenerThatStoppedReading) {
  ServerRig rig;
  UniqueFd fd = stalled_listener(rig);
  ASSERT_EQ(rig.shared->listener_count, 1u);
  // Until its queue is full and it is cut off, with its writes stuck behind what it does not read.
  publish_until_cut_off(rig);
  ASSERT_EQ(rig.queues(), 0u);
  ASSERT_EQ(rig.shared->listener_count, 1u);

  const auto start = std::chrono::steady_clock::now();
  rig.stop();
  // A short grace for what is queued, not the 10 s write time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(rig.shared->listener_count, 0u);
}
