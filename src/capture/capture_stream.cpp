// Opening a capture stream and its data callbacks.

#include <cmath>

#include <fmt/format.h>

#include "capture/capture.h"

namespace qv::capture {
namespace {

// Device sample → 32-bit float.
inline float to_float(int16_t v) { return static_cast<float>(v) * 0x1p-15f; }
// Scaled by 2^-31: INT32_MIN maps to -1.0, and INT32_MAX rounds to 2^31 as a float, so it also
// reaches 1.0.
inline float to_float(int32_t v) { return static_cast<float>(v) * 0x1p-31f; }
// Unsigned samples centre on 32768: 0 maps to -1.0, 32768 to 0.0, and 65535 to 32767/32768.
inline float to_float(uint16_t v) { return static_cast<float>(static_cast<int32_t>(v) - 32768) * 0x1p-15f; }
inline float to_float(float v) { return v; }
inline float to_float(double v) { return static_cast<float>(v); }

// A fixed buffer of 256 frames limited to the device's range; the layer's default without a range.
std::optional<uint32_t> buffer_frames(const audio::StreamConfig& config) {
  if (!config.buffer_range) return std::nullopt;
  const auto& r = *config.buffer_range;
  // 256 is clamped into [min, max]: a range of 512–4096 gives 512, and a range of 64–128 gives
  // 128.
  if (r.min_frames > 256) return r.min_frames;
  if (r.max_frames < 256) return r.max_frames;
  return 256;
}

template <class T>
audio::InputCallback make_data_callback(std::shared_ptr<CaptureTarget> target) {
  // The lambda holds a copy of the shared_ptr, so the target lives as long as the callback.
  return audio::InputFn<T>([target](std::span<const T> block) { capture_callback<T>(*target, block); });
}

}  // namespace

CaptureTarget make_capture_target(audio::RingProducer producer, const ChannelSelection& selection,
                                  size_t device_channels, MetersPtr meters) {
  // Fatal rather than a failure: callers are expected to have checked the selection already, as
  // `open_capture` does.
  if (selection.empty() || selection.size() > protocol::MAX_CHANNELS)
    fatal(fmt::format("capture: a channel selection of 1 to {} entries", protocol::MAX_CHANNELS));
  CaptureTarget t;
  t.producer = std::move(producer);
  t.count = selection.size();
  t.device_channels = device_channels;
  t.meters = std::move(meters);
  for (size_t j = 0; j < selection.size(); ++j) {
    // This keeps every `src[channels[j]]` inside its frame in `capture_callback`.
    if (selection[j] >= device_channels) fatal("capture: a selected channel beyond the device's channels");
    t.channels[j] = selection[j];
  }
  return t;
}

template <class T>
void capture_callback(CaptureTarget& t, std::span<const T> block) {
  // Audio thread: no lock, allocation, log or throw.
  // Frames are gathered in a small local batch and written to the ring whole, a batch at a time.
  constexpr size_t kBatch = 1024;  // samples: at least 16 frames of 64 channels
  // Peaks are collected locally and raised into the meters once per block, so the atomics are
  // touched once per channel per block, not once per sample.
  float peaks[protocol::MAX_CHANNELS] = {};
  // On the stack, so nothing is allocated. 1024 samples hold 16 frames of 64 channels.
  float batch[kBatch];
  size_t pending = 0;
  uint64_t dropped = 0;
  const size_t n = t.count;
  const size_t d = t.device_channels;
  // A trailing partial frame is ignored: with 1000 samples and d = 3 there are 333 frames, and the
  // last sample is unused. With d = 0 there are no frames.
  const size_t frames = d ? block.size() / d : 0;
  auto flush = [&] {
    t.producer.push(batch, pending);
    pending = 0;
  };
  // Free places only grow behind our back (the reader takes), so a count taken earlier is safe; it
  // is refreshed only when it looks too small.
  size_t room = t.producer.free();
  const T* src = block.data();
  for (size_t f = 0; f < frames; ++f, src += d) {
    // Pending samples are flushed first so that `free()` reflects the reader's progress. A frame
    // that still doesn't fit is dropped whole, which keeps the channels interleaved.
    if (room < n) {
      flush();
      room = t.producer.free();
      if (room < n) {
        ++dropped;
        continue;
      }
    }
    if (pending + n > kBatch) flush();
    float* out = batch + pending;
    for (size_t j = 0; j < n; ++j) {
      const float s = to_float(src[t.channels[j]]);
      const float a = std::fabs(s);
      if (a > peaks[j]) peaks[j] = a;  // NaN compares false and leaves the peak alone
      out[j] = s;
    }
    pending += n;
    room -= n;
  }
  flush();
  CaptureMeters& m = *t.meters;
  // Counted even when every frame was dropped.
  m.callbacks.fetch_add(1, std::memory_order_relaxed);
  for (size_t j = 0; j < n; ++j) raise_peak(m.peaks[j], peaks[j]);
  if (dropped) m.dropped.fetch_add(dropped, std::memory_order_relaxed);
  t.producer.notify();  // the sender sleeps until a packet's worth has come
}

// The template is defined only here, so each device format it serves is instantiated here.
template void capture_callback<int16_t>(CaptureTarget&, std::span<const int16_t>);
template void capture_callback<int32_t>(CaptureTarget&, std::span<const int32_t>);
template void capture_callback<uint16_t>(CaptureTarget&, std::span<const uint16_t>);
template void capture_callback<float>(CaptureTarget&, std::span<const float>);
template void capture_callback<double>(CaptureTarget&, std::span<const double>);

Result<CaptureStream> open_capture(audio::Device& device, const ChannelSelection& selection, MetersPtr meters,
                                   SinkPtr sink) {
  auto name_r = device.name();
  if (!name_r) return fail(name_r.error().context("can't read the capture device's name"));
  const std::string& name = *name_r;
  auto config = capture_config(device);
  if (!config) return fail(config.error().context(fmt::format("can't read the format of '{}'", name)));
  if (selection.empty() || selection.size() > protocol::MAX_CHANNELS)
    return fail(fmt::format("pick between 1 and {} channels", protocol::MAX_CHANNELS));
  // Checked against the current configuration, since the device's channel count may have changed
  // since the list was parsed.
  for (uint32_t c : selection)
    if (c >= config->channels) return fail(fmt::format("'{}' no longer has a channel {}", name, uint64_t{c} + 1));

  // Two seconds of audio: 2 channels at 48000 Hz give 192000 samples (768 KB, on the heap). 64
  // channels give 6144000 samples (about 24.6 MB), which are mapped and can be handed back.
  auto [producer, consumer] = audio::make_ring(selection.size() * size_t{config->rate} * 2);
  audio::StreamRequest req{config->channels, config->rate, buffer_frames(*config)};

  auto target = std::make_shared<CaptureTarget>(
      make_capture_target(std::move(producer), selection, config->channels, meters));
  audio::InputCallback data;
  switch (config->format) {
    case audio::SampleFormat::I16: data = make_data_callback<int16_t>(target); break;
    case audio::SampleFormat::I32: data = make_data_callback<int32_t>(target); break;
    case audio::SampleFormat::U16: data = make_data_callback<uint16_t>(target); break;
    case audio::SampleFormat::F32: data = make_data_callback<float>(target); break;
    case audio::SampleFormat::F64: data = make_data_callback<double>(target); break;
    // Other formats fail before any stream is built, and the ring and target are simply released.
    default:
      return fail(fmt::format("'{}' uses sample format {}, which isn't supported yet", name,
                              audio::sample_format_name(config->format)));
  }
  auto ctx = std::make_shared<CaptureErrorContext>();
  ctx->sink = std::move(sink);
  ctx->meters = meters;
  // Taken before the stream is built; `on_capture_error` uses it for its 2-second grace period for
  // xruns.
  ctx->built = std::chrono::steady_clock::now();
  auto stream = device.build_input_stream(req, std::move(data),
                                          [ctx](const audio::StreamError& e) { on_capture_error(*ctx, e); });
  if (!stream) return fail(stream.error().context(fmt::format("could not open '{}' for capture", name)));
  // On failure the stream is released, which stops and closes it.
  if (auto s = (*stream)->play(); !s) return fail(s.error());
  // Cleared only once the new stream is playing, so an error flagged on the previous stream stays
  // set until a replacement runs.
  meters->stream_error.store(false, std::memory_order_release);
  return CaptureStream{std::move(*stream), config->rate, std::move(consumer)};
}

}  // namespace qv::capture
