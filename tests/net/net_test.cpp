/*
 * Tests the networking helpers on the host itself: parsing addresses and host:port text, address
 * order, adapter labels, local and broadcast lists computed from given adapter lists, the computer
 * name, UDP socket binding and receiving, and find_sender waiting for announces on a loopback
 * port. Pure functions are checked against tables of cases. Socket tests get a port by binding
 * port 0, letting that socket close, then binding the number again. find_sender runs on another
 * thread through std::async while the test watches /proc/net/udp until the port is bound, and only
 * then sends announces to it.
 */
#include "net/net.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qv::net {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result, so it is only given literals that parse.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// The canonical text shows the port parse_from chose, including the default when none was written.
std::optional<std::string> from_text(const std::string& text) {
  auto addr = parse_from(text);
  if (!addr) return std::nullopt;
  return addr->to_string();
}

TEST(ParseFrom, Cases) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // A bare address gets port 47801; a name with neither dot nor colon, like "studio", is refused
  // instead of resolved.
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5:47801"},
      {"10.0.0.5:6000", "10.0.0.5:6000"},
      {"", std::nullopt},
      {"studio", std::nullopt},
      {"fe80::1", "[fe80::1]:47801"},
      {"[fe80::1]:5000", "[fe80::1]:5000"},
      {"[fe80::1%3]:5000", "[fe80::1%3]:5000"},
      // Host names (with a dot or colon) go to the resolver; localhost is in the hosts file.
      {"localhost:7000", "127.0.0.1:7000"},
      {"localhost:+7000", "127.0.0.1:7000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_text(c.text), c.want) << "text '" << c.text << "'";
  }
}

// What goes to the resolver (names that would need DNS are resolved in the lab test).
TEST(ParseFrom, HostAndPortSplit) {
  using HP = std::pair<std::string, uint16_t>;
  // A trailing ":digits" splits off only when it reads as 0..65535 with an optional plus;
  // otherwise the whole text stays the host with port 47801, e.g. "a:b:6000" gives ("a:b", 6000)
  // but "studio.local:70000" stays whole.
  const std::pair<const char*, HP> cases[] = {
      {"studio.local:7000", {"studio.local", 7000}},
      {"studio.local:+7000", {"studio.local", 7000}},
      {"studio.local:007000", {"studio.local", 7000}},
      {"studio.local:0", {"studio.local", 0}},
      {"studio.local:65535", {"studio.local", 65535}},
      {"studio.local:abc", {"studio.local:abc", 47801}},
      {"studio.local:70000", {"studio.local:70000", 47801}},
      {"studio.local:", {"studio.local:", 47801}},
      {"studio.local:+", {"studio.local:+", 47801}},
      {"studio.local:-1", {"studio.local:-1", 47801}},
      {"studio.local", {"studio.local", 47801}},
      {"a:b:6000", {"a:b", 6000}},
      {" studio.local:7000", {" studio.local", 7000}},  // taken unchanged: no trimming
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_host_port(text), want) << text;
}

TEST(SocketAddr, ParseAndOrder) {
  EXPECT_FALSE(SocketAddr::parse("10.0.0.5"));
  EXPECT_FALSE(SocketAddr::parse("10.0.0.5:65536"));
  // Without brackets the last group cannot be told from a port; an IPv4 address in brackets is
  // refused too.
  EXPECT_FALSE(SocketAddr::parse("fe80::1:5000"));  // IPv6 needs brackets
  EXPECT_FALSE(SocketAddr::parse("[10.0.0.5]:5000"));
  // IPv4 before IPv6; by address as a number, then port.
  auto a = *SocketAddr::parse("9.1.1.1:9");
  auto b = *SocketAddr::parse("10.0.0.1:1");
  auto c = *SocketAddr::parse("10.0.0.1:2");
  auto d = *SocketAddr::parse("[::1]:1");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  // Address is compared before port, so ::1 port 2 precedes ::2 port 1.
  EXPECT_LT(*SocketAddr::parse("[::1]:2"), *SocketAddr::parse("[::2]:1"));
}

