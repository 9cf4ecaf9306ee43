// When the window reloads its page after the page's process ended, and when it gives up.

#include <gtest/gtest.h>

#include <vector>

#include "host/page_restarts.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

// reload_after_end refuses once this end is the third within 60 s. An end exactly 60 s old no
// longer counts. Tracing the last case: ends at 100 s and 101 s are recent, the one at 10 s is 90
// s old, so the end at 102 s is the third in the minute and is refused.
TEST(PageRestarts, ReloadsUntilThePageEndsThreeTimesWithinAMinute) {
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> ends;  // since the start
    std::vector<bool> reloads;
  };
  const Case cases[] = {
      {"three quick ends: the third gives up", {0ms, 1s, 2s}, {true, true, false}},
      {"the third just inside the minute", {0ms, 30s, 59'999ms}, {true, true, false}},
      {"the first has left the minute", {0ms, 30s, 60s}, {true, true, true}},
      {"spread out, never three in a minute", {0ms, 40s, 80s, 120s, 160s}, {true, true, true, true, true}},
      {"two old and two new: only the new count", {0ms, 10s, 100s, 101s, 102s}, {true, true, true, true, false}},
  };
  for (const auto& c : cases) {
    PageRestarts restarts;
    // Starting an hour past the clock's zero point keeps every time in the cases well away from
    // that zero.
    const auto start = PageRestarts::Clock::time_point{} + 1h;
    std::vector<bool> got;
    for (auto at : c.ends) got.push_back(restarts.reload_after_end(start + at));
    EXPECT_EQ(got, c.reloads) << c.what;
  }
}

// reset forgets the ends counted so far, so after the refusal at 2 s, two more reloads are allowed
// before the next refusal.
TEST(PageRestarts, AskingForThePageAgainStartsTheCountAfresh) {
  PageRestarts restarts;
  const auto t = PageRestarts::Clock::time_point{} + 1h;
  EXPECT_TRUE(restarts.reload_after_end(t));
  EXPECT_TRUE(restarts.reload_after_end(t + 1s));
  EXPECT_FALSE(restarts.reload_after_end(t + 2s));
  restarts.reset();
  EXPECT_TRUE(restarts.reload_after_end(t + 3s));
  EXPECT_TRUE(restarts.reload_after_end(t + 4s));
  EXPECT_FALSE(restarts.reload_after_end(t + 5s));
}

}  // namespace
}  // namespace qv::shell
