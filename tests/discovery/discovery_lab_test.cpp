// Announces broadcast from one lab namespace, heard by the sender list and by find_sender in
// another, both holding the discovery port at once.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/discovery.h"
#include "support/lab.h"
#include "support/manual_clock.h"

namespace qv::discovery {
namespace {

using namespace std::chrono_literals;

// A sender's announcing side: from its own port to every broadcast address, as often as asked.
class Announcer {
 public:
  Announcer(const lab::Host& host, std::string initial_name, uint16_t port, std::chrono::milliseconds every)
      : name_(std::move(initial_name)) {
    thread_ = lab::spawn_in(host, [this, port, every] {
      auto socket = net::open_udp_port(port);
      if (!socket || !socket->set_broadcast(true)) {
        failed_ = true;
        return;
      }
      while (!stop_.is_set()) {
        protocol::Announce a{name(), {48000, 2, protocol::SampleFormat::S24}, 42, port};
        auto bytes = protocol::encode_announce(a);
        for (const auto& b : net::broadcast_addrs()) (void)socket->send_to(bytes, {b, net::DISCOVERY_PORT});
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~Announcer() { stop(); }

  void rename(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }
  std::string name() {
    std::lock_guard lock(mutex_);
    return name_;
  }
  // Stops announcing; no announce goes out after it returns.
  void stop() {
    stop_.set();
    if (thread_.joinable()) thread_.join();
  }
  bool failed() const { return failed_; }

 private:
  std::mutex mutex_;
  std::string name_;
  StopFlag stop_;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

std::vector<std::string> listed(const std::vector<DiscoveredSender>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.announce.name + "@" + s.addr.to_string());
  return out;
}

// Polls the list until `done` holds it or `limit` passes; returns the last list.
template <class Pred>
std::vector<DiscoveredSender> wait_for_list(SenderBrowser& browser, Pred done, std::chrono::seconds limit = 5s) {
  auto deadline = Clock::now() + limit;
  auto list = browser.senders();
  while (!done(list) && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    list = browser.senders();
  }
  return list;
}

TEST(DiscoveryLab, BrowserAndFindSenderShareThePortAndFollowSenders) {
  lab::Lab lab;
  auto& snd = lab.add_host("snd");
  auto& rcv = lab.add_host("rcv");
  lab.link(snd, rcv, {.a_ifname = "eth0", .b_ifname = "wlan0"});
  const std::string from = snd.address();

  // The list's clock stands still until the test moves it: every arrival is stamped `heard_at`.
  test::ManualClock clock;
  const Clock::time_point heard_at = clock.now();
  auto browser = lab::run_in(rcv, [&] { return SenderBrowser::start(net::DISCOVERY_PORT, clock); });
  ASSERT_TRUE(browser) << browser.error().text();
  EXPECT_TRUE(browser->senders().empty());

  // find_sender binds the same port beside the running browser.
  std::promise<Result<std::optional<DiscoveredSender>>> found;
  auto found_future = found.get_future();
  std::thread finder = lab::spawn_in(rcv, [&] { found.set_value(net::find_sender(10s, StopFlag{}, "den", net::DISCOVERY_PORT)); });

  Announcer kitchen(snd, "Kitchen", 47801, 100ms);
  Announcer den(snd, "Den", 47803, 100ms);

  ASSERT_EQ(found_future.wait_for(8s), std::future_status::ready);
  finder.join();
  auto result = found_future.get();
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->addr.to_string(), from + ":47803");
  EXPECT_EQ((*result)->announce.name, "Den");

  // One computer, two ports: two entries, sorted by name.
  auto list = wait_for_list(*browser, [](const auto& l) { return l.size() == 2; });
  EXPECT_EQ(listed(list), (std::vector<std::string>{"Den@" + from + ":47803", "Kitchen@" + from + ":47801"}));
  ASSERT_FALSE(kitchen.failed() || den.failed());

  // A new name replaces the entry at the next announce.
  kitchen.rename("Attic");
  list = wait_for_list(*browser, [](const auto& l) { return !l.empty() && l[0].announce.name == "Attic"; });
  EXPECT_EQ(listed(list), (std::vector<std::string>{"Attic@" + from + ":47801", "Den@" + from + ":47803"}));

  // A sender that falls silent is listed until 3.5 s after its last announce, and gone from then
  // on. An announce sent after Den's last one has been heard, so every one of Den's was stamped
  // `heard_at`.
  den.stop();
  kitchen.rename("Loft");
  list = wait_for_list(*browser, [](const auto& l) { return l.size() == 2 && l[1].announce.name == "Loft"; });
  ASSERT_EQ(listed(list), (std::vector<std::string>{"Den@" + from + ":47803", "Loft@" + from + ":47801"}));
  clock.set(heard_at + 3499ms);
  list = browser->senders();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].announce.name, "Den");
  clock.set(heard_at + 3500ms);
  // Loft keeps announcing, so it stays (or comes back at once); Den does not.
  list = wait_for_list(*browser, [](const auto& l) { return l.size() == 1; });
  EXPECT_EQ(listed(list), (std::vector<std::string>{"Loft@" + from + ":47801"}));
  browser->stop();
}

TEST(DiscoveryLab, OneSenderHeardThroughTwoAdaptersIsTwoEntries) {
  lab::Lab lab;
  auto& snd = lab.add_host("snd");
  auto& rcv = lab.add_host("rcv");
  std::string net1 = lab.link(snd, rcv, {.a_ifname = "eth0", .b_ifname = "eth0"});
  std::string net2 = lab.link(snd, rcv, {.a_ifname = "wlan0", .b_ifname = "wlan0"});

  auto browser = lab::run_in(rcv, [] { return SenderBrowser::start(); });
  ASSERT_TRUE(browser) << browser.error().text();
  Announcer studio(snd, "Studio", 47801, 100ms);
  auto list = wait_for_list(*browser, [](const auto& l) { return l.size() == 2; });
  EXPECT_EQ(listed(list), (std::vector<std::string>{"Studio@" + net1 + ".1:47801", "Studio@" + net2 + ".1:47801"}));
}

TEST(DiscoveryLab, NothingHeardWithoutSenders) {
  lab::Lab lab;
  auto& rcv = lab.add_host("rcv");
  auto browser = lab::run_in(rcv, [] { return SenderBrowser::start(); });
  ASSERT_TRUE(browser) << browser.error().text();
  auto none = lab::run_in(rcv, [] { return net::find_sender(600ms, StopFlag{}, std::nullopt); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(browser->senders().empty());
}

}  // namespace
}  // namespace qv::discovery
