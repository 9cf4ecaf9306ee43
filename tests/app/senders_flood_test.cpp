// The window's sender list under a flood of announces: 10 000 senders (one address, each naming its
// own port) announcing once a second inside a lab namespace. The `senders` command runs on the
// window's event-loop thread once a second, so it must stay cheap; the time it takes is measured in
// bench/app (bench_app_senders).

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/announce_flood.h"
#include "discovery/discovery.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "support/lab.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

TEST(SendersCommand, StaysCheapUnderAFloodOfAnnounces) {
  lab::Lab lab;
  lab::Host& host = lab.add_host("rcv");
  auto state = make_app_state();
  auto senders = [&] { return lab::run_in(host, [&] { return call_command(*state, "senders", Json::object()); }); };
  ASSERT_EQ(senders(), (CommandAnswer{true, Json::array()}));  // starts the browser

  test::AnnounceFlood flood(host, "127.0.0.1", 10000);
  // Wait until every sender has announced at least once and the list is full.
  size_t listed = 0;
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    listed = senders().value.size();
    if (flood.sent() > 10000 && listed >= discovery::MAX_SENDERS) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(flood.sent(), 10000u);
  ASSERT_GE(listed, discovery::MAX_SENDERS);

  // The best of five calls: a loaded machine may hold up one call, not all five. Unbounded, the
  // list took 0.3 to 0.6 s per call with 10 000 senders; the cap makes it about a millisecond.
  Clock::duration best = Clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    const CommandAnswer answer = senders();
    best = std::min(best, Clock::now() - start);
    ASSERT_TRUE(answer.ok);
    EXPECT_LE(answer.value.size(), discovery::MAX_SENDERS);
    EXPECT_GT(answer.value.size(), 0u);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(best, 100ms) << std::chrono::duration<double, std::milli>(best).count() << " ms";
}

}  // namespace
}  // namespace qv::shell