// Wired and wireless names collapse to "Ethernet" or "Wi-Fi" with any number dropped; names not
// recognised, like docker0 or Bridge, come back unchanged.
TEST(InterfaceLabel, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"Wi-Fi", "Wi-Fi"},
      {"Ethernet 3", "Ethernet"},
      {"en0", "Ethernet"},
      {"vEthernet (WSL)", "Ethernet"},
      {"Local Area Connection* 2", "Local Area Connection* 2"},
      {"Wireless LAN", "Wi-Fi"},
      {"Thunderbolt Bridge", "Thunderbolt"},
      {"AirPort", "Wi-Fi"},
      {"WLAN", "Wi-Fi"},
      {"eth0", "Ethernet"},
      {"enp3s0", "Ethernet"},
      {"wlan0", "Wi-Fi"},
      {"wlp2s0", "Wi-Fi"},
      {"docker0", "docker0"},
      {"Bridge", "Bridge"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(interface_label(name), want) << name;
}

// Covers loopback, one address on two adapters, link-local, an adapter without broadcast and an
// IPv6 address.
std::vector<AdapterAddress> sample_adapters() {
  return {
      {"lo", ip("127.0.0.1"), std::nullopt},
      {"eth0", ip("192.168.1.20"), ip("192.168.1.255")},
      {"wlan0", ip("10.0.0.1"), ip("10.0.0.255")},
      {"wlan1", ip("10.0.0.1"), ip("10.0.0.255")},  // one address on two adapters
      {"eth1", ip("169.254.10.20"), ip("169.254.255.255")},
      {"tun0", ip("9.1.1.1"), std::nullopt},  // no broadcast: not reachable that way
      {"eth2", ip("9.1.1.2"), ip("9.1.1.255")},
      {"eth0", ip("fe80::1"), std::nullopt},
  };
}

std::vector<std::string> texts(const std::vector<IpAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

TEST(Addresses, LocalAndBroadcastFromAdapterLists) {
  auto adapters = sample_adapters();
  EXPECT_EQ(texts(local_ipv4_addrs(adapters)), (std::vector<std::string>{"9.1.1.2", "10.0.0.1", "192.168.1.20"}));
  EXPECT_EQ(texts(broadcast_addrs(adapters)),
            (std::vector<std::string>{"9.1.1.255", "10.0.0.255", "169.254.255.255", "192.168.1.255"}));

  std::vector<AdapterAddress> loopback_only = {{"lo", ip("127.0.0.1"), std::nullopt},
                                               {"lo", ip("::1"), std::nullopt}};
  EXPECT_TRUE(local_ipv4_addrs(loopback_only).empty());
  EXPECT_EQ(texts(broadcast_addrs(loopback_only)), (std::vector<std::string>{"255.255.255.255"}));
  EXPECT_EQ(texts(broadcast_addrs({})), (std::vector<std::string>{"255.255.255.255"}));
}

TEST(Addresses, SystemListHasLoopbackAndNoBroadcastForIt) {
  auto adapters = list_adapter_addresses();
  ASSERT_TRUE(adapters) << adapters.error().text();
  bool saw_loopback = false;
  for (const auto& a : *adapters) {
    if (a.addr == ip("127.0.0.1")) {
      saw_loopback = true;
      EXPECT_FALSE(a.broadcast);
    }
  }
  EXPECT_TRUE(saw_loopback);
  // The system's own list obeys the same exclusions.
  for (const auto& a : local_ipv4_addrs()) EXPECT_FALSE(a.is_loopback() || a.is_link_local());
  EXPECT_FALSE(broadcast_addrs().empty());
}

TEST(PeerLink, ThisComputer) {
  auto adapters = sample_adapters();
  EXPECT_EQ(peer_link(ip("127.0.0.1"), adapters), "This computer");
  // The whole 127/8 range counts as this computer, not only 127.0.0.1.
  EXPECT_EQ(peer_link(ip("127.8.9.10"), adapters), "This computer");
  EXPECT_EQ(peer_link(ip("::1"), adapters), "This computer");
  EXPECT_EQ(peer_link(ip("192.168.1.20"), adapters), "This computer");
  EXPECT_EQ(peer_link(ip("fe80::1"), adapters), "This computer");
  // An IPv6 peer that is not ours cannot be probed.
  EXPECT_EQ(peer_link(ip("fe80::99"), adapters), std::nullopt);
  // Without an adapter list the system's adapters are read.
  EXPECT_EQ(peer_link(ip("127.0.0.1")), "This computer");
}

// A temporary folder on PATH holding a fake "hostname".
class ComputerName : public ::testing::Test {
 protected:
  // A folder named by the process id goes first on PATH, so a fake hostname script there is found
  // before the system's; PATH and COMPUTERNAME are saved for TearDown.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qv-hostname-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    const char* name = std::getenv("COMPUTERNAME");
    if (name) old_name_ = name;
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  // COMPUTERNAME is unset again if it was absent before the test.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    if (old_name_) {
      setenv("COMPUTERNAME", old_name_->c_str(), 1);
    } else {
      unsetenv("COMPUTERNAME");
    }
    std::filesystem::remove_all(dir_);
  }
  // Writes a shell script whose body produces the output and exit status computer_name sees, and
  // makes it executable.
  void fake_hostname(const std::string& body) {
    auto file = dir_ / "hostname";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), 0755);
  }

  std::filesystem::path dir_;
  std::string old_path_;
  std::optional<std::string> old_name_;
};

