#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "online/online.h"
#include "relay_peer.h"
#include "support/manual_clock.h"

namespace qv::online {
namespace {

using namespace std::chrono_literals;
using qv::test::event;
using qv::test::RelayPeer;
using Json = RelayPeer::Json;

const std::string KEY = "k3y-0123456789abcdef0123456789abcdef";
// Bounds on waits for what happens within a second or so on an idle machine; a loaded one still
// meets them, and a passing run never waits them out.
constexpr auto WAIT = 20s;
constexpr auto STOP_WAIT = 10s;
const std::string FORMAT = "MP3 192 kbps \xc2\xb7 48 kHz \xc2\xb7 stereo";

Mp3Chunk chunk(std::vector<uint8_t> bytes) { return std::make_shared<const std::vector<uint8_t>>(std::move(bytes)); }

// run_online on its own thread, with the radio's side of its inputs.
class Client {
 public:
  Client(std::string url, std::string station, std::string key = KEY, std::string name = "Studio") {
    auto [tx, rx] = Channel<Mp3Chunk>::make(CHUNK_QUEUE_CHUNKS);
    chunks = std::move(tx);
    rx_ = std::move(rx);
    settings_ = OnlineSettings{std::move(url), std::move(station), std::move(key)};
    name_ = std::move(name);
  }
  ~Client() {
    stop.set();
    if (manual) manual->advance(std::chrono::hours(1));  // wakes a pause at once
    if (thread_.joinable()) thread_.join();
  }

  // With `manual` set, the attempts are timed and the pauses waited on that clock (which outlives
  // the client).
  void start() {
    thread_ = std::thread([this] {
      run_online(settings_, name_, format, std::move(rx_), status, stop, timing,
                 manual ? static_cast<const TimeSource&>(*manual) : system_time());
      ended = true;
    });
  }

  // Waits for a state that matches; remembers whether Live was ever seen on the way.
  std::optional<OnlineState> wait_state(const std::function<bool(const OnlineState&)>& match,
                                        std::chrono::milliseconds timeout = WAIT) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      OnlineState s = status->state();
      if (s.kind == OnlineState::Kind::Live) seen_live = true;
      if (match(s)) return s;
      std::this_thread::sleep_for(2ms);
    }
  }
  std::optional<OnlineState> wait_retrying(std::chrono::milliseconds timeout = WAIT) {
    return wait_state([](const OnlineState& s) { return s.kind == OnlineState::Kind::Retrying; }, timeout);
  }
  bool wait_live(std::chrono::milliseconds timeout = WAIT) {
    return wait_state([](const OnlineState& s) { return s.kind == OnlineState::Kind::Live; }, timeout).has_value();
  }
  bool wait_listeners(uint64_t n, std::chrono::milliseconds timeout = WAIT) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (status->listeners.load() == n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Stops the client and waits for its thread to end.
  bool stop_and_wait(std::chrono::milliseconds timeout = STOP_WAIT) {
    stop.set();
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return ended;
  }

  std::optional<ChunkSender> chunks;
  std::shared_ptr<SharedText> format = std::make_shared<SharedText>();
  std::shared_ptr<OnlineStatus> status = std::make_shared<OnlineStatus>();
  StopFlag stop;
  std::atomic<bool> ended{false};
  bool seen_live = false;
  RelayTiming timing;
  test::ManualClock* manual = nullptr;

 private:
  OnlineSettings settings_;
  std::string name_;
  ChunkReceiver rx_;
  std::thread thread_;
};

TEST(RelayClient, LinkCarriesFormatChunksAndListenerCountsThenReconnectsAndStops) {
  auto peer = RelayPeer::start(KEY);
  ASSERT_TRUE(peer);
  Client client(fmt::format("http://127.0.0.1:{}/base/path", peer->port()), "abc123", KEY, "Studio \"A\"");
  for (uint8_t i = 0; i < 3; ++i) client.chunks->try_send(chunk({0xee, i}));  // stale before the link
  client.start();

  auto up = peer->wait_for(event("upgrade"));
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["path"], "/abc123/source");
  EXPECT_EQ((*up)["host"], fmt::format("127.0.0.1:{}", peer->port()));
  EXPECT_EQ((*up)["agent"], "quorvine/0.4.0");
  EXPECT_EQ((*up)["auth_ok"], true);
  ASSERT_TRUE(client.wait_live());

