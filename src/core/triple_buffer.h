#pragma once

// The newest value of something one thread keeps writing and another keeps reading, without locks:
// three slots, one the writer fills, one the reader holds, one in between. Neither side ever waits
// for the other, and a slot keeps its allocations from one round to the next, so a writer that
// copy-assigns values of a steady size allocates nothing once each slot has held one.

#include <array>
#include <atomic>
#include <cstdint>

namespace qv {

template <class T>
class TripleBuffer {
 public:
  // Writer: the slot to fill (it holds an older value: assign every part of it).
  T& back() { return slots_[back_]; }
  // Writer: makes the filled slot the newest value.
  void publish() { back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & kIndex; }

  // Reader: moves to the newest value if one was published since; true when it did.
  bool take() {
    if ((middle_.load(std::memory_order_relaxed) & kFresh) == 0) return false;
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndex;
    return true;
  }
  // Reader: the value taken last (a default one before the first).
  T& front() { return slots_[front_]; }
  const T& front() const { return slots_[front_]; }

 private:
  static constexpr uint32_t kIndex = 3;
  static constexpr uint32_t kFresh = 4;

  std::array<T, 3> slots_{};
  uint32_t back_ = 0;   // the writer's
  uint32_t front_ = 1;  // the reader's
  std::atomic<uint32_t> middle_{2};
};

}  // namespace qv
