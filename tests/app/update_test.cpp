// The update-manifest fetch against a small HTTP server on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "main/commands.h"
#include "main/update.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

// Answers every request with one fixed response, or never answers. Keeps the request heads.
class TinyServer {
 public:
  // Checks the update-manifest fetch against TinyServer, a one-thread HTTP server on loopback.
  // TinyServer binds a port the kernel picks and serves one connection at a time. For each one it
  // reads up to the blank line that ends the request head and stores that head for requests(),
  // then answers with its body, a 404, or nothing until it is destroyed. Tests call
  // fetch_update_manifest_from directly with a URL and limits, or go through the check_update
  // command with QUORVINE_UPDATE_URL set before make_app_state and unset right after the call,
  // since that variable is shared by the whole process.
  enum class Mode { Body, NotFound, Silent };

  // The zeroed address has port 0, so bind takes a free port and getsockname reads it back. The
  // serving thread starts last, once fd_ and port_ are set.
  TinyServer(Mode mode, std::string body = {}) : mode_(mode), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks stop_ at least every 50 ms, and Silent mode every 20 ms, so join returns soon.
  // The socket is closed only after join, so serve never polls a closed descriptor.
  ~TinyServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // url("") gives the base without a path; the first test cuts the scheme off it to get host and
  // port.
  std::string url(const char* path = "/latest.json") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, because the serving thread appends to the list.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A short poll timeout lets the loop see stop_ even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // Reads until the end of the head, but gives up after 2 s of silence or when the peer
      // closes. A request body is never read; the client only sends GET.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      // Silent keeps the connection open without writing anything, so the client can only end by
      // its own timeout.
      if (mode_ == Mode::Silent) {
        while (!stop_) std::this_thread::sleep_for(20ms);
      } else {
        std::string status = mode_ == Mode::NotFound ? "404 Not Found" : "200 OK";
        // The 404 page has fixed text, which the tests check never appears in the error.
        std::string body = mode_ == Mode::NotFound ? std::string("<h1>nothing here</h1>") : body_;
        // Content-Length together with Connection: close tells the client where the body ends.
        std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        // Loops over partial sends. MSG_NOSIGNAL turns a hung-up client into an error return
        // instead of SIGPIPE.
        for (size_t sent = 0; sent < out.size();) {
          ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      ::close(c);
    }
  }

  Mode mode_;
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

constexpr const char* PREFIX = "couldn't check for updates: ";

// Each URL here switches the check off rather than failing: an empty URL, an uppercase or
// mixed-case scheme, another scheme, a leading space, and a single slash after the scheme. The
// result is a success holding an empty value, and no request reaches the server.
TEST(UpdateFetch, AddressesThatSwitchTheCheckOff) {
  TinyServer server(TinyServer::Mode::Body, "{}");
  std::string port = server.url("").substr(std::string("http://").size());
  for (std::string url : {std::string(""), "HTTP://" + port + "/latest.json", "Https://" + port,
                          "ftp://" + port, " http://" + port, "http:/" + port, std::string("https:/")}) {
    auto r = fetch_update_manifest_from(url);
    ASSERT_TRUE(r) << url;
    EXPECT_FALSE(*r) << url;
  }
  EXPECT_TRUE(server.requests().empty());

  // Through the environment and the command: an empty value counts as a value.
  setenv("QUORVINE_UPDATE_URL", "", 1);
  auto state = make_app_state();
  // An empty variable counts as set, so the command answers ok with null instead of using its
  // default URL.
  EXPECT_EQ(call_command(*state, "check_update", Json::object()), (CommandAnswer{true, nullptr}));
  unsetenv("QUORVINE_UPDATE_URL");
}

// The body comes back byte for byte, non-ASCII text included. The request must be a GET of the
// path carrying Cache-Control: no-cache.
TEST(UpdateFetch, BodyReturnedUnchangedWithNoCacheHeader) {
  std::string body = R"({"version":"0.5.0","date":"2026-01-02","notes":"- Faster\n- Ünïcode ♪","downloads":{}})";
  TinyServer server(TinyServer::Mode::Body, body);
  setenv("QUORVINE_UPDATE_URL", server.url().c_str(), 1);
  auto state = make_app_state();
  EXPECT_EQ(call_command(*state, "check_update", Json::object()), (CommandAnswer{true, body}));
  unsetenv("QUORVINE_UPDATE_URL");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /latest.json HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << requests[0];

  // Not JSON, invalid UTF-8: returned as text with replacements, otherwise unchanged.
  TinyServer odd(TinyServer::Mode::Body, "  not json \xff\n");
  // The first * unwraps the result and the second the optional. The invalid 0xff byte becomes
  // U+FFFD, and the leading spaces and the newline are kept.
  EXPECT_EQ(**fetch_update_manifest_from(odd.url()), "  not json \uFFFD\n");
}

// A 404 is an error whose text names the status but not the page body, and it does not count as a
// timeout.
TEST(UpdateFetch, FailuresCarryThePrefix) {
  TinyServer missing(TinyServer::Mode::NotFound);
  auto r = fetch_update_manifest_from(missing.url());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(PREFIX)) << r.error().text();
  EXPECT_NE(r.error().text().find("404"), std::string::npos);
  EXPECT_EQ(r.error().text().find("nothing here"), std::string::npos);
  EXPECT_FALSE(r.error().is_timeout());

