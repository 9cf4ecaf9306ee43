#pragma once

// The smallest sleep-and-wake between two threads: one 32-bit word, one system call each side.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qv {

// Sleeps while `word` still holds `seen`, at most `timeout`; returns early on a wake.
void futex_sleep(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::nanoseconds timeout);
// Wakes the thread sleeping on `word`. Async-signal and real-time safe: one system call.
void futex_wake(std::atomic<uint32_t>& word);

}  // namespace qv
