#pragma once

// Whether the window reloads its page after the page's web process ended (crashed, killed, out of
// memory), or gives up because the page keeps dying: a page that ends `limit` times within `window`
// is not reloaded again, so a page that crashes at once never turns into a reload loop.

#include <chrono>
#include <cstddef>
#include <deque>

namespace qv::shell {

class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PageRestarts(size_t limit = 3, Clock::duration window = std::chrono::minutes(1))
      : limit_(limit), window_(window) {}

  // Records an end of the page at `now`; true when the page is to be loaded again.
  bool reload_after_end(Clock::time_point now);

  // Forgets earlier ends (the user asked for the page again).
  void reset() { ends_.clear(); }

 private:
  size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> ends_;  // the ends within the last `window_`, oldest first
};

}  // namespace qv::shell