TEST_F(ComputerName, FromEnvironmentThenHostnameThenProductWord) {
  setenv("COMPUTERNAME", "  Studio PC ", 1);
  fake_hostname("echo other");
  // A non-empty COMPUTERNAME is returned without trimming and the program is not consulted.
  EXPECT_EQ(computer_name(), "  Studio PC ");  // unchanged

  setenv("COMPUTERNAME", "", 1);  // empty: falls back to the program
  EXPECT_EQ(computer_name(), "other");

  setenv("COMPUTERNAME", "bad\xFF", 1);  // not valid text
  EXPECT_EQ(computer_name(), "other");

  unsetenv("COMPUTERNAME");
  // Output is trimmed and trailing ".local" parts are removed repeatedly, so "
  // studio.local.local" becomes "studio"; bad bytes become U+FFFD; blank output or a failing exit
  // falls back to "quorvine".
  const std::pair<const char*, const char*> cases[] = {
      {"printf '  studio.local.local\\n'", "studio"},
      {"printf 'studio.local.lan\\n'", "studio.local.lan"},
      {"printf '.local\\n'", ""},  // nothing left after the suffix: still the answer
      {"printf 'k\\303\\274che\\377\\n'", "küche\uFFFD"},
      {"printf '   \\n'", "quorvine"},
      {"echo studio; exit 1", "quorvine"},
  };
  for (const auto& [script, want] : cases) {
    fake_hostname(script);
    EXPECT_EQ(computer_name(), want) << script;
  }
  std::filesystem::remove(dir_ / "hostname");
  // PATH now holds only the emptied folder, so no hostname program can run.
  setenv("PATH", dir_.c_str(), 1);  // no program at all
  EXPECT_EQ(computer_name(), "quorvine");
}

// Reads the descriptor flags directly, independent of the socket wrapper.
bool close_on_exec(const UdpSocket& s) { return (fcntl(s.fd(), F_GETFD) & FD_CLOEXEC) != 0; }

// A port that is free on loopback right now.
uint16_t free_port() {
  // Port 0 lets the kernel choose; the socket closes on return, leaving the number free, and 0 is
  // returned if opening failed.
  auto s = open_udp_port(0);
  return s ? s->local_addr()->port : 0;
}

