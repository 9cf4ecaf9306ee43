#pragma once

// Keeping the computer awake during long runs. (Thread priority is core's raise_thread_priority.)

#include <memory>
#include <string>

namespace qv::sys {

// While alive, asks the desktop to keep the computer and its display awake (the screen-saver and
// session inhibit services on the session bus, and the login manager's sleep/idle lock on the system
// bus). Best effort: a missing bus or service is ignored. Releasing it ends the request.
class KeepAwake {
 public:
  explicit KeepAwake(const std::string& reason);
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // How many inhibit requests were granted (0 when no service answered).
  int granted() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::sys
