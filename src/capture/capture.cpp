#include "capture/capture.h"

namespace qv::capture {
void raise_peak(std::atomic<uint32_t>&, float) {}
std::vector<float> take_peaks(CaptureMeters&, size_t n) { return std::vector<float>(n); }
Result<ChannelSelection> parse_channel_list(const std::optional<std::string>&, uint32_t) { return fail("not built yet"); }
std::string channel_list_text(const ChannelSelection&) { return {}; }
Result<audio::StreamConfig> capture_config(const audio::Device&) { return fail("not built yet"); }
Result<CaptureStream> open_capture(audio::Device&, const ChannelSelection&, MetersPtr, SinkPtr) {
  return fail("not built yet");
}
CaptureTarget make_capture_target(audio::RingProducer, const ChannelSelection&, size_t, MetersPtr) { return {}; }
template <class T>
void capture_callback(CaptureTarget&, std::span<const T>) {}
template void capture_callback<int16_t>(CaptureTarget&, std::span<const int16_t>);
template void capture_callback<int32_t>(CaptureTarget&, std::span<const int32_t>);
template void capture_callback<uint16_t>(CaptureTarget&, std::span<const uint16_t>);
template void capture_callback<float>(CaptureTarget&, std::span<const float>);
template void capture_callback<double>(CaptureTarget&, std::span<const double>);
void on_capture_error(const CaptureErrorContext&, const audio::StreamError&, std::chrono::steady_clock::time_point) {}
void ToneGenerator::pass(double, audio::RingProducer&, CaptureMeters&) {}
void tone_thread(float, StopFlag, audio::RingProducer, MetersPtr) {}
ToneSource start_tone(float, StopFlag, MetersPtr) { return {{}, ToneThread(std::thread())}; }
}  // namespace qv::capture
