/*
 * Fixed tables and small helpers of the audio layer: each sample format's name and byte size, the
 * default buffer sizes, each error kind's description, and the sample format a callback variant
 * stands for. Nothing here keeps state; each function maps its argument straight to a constant or
 * a simple product.
 */
#include "audio/audio.h"

#include <algorithm>

namespace qv::audio {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  // Each listed enumerator returns inside the switch, so this is reached only for a value outside
  // the enum's cases.
  return "unknown";
}

size_t sample_format_size(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    // I24 counts three bytes, a packed 24-bit sample.
    case SampleFormat::I24: return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  // Zero marks a value outside the enum's cases.
  return 0;
}

// Fixed at 128 frames whatever the rate.
uint32_t default_capture_frames() { return 128; }

// The product is taken in 64 bits so rate * 128 cannot wrap; for example 44100 gives 5644800 /
// 48000 = 117 frames, 96000 gives 256, and 22050 gives 58, which the floor raises to 64.
uint32_t default_playback_frames(uint32_t rate) {
  // 128 frames at 48 kHz, scaled with the rate so the period stays near 2.7 ms.
  return std::max<uint32_t>(64, static_cast<uint32_t>(uint64_t{rate} * 128 / 48000));
}

std::string_view error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case ErrorKind::RouteChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case ErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case ErrorKind::HostNotAvailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case ErrorKind::InvalidArgument: return "Invalid input or argument.";
    case ErrorKind::PermissionDenied: return "Permission denied. Grant the required access and retry.";
    case ErrorKind::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency "
             "or glitches under load.";
    case ErrorKind::ResourceLimit: return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case ErrorKind::ConfigInvalidated: return "The stream configuration is no longer valid and must be rebuilt.";
    case ErrorKind::ConfigNotSupported: return "The requested stream configuration is not supported by the device.";
    case ErrorKind::OperationNotSupported: return "The requested operation is not supported.";
    case ErrorKind::Xrun: return "A buffer underrun or overrun occurred.";
    case ErrorKind::BackendSpecific: return "The audio backend returned an unclassified error.";
    case ErrorKind::Other: return "An error occurred.";
  }
  // Fallback for a value outside the enum's cases, the same text as Other.
  return "An error occurred.";
}

// An empty message counts as none, so the kind's fixed description is returned instead.
std::string StreamError::text() const {
  if (!message.empty()) return message;
  return std::string(error_kind_text(kind));
}

namespace {
// Ordered as the alternatives of InputCallback and OutputCallback (int16_t, int32_t, uint16_t,
// float, double), because callback_format indexes this array with the variant's index();
// reordering either side maps callbacks to the wrong format.
constexpr SampleFormat kVariantFormats[] = {SampleFormat::I16, SampleFormat::I32, SampleFormat::U16,
                                            SampleFormat::F32, SampleFormat::F64};
}  // namespace

SampleFormat callback_format(const InputCallback& cb) { return kVariantFormats[cb.index()]; }
SampleFormat callback_format(const OutputCallback& cb) { return kVariantFormats[cb.index()]; }

}  // namespace qv::audio
