// The browser radio against real clients (curl, ffmpeg) across a lab network link, and its port
// choice.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

#include "radio/radio.h"
#include "radio/radio_lab.h"
#include "support/lab.h"
#include "support/wait.h"

using namespace qv::radio;
using qv::radio::testing::RadioLab;
using namespace std::chrono_literals;

namespace {

// Binds the port on all addresses and listens, so Radio::start finds it taken until the caller
// closes the returned descriptor.
int take_port(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ADD_FAILURE() << "port " << port;
  return fd;
}

// Power of one frequency in a signal (Goertzel).
double power_at(const std::vector<float>& x, double hz, double rate) {
  // k = 2·cos(2π·hz/rate) drives the recurrence over every sample. The closing expression is the
  // squared magnitude at hz alone, with no full transform.
  const double k = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

}  // namespace

TEST(RadioPorts, FallsBackToTheNextFreePortAndFailsWhenAllTenAreTaken) {
  qv::lab::Lab lab;
  auto& host = lab.add_host("radio");
  auto& other = lab.add_host("peer");
  lab.link(host, other);
  qv::lab::run_in(host, [&] {
    // With 8000 and 8001 held, starting at 8000 has to move on, and the first free port is 8002.
    std::vector<int> taken{take_port(8000), take_port(8001)};
    {
      auto radio = Radio::start(uint16_t{8000}, std::nullopt, "Kitchen");
      ASSERT_TRUE(radio) << radio.error().text();
      EXPECT_EQ(radio->port(), 8002);
      EXPECT_EQ(radio->page_urls(), std::vector<std::string>{"http://" + host.address() + ":8002"});
    }
    // The first radio has left its scope and released 8002. Now all of 8000–8009 are held, so
    // start fails and names the whole range.
    for (uint16_t p = 8002; p <= 8009; ++p) taken.push_back(take_port(p));
    auto refused = Radio::start(uint16_t{8000}, std::nullopt, "Kitchen");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "ports 8000–8009 are all in use");
    for (int fd : taken) ::close(fd);

    // Going live without a local server: no addresses, the relay link is reported.
    auto relay_only = Radio::start(std::nullopt, qv::online::OnlineSettings{"http://127.0.0.1:9", "station1", std::string(32, 'k')}, "Kitchen");
    ASSERT_TRUE(relay_only) << relay_only.error().text();
    EXPECT_TRUE(relay_only->page_urls().empty());
    EXPECT_EQ(relay_only->port(), std::nullopt);
    auto info = relay_only->online();
    ASSERT_TRUE(info);
    // The reported link joins the relay base URL and the station name.
    EXPECT_EQ(info->url, "http://127.0.0.1:9/station1");
    EXPECT_EQ(info->listeners, 0u);
  });
}

