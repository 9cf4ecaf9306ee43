#pragma once

// Polling with a time limit, for tests that wait on another thread or process.

#include <chrono>
#include <functional>
#include <thread>

namespace qv::test {

// Asks `done` every 10 ms until it holds or `limit` has passed; its last answer.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace qv::test
