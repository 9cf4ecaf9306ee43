#pragma once

// A StatusSink that keeps everything it is told, for tests; `wait_event` and `wait_until` wait with
// a limit. Safe for concurrent calls. Header only: programs that use it link the status module.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "status/status.h"

namespace qv::test {

class RecordingSink : public StatusSink {
 public:
  explicit RecordingSink(bool gui = true, std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : gui_(gui), interval_(interval) {}

  void event(const std::string& line) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(line);
      event_times_.push_back(Clock::now());
    }
    changed_.notify_all();
  }
  void update(const std::string& line, const LiveStats& stats) override {
    {
      std::lock_guard lock(mutex_);
      statuses_.push_back(line);
      status_times_.push_back(Clock::now());
      last_stats_ = stats;
      ++updates_;
    }
    changed_.notify_all();
  }
  std::chrono::milliseconds interval() override { return interval_; }
  void stopped() override {
    {
      std::lock_guard lock(mutex_);
      ++stopped_;
      stopped_at_ = Clock::now();
    }
    changed_.notify_all();
  }
  bool is_gui() override { return gui_; }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // When event line `index` was reported (on the reporting thread's time line, so a test thread
  // that wakes late does not stretch it).
  Clock::time_point event_time(size_t index) const {
    std::lock_guard lock(mutex_);
    return event_times_.at(index);
  }
  // Every status line with when it was reported.
  std::vector<std::pair<Clock::time_point, std::string>> timed_statuses() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Clock::time_point, std::string>> out;
    for (size_t i = 0; i < statuses_.size(); ++i) out.emplace_back(status_times_[i], statuses_[i]);
    return out;
  }
  // The newest status line ("" before the first).
  std::string last_line() const {
    std::lock_guard lock(mutex_);
    return statuses_.empty() ? std::string() : statuses_.back();
  }
  LiveStats last_stats() const {
    std::lock_guard lock(mutex_);
    return last_stats_;
  }
  int stopped_count() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  Clock::time_point stopped_at() const {
    std::lock_guard lock(mutex_);
    return stopped_at_;
  }
  int updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  // How many event lines start with `prefix`.
  int count_events(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // Waits until some event line contains `part` (counting from event index `from`); its index.
  std::optional<size_t> wait_event(const std::string& part, std::chrono::milliseconds limit, size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<size_t> found;
    changed_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (events_[i].find(part) != std::string::npos) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
  }

 private:
  bool gui_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<Clock::time_point> event_times_;
  std::vector<std::string> statuses_;
  std::vector<Clock::time_point> status_times_;
  LiveStats last_stats_;
  int stopped_ = 0;
  int updates_ = 0;
  Clock::time_point stopped_at_{};
};

}  // namespace qv::test
