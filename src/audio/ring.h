#pragma once

// Single-producer/single-consumer ring of 32-bit float samples without locks.
//
// The capacity is fixed when the ring is made (any size, not only powers of two); its memory becomes
// resident only as it is written, and a large ring's writer can hand back what was read. Both indices
// run freely as 64-bit counters, so "queued" is write - read and never wraps in practice. The writing end
// is used by exactly one thread and the reading end by exactly one other; every operation on an end is
// wait-free, allocates nothing and may be called from a real-time audio callback, except
// `RingConsumer::wait_until`, which sleeps until the writer's `notify` says enough has come.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "core/futex.h"

namespace qv::audio {

namespace ring_detail {

inline constexpr size_t kLine = 64;
inline constexpr uint64_t kNobodyWaits = UINT64_MAX;

// Where a ring keeps its samples. Left uninitialised: a sample is always written before it is read,
// and zeroing would make the whole ring resident at once (hundreds of megabytes for a wide, fast
// stream). Rings of `kMappedBytes` or more are mapped from the system page by page, so that pages
// their reader has finished with can be handed back (`RingProducer::release_read`).
class Storage {
 public:
  static constexpr size_t kMappedBytes = size_t{8} << 20;

  explicit Storage(size_t samples);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  float* data() const { return data_; }
  // Bytes mapped (whole pages); 0 for a small ring on the heap.
  size_t mapped_bytes() const { return mapped_bytes_; }

 private:
  float* data_ = nullptr;
  size_t mapped_bytes_ = 0;
};

struct State {
  explicit State(size_t cap) : capacity(cap), storage(cap > 0 ? cap : 1) {}
  const size_t capacity;
  const Storage storage;
  alignas(kLine) std::atomic<uint64_t> write{0};
  // The writer's own: samples before this index have had their pages handed back.
  uint64_t released = 0;
  alignas(kLine) std::atomic<uint64_t> read{0};
  // The sleeping reader's wake-up word (a futex) and the write index it waits for.
  alignas(kLine) std::atomic<uint32_t> bell{0};
  std::atomic<uint64_t> wanted{kNobodyWaits};
};

// Samples read between two hand-backs of their pages: 1 MB.
inline constexpr uint64_t kReleaseSamples = (uint64_t{1} << 20) / sizeof(float);

// Hands back the pages of a mapped ring whose samples are all read (before `read`) and not yet
// written again, from the page holding `s.released` on; then `s.released` = `read`. Writer only.
void release_read(State& s, uint64_t read);

// Copies `n` samples into the ring starting at free-running index `at` (wrapping once at most).
inline void copy_in(State& s, uint64_t at, const float* src, size_t n) {
  size_t pos = static_cast<size_t>(at % s.capacity);
  size_t first = std::min(n, s.capacity - pos);
  std::memcpy(s.storage.data() + pos, src, first * sizeof(float));
  if (n > first) std::memcpy(s.storage.data(), src + first, (n - first) * sizeof(float));
}

inline void copy_out(const State& s, uint64_t at, float* dst, size_t n) {
  size_t pos = static_cast<size_t>(at % s.capacity);
  size_t first = std::min(n, s.capacity - pos);
  std::memcpy(dst, s.storage.data() + pos, first * sizeof(float));
  if (n > first) std::memcpy(dst + first, s.storage.data(), (n - first) * sizeof(float));
}

}  // namespace ring_detail

// The writing end. Movable, not copyable; a default-constructed end is detached (no room, writes
// nothing).
class RingProducer {
 public:
  RingProducer() = default;
  explicit RingProducer(std::shared_ptr<ring_detail::State> s) : s_(std::move(s)) {}
  RingProducer(RingProducer&&) noexcept = default;
  RingProducer& operator=(RingProducer&&) noexcept = default;
  RingProducer(const RingProducer&) = delete;
  RingProducer& operator=(const RingProducer&) = delete;

  bool attached() const { return s_ != nullptr; }
  size_t capacity() const { return s_ ? s_->capacity : 0; }

  // Free sample places. Audio thread: no lock, allocation, log or throw.
  size_t free() const {
    if (!s_) return 0;
    uint64_t w = s_->write.load(std::memory_order_relaxed);
    uint64_t r = s_->read.load(std::memory_order_acquire);
    return s_->capacity - static_cast<size_t>(w - r);
  }

  // Appends up to `n` samples (as many as fit) and answers how many were written.
  // Audio thread: no lock, allocation, log or throw.
  size_t push(const float* samples, size_t n) {
    if (!s_) return 0;
    uint64_t w = s_->write.load(std::memory_order_relaxed);
    uint64_t r = s_->read.load(std::memory_order_acquire);
    size_t room = s_->capacity - static_cast<size_t>(w - r);
    n = std::min(n, room);
    if (n == 0) return 0;
    ring_detail::copy_in(*s_, w, samples, n);
    s_->write.store(w + n, std::memory_order_release);
    return n;
  }

