// The receiver behind a bad network: an impairing UDP proxy between the receiver's namespace and the
// sender's delays, stalls, drops and reorders the audio; the receiver must keep playing, count what
// happened, raise its buffer after underruns, resync after a long burst, and sound clean again after
// every impairment.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "receiver/receiver.h"
#include "receiver/signal_check.h"
#include "receiver/test_sender.h"
#include "support/lab.h"
#include "support/pulse_server.h"
#include "support/recording_sink.h"
#include "support/udp_proxy.h"
#include "support/wait.h"

namespace qv::receiver {
namespace {

using namespace std::chrono_literals;
using test::RecordingSink;
using test::wait_for;

struct Counters {
  uint64_t lost = 0, late = 0, underruns = 0, resyncs = 0;
  double target_ms = 0;
};

Counters counters(const RecordingSink& sink) {
  Counters c;
  const auto statuses = sink.statuses();
  if (statuses.empty()) return c;
  const std::string& line = statuses.back();
  std::smatch m;
  if (std::regex_search(line, m, std::regex("lost (\\d+)  late (\\d+)  underruns (\\d+)"))) {
    c.lost = std::stoull(m[1]);
    c.late = std::stoull(m[2]);
    c.underruns = std::stoull(m[3]);
  }
  if (std::regex_search(line, m, std::regex("resyncs (\\d+)"))) c.resyncs = std::stoull(m[1]);
  c.target_ms = sink.last_stats().target_ms;
  return c;
}

TEST(ReceiverNetwork, KeepsPlayingThroughImpairments) {
  auto pulse = test::PulseServer::start();
  ASSERT_TRUE(pulse) << pulse.error().text();
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", 48000, 2, "float32le"}));
  ASSERT_TRUE((*pulse)->set_default_sink("speakers"));

  lab::Lab lab;
  auto& snd = lab.add_host("snd");
  auto& rcv = lab.add_host("rcv");
  lab.link(snd, rcv);
  auto sender = lab::run_in(snd, [] { return std::make_unique<testing::TestSender>(testing::TestSenderOptions{}); });
  auto proxy = lab::run_in(rcv, [&] { return test::UdpProxy::start("127.0.0.1", {snd.address(), 47801}); });
  ASSERT_TRUE(proxy) << proxy.error().text();

  auto sink = std::make_shared<RecordingSink>();
  StopFlag stop;
  ReceiverConfig config{.from = "127.0.0.1:" + std::to_string((*proxy)->port())};
  std::optional<Status> result;
  std::thread rx = lab::spawn_in(rcv, [&] { result = run_receiver(config, stop, sink); });
  auto finish = [&] {
    stop.set();
    rx.join();
  };

  auto playing = [&] {
    auto s = sink->statuses();
    return !s.empty() && s.back().rfind("● playing", 0) == 0;
  };
  auto sounds_clean = [&](const std::string& after) {
    EXPECT_TRUE(wait_for(playing, 8s)) << after;
    // What was queued during the impairment plays out first.
    const auto queued = std::chrono::milliseconds(static_cast<int>(sink->last_stats().target_ms));
    std::this_thread::sleep_for(queued + 300ms);
    // A steady tone for 60 % of a second, judged on up to three seconds: the machine running the
    // lab may itself stall now and then.
    std::string seen;
    const auto second = [&] {
      auto rec = (*pulse)->record("speakers.monitor", 48000, 2, 48000);
      EXPECT_TRUE(rec) << rec.error().text();
      return rec ? *rec : std::vector<float>{};
    };
    EXPECT_TRUE(testing::tone_holds(second, 2, 0, 48000, -12.0, seen)) << "sound after " << after << ": tone in " << seen;
  };
  auto report = [&](const char* what, const Counters& before) {
    const Counters now = counters(*sink);
    std::printf("%-34s lost %4llu  late %4llu  underruns %3llu  resyncs %2llu  target %.0f ms\n", what,
                static_cast<unsigned long long>(now.lost - before.lost),
                static_cast<unsigned long long>(now.late - before.late),
                static_cast<unsigned long long>(now.underruns >= before.underruns ? now.underruns - before.underruns
                                                                                  : now.underruns),
                static_cast<unsigned long long>(now.resyncs - before.resyncs), now.target_ms);
    return now;
  };

  ASSERT_TRUE(wait_for(playing, 10s));
  sounds_clean("start");

  // Jitter of up to 30 ms with 2 % single drops.
  Counters before = counters(*sink);
  (*proxy)->set_impairment({.jitter = 30ms, .drop = 0.02, .seed = 11});
  std::this_thread::sleep_for(5s);
  (*proxy)->set_impairment({});
  std::this_thread::sleep_for(300ms);
  Counters after = report("jitter 30 ms, 2 % drops", before);
  EXPECT_GT(after.lost, before.lost);
  sounds_clean("jitter and drops");

  // Stalls: everything held for 250 ms every 2 s, then released in a burst.
  before = counters(*sink);
  const int raises = sink->count_events("▲ buffer raised to ");
  (*proxy)->set_impairment({.stall_every = 2000ms, .stall_for = 250ms, .seed = 12});
  std::this_thread::sleep_for(5s);
  (*proxy)->set_impairment({});
  std::this_thread::sleep_for(300ms);
  after = report("stalls of 250 ms every 2 s", before);
  // A target already above the stalls (a stalled machine raised it earlier) absorbs them: no raise.
  if (before.target_ms < 250.0) {
    EXPECT_GT(sink->count_events("▲ buffer raised to "), raises);
  }
  EXPECT_GT(after.target_ms, 250.0);
  sounds_clean("stalls");

  // Reordering: one datagram in ten held back behind the next few.
  before = counters(*sink);
  (*proxy)->set_impairment({.reorder = 0.1, .reorder_by = 8000us, .seed = 13});
  std::this_thread::sleep_for(4s);
  (*proxy)->set_impairment({});
  std::this_thread::sleep_for(300ms);
  after = report("10 % reordered by 8 ms", before);
  EXPECT_GT(after.late, before.late);
  sounds_clean("reordering");

  // A burst of drops longer than half a second: the receiver resyncs.
  before = counters(*sink);
  (*proxy)->set_impairment({.burst_drop = 1.0, .burst_drop_len = 260, .seed = 14});
  std::this_thread::sleep_for(1200ms);
  (*proxy)->set_impairment({});
  std::this_thread::sleep_for(500ms);
  after = report("burst of 260 drops (0.69 s)", before);
  EXPECT_GT(after.resyncs, before.resyncs);
  sounds_clean("a long burst of drops");

  const auto counts = (*proxy)->counts();
  std::printf("proxy: %llu to receiver, %llu dropped, %llu reordered\n",
              static_cast<unsigned long long>(counts.to_receiver), static_cast<unsigned long long>(counts.dropped),
              static_cast<unsigned long long>(counts.reordered));
  finish();
  ASSERT_TRUE(result && *result);
}

}  // namespace
}  // namespace qv::receiver
