/*
 * Drops ends older than the window, records this one, and allows a reload while fewer than limit
 * remain.
 */
#include "host/page_restarts.h"

namespace qv::shell {

bool PageRestarts::reload_after_end(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= window_) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() < limit_;
}

}  // namespace qv::shell