  // The name-and-format message comes first, even with no format yet, and again on a change.
  auto first = peer->wait_for(event("text"));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["text"], R"({"name":"Studio \"A\"","format":""})");
  client.format->set(FORMAT);
  auto texts_now = [&] { return peer->events_of("text").size(); };
  auto second = peer->wait_for(event("text"), WAIT, peer->events().size());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["text"], name_format_message("Studio \"A\"", FORMAT));

  client.chunks->try_send(chunk({1, 2, 3}));
  client.chunks->try_send(chunk({4, 5}));
  ASSERT_TRUE(peer->wait_count("binary", 2));
  std::vector<std::string> binaries;
  for (auto& e : peer->events_of("binary")) binaries.push_back(e["hex"]);
  EXPECT_EQ(binaries, (std::vector<std::string>{"010203", "0405"})) << "stale chunks are never sent";

  peer->command({{"cmd", "send"}, {"text", R"({"listeners": 12})"}});
  EXPECT_TRUE(client.wait_listeners(12));
  peer->command({{"cmd", "send"}, {"text", R"({"listeners":"5"})"}});
  peer->command({{"cmd", "send"}, {"text", "no count here"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.status->listeners.load(), 12u);
  EXPECT_EQ(texts_now(), 2u) << "the format message is sent only when it changes";

  // A close with a reason: Retrying with exactly that reason, count back to 0, then a new link.
  peer->command({{"cmd", "close"}, {"code", 4000}, {"reason", "station moved"}});
  auto retry = client.wait_retrying();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->problem, "station moved");
  EXPECT_EQ(client.status->listeners.load(), 0u);

  auto reopened = peer->wait_for([](const Json& e) { return e.value("ev", "") == "open" && e["id"] == 2; });
  ASSERT_TRUE(reopened) << "no new link after the pause";
  ASSERT_TRUE(client.wait_live());
  auto again = peer->wait_for([](const Json& e) { return e.value("ev", "") == "text" && e["id"] == 2; });
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["text"], name_format_message("Studio \"A\"", FORMAT));
  peer->command({{"cmd", "send"}, {"text", R"({"listeners": 3})"}});
  ASSERT_TRUE(client.wait_listeners(3));

  // Stopping while live: one close message without code or reason, the count back to 0.
  ASSERT_TRUE(client.stop_and_wait());
  auto closed = peer->wait_for([](const Json& e) { return e.value("ev", "") == "close" && e["id"] == 2; });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1005) << "no status code";
  EXPECT_EQ((*closed)["reason"], "");
  EXPECT_EQ(client.status->listeners.load(), 0u);
  EXPECT_EQ(client.status->state(), OnlineState::live()) << "stopping leaves the state as it was";
  EXPECT_EQ(peer->events_of("upgrade").size(), 2u);
}

TEST(RelayClient, FailedAttemptsGiveTheirTexts) {
  auto peer = RelayPeer::start(KEY);
  ASSERT_TRUE(peer);
  const std::string base = fmt::format("http://127.0.0.1:{}", peer->port());
  struct Case {
    std::string url, station, key, want;
  };
  const std::vector<Case> cases = {
      {base, "abc123", "another-key-0123456789abcdef0123456789", "this link belongs to another computer"},
      {base, "busy", KEY, "the relay said 500: busy"},
      {base, "blank", KEY, "the relay said 500"},
      {"ftp://127.0.0.1", "abc123", KEY, "relay address should start with https://: ftp://127.0.0.1"},
  };
  size_t reached = 0;  // attempts that reached the peer so far
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    test::ManualClock clock;  // stands still: the pause never ends by itself
    Client client(c.url, c.station, c.key);
    client.manual = &clock;
    client.start();
    auto state = client.wait_retrying();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->problem, c.want);
    EXPECT_FALSE(client.seen_live);
    EXPECT_EQ(state->problem.find("another-key"), std::string::npos);

    // The peer noted the request before it answered, so its event is on the way: read up to here.
    peer->sync();
    size_t attempts = peer->events_of("upgrade").size();
    if (c.url == base) ++reached;
    EXPECT_EQ(attempts, reached) << "one attempt, then the pause";

    // Stopping during the pause ends the thread at its next look at the flag, 100 ms on, without
    // another attempt.
    ASSERT_TRUE(clock.next_wake()) << "no pause after the failure";
    client.stop.set();
    clock.advance(100ms);
    EXPECT_TRUE(client.stop_and_wait());
    peer->sync();
    EXPECT_EQ(peer->events_of("upgrade").size(), attempts);
  }

  // Nothing listens on port 1 of the loopback address.
  Client refused("http://127.0.0.1:1", "abc123");
  refused.start();
  auto state = refused.wait_retrying();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->problem.starts_with("can't reach 127.0.0.1: ")) << state->problem;
}

