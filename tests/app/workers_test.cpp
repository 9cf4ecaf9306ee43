// The shell's workers on the real engine: two computers in the network lab sharing the private
// sound server, each with its own AppState, driven through the window commands.

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "main/app_state.h"
#include "main/commands.h"
#include "net/net.h"
#include "support/lab.h"
#include "support/pulse_server.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

// Each test gets two lab hosts and two fresh AppStates; the sound server is shared by every test
// in the suite, so devices added in SetUpTestSuite stay for all of them.
class Workers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pulse = test::PulseServer::start();
    ASSERT_TRUE(pulse) << pulse.error().text();
    pulse_ = std::move(*pulse);
    // Two null sinks at 48000 Hz, two channels, float samples; the listen test expects a
    // start_listen without a device to pick "quorvine".
    for (const char* sink : {"speakers", "quorvine"})
      ASSERT_TRUE(pulse_->add_null_sink({sink, 48000, 2, "float32le"}));
    // "speakers" is made the default so that a stream landing on "quorvine" shows the choice was
    // not just the server default.
    ASSERT_TRUE(pulse_->set_default_sink("speakers"));
  }
  static void TearDownTestSuite() { pulse_.reset(); }

  void SetUp() override {
    snd_ = &lab_.add_host("snd");
    rcv_ = &lab_.add_host("rcv");
    // The receiving end of the link is named wlan0, which is what the listen test compares the
    // reported link label against.
    lab_.link(*snd_, *rcv_, {.a_ifname = "eth0", .b_ifname = "wlan0"});
  }
  // gtest runs TearDown before the fixture's members are destroyed, so workers are stopped while
  // the lab and both states still exist.
  void TearDown() override {
    stop_all_workers(*sender_);
    stop_all_workers(*receiver_);
  }

  // A command as the window on that computer would send it.
  static CommandAnswer call_in(const lab::Host& host, AppState& state, const char* name, Json args = Json::object()) {
    // The command runs through lab::run_in on the given host, unlike poll and the stop commands,
    // which are called directly.
    return lab::run_in(host, [&] { return call_command(state, name, args); });
  }
  // Only the answer's value is kept; its ok flag is ignored.
  static Json poll(AppState& state) { return call_command(state, "poll", Json::object()).value; }

  // Polls (ten times a second, as the window does) until `pred` holds; false after `limit`.
  static bool poll_until(AppState& state, const std::function<bool(const Json&)>& pred,
                         std::chrono::milliseconds limit = 15s) {
    // The predicate is checked before each sleep, so with the 15 s default it gets about 150
    // tries, one per 100 ms.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred(poll(state))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Static inline so one server serves the whole suite; TearDownTestSuite resets it after the last
  // test.
  static inline std::unique_ptr<test::PulseServer> pulse_;
  lab::Lab lab_;
  lab::Host* snd_ = nullptr;
  lab::Host* rcv_ = nullptr;
  std::shared_ptr<AppState> sender_ = make_app_state();
  std::shared_ptr<AppState> receiver_ = make_app_state();
};

TEST_F(Workers, ToneSenderHeardListenedToAndStopped) {
  // The padded name "  Lab Desk " is later found as "Lab Desk", so the listing shows it trimmed.
  ASSERT_EQ(call_in(*snd_, *sender_, "start_send", {{"name", "  Lab Desk "}, {"tone", true}, {"radio", false}}),
            (CommandAnswer{true, nullptr}));
  // Waits for a non-empty "line" before checking the rest of the send slot.
  ASSERT_TRUE(poll_until(*sender_, [](const Json& p) { return !p["send"]["line"].get<std::string>().empty(); }))
      << poll(*sender_).dump();
  Json send = poll(*sender_)["send"];
  EXPECT_EQ(send["title"], "Test tone");
  EXPECT_EQ(send["running"], true);
  EXPECT_TRUE(send["addr"].is_null());
  EXPECT_EQ(send["stream"], "48 kHz · 2 ch · 24-bit") << send.dump();
  EXPECT_FALSE(send["events"].empty());

  // The other computer lists it, and not as itself.
  Json entry;
  // Discovery is not immediate: the list is asked for every 200 ms for up to 10 s, until an entry
  // with the name appears.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && entry.is_null();) {
    Json list = call_in(*rcv_, *receiver_, "senders").value;
    for (const auto& e : list)
      if (e["name"] == "Lab Desk") entry = e;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["ip"], snd_->address());
  // The advertised address is the sender's IP with a port appended, and listening uses this string
  // as given.
  EXPECT_EQ(entry["addr"], snd_->address() + ":47801");
  EXPECT_EQ(entry["this_computer"], false);
  EXPECT_EQ(entry["format"], "48 kHz · 2 ch · 24-bit");
  // The sender's own computer sees itself.
  Json own;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && own.is_null();) {
    for (const auto& e : call_in(*snd_, *sender_, "senders").value)
      if (e["name"] == "Lab Desk") own = e;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(own.is_null());
  EXPECT_EQ(own["this_computer"], true);

  // info on the listening computer shows the real device lists.
  Json info = call_in(*rcv_, *receiver_, "info").value;
  EXPECT_EQ(info["outputs"].dump(), R"(["speakers","quorvine"])");
  EXPECT_EQ(info["default_output"], "speakers");
  EXPECT_EQ(info["inputs"].dump(), R"([{"name":"All sound on this computer","channels":2}])");
  // Listen with no device: the output named "quorvine" is chosen.
  ASSERT_EQ(call_in(*rcv_, *receiver_, "start_listen", {{"addr", entry["addr"]}, {"name", "Lab Desk"}, {"device", nullptr}}),
            (CommandAnswer{true, nullptr}));
  // Playback start gets a longer limit (20 s) than the default 15 s.
  ASSERT_TRUE(poll_until(*receiver_, [](const Json& p) { return p["listen"]["playing"] == true; }, 20s))
      << poll(*receiver_).dump();
  // The link is only reported after playing starts, so it is waited for separately.
  ASSERT_TRUE(poll_until(*receiver_, [](const Json& p) { return !p["listen"]["link"].is_null(); }));
  Json listen = poll(*receiver_)["listen"];
  EXPECT_EQ(listen["title"], "Lab Desk");
  EXPECT_EQ(listen["addr"], entry["addr"]);
  EXPECT_EQ(listen["link"], net::interface_label("wlan0"));
  EXPECT_GT(listen["buffer_ms"].get<double>(), 0.0);
  EXPECT_EQ(listen["stream"], "48 kHz · 2 ch · 24-bit");
  // The sender's listener count is how the test knows the receiver really connected.
  ASSERT_TRUE(poll_until(*sender_, [](const Json& p) { return p["send"]["listeners"] == 1; }));

  // The short listings are tab-separated with the index first; a sink-input line holding the
  // quorvine index between tabs is a stream playing into that sink.
  auto sinks = pulse_->pactl({"list", "short", "sinks"});
  auto inputs = pulse_->pactl({"list", "short", "sink-inputs"});
  ASSERT_TRUE(sinks && inputs);
  std::string quorvine_index;
  std::istringstream lines(*sinks);
  for (std::string line; std::getline(lines, line);)
    if (line.find("\tquorvine\t") != std::string::npos) quorvine_index = line.substr(0, line.find('\t'));
  ASSERT_FALSE(quorvine_index.empty()) << *sinks;
  EXPECT_NE(inputs->find("\t" + quorvine_index + "\t"), std::string::npos) << *inputs;

  // Stopping: both slots empty, and the sender notices the receiver left.
  EXPECT_EQ(call_command(*receiver_, "stop_listen", Json::object()), (CommandAnswer{true, nullptr}));
  // stop_listen empties the listen slot at once, with no polling needed.
  EXPECT_TRUE(poll(*receiver_)["listen"].is_null());
  ASSERT_TRUE(poll_until(*sender_, [](const Json& p) { return p["send"]["listeners"] == 0; }));
  EXPECT_EQ(call_command(*sender_, "stop_send", Json::object()), (CommandAnswer{true, nullptr}));
  // After both stops the whole poll reply is just two null slots.
  EXPECT_EQ(poll(*sender_).dump(), R"({"send":null,"listen":null})");
}

