#pragma once

#include <atomic>
#include <memory>

namespace qv {

// A shared atomic boolean, false at start, that a caller sets to ask a long run to finish.
// Copies share one flag.
class StopFlag {
 public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void set() const { flag_->store(true, std::memory_order_release); }
  bool is_set() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace qv