  // Appends all `n` samples or none; true when they were written.
  // Audio thread: no lock, allocation, log or throw.
  bool push_all(const float* samples, size_t n) {
    if (free() < n) return false;
    return push(samples, n) == n;
  }

  // Wakes the reader sleeping in `wait_until` once what it waits for is queued; call it after
  // pushing. Costs one atomic read-modify-write while the reader is not asleep, one system call when
  // it is.
  // Audio thread: no lock, allocation, log or throw.
  void notify() {
    if (!s_) return;
    // A read-modify-write, as the reader's exchange is: the two are ordered on `wanted`, so either
    // we read its wish or its exchange reads ours and then sees our samples.
    const uint64_t wanted = s_->wanted.fetch_add(0, std::memory_order_seq_cst);
    if (wanted == ring_detail::kNobodyWaits || s_->write.load(std::memory_order_relaxed) < wanted) return;
    s_->bell.fetch_add(1, std::memory_order_release);
    futex_wake(s_->bell);
  }

  // Hands the memory of samples already read back to the system, for rings big enough to be mapped
  // (`ring_detail::Storage`): a ring sized for the worst case then stays resident only for what it
  // holds, not for everything it has held. Acts once per 1 MB read, with one or two system calls.
  // Not for real-time threads; call it on the writer's thread.
  void release_read() {
    if (!s_ || s_->storage.mapped_bytes() == 0) return;
    const uint64_t r = s_->read.load(std::memory_order_acquire);
    if (r - s_->released >= ring_detail::kReleaseSamples) ring_detail::release_read(*s_, r);
  }

 private:
  std::shared_ptr<ring_detail::State> s_;
};

// The reading end. Movable, not copyable; a default-constructed end is detached (always empty).
class RingConsumer {
 public:
  RingConsumer() = default;
  explicit RingConsumer(std::shared_ptr<ring_detail::State> s) : s_(std::move(s)) {}
  RingConsumer(RingConsumer&&) noexcept = default;
  RingConsumer& operator=(RingConsumer&&) noexcept = default;
  RingConsumer(const RingConsumer&) = delete;
  RingConsumer& operator=(const RingConsumer&) = delete;

  bool attached() const { return s_ != nullptr; }
  size_t capacity() const { return s_ ? s_->capacity : 0; }

  // Samples waiting to be read. Audio thread: no lock, allocation, log or throw.
  size_t queued() const {
    if (!s_) return 0;
    uint64_t w = s_->write.load(std::memory_order_acquire);
    uint64_t r = s_->read.load(std::memory_order_relaxed);
    return static_cast<size_t>(w - r);
  }

  // Takes up to `n` samples, oldest first, into `out`; answers how many were taken.
  // Audio thread: no lock, allocation, log or throw.
  size_t pop(float* out, size_t n) {
    if (!s_) return 0;
    uint64_t r = s_->read.load(std::memory_order_relaxed);
    uint64_t w = s_->write.load(std::memory_order_acquire);
    n = std::min(n, static_cast<size_t>(w - r));
    if (n == 0) return 0;
    ring_detail::copy_out(*s_, r, out, n);
    s_->read.store(r + n, std::memory_order_release);
    return n;
  }

  // Sleeps until at least `n` samples are queued (the writer's `notify` wakes it) or `deadline`
  // passes; true when they are queued. A detached end sleeps until the deadline. Blocks: not for
  // real-time threads.
  bool wait_until(size_t n, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (queued() >= n) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      if (!s_) {
        std::atomic<uint32_t> never{0};
        futex_sleep(never, 0, deadline - now);
        continue;
      }
      const uint32_t seen = s_->bell.load(std::memory_order_acquire);
      s_->wanted.exchange(s_->read.load(std::memory_order_relaxed) + n, std::memory_order_seq_cst);
      if (queued() < n) futex_sleep(s_->bell, seen, deadline - now);
      s_->wanted.store(ring_detail::kNobodyWaits, std::memory_order_relaxed);
    }
  }

  // Throws away up to `n` of the oldest samples; answers how many were dropped.
  // Audio thread: no lock, allocation, log or throw.
  size_t drop(size_t n) {
    if (!s_) return 0;
    uint64_t r = s_->read.load(std::memory_order_relaxed);
    uint64_t w = s_->write.load(std::memory_order_acquire);
    n = std::min(n, static_cast<size_t>(w - r));
    s_->read.store(r + n, std::memory_order_release);
    return n;
  }

 private:
  std::shared_ptr<ring_detail::State> s_;
};

// A new ring holding at most `capacity` samples, as its two ends.
inline std::pair<RingProducer, RingConsumer> make_ring(size_t capacity) {
  auto state = std::make_shared<ring_detail::State>(capacity);
  return {RingProducer(state), RingConsumer(state)};
}

}  // namespace qv::audio
