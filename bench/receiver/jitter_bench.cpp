// ns per datagram of the jitter writer: in order, and with a hole filled with silence every time.

#include <benchmark/benchmark.h>

#include <vector>

#include "receiver/jitter.h"

namespace {

using qv::protocol::AudioHeader;
using qv::protocol::SampleFormat;
using qv::protocol::StreamFormat;

// Each iteration writes one 128-frame datagram at `position`, then advances position by those
// frames plus `hole_frames`: with 0 the datagrams follow on exactly, with 128 each one starts 128
// frames after the previous one ended, leaving a gap before every write.
void bench_write(benchmark::State& st, uint64_t hole_frames) {
  constexpr StreamFormat kFormat{48000, 2, SampleFormat::S24};
  constexpr uint16_t kFrames = 128;
  auto [producer, consumer] = qv::audio::make_ring(2 * 48000 * 3);
  qv::receiver::JitterWriter writer(1, kFormat, std::move(producer), std::make_shared<qv::player::PlaybackShared>());
  qv::receiver::ReceiveStats stats;
  std::vector<float> samples(2 * kFrames, 0.25f);
  uint64_t position = 0;
  for (auto _ : st) {
    writer.write(AudioHeader{kFormat, position, 1, 0, kFrames}, samples, stats);
    position += kFrames + hole_frames;
    // Emptying the consumer outside the timed span once it holds more than 2 * 48000 keeps the
    // ring from filling, so the timing covers only the writer.
    if (consumer.queued() > 2 * 48000) {
      st.PauseTiming();
      consumer.drop(consumer.queued());
      st.ResumeTiming();
    }
  }
  // A counted overflow turns the run into an error.
  if (stats.overflows != 0) st.SkipWithError("the ring overflowed");
}

void BM_WriteInOrder(benchmark::State& st) { bench_write(st, 0); }
void BM_WriteAfterHole(benchmark::State& st) { bench_write(st, 128); }

BENCHMARK(BM_WriteInOrder);
BENCHMARK(BM_WriteAfterHole);

}  // namespace
