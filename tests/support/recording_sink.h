#pragma once

// A StatusSink that keeps everything it is told, for tests. Safe for concurrent calls.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "status/status.h"

namespace qv::testing {

class RecordingSink : public StatusSink {
 public:
  explicit RecordingSink(bool gui = true, std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : gui_(gui), interval_(interval) {}

  void event(const std::string& line) override {
    std::lock_guard lock(mutex_);
    events_.push_back(line);
  }
  void update(const std::string& line, const LiveStats& stats) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(line);
    last_stats_ = stats;
    ++updates_;
  }
  std::chrono::milliseconds interval() override { return interval_; }
  void stopped() override {
    std::lock_guard lock(mutex_);
    ++stopped_;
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
  LiveStats last_stats() const {
    std::lock_guard lock(mutex_);
    return last_stats_;
  }
  int stopped_count() const {
    std::lock_guard lock(mutex_);
    return stopped_;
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

 private:
  bool gui_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> statuses_;
  LiveStats last_stats_;
  int stopped_ = 0;
  int updates_ = 0;
};

}  // namespace qv::testing
