// The analysis of the recording of both ends: clicks found by cross-correlation, dropouts in the
// heard tone, breaks in the sent one.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "latency.h"

namespace qv::bench {
namespace {

constexpr size_t kHistory = size_t{1} << 16;  // frames kept for the search (1.36 s)
constexpr size_t kRefPre = 32;                  // frames of the reference before the detected start
constexpr size_t kRefLen = kClickLen + 64;      // frames of the reference segment
constexpr size_t kMaxLag = kRate * 480 / 1000;  // search the heard channel up to 480 ms later
constexpr float kClickThreshold = 0.2f;
constexpr size_t kPeakBlock = kRate / 50;  // the sent tone's level is its peak over 20 ms
// The sent tone obeys x[n] = 2 cos(w) x[n-1] - x[n-2]; after 16-bit rounding a sample departs from
// that by under 1.3e-4. One frame lost or repeated departs by at least 2e-3 on one of two samples.
const double kTwoCos = 2.0 * std::cos(2.0 * std::numbers::pi * kToneHz / kRate);
constexpr double kBreakTolerance = 1e-3;
// Exact zeros in the sent tone this long mean the feed ran dry (the tone is exactly 0 at most once
// per zero crossing).
constexpr uint64_t kDryFrames = 4;

}  // namespace

Analyzer::Analyzer() : heard_(kHistory, 0.0f), sent_(kHistory, 0.0f) {}

void Analyzer::feed(const float* x, size_t frames) {
  for (size_t f = 0; f < frames; ++f, x += kMixChannels) {
    const size_t slot = n_ % kHistory;
    heard_[slot] = x[0];
    sent_[slot] = x[2];
    if (std::fabs(x[2]) > kClickThreshold && (!any_click_ || n_ - last_click_ >= kClickPeriod / 2)) {
      any_click_ = true;
      last_click_ = n_;
      if (n_ >= kRefPre) {
        pending_.push_back(n_);
        std::lock_guard lock(mutex_);
        clicks_.push_back(n_);
      }
    }
    track_tone(x[3], x[1]);
    ++n_;
  }
  while (!pending_.empty() && pending_.front() - kRefPre + kMaxLag + kRefLen < n_) {
    correlate(pending_.front());
    pending_.erase(pending_.begin());
  }
  fed_.store(n_, std::memory_order_release);
}

void Analyzer::track_tone(float sent, float heard) {
  // Continuity. The feed running dry plays exact zeros: that is the feed's fault, counted apart,
  // and so are the residues where such a run starts and ends. Any other residue is a break in the
  // recording's timeline (one per disturbance: a residue within 64 frames of the last is the same).
  const bool residue = n_ >= 2 && std::fabs(sent - kTwoCos * sent1_ + sent2_) > kBreakTolerance;
  if (sent == 0.0f) {
    if (++zero_run_ == kDryFrames) {
      std::lock_guard lock(mutex_);
      dry_.push_back(n_ + 1 - kDryFrames);
    }
  } else {
    // A residue at a run's start that did not grow into a dry run was a break after all.
    if (zero_run_ > 0 && zero_run_ < kDryFrames && zero_start_residue_) note_break(n_ - zero_run_);
    const bool after_zeros = zero_run_ > 0 || sent1_ == 0.0f || sent2_ == 0.0f;
    zero_run_ = 0;
    if (residue && !after_zeros) note_break(n_);
  }
  if (sent == 0.0f && zero_run_ == 1) zero_start_residue_ = residue;
  sent2_ = sent1_;
  sent1_ = sent;

  block_peak_ = std::max(block_peak_, std::fabs(sent));
  if (++peak_frames_ == kPeakBlock) {
    peak_ = block_peak_;
    block_peak_ = 0;
    peak_frames_ = 0;
  }

  // Dropouts: runs of heard samples below a tenth of the tone's level, wherever they start.
  const bool silent = std::fabs(heard) < kSilentShare * std::max(peak_, block_peak_);
  const bool expect = expect_.load(std::memory_order_relaxed);
  if (silent && expect) {
    ++silent_run_;
    return;
  }
  if (silent_run_ >= kDropoutFrames) {
    std::lock_guard lock(mutex_);
    dropouts_.push_back({n_ - silent_run_, 1000.0 * static_cast<double>(silent_run_) / kRate});
  }
  silent_run_ = 0;
}

void Analyzer::note_break(uint64_t frame) {
  if (!any_break_ || frame - last_break_ > 64) {
    std::lock_guard lock(mutex_);
    breaks_.push_back(frame);
  }
  any_break_ = true;
  last_break_ = frame;
}

void Analyzer::correlate(uint64_t click) {
  const uint64_t start = click - kRefPre;
  float ref[kRefLen];
  double ref_energy = 0;
  for (size_t i = 0; i < kRefLen; ++i) {
    ref[i] = sent_[(start + i) % kHistory];
    ref_energy += double{ref[i]} * ref[i];
  }
  std::vector<float>& w = window_;
  w.resize(kMaxLag + kRefLen + 1);
  for (size_t i = 0; i < w.size(); ++i) w[i] = heard_[(start + i) % kHistory];
  double energy = 0;
  for (size_t i = 0; i < kRefLen; ++i) energy += double{w[i]} * w[i];
  double best = -1;
  size_t best_lag = 0;
  for (size_t lag = 0; lag <= kMaxLag; ++lag) {
    float dot = 0;
    for (size_t i = 0; i < kRefLen; ++i) dot += ref[i] * w[lag + i];
    const double score = dot / std::sqrt(ref_energy * std::max(energy, 1e-12));
    if (score > best) {
      best = score;
      best_lag = lag;
    }
    energy += double{w[lag + kRefLen]} * w[lag + kRefLen] - double{w[lag]} * w[lag];
  }
  std::lock_guard lock(mutex_);
  results_.push_back({click, 1000.0 * static_cast<double>(best_lag) / kRate, best});
}

size_t Analyzer::sent(uint64_t from, uint64_t to) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(clicks_.begin(), clicks_.end(),
                                           [&](uint64_t c) { return c >= from && c < to; }));
}

std::vector<ClickResult> Analyzer::heard(uint64_t from, uint64_t to) const {
  std::lock_guard lock(mutex_);
  std::vector<ClickResult> out;
  for (const auto& r : results_)
    if (r.frame >= from && r.frame < to && r.score > 0.5) out.push_back(r);
  return out;
}

std::vector<Dropout> Analyzer::dropouts(uint64_t from, uint64_t to) const {
  std::lock_guard lock(mutex_);
  std::vector<Dropout> out;
  for (const auto& d : dropouts_)
    if (d.frame >= from && d.frame < to) out.push_back(d);
  return out;
}

size_t Analyzer::breaks(uint64_t from, uint64_t to) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(breaks_.begin(), breaks_.end(), [&](uint64_t b) { return b >= from && b < to; }));
}

size_t Analyzer::feed_dry(uint64_t from, uint64_t to) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(dry_.begin(), dry_.end(), [&](uint64_t b) { return b >= from && b < to; }));
}

}  // namespace qv::bench
