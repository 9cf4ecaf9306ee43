/*
 * Opens an output device for one stream. It reads the device's default config and builds a ring
 * sized from the stream's rate and target. A PlayerState consumes that ring through a data
 * callback picked for the device's sample format. PlaybackShared is shared by the player, the
 * error handler and the JitterWriter that holds the ring's producer end inside the returned
 * ActiveOutput. Every failure along the way is wrapped with "could not play into '...'".
 */
#include "receiver/output.h"

#include <fmt/format.h>

#include "player/player.h"

namespace qv::receiver {
namespace {

// The buffer size requested when the device's range allows it.
constexpr uint32_t kPreferredBufferFrames = 256;

// One instantiation per device sample type. The lambda owns the state pointer, so the player state
// lives as long as the callback does.
template <class T>
audio::OutputCallback callback_for(std::shared_ptr<player::PlayerState> state) {
  // Audio thread: no lock, allocation, log or throw.
  return audio::OutputFn<T>([state = std::move(state)](std::span<T> out) { player::play_callback(*state, out); });
}

Result<audio::OutputCallback> data_callback(audio::SampleFormat format, std::shared_ptr<player::PlayerState> state) {
  switch (format) {
    case audio::SampleFormat::I16:
      return callback_for<int16_t>(std::move(state));
    case audio::SampleFormat::I32:
      return callback_for<int32_t>(std::move(state));
    case audio::SampleFormat::U16:
      return callback_for<uint16_t>(std::move(state));
    case audio::SampleFormat::F32:
      return callback_for<float>(std::move(state));
    case audio::SampleFormat::F64:
      return callback_for<double>(std::move(state));
    default:
      // Formats not listed fail here, naming the format, before any stream is built.
      return fail(fmt::format("output sample format {} isn't supported yet", audio::sample_format_name(format)));
  }
}

}  // namespace

std::optional<uint32_t> output_buffer_frames(const std::optional<audio::BufferRange>& range) {
  if (!range) return std::nullopt;
  // Clamps 256 into the device's range. A range of 512 to 4096 gives 512, and one of 64 to 128
  // gives 128. With no range, nullopt leaves the size to the audio layer.
  if (range->min_frames > kPreferredBufferFrames) return range->min_frames;
  if (range->max_frames < kPreferredBufferFrames) return range->max_frames;
  return kPreferredBufferFrames;
}

std::string output_description(uint16_t device_channels, uint32_t device_rate, uint32_t stream_rate) {
  std::string text = fmt::format("{} ch @ {} Hz", device_channels, device_rate);
  // For example, a 44100 Hz device with a 48000 Hz stream gives "2 ch @ 44100 Hz (resampling from
  // 48000 Hz)".
  if (device_rate != stream_rate) text += fmt::format(" (resampling from {} Hz)", stream_rate);
  return text;
}

Result<std::unique_ptr<ActiveOutput>> open_output(audio::Device& device, const std::string& device_name,
                                                  const protocol::StreamFormat& format, uint32_t stream_id,
                                                  float target_ms, const SinkPtr& sink) {
  const std::string context = fmt::format("could not play into '{}'", device_name);
  auto config = device.default_output_config();
  if (!config) return fail(std::move(config.error()).context(context));

  // The ring is sized from the stream's rate and channels, not the device's, since the writer
  // fills it in stream frames.
  auto [producer, consumer] = audio::make_ring(ring_capacity(format.rate, format.channels, target_ms));
  const uint32_t initial_target = target_frames(format.rate, target_ms);
  auto shared = std::make_shared<PlaybackShared>();
  auto state = std::make_shared<player::PlayerState>(std::move(consumer), shared, format.channels,
                                                     config->channels, format.rate, config->rate, initial_target);

  audio::StreamRequest request{config->channels, config->rate, output_buffer_frames(config->buffer_range)};
  // Holds its own reference to the shared state, so the error handler can reach it after the state
  // is moved into the callback.
  player::PlaybackErrorContext error_context{sink, shared, std::chrono::steady_clock::now()};
  auto callback = data_callback(config->format, std::move(state));
  if (!callback) return fail(std::move(callback.error()).context(context));

  auto stream = device.build_output_stream(
      request, std::move(*callback),
      [error_context](const audio::StreamError& error) { player::on_playback_error(error_context, error); });
  if (!stream) return fail(std::move(stream.error()).context(context));
  // The stream must be playing before the output is returned. On failure the stream is released
  // with the early return.
  if (auto started = (*stream)->play(); !started) return fail(std::move(started.error()).context(context));

  return std::make_unique<ActiveOutput>(ActiveOutput{
      JitterWriter(stream_id, format, std::move(producer), shared),
      output_description(config->channels, config->rate, format.rate),
      std::move(*stream),
  });
}

}  // namespace qv::receiver
