#pragma once

// End-to-end latency bench: what the parent (bench_latency.cpp), the two child roles (roles.cpp)
// and the signal side (signal.cpp) share.
//
// One private PulseAudio server holds a 4-channel null sink "mix" (no rewinds, so what it rendered
// is never rendered again) and two stereo remap sinks on it: "src" on mix channels 3-4 and "out" on
// mix channels 1-2. The bench plays clicks (left) and a steady tone (right) into "src"; the sender,
// in one lab namespace, captures "src" as "All sound on this computer"; the receiver, in the other,
// plays into "out". Recording "mix.monitor" then holds the clicks as sent and as heard on one sample
// clock, so each click's delay from the sender's source to the mix point of the receiver's sink is
// found by cross-correlation, exactly, and the heard tone shows every dropout as silence. The sent
// tone checks the recording itself: it follows a sine's recurrence sample by sample, so a frame lost
// or repeated anywhere on the way into the recording breaks it.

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
inline constexpr size_t kClickLen = 128;              // frames of one click burst
inline constexpr double kToneHz = 997.0;
inline constexpr float kToneAmplitude = 0.25f;

// The child processes: enter the lab namespace, run the real sender or receiver, print event lines
// ("E ...") and status lines ("S <target ms> <buffer ms> <line>") on standard output, and stop when standard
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

// A heard sample counts as silent below this share of the sent tone's peak (-20 dB); a dropout is
// a run of at least kDropoutFrames silent samples. A 997 Hz tone stays below a tenth of its peak
// for under two samples around each zero crossing, so runs that long are never the tone itself.
inline constexpr double kSilentShare = 0.1;
inline constexpr uint64_t kDropoutFrames = 12;  // 0.25 ms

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
  // Frames of the recording in [from, to) where the sent tone broke off: the recording's timeline
  // (or the feed) was not continuous there.
  size_t breaks(uint64_t from, uint64_t to) const;
  // Times in [from, to) when the feed ran dry (the sent tone fell to exact silence): the heard tone
  // falls silent too, a little later, and shows as a dropout that is not the receiver's.
  size_t feed_dry(uint64_t from, uint64_t to) const;

 private:
  void correlate(uint64_t click);
  void track_tone(float sent, float heard);
  void note_break(uint64_t frame);

  std::vector<float> heard_;  // history of the heard click channel
  std::vector<float> sent_;   // history of the sent click channel
  uint64_t n_ = 0;
  uint64_t last_click_ = 0;
  bool any_click_ = false;
  std::vector<uint64_t> pending_;
  std::vector<float> window_;  // the heard channel over one click's search range
  float sent1_ = 0, sent2_ = 0;  // the sent tone's two previous samples
  uint64_t last_break_ = 0;
  bool any_break_ = false;
  uint64_t zero_run_ = 0;             // exact zeros in the sent tone in a row
  bool zero_start_residue_ = false;  // the run's first zero broke the tone's recurrence
  float peak_ = 0, block_peak_ = 0;  // the sent tone's peak over the previous and the current 20 ms
  size_t peak_frames_ = 0;
  uint64_t silent_run_ = 0;  // heard samples below the silence level in a row
  std::atomic<uint64_t> fed_{0};
  std::atomic<bool> expect_{false};

  mutable std::mutex mutex_;
  std::vector<uint64_t> clicks_;
  std::vector<ClickResult> results_;
  std::vector<Dropout> dropouts_;
  std::vector<uint64_t> breaks_;
  std::vector<uint64_t> dry_;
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