TEST(RelayClient, LinkEndedWithoutReasonSaysTheRelayClosedIt) {
  auto peer = RelayPeer::start(KEY);
  ASSERT_TRUE(peer);
  Client client(fmt::format("http://127.0.0.1:{}", peer->port()), "abc123");
  client.start();
  ASSERT_TRUE(peer->wait_for(event("text")));
  peer->command({{"cmd", "close"}});
  auto state = client.wait_retrying();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->problem, "the relay closed the connection");

  // The radio going away closes the chunk queue, which ends the link the same way.
  ASSERT_TRUE(client.wait_live());
  client.status->set_state(OnlineState::connecting());
  client.chunks.reset();
  state = client.wait_retrying();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->problem, "the relay closed the connection");
}

TEST(RelayClient, AKeyWithATabIsSentAsWritten) {
  const std::string key = "k3y-0123456789abcdef\t0123456789abcdef";
  auto peer = RelayPeer::start(key);
  ASSERT_TRUE(peer);
  Client client(fmt::format("http://127.0.0.1:{}", peer->port()), "abc123", key);
  client.start();
  auto up = peer->wait_for(event("upgrade"));
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["auth_ok"], true);
  EXPECT_TRUE(client.wait_live());
}

TEST(RelayClient, RelayThatNeverAnswersTimesOut) {
  // A listening socket that is never accepted: the connection is made, the handshake gets no answer.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Client client(fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)), "abc123");
  client.timing.io_timeout = 1s;
  auto started = std::chrono::steady_clock::now();
  client.start();
  auto state = client.wait_retrying();
  ASSERT_TRUE(state);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << "gave up before its time-out";
  EXPECT_TRUE(state->problem.starts_with("couldn't connect to the relay: ")) << state->problem;
  EXPECT_NE(state->problem.find("timed out"), std::string::npos) << state->problem;
  EXPECT_TRUE(client.stop_and_wait());
  close(fd);
}

TEST(RelayClient, RelayThatStopsTakingDataEndsTheLinkWithATimeOut) {
  auto peer = RelayPeer::start(KEY);
  ASSERT_TRUE(peer);
  Client client(fmt::format("http://127.0.0.1:{}", peer->port()), "abc123");
  client.timing.io_timeout = 500ms;
  client.start();
  ASSERT_TRUE(peer->wait_for(event("text")));
  peer->command({{"cmd", "stall"}});

  // Chunks keep coming, as from the encoder, until the socket buffers are full and a write is stuck.
  std::vector<Mp3Chunk> offered;  // taken by the queue
  std::optional<OnlineState> state;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!state && std::chrono::steady_clock::now() < until) {
    auto c = chunk(std::vector<uint8_t>(16 * 1024, 0x55));
    if (client.chunks->try_send(c)) offered.push_back(std::move(c));
    state = client.wait_retrying(2ms);
  }
  ASSERT_TRUE(state) << "the stuck write never ended the link";
  EXPECT_EQ(state->problem, "the relay stopped taking data: timed out after 0.5 s");
  // What the link took off the queue (and let go) went into the sockets: it must be little, since
  // at the encoder's rate every megabyte held there is 40 s of audio nobody hears before the time-out.
  size_t taken = 0;
  for (const auto& c : offered) taken += c.use_count() == 1 ? c->size() : 0;
  EXPECT_LT(taken, 1024u * 1024) << "bytes buffered before the write blocked";
  EXPECT_TRUE(client.stop_and_wait());
}

