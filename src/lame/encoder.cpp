// One LAME encoder instance.

#include <climits>
#include <fmt/format.h>

#include "lame/lame.h"

namespace qv::lame {
namespace {
constexpr int MODE_JOINT_STEREO = 1;
constexpr int MODE_MONO = 3;
}  // namespace

Result<Mp3Encoder> Mp3Encoder::create(uint32_t in_rate, unsigned channels, std::optional<uint32_t> out_rate,
                                      uint32_t kbps, uint32_t quality) {
  // The channel count is checked before the library is loaded, so a bad count fails without
  // running the loader.
  if (channels != 1 && channels != 2) return fail(fmt::format("MP3 is mono or stereo, not {} channels", channels));
  auto lib = load_lame();
  if (!lib) return fail(lib.error());
  return create_with(**lib, in_rate, channels, out_rate, kbps, quality);
}

Result<Mp3Encoder> Mp3Encoder::create_with(const LameLibrary& library, uint32_t in_rate, unsigned channels,
                                           std::optional<uint32_t> out_rate, uint32_t kbps, uint32_t quality) {
  if (channels != 1 && channels != 2) return fail(fmt::format("MP3 is mono or stereo, not {} channels", channels));
  LameLibrary::Handle handle = library.init();
  if (handle == nullptr) return fail("couldn't start the MP3 encoder");

  // Rates and bitrates above INT_MAX are clamped rather than wrapped to negative ints.
  auto as_int = [](uint32_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); };
  // The setters succeed on 0 and init_params on any non-negative value; the chain stops at the
  // first refusal.
  bool ok = library.set_in_samplerate(handle, as_int(in_rate)) == 0 &&
            library.set_num_channels(handle, static_cast<int>(channels)) == 0 &&
            (!out_rate || library.set_out_samplerate(handle, as_int(*out_rate)) == 0) &&
            library.set_brate(handle, as_int(kbps)) == 0 &&
            library.set_mode(handle, channels == 1 ? MODE_MONO : MODE_JOINT_STEREO) == 0 &&
            library.set_quality(handle, as_int(quality)) == 0 && library.init_params(handle) >= 0;
  if (!ok) {
    // The handle is closed here because no Mp3Encoder owns it yet.
    library.close(handle);
    return fail(fmt::format("the MP3 encoder refused {} Hz, {} channels, {} kbps", in_rate, channels, kbps));
  }
  return Mp3Encoder(&library, handle, channels);
}

Mp3Encoder::Mp3Encoder(Mp3Encoder&& other) noexcept
    : library_(other.library_), handle_(other.handle_), channels_(other.channels_) {
  // Nulling the source's handle keeps its destructor from closing the handle this object now owns.
  other.handle_ = nullptr;
}

Mp3Encoder& Mp3Encoder::operator=(Mp3Encoder&& other) noexcept {
  if (this != &other) {
    // The handle held before is closed, through its own library pointer, before the other's is
    // taken.
    if (handle_ != nullptr) library_->close(handle_);
    library_ = other.library_;
    handle_ = other.handle_;
    channels_ = other.channels_;
    other.handle_ = nullptr;
  }
  return *this;
}

Mp3Encoder::~Mp3Encoder() {
  if (handle_ != nullptr) library_->close(handle_);
}

Status Mp3Encoder::encode(std::span<const float> samples, std::vector<uint8_t>& out) {
  // Fewer samples than one frame append nothing and succeed.
  if (samples.size() < channels_) return {};
  const size_t frames = samples.size() / channels_;
  // For 1152 stereo frames, 1152 + 288 + 7200 = 8640 bytes are made room for. Frames are samples
  // divided by channels, so 2305 stereo samples give 1152 frames and the odd sample is dropped.
  const size_t needed = frames + frames / 4 + 7200;  // LAME's worst case for that many frames
  if (needed > static_cast<size_t>(INT_MAX)) return fail(fmt::format("MP3 encoding failed ({})", -1));

  // LAME writes straight behind the bytes already in `out`; the length is set to what it wrote.
  const size_t start = out.size();
  // The worst-case space is added up front and trimmed to `n` afterwards; on failure, the earlier
  // length is restored.
  out.resize(start + needed);
  unsigned char* dest = out.data() + start;
  // The mono path passes the same buffer as both the left and the right channel argument.
  const int n = channels_ == 2
                    ? library_->encode_interleaved_float(handle_, samples.data(), static_cast<int>(frames), dest,
                                                         static_cast<int>(needed))
                    : library_->encode_float(handle_, samples.data(), samples.data(), static_cast<int>(frames),
                                             dest, static_cast<int>(needed));
  if (n < 0) {
    out.resize(start);
    return fail(fmt::format("MP3 encoding failed ({})", n));
  }
  out.resize(start + static_cast<size_t>(n));
  return {};
}

}  // namespace qv::lame
