#pragma once

// Run-time binding of the LAME MP3 encoder (libmp3lame.so.0, loaded with dlopen, never linked).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::lame {

// The library file looked for.
inline constexpr const char* LAME_FILE = "libmp3lame.so.0";

// The loaded library: its version text and the eleven entry points used, with LAME's C signatures
// (the encoder handle is opaque here). Created once per process and never unloaded.
struct LameLibrary {
  using Handle = void*;
  std::string version;  // get_lame_version(), invalid UTF-8 replaced; empty when it returned null
  Handle (*init)() = nullptr;
  int (*close)(Handle) = nullptr;
  int (*set_in_samplerate)(Handle, int) = nullptr;
  int (*set_out_samplerate)(Handle, int) = nullptr;
  int (*set_num_channels)(Handle, int) = nullptr;
  int (*set_brate)(Handle, int) = nullptr;
  int (*set_mode)(Handle, int) = nullptr;
  int (*set_quality)(Handle, int) = nullptr;
  int (*init_params)(Handle) = nullptr;
  int (*encode_interleaved_float)(Handle, const float*, int, unsigned char*, int) = nullptr;
  int (*encode_float)(Handle, const float*, const float*, int, unsigned char*, int) = nullptr;
  void* module = nullptr;  // dlopen handle, kept for the life of the process
};

// Version text of the process-wide library, or an error whose message is the loader's failure text.
// The first call (of this or Mp3Encoder::create) loads the library; the result is kept for good.
Result<std::string> lame_version();

// The process-wide load result (loads on first use).
Result<const LameLibrary*> load_lame();

// The candidate paths in search order: `env_value` (QUORVINE_LAME) when given, then LAME_FILE in
// `exe_dir`, exe_dir/../Frameworks, exe_dir/../Resources, exe_dir/../lib/quorvine (when the
// executable's folder is known), then the distribution's library folder.
std::vector<std::string> lame_candidates(const char* env_value,
                                         const std::optional<std::filesystem::path>& exe_dir);

// Tries the candidates in order; the first with all twelve symbols wins and stays loaded for good.
// Otherwise an error whose message says why. Each call loads anew; load_lame runs it once for the process.
Result<const LameLibrary*> load_lame_from(const std::vector<std::string>& candidates);

// One encoder instance taking interleaved 32-bit float samples. Used by one thread at a time.
class Mp3Encoder {
 public:
  // `channels` 1 or 2; `out_rate` only when LAME should resample.
  static Result<Mp3Encoder> create(uint32_t in_rate, unsigned channels, std::optional<uint32_t> out_rate,
                                   uint32_t kbps, uint32_t quality);
  // The same on an explicitly given library (for tests with a stand-in library).
  static Result<Mp3Encoder> create_with(const LameLibrary& library, uint32_t in_rate, unsigned channels,
                                        std::optional<uint32_t> out_rate, uint32_t kbps, uint32_t quality);

  Mp3Encoder(Mp3Encoder&& other) noexcept;
  Mp3Encoder& operator=(Mp3Encoder&& other) noexcept;
  Mp3Encoder(const Mp3Encoder&) = delete;
  Mp3Encoder& operator=(const Mp3Encoder&) = delete;
  ~Mp3Encoder();  // lame_close, no flush

  // Appends the MP3 bytes LAME produced for these samples to `out` (possibly none); bytes already
  // in `out` stay. A trailing partial frame is ignored.
  Status encode(std::span<const float> samples, std::vector<uint8_t>& out);

  unsigned channels() const { return channels_; }

 private:
  Mp3Encoder(const LameLibrary* library, LameLibrary::Handle handle, unsigned channels)
      : library_(library), handle_(handle), channels_(channels) {}

  const LameLibrary* library_ = nullptr;
  LameLibrary::Handle handle_ = nullptr;
  unsigned channels_ = 0;
};

}  // namespace qv::lame
