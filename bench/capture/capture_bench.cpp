// Cost of the capture data callback per 256-frame block, for each device sample format.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "capture/capture.h"

namespace qv::capture {
namespace {

constexpr size_t kFrames = 256;

template <class T>
T sample_at(size_t i) {
  double v = 0.5 * std::sin(0.01 * static_cast<double>(i));
  if constexpr (std::is_floating_point_v<T>) return static_cast<T>(v);
  else if constexpr (std::is_same_v<T, uint16_t>) return static_cast<T>(v * 32767 + 32768);
  else if constexpr (std::is_same_v<T, int16_t>) return static_cast<T>(v * 32767);
  else return static_cast<T>(v * 2147483647.0);
}

// `device_channels` channels on the device, the first `selected` of them sent.
template <class T>
void BM_CaptureCallback(benchmark::State& state) {
  const size_t device_channels = static_cast<size_t>(state.range(0));
  const size_t selected = static_cast<size_t>(state.range(1));
  std::vector<T> block(kFrames * device_channels);
  for (size_t i = 0; i < block.size(); ++i) block[i] = sample_at<T>(i);
  ChannelSelection sel;
  for (uint32_t c = 0; c < selected; ++c) sel.push_back(c);
  auto [producer, consumer] = audio::make_ring(selected * 48000 * 2);
  auto meters = std::make_shared<CaptureMeters>();
  CaptureTarget target = make_capture_target(std::move(producer), sel, device_channels, meters);
  std::span<const T> span(block);
  for (auto _ : state) {
    capture_callback<T>(target, span);
    consumer.drop(consumer.queued());  // the sender's loop keeps the ring drained
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  state.counters["dropped"] = static_cast<double>(meters->dropped.load());
}

#define QV_CAPTURE_BENCH(T) \
  BENCHMARK_TEMPLATE(BM_CaptureCallback, T)->ArgNames({"dev_ch", "sent"})->Args({2, 2})->Args({8, 2})->Args({8, 8})

QV_CAPTURE_BENCH(int16_t);
QV_CAPTURE_BENCH(int32_t);
QV_CAPTURE_BENCH(uint16_t);
QV_CAPTURE_BENCH(float);
QV_CAPTURE_BENCH(double);

// A full ring: every frame is dropped (the reader fell two seconds behind).
void BM_CaptureCallbackRingFull(benchmark::State& state) {
  std::vector<float> block(kFrames * 2, 0.25f);
  auto [producer, consumer] = audio::make_ring(16);
  auto meters = std::make_shared<CaptureMeters>();
  CaptureTarget target = make_capture_target(std::move(producer), {0, 1}, 2, meters);
  for (auto _ : state) capture_callback<float>(target, std::span<const float>(block));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_CaptureCallbackRingFull);

}  // namespace
}  // namespace qv::capture