TEST(Sockets, BindRulesAndCloseOnExec) {
  uint16_t port = free_port();
  ASSERT_NE(port, 0);
  auto a = bind_udp(port, DISCOVERY_RECV_BUFFER);
  // bind_udp sets address reuse, so two sockets can hold one port.
  auto b = bind_udp(port, DISCOVERY_RECV_BUFFER);  // address reuse: both hold the port
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(close_on_exec(*a));
  // A clone is a new descriptor, itself close-on-exec.
  auto clone = a->try_clone();
  ASSERT_TRUE(clone);
  EXPECT_TRUE(close_on_exec(*clone));
  EXPECT_NE(clone->fd(), a->fd());

  // An ordinary bind on a held port fails with the system's error alone.
  auto plain = open_udp_port(port);
  // open_udp_port binds without reuse, so the port held by a and b refuses it.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "Address already in use (os error 98)");

  // A port held without reuse makes bind_udp fail under its context.
  uint16_t held_port = free_port();
  auto holder = open_udp_port(held_port);
  ASSERT_TRUE(holder);
  EXPECT_TRUE(close_on_exec(*holder));
  // bind_udp prefixes the system error with the port it tried.
  auto refused = bind_udp(held_port, DISCOVERY_RECV_BUFFER);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "could not bind UDP port " + std::to_string(held_port) + ": Address already in use (os error 98)");

  // The receiver binds an ephemeral port, so its local port is non-zero.
  auto r = receiver_socket();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(close_on_exec(*r));
  EXPECT_NE(r->local_addr()->port, 0);
  int size = 0;
  socklen_t len = sizeof size;
  getsockopt(r->fd(), SOL_SOCKET, SO_RCVBUF, &size, &len);
  EXPECT_GT(size, 65536 * 2);  // the 4 MiB ask is granted in part at least (capped by rmem_max)
}

TEST(Sockets, SendReceiveTimeoutAndOversizedDatagram) {
  auto rx = receiver_socket();
  auto tx = UdpSocket::open_v4();
  ASSERT_TRUE(rx && tx);
  // With nothing queued the read ends after 50 ms as an error marked as a timeout.
  ASSERT_TRUE(rx->set_read_timeout(50ms));
  SocketAddr to{ip("127.0.0.1"), rx->local_addr()->port};

  std::array<uint8_t, 16> buf{};
  auto none = rx->recv_from(buf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_timeout());

  const std::vector<uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(tx->send_to(hello, to));
  auto got = rx->recv_from(buf);
  ASSERT_TRUE(got) << got.error().text();
  // len is the datagram's length, not the buffer's 16.
  EXPECT_EQ(got->len, 3u);
  EXPECT_EQ(got->from.ip, ip("127.0.0.1"));
  EXPECT_EQ(got->from.port, tx->local_addr()->port);

  // A datagram longer than the buffer is refused, not handed on cut short.
  std::vector<uint8_t> big(100, 7);
  ASSERT_TRUE(tx->send_to(big, to));
  // 100 bytes into a 16-byte buffer gives an error that is not a timeout.
  auto cut = rx->recv_from(buf);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().is_timeout());

  // In non-blocking mode an empty queue is also reported as a timeout.
  ASSERT_TRUE(rx->set_nonblocking(true));
  auto empty = rx->recv_from(buf);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is_timeout());
}

// Sends announces from `from` to 127.0.0.1:`port` every 20 ms until `done` is ready.
struct Announcer {
  // Opened on construction; the dereference requires the open to succeed.
  UdpSocket socket = *UdpSocket::open_v4();
  uint16_t to_port;

  // The format and stream id 7 are fixed; the address find_sender reports takes its port from
  // announced_port, not from this socket, as 5002 below shows.
  void send(const std::string& name, uint16_t announced_port) {
    protocol::Announce a{name, {48000, 2, protocol::SampleFormat::S24}, 7, announced_port};
    (void)socket.send_to(protocol::encode_announce(a), SocketAddr{ip("127.0.0.1"), to_port});
  }
  void send_raw(const std::vector<uint8_t>& bytes) {
    (void)socket.send_to(bytes, SocketAddr{ip("127.0.0.1"), to_port});
  }
};

