// ns per 256-frame device buffer of the playback callback, with the ring kept at its target.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "player/player.h"

namespace {

using qv::player::PlayerState;

// Times one play_callback that fills 256 frames of output samples of type T, with the ring topped
// up to 40 ms plus one buffer outside the timed region before each call.
template <class T>
void bench_play(benchmark::State& st, double in_rate, double out_rate) {
  constexpr size_t kChannels = 2, kFrames = 256;
  const uint32_t target = static_cast<uint32_t>(in_rate * 0.04);
  // The ring holds one second of interleaved input, for example 96000 samples at 48000 Hz.
  auto [producer, consumer] = qv::audio::make_ring(kChannels * static_cast<size_t>(in_rate));
  auto shared = std::make_shared<qv::player::PlaybackShared>();
  PlayerState player(std::move(consumer), shared, kChannels, kChannels, in_rate, out_rate, target);
  std::vector<float> tone(kChannels * 4096);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * std::sin(static_cast<float>(i / kChannels) * 0.0576f);
  std::vector<T> out(kFrames * kChannels);
  auto refill = [&] {
    // At 48000 Hz the target is 1920 frames, so want is 2 × (1920 + 256) = 4352 samples; the
    // pushed count never exceeds the 8192 samples of tone.
    const size_t want = kChannels * (target + kFrames);
    const size_t queued = producer.capacity() - producer.free();
    if (queued < want) producer.push(tone.data(), want - queued);
  };
  refill();
  for (auto _ : st) {
    qv::player::play_callback(player, std::span<T>(out));
    benchmark::DoNotOptimize(out.data());
    st.PauseTiming();
    refill();
    st.ResumeTiming();
  }
  // Any underrun means some calls were timed on a dry ring, so the run is reported as an error
  // instead of a timing.
  if (shared->underruns.load() != 0) st.SkipWithError("the ring ran dry");
}

void BM_PlayEqualRatesF32(benchmark::State& st) { bench_play<float>(st, 48000, 48000); }
void BM_PlayEqualRatesI16(benchmark::State& st) { bench_play<int16_t>(st, 48000, 48000); }
void BM_Play44100To48000F32(benchmark::State& st) { bench_play<float>(st, 44100, 48000); }
void BM_Play44100To48000I32(benchmark::State& st) { bench_play<int32_t>(st, 44100, 48000); }

BENCHMARK(BM_PlayEqualRatesF32);
BENCHMARK(BM_PlayEqualRatesI16);
BENCHMARK(BM_Play44100To48000F32);
BENCHMARK(BM_Play44100To48000I32);

}  // namespace
