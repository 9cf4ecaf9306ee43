#pragma once

// A fixed-size queue of movable items between exactly one producer thread and one consumer thread,
// without locks. Both ends are wait-free and allocate nothing: the slots are made with the ring.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv {

template <class T>
class SpscRing {
 public:
  explicit SpscRing(size_t capacity) : slots_(capacity > 0 ? capacity : 1) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  size_t capacity() const { return slots_.size(); }

  // Producer: moves `item` in and answers true, or answers false (ring full) and leaves it alone.
  bool try_push(T& item) {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    const uint64_t r = read_.load(std::memory_order_acquire);
    if (w - r >= slots_.size()) return false;
    slots_[w % slots_.size()] = std::move(item);
    write_.store(w + 1, std::memory_order_release);
    return true;
  }

  // Consumer: moves the oldest item into `out` and answers true, or answers false (ring empty).
  bool try_pop(T& out) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = write_.load(std::memory_order_acquire);
    if (r == w) return false;
    out = std::move(slots_[r % slots_.size()]);
    read_.store(r + 1, std::memory_order_release);
    return true;
  }

  // Items queued; exact on either end's thread, a snapshot elsewhere.
  size_t size() const {
    // `read_` first: it never passes `write_`, so a later `write_` is at least as far on. From a third
    // thread both ends may move between the loads, which can show more than the ring holds: clamp.
    const uint64_t r = read_.load(std::memory_order_acquire);
    const uint64_t w = write_.load(std::memory_order_acquire);
    return static_cast<size_t>(std::min<uint64_t>(w - r, slots_.size()));
  }

 private:
  std::vector<T> slots_;
  alignas(64) std::atomic<uint64_t> write_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
};

}  // namespace qv