TEST(RadioClients, CurlSeesEveryRouteAndFfmpegHearsTheTone) {
  RadioLab lab("Tom & \"Jerry\"\n<b>");
  ASSERT_TRUE(lab.wait_live());
  const std::string& base = lab.base();

  struct Case {
    std::string args, first_line;
  };
  // Path matching is case-sensitive, so /INDEX.html is 404. favicon.ico gets an empty 204. The -I
  // cases send HEAD, including one for the stream.
  for (const Case& c : {Case{"-i " + base + "/", "HTTP/1.1 200 OK"}, Case{"-i " + base + "/index.html", "HTTP/1.1 200 OK"},
                        Case{"-i " + base + "/qr.svg", "HTTP/1.1 200 OK"}, Case{"-i " + base + "/status.json", "HTTP/1.1 200 OK"},
                        Case{"-i " + base + "/favicon.ico", "HTTP/1.1 204 No Content"},
                        Case{"-i " + base + "/fonts/mono.woff2", "HTTP/1.1 200 OK"},
                        Case{"-i " + base + "/fonts/archivo.woff2", "HTTP/1.1 200 OK"},
                        Case{"-i " + base + "/INDEX.html", "HTTP/1.1 404 Not Found"},
                        Case{"-I " + base + "/stream.mp3", "HTTP/1.1 200 OK"}, Case{"-I " + base + "/", "HTTP/1.1 200 OK"}}) {
    const std::string out = lab.client("curl -s --max-time 5 " + c.args);
    EXPECT_TRUE(out.starts_with(c.first_line + "\r\n")) << c.args << "\n" << out.substr(0, 300);
  }
  EXPECT_EQ(lab.radio().listener_count(), 0u) << "HEAD registers no listener";

  const std::string status = lab.client("curl -s --max-time 5 " + base + "/status.json");
  EXPECT_EQ(status, R"({"name":"Tom & \"Jerry\"\u000a<b>","format":"MP3 192 kbps · 48 kHz · stereo","listeners":0,"live":true})");
  const std::string page = lab.client("curl -s --max-time 5 " + base + "/");
  EXPECT_NE(page.find("<title>Tom &amp; &quot;Jerry&quot;\n&lt;b&gt; · quorvine</title>"), std::string::npos);
  // Without a Host line the QR code links to the address the client connected to.
  const std::string authority = base.substr(7);
  EXPECT_EQ(lab.client("curl -s --max-time 5 -H 'Host:' " + base + "/qr.svg"), qr_svg("http://" + authority + "/"));
  const std::string icy = lab.client("curl -s --max-time 5 -I " + base + "/live.mp3");
  EXPECT_NE(icy.find("icy-name: Tom & \"Jerry\" <b>\r\n"), std::string::npos) << icy;

  // Only a unique file name is needed; ffmpeg's -y overwrites the file.
  char raw[] = "/tmp/qv-radio-XXXXXX";
  const int fd = mkstemp(raw);
  ::close(fd);
  // Decodes 3 s of the stream to 48 kHz mono raw 32-bit floats.
  lab.client(std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -t 3 -i ") + base +
             "/stream.mp3 -f f32le -ac 1 -ar 48000 " + raw);
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> pcm;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) pcm.push_back(v);
  std::remove(raw);
  ASSERT_GT(pcm.size(), 48000u * 2) << "at least two seconds decoded";
  // Only the last second is checked. Power at 440 Hz must exceed 1000 times the power at 1000 Hz
  // and at 220 Hz.
  const std::vector<float> tail(pcm.end() - 48000, pcm.end());
  const double tone = power_at(tail, 440, 48000);
  EXPECT_GT(tone, 1000 * power_at(tail, 1000, 48000));
  EXPECT_GT(tone, 1000 * power_at(tail, 220, 48000));
}

TEST(RadioClients, TwoHundredListenersThenTooMany) {
  RadioLab lab;
  ASSERT_TRUE(lab.wait_live());
  const std::string addr = lab.base().substr(7, lab.base().rfind(':') - 7);
  const uint16_t port = *lab.radio().port();
  // Raw stream connections from the client namespace.
  auto open_stream = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /stream HTTP/1.1\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    char buf[48] = {};
    ::recv(fd, buf, 40, MSG_WAITALL);
    return std::pair{fd, std::string(buf)};
  };
  // Polls for up to 500 × 10 ms = 5 s and returns the last count, whether or not it reached n.
  auto wait_count = [&](uint64_t n) {
    for (int i = 0; i < 500 && lab.radio().listener_count() != n; ++i) std::this_thread::sleep_for(10ms);
    return lab.radio().listener_count();
  };
  std::vector<int> fds;
  qv::lab::NetnsScope in_client(lab.client_host());
  for (int i = 0; i < 200; ++i) {
    auto [fd, head] = open_stream();
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << i << " " << head;
    fds.push_back(fd);
  }
  EXPECT_EQ(wait_count(200), 200u);
  // The 201st stream is refused with 503, so 200 is the cap.
  auto [refused_fd, refused] = open_stream();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable")) << refused;
  ::close(refused_fd);
  ::close(fds.back());
  fds.pop_back();
  // The closed listener is noticed at its next failed write.
  EXPECT_EQ(wait_count(199), 199u);
  // Closing one listener frees its slot for a new stream.
  auto [again_fd, again] = open_stream();
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK")) << again;
  fds.push_back(again_fd);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(wait_count(0), 0u);
}

