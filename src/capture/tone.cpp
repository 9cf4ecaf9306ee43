// The test tone: a 0.25-amplitude sine at 48000 Hz stereo, paced by the clock.

#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <numbers>
#include <system_error>

#include "capture/capture.h"
#include "core/thread.h"

namespace qv::capture {

void ToneGenerator::pass(double elapsed_s, audio::RingProducer& producer, CaptureMeters& meters) {
  // Audio thread: no lock, allocation, log or throw.
  const double due_f = double{kToneRate} * elapsed_s;
  uint64_t due = 0;
  if (due_f >= 18446744073709551615.0) due = UINT64_MAX;
  else if (due_f > 0) due = static_cast<uint64_t>(due_f);
  const double step = static_cast<double>(hz_) / double{kToneRate};
  uint64_t dropped = 0;
  size_t room = producer.free();
  for (uint64_t i = written_; i < due; ++i) {
    const float s = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * phase_));
    phase_ += step;
    phase_ -= std::floor(phase_);
    if (room < kToneChannels) room = producer.free();
    if (room < kToneChannels) {
      ++dropped;
      continue;
    }
    const float frame[kToneChannels] = {s, s};
    producer.push(frame, kToneChannels);
    room -= kToneChannels;
  }
  written_ = std::max(written_, due);
  meters.callbacks.fetch_add(1, std::memory_order_relaxed);
  raise_peak(meters.peaks[0], kToneLevel);
  raise_peak(meters.peaks[1], kToneLevel);
  if (dropped) meters.dropped.fetch_add(dropped, std::memory_order_relaxed);
  producer.notify();
}

void tone_thread(float hz, StopFlag stop, audio::RingProducer producer, MetersPtr meters) {
  // Time-critical where the system allows it; refusal is ignored.
  (void)raise_thread_priority();

  using namespace std::chrono;
  const auto start = steady_clock::now();
  ToneGenerator gen(hz);
  bool first = true;
  while (!stop.is_set()) {
    // Wake when the next block is due, not every millisecond: each pass then makes about one
    // datagram's worth, and a late wake-up still writes every frame due.
    if (!first) {
      const double next_s = static_cast<double>(gen.written() + kToneBlockFrames) / kToneRate;
      std::this_thread::sleep_until(start + duration<double>(next_s));
    }
    first = false;
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    gen.pass(elapsed, producer, *meters);
  }
}

ToneSource start_tone(float hz, StopFlag stop, MetersPtr meters) {
  auto [producer, consumer] = audio::make_ring(kToneRingSamples);
  std::thread t = spawn_named("tone", [hz, stop = std::move(stop), producer = std::make_shared<audio::RingProducer>(
                                                                        std::move(producer)),
                                        meters = std::move(meters)] { tone_thread(hz, stop, std::move(*producer), meters); });
  return ToneSource{std::move(consumer), ToneThread(std::move(t))};
}

}  // namespace qv::capture
