#pragma once

// Glass-to-glass latency bench: what the parent (bench_latency.cpp), the two child roles (roles.cpp)
// and the signal side (signal.cpp) share.
//
// One private PulseAudio server holds a 4-channel null sink "mix" and two stereo remap sinks on it:
// "src" on mix channels 3-4 and "out" on mix channels 1-2. The bench plays clicks (left) and a
// steady tone (right) into "src"; the sender, in one lab namespace, captures "src" as "All sound on
// this computer"; the receiver, in the other, plays into "out". Recording "mix.monitor" then holds
// the clicks as sent and as heard on one sample clock, so each click's delay is found by
// cross-correlation, exactly, and the heard tone shows every dropout as silence.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace qv::bench {

inline constexpr uint32_t kRate = 48000;
// Channels of "mix" as recorded: heard left (clicks), heard right (tone), sent left, sent right.
inline constexpr size_t kMixChannels = 4;
inline constexpr uint64_t kClickPeriod = kRate / 2;  // a click every 500 ms

// The child processes: enter the lab namespace, run the real sender or receiver, print event lines
// ("E ...") and status lines ("S <target ms> <line>") on standard output, and stop when standard
// input closes.
int sender_role(const std::string& netns);
int receiver_role(const std::string& netns, const std::string& from, const std::string& device, float latency_ms);

struct ClickResult {
  uint64_t frame = 0;  // where the click was sent, in frames of the recording
  double delay_ms = 0;
  double score = 0;  // normalised correlation of the best match
};

struct Dropout {
  uint64_t frame = 0;
  double length_ms = 0;
};

// Finds the clicks and the dropouts in the recording of "mix", fed block by block.
class Analyzer {
 public:
  Analyzer();
  // Recorder thread only.
  void feed(const float* interleaved, size_t frames);
  // Frames fed so far.
  uint64_t frames() const { return fed_.load(std::memory_order_acquire); }
  // Silence in the heard tone counts as a dropout only while this is on.
  void expect_audio(bool on) { expect_.store(on, std::memory_order_release); }

  // Clicks sent in [from, to): how many, and the delays of those that were heard (score above 0.5).
  size_t sent(uint64_t from, uint64_t to) const;
  std::vector<ClickResult> heard(uint64_t from, uint64_t to) const;
  std::vector<Dropout> dropouts(uint64_t from, uint64_t to) const;

 private:
  void correlate(uint64_t click);
  void end_block(uint64_t block_start);

  std::vector<float> heard_;  // history of the heard click channel
  std::vector<float> sent_;   // history of the sent click channel
  uint64_t n_ = 0;
  uint64_t last_click_ = 0;
  bool any_click_ = false;
  std::vector<uint64_t> pending_;
  std::vector<float> window_;  // the heard channel over one click's search range
  double block_energy_ = 0;
  size_t block_frames_ = 0;
  bool silent_run_ = false;
  uint64_t silent_since_ = 0;
  std::atomic<uint64_t> fed_{0};
  std::atomic<bool> expect_{false};

  mutable std::mutex mutex_;
  std::vector<uint64_t> clicks_;
  std::vector<ClickResult> results_;
  std::vector<Dropout> dropouts_;
};

// Plays the clicks and the tone into a sink until released.
class Feed {
 public:
  static Result<std::unique_ptr<Feed>> start(const std::string& sink);
  ~Feed();

 private:
  Feed() = default;
  void* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Records "mix.monitor" into an Analyzer until released.
class Recorder {
 public:
  static Result<std::unique_ptr<Recorder>> start(const std::string& source, Analyzer& analyzer);
  ~Recorder();

 private:
  Recorder() = default;
  void* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qv::bench
