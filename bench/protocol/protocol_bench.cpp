// The per-datagram path at 48 kHz stereo 24-bit with 128 frames: encode on the sender, decode on
// the receiver. Both reuse their buffers, as the runs do.
#include <benchmark/benchmark.h>

#include <cmath>

#include "protocol/protocol.h"

namespace {

using namespace qv::protocol;

std::vector<float> tone(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = 0.25f * std::sin(static_cast<float>(i) * 0.0576f);
  return s;
}

void BM_EncodeAudio(benchmark::State& state) {
  const auto samples = tone(2 * 128);
  std::vector<uint8_t> buf;
  buf.reserve(1432);
  AudioHeader h{{48000, 2, SampleFormat::S24}, 0, 1, 0, 128};
  for (auto _ : state) {
    encode_audio(buf, h, samples);
    benchmark::DoNotOptimize(buf.data());
    ++h.seq;
    h.position += 128;
  }
}
BENCHMARK(BM_EncodeAudio);

void BM_DecodeAudio(benchmark::State& state) {
  std::vector<uint8_t> buf;
  encode_audio(buf, AudioHeader{{48000, 2, SampleFormat::S24}, 0, 1, 0, 128}, tone(2 * 128));
  std::vector<float> out;
  out.reserve(2 * 128);
  for (auto _ : state) {
    const auto p = decode_packet(buf);
    decode_samples(std::get<AudioPacket>(*p).samples, SampleFormat::S24, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DecodeAudio);

}  // namespace