TEST(RelayClient, EveryHandshakeSendsAFreshKey) {
  auto peer = RelayPeer::start(KEY);
  ASSERT_TRUE(peer);
  const OnlineSettings settings{fmt::format("http://127.0.0.1:{}", peer->port()), "busy", KEY};

  // Attempts one after another from one thread, as the relay thread makes them over its life (the
  // handshake's random source may be per thread); the relay refuses each at once.
  constexpr size_t ATTEMPTS = 12;
  std::vector<StopFlag> stops(ATTEMPTS);
  std::thread maker([&] {
    for (const auto& stop : stops) {
      auto [tx, rx] = Channel<Mp3Chunk>::make(CHUNK_QUEUE_CHUNKS);
      run_online(settings.clone(), "Studio", std::make_shared<SharedText>(), std::move(rx),
                 std::make_shared<OnlineStatus>(), stop);
    }
  });
  // Each run ends after its first attempt: its flag is set once the relay has seen the request.
  for (size_t i = 0; i < ATTEMPTS; ++i) {
    EXPECT_TRUE(peer->wait_count("upgrade", i + 1));
    stops[i].set();
  }
  maker.join();

  auto ups = peer->events_of("upgrade");
  ASSERT_GE(ups.size(), ATTEMPTS);
  std::set<std::string> keys;
  for (const auto& up : ups) {
    std::string key = up["ws_key"];
    EXPECT_EQ(key.size(), 24u) << "16 bytes in base64: " << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), ups.size()) << "a handshake key was sent twice";
}

// A relay peer and a client whose attempts are timed and pauses waited on a clock the test moves.
class ClockedRelay : public ::testing::Test {
 protected:
  void start(const std::string& station) {
    peer = RelayPeer::start(KEY);
    ASSERT_TRUE(peer);
    client.emplace(fmt::format("http://127.0.0.1:{}", peer->port()), station);
    client->manual = &clock;
    client->start();
  }
  // Moves the clock to `at` and waits until the client pauses again, so that an attempt the move let
  // start has failed by then; the attempts the peer has seen.
  size_t attempts_after_move(Instant at) {
    clock.set(at);
    EXPECT_TRUE(clock.next_wake()) << "the client did not pause again";
    peer->sync();
    return peer->events_of("upgrade").size();
  }

  test::ManualClock clock;
  std::unique_ptr<RelayPeer> peer;
  std::optional<Client> client;  // stopped first: its pause wakes on the clock
};

TEST_F(ClockedRelay, PausesGrowBetweenFailedAttempts) {
  start("busy");
  ASSERT_TRUE(clock.next_wake()) << "no pause after the first refusal";
  // The clock stands still during each refused attempt: every pause runs from the attempt's start.
  Instant last = clock.now();
  size_t seen = 1;
  for (auto pause : {1s, 2s, 4s, 8s, 15s, 15s}) {
    SCOPED_TRACE(fmt::format("attempt {}, after {} s", seen + 1, pause.count()));
    EXPECT_EQ(attempts_after_move(last + pause - 1ms), seen) << "too early";
    EXPECT_EQ(attempts_after_move(last + pause), seen + 1) << "not on time";
    last += pause;
    ++seen;
  }
}

TEST_F(ClockedRelay, PauseAfterALongLinkIsOneSecond) {
  start("abc123");
  // The pause after link `id` that lasted `length` by the clock: the next attempt comes no sooner.
  auto pause_after = [&](int id, Clock::duration length, std::chrono::seconds pause) {
    SCOPED_TRACE(fmt::format("link {}", id));
    ASSERT_TRUE(peer->wait_for([id](const Json& e) { return e.value("ev", "") == "text" && e["id"] == id; }));
    clock.advance(length);
    peer->command({{"cmd", "close"}});
    ASSERT_TRUE(clock.next_wake()) << "no pause after the link";
    const Instant ended = clock.now();
    EXPECT_EQ(attempts_after_move(ended + pause - 1ms), size_t(id)) << "too early";
    clock.set(ended + pause);
    EXPECT_TRUE(peer->wait_count("upgrade", id + 1)) << "not on time";
  };
  pause_after(1, 0s, 1s);   // a short link counts as a failure: the next pause would be 2 s
  pause_after(2, 40s, 1s);  // but a link of more than 30 s starts the sequence again
  pause_after(3, 30s, 2s);  // exactly 30 s is short
}