// Whether a UDP socket of this network namespace is bound to local `port`, as the kernel lists
// them. Only looks: a trial bind would hold the port for a moment, and a `find_sender` binding just
// then would fail.
bool udp_port_bound(uint16_t port) {
  // Only IPv4 sockets are listed in this file; the first line holds column heads.
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column heads
  while (std::getline(table, line)) {
    // "  12: 00000000:B7C8 00000000:0000 07 ...": the local address, then its port in hex.
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const auto colon = local.find(':');
    // The port after the colon is hexadecimal, e.g. B7C8 is 47048.
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

// Waits until some socket holds `port`.
void wait_until_listening(uint16_t port) {
  // Checks every 5 ms for up to 5 s; FAIL records the failure and returns from this function only.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (udp_port_bound(port)) return;
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "nobody listens on " << port;
}

TEST(FindSender, FilterJudgesEachSenderByItsFirstAnnounce) {
  uint16_t port = free_port();
  StopFlag stop;
  // A 10 s deadline bounds the search if no sender ever matches.
  auto found = std::async(std::launch::async, [&] { return find_sender(10s, stop, "kitchen", port); });
  wait_until_listening(port);
  Announcer tx{.to_port = port};
  // Foreign and malformed datagrams are skipped silently.
  tx.send_raw({1, 2, 3});
  tx.send_raw({'Q', 'V', 'R', 'N', 1, 3});
  tx.send_raw({'Q', 'V', 'R', 'N', 1, 2, 0, 0});
  // Hall at port 5000 is judged against "kitchen" and does not match.
  tx.send("Hall", 5000);
  // Gives the Hall announce time to be judged before the renamed one arrives.
  std::this_thread::sleep_for(100ms);
  // The same sender renamed is not looked at again; another one that matches is taken.
  while (found.wait_for(20ms) != std::future_status::ready) {
    // Same address as Hall, so the new name is never looked at.
    tx.send("Kitchen", 5000);
    // Matches because the filter is found inside the name regardless of case.
    tx.send("Küche Kitchen Speaker", 5002);
  }
  auto result = found.get();
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->announce.name, "Küche Kitchen Speaker");
  EXPECT_EQ((*result)->addr.to_string(), "127.0.0.1:5002");
  EXPECT_EQ((*result)->announce.format, (protocol::StreamFormat{48000, 2, protocol::SampleFormat::S24}));
}

TEST(FindSender, NoFilterTakesTheFirstAndUnicodeFilterMatches) {
  uint16_t port = free_port();
  StopFlag stop;
  // No deadline and no filter: the first announce heard is the result.
  auto any = std::async(std::launch::async, [&] { return find_sender(std::nullopt, stop, std::nullopt, port); });
  wait_until_listening(port);
  Announcer tx{.to_port = port};
  while (any.wait_for(20ms) != std::future_status::ready) tx.send("ÉTAGE", 6000);
  auto first = any.get();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->addr.port, 6000);

  // "étage" matches "ÉTAGE", so case is folded beyond ASCII; the port is bound again now that the
  // first search returned.
  auto filtered = std::async(std::launch::async, [&] { return find_sender(10s, stop, "étage", port); });
  wait_until_listening(port);
  while (filtered.wait_for(20ms) != std::future_status::ready) tx.send("ÉTAGE", 6000);
  auto second = filtered.get();
  ASSERT_TRUE(second && *second);
}

TEST(FindSender, EndsOnDeadlineOrStopAndFailsWhenThePortIsHeld) {
  uint16_t port = free_port();
  StopFlag stop;
  auto start = std::chrono::steady_clock::now();
  // No sender on this port, so the search returns success with no sender, after at least the 300
  // ms deadline.
  auto none = find_sender(300ms, stop, std::nullopt, port);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  auto stopped = std::async(std::launch::async, [&] { return find_sender(std::nullopt, stop, std::nullopt, port); });
  wait_until_listening(port);
  // Setting the flag ends a search with no deadline within 2 s, again as success with no sender.
  stop.set();
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
  auto r = stopped.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  auto holder = open_udp_port(port);
  ASSERT_TRUE(holder);
  // With the port held the search fails, and message() holds only the context, without the
  // system's text.
  auto err = find_sender(100ms, StopFlag{}, std::nullopt, port);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "could not bind UDP port " + std::to_string(port));
}

}  // namespace
}  // namespace qv::net