TEST_F(Workers, FailedRunStaysVisibleUntilReplaced) {
  // Starting on a missing device still answers ok; the failure only shows up later in the send
  // slot.
  ASSERT_TRUE(call_in(*snd_, *sender_, "start_send",
                      {{"name", "x"}, {"device", "No Such Device"}, {"tone", false}, {"radio", false}}).ok);
  ASSERT_TRUE(poll_until(*sender_, [](const Json& p) { return p["send"]["running"] == false; }))
      << poll(*sender_).dump();
  Json failed = poll(*sender_)["send"];
  EXPECT_EQ(failed["title"], "No Such Device");
  ASSERT_TRUE(failed["error"].is_string());
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  // After 300 ms the same error is still there: a failed run is not cleared by time.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(poll(*sender_)["send"]["error"], failed["error"]);

  // Replacing it with a working send removes the error.
  ASSERT_TRUE(call_in(*snd_, *sender_, "start_send", {{"name", "x"}, {"tone", true}, {"radio", false}}).ok);
  // Polled at once without waiting: the replacement has already taken the slot and dropped the old
  // error.
  Json now = poll(*sender_)["send"];
  EXPECT_EQ(now["title"], "Test tone");
  EXPECT_TRUE(now["error"].is_null());
  ASSERT_TRUE(poll_until(*sender_, [](const Json& p) { return !p["send"]["line"].get<std::string>().empty(); }));
  EXPECT_EQ(poll(*sender_)["send"]["running"], true);

  // Listening to an address without a port: it runs, but no link is looked up.
  ASSERT_TRUE(call_in(*rcv_, *receiver_, "start_listen", {{"addr", snd_->address()}, {"name", "x"}}).ok);
  // Nothing marks this state, so the test waits a fixed 1.5 s before checking that no link
  // appeared.
  std::this_thread::sleep_for(1500ms);
  Json listen = poll(*receiver_)["listen"];
  EXPECT_TRUE(listen["link"].is_null());
  EXPECT_EQ(listen["addr"], snd_->address());
}

TEST_F(Workers, SendersIsEmptyWhileTheDiscoveryPortIsHeldAndRetries) {
  // Another program holds the discovery port without address reuse.
  std::optional<net::UdpSocket> holder = lab::run_in(*rcv_, [] {
    auto s = net::open_udp_port(net::DISCOVERY_PORT);
    return s ? std::optional<net::UdpSocket>(std::move(*s)) : std::nullopt;
  });
  ASSERT_TRUE(holder);
  ASSERT_TRUE(call_in(*snd_, *sender_, "start_send", {{"name", "Held"}, {"tone", true}, {"radio", false}}).ok);
  for (int i = 0; i < 3; ++i) {
    // While the port is held, senders still answers ok with an empty list, on each of three calls
    // 300 ms apart.
    EXPECT_EQ(call_in(*rcv_, *receiver_, "senders"), (CommandAnswer{true, Json::array()}));
    std::this_thread::sleep_for(300ms);
  }
  // Once the port is free again the next call starts the browser and hears the sender.
  holder.reset();
  bool heard = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && !heard;) {
    Json list = call_in(*rcv_, *receiver_, "senders").value;
    // Exactly one sender is expected, the one named "Held".
    heard = list.size() == 1 && list[0]["name"] == "Held";
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace qv::shell