TEST(RadioClients, BurstOf300StreamRequestsGivesExactly200Streams) {
  // Client and server sockets share this process: make room for both.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  // Raises the soft limit to 2048, capped by the hard limit, for 300 client sockets plus the
  // server's own.
  if (nofile.rlim_cur < 2048) {
    nofile.rlim_cur = std::min<rlim_t>(2048, nofile.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  RadioLab lab;
  ASSERT_TRUE(lab.wait_live());
  const std::string addr = lab.base().substr(7, lab.base().rfind(':') - 7);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*lab.radio().port());
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);

  constexpr size_t burst = 300;
  std::vector<pollfd> fds;
  {
    qv::lab::NetnsScope in_client(lab.client_host());
    for (size_t i = 0; i < burst; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0);
      const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
      fds.push_back({fd, POLLOUT, 0});
    }
  }
  // Every connection established first, then all requests at once.
  size_t connected = 0;
  // A socket counts once POLLOUT is seen. Its events are then cleared so poll stops watching it
  // and it stays counted in later rounds. The loop gives up after 10 s.
  for (auto until = std::chrono::steady_clock::now() + 10s; connected < burst && std::chrono::steady_clock::now() < until;) {
    ::poll(fds.data(), fds.size(), 100);
    connected = 0;
    for (auto& p : fds) {
      if (p.revents & POLLOUT) p.events = 0;
      if (p.events == 0) ++connected;
    }
  }
  ASSERT_EQ(connected, burst);
  const std::string req = "GET /stream.mp3 HTTP/1.1\r\n\r\n";
  // Requests go out only after every connection exists, so the server sees all 300 at nearly the
  // same time.
  for (const auto& p : fds) ASSERT_EQ(::send(p.fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));

  size_t streams = 0, refused = 0;
  for (const auto& p : fds) {
    ::fcntl(p.fd, F_SETFL, 0);
    timeval tv{10, 0};
    ::setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[17] = {};
    ::recv(p.fd, buf, 16, MSG_WAITALL);
    const std::string status(buf);
    if (status == "HTTP/1.1 200 OK\r") ++streams;
    else if (status == "HTTP/1.1 503 Ser") ++refused;
    else ADD_FAILURE() << status;
  }
  // Exactly 200 are served and the other 100 refused, never more than the cap even under a burst.
  EXPECT_EQ(streams, 200u);
  EXPECT_EQ(refused, 100u);
  EXPECT_EQ(lab.radio().listener_count(), 200u);
  for (const auto& p : fds) ::close(p.fd);
  // Once all sockets close, the count must fall to zero within 10 s.
  EXPECT_TRUE(qv::test::wait_for([&] { return lab.radio().listener_count() == 0; }, 10s));
}

TEST(RadioClients, DroppingTheRadioEndsStreamsAndClosesTheServer) {
  qv::lab::Lab lab;
  auto& host = lab.add_host("radio");
  qv::lab::run_in(host, [&] {
    auto started = Radio::start(uint16_t{8000}, std::nullopt, "Kitchen");
    ASSERT_TRUE(started) << started.error().text();
    // Holding the radio in an optional lets reset() destroy it at a chosen moment, so the teardown
    // can be timed.
    std::optional<Radio> radio(std::move(*started));
    const std::vector<float> packet(2 * BLOCK_FRAMES, 0.1f);
    // Pushes ten blocks of constant 0.1 stereo samples at 48 kHz.
    for (int i = 0; i < 10; ++i) radio->push(48000, 2, packet);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /stream.mp3 HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    // Waits up to 5 s for the connection to count as a listener.
    for (int i = 0; i < 500 && radio->listener_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(radio->listener_count(), 1u);

    const auto start = std::chrono::steady_clock::now();
    radio.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "encoder and server threads end promptly";
    char buf[4096];
    ssize_t got;
    // Drains until recv returns 0 for an orderly close, or −1 on error or the 5 s timeout; only 0
    // passes.
    while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(got, 0) << "the stream ends with the connection closed";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ::close(fd);

    // After teardown, a connect to port 8000 on loopback must fail.
    const int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::connect(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "nothing listens any more";
    ::close(again);
  });
}