// A test CA and server certificates, made with the openssl tool, and the CA trusted by this
// process through SSL_CERT_FILE (read when the first secure attempt builds the TLS set-up).
class SecureRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv-relay-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n";
    for (std::string ca : {"trusted", "unknown"}) {
      run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=qv-{0}-ca -keyout {0}-ca.key -out {0}-ca.pem",
                      ca));
      run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
                      "-keyout {0}-srv.key -out {0}-srv.csr",
                      ca));
      run(fmt::format("openssl x509 -req -in {0}-srv.csr -CA {0}-ca.pem -CAkey {0}-ca.key -CAcreateserial "
                      "-days 2 -extfile ext.cnf -out {0}-srv.pem",
                      ca));
    }
    setenv("SSL_CERT_FILE", (dir_ / "trusted-ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }
  static void run(const std::string& cmd) {
    ASSERT_EQ(std::system(fmt::format("cd {} && {} >/dev/null 2>&1", dir_.string(), cmd).c_str()), 0) << cmd;
  }
  static std::unique_ptr<RelayPeer> peer_signed_by(const std::string& ca) {
    return RelayPeer::start(KEY, (dir_ / (ca + "-srv.pem")).string(), (dir_ / (ca + "-srv.key")).string());
  }
  static inline std::filesystem::path dir_;
};

TEST_F(SecureRelay, VerifiedCertificateGoesLive) {
  auto peer = peer_signed_by("trusted");
  ASSERT_TRUE(peer);
  Client client(fmt::format("https://localhost:{}", peer->port()), "abc123");
  client.start();
  ASSERT_TRUE(client.wait_live()) << client.status->state().problem;
  auto up = peer->wait_for(event("upgrade"));
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["host"], fmt::format("localhost:{}", peer->port()));
  EXPECT_EQ((*up)["auth_ok"], true);
  ASSERT_TRUE(peer->wait_for(event("text")));
  client.chunks->try_send(chunk({9, 8, 7}));
  auto bin = peer->wait_for(event("binary"));
  ASSERT_TRUE(bin);
  EXPECT_EQ((*bin)["hex"], "090807");
  ASSERT_TRUE(client.stop_and_wait());
  auto closed = peer->wait_for(event("close"));
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1005);
}

TEST_F(SecureRelay, ALinkTheRelayBreaksIsRetriedWithWhatBrokeIt) {
  auto peer = peer_signed_by("trusted");
  ASSERT_TRUE(peer);
  // The client answers each with a close message; the relay's own close message then comes after
  // the client's TLS close, which must not stand for the cause.
  const std::vector<std::pair<RelayPeer::Json, std::string>> cases = {
      {{{"cmd", "big"}, {"bytes", 2 * 1024 * 1024}}, "The WebSocket message exceeded the locally configured limit"},
      {{{"cmd", "raw"}, {"hex", "f300"}}, "The WebSocket frame contained an illegal opcode"},
  };
  for (const auto& [cmd, cause] : cases) {
    SCOPED_TRACE(cmd.dump());
    Client client(fmt::format("https://localhost:{}", peer->port()), "abc123");
    client.start();
    ASSERT_TRUE(client.wait_live()) << client.status->state().problem;
    peer->command(cmd);
    auto state = client.wait_retrying();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->problem, cause);
  }
}

TEST_F(SecureRelay, CertificateThatDoesNotVerifyNeverGoesLive) {
  auto trusted = peer_signed_by("trusted");
  auto unknown = peer_signed_by("unknown");
  ASSERT_TRUE(trusted && unknown);
  const std::vector<std::pair<std::string, RelayPeer*>> cases = {
      {fmt::format("https://127.0.0.1:{}", trusted->port()), trusted.get()},  // name not in the certificate
      {fmt::format("https://localhost:{}", unknown->port()), unknown.get()},  // issuer not trusted
  };
  for (const auto& [url, peer] : cases) {
    SCOPED_TRACE(url);
    Client client(url, "abc123");
    client.start();
    auto state = client.wait_retrying();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->problem.starts_with("couldn't connect to the relay: ")) << state->problem;
    EXPECT_FALSE(client.seen_live);
    EXPECT_TRUE(peer->events_of("upgrade").empty()) << "the request never reaches an unverified relay";
  }
}

}  // namespace
}  // namespace qv::online