  // A URL with no host, and a port where nothing listens, both fail at once with text after the
  // prefix, not as a timeout.
  for (const char* url : {"http://", "http://127.0.0.1:1/latest.json"}) {
    auto failed = fetch_update_manifest_from(url);
    ASSERT_FALSE(failed) << url;
    EXPECT_TRUE(failed.error().text().starts_with(PREFIX)) << failed.error().text();
    EXPECT_GT(failed.error().text().size(), std::string(PREFIX).size());
    EXPECT_FALSE(failed.error().is_timeout()) << url;
  }

  // Through the command: a rejection with the same text.
  setenv("QUORVINE_UPDATE_URL", missing.url().c_str(), 1);
  auto state = make_app_state();
  CommandAnswer a = call_command(*state, "check_update", Json::object());
  unsetenv("QUORVINE_UPDATE_URL");
  // Through the command, a failure is a rejection whose value is the error text.
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.value.get<std::string>().starts_with(PREFIX));
}

TEST(UpdateFetch, BodyOfTheLimitIsReturnedOneByteMoreFails) {
  // A limit that is no multiple of the client's read size, so the cut falls inside a read.
  constexpr size_t LIMIT = 100'003;
  std::string exact(LIMIT, 'a');
  TinyServer fits(TinyServer::Mode::Body, exact);
  // 100003 bytes exactly is accepted; one byte more is refused with the exact message checked
  // below.
  auto r = fetch_update_manifest_from(fits.url(), {.max_bytes = LIMIT});
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->size(), LIMIT);

  TinyServer over(TinyServer::Mode::Body, exact + "a");
  auto big = fetch_update_manifest_from(over.url(), {.max_bytes = LIMIT});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().text().starts_with(PREFIX)) << big.error().text();

  EXPECT_EQ(big.error().text(), std::string(PREFIX) + "the response is larger than 100003 bytes");

  // The product's limit is ten mebibytes (moving that much is left out: a sanitizer build on a loaded
  // machine takes longer than the time limit for it).
  EXPECT_EQ(UpdateLimits{}.max_bytes, size_t{10} << 20);
}

// The limit is 300 ms. At least 250 ms must pass, which allows for the client's timer rounding,
// and less than UPDATE_TIMEOUT, which shows the given limit was used instead of the default.
TEST(UpdateFetch, ASilentServerFailsWithATimeOutOnceTheLimitHasPassed) {
  TinyServer silent(TinyServer::Mode::Silent);
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch_update_manifest_from(silent.url(), {.timeout = 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with(PREFIX)) << r.error().text();
  EXPECT_GE(took, 250ms) << "gave up before its limit";  // the client's timer may round by a little
  EXPECT_LT(took, UPDATE_TIMEOUT) << "the given limit holds, not the default";
}

}  // namespace
}  // namespace qv::shell
