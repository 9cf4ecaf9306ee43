/*
 * Shared helpers for a sender's capture path: per-channel peaks kept as atomic float bit patterns,
 * conversion between channel-list text and 0-based device channels, the device's default capture
 * configuration, and the stream error handler. Peaks move one way: `raise_peak` only ever raises a
 * slot from the audio side, and `take_peaks` swaps each slot back to 0 for the reader.
 * `on_capture_error` writes to the same shared `CaptureMeters` and, when a sink is set, reports
 * through it.
 */
#include "capture/capture.h"

#include "core/text.h"

#include <bit>

#include <fmt/format.h>

namespace qv::capture {
namespace {

// One or more digits, optionally after a single "+", fitting in 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  // One leading "+" is accepted. "+" alone becomes empty and fails, and "++3" fails on the second
  // '+'.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // v * 10 + d fits in 64 bits exactly when v <= (UINT64_MAX - d) / 10, so the check runs before
    // the multiply. "18446744073709551616" is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void raise_peak(std::atomic<uint32_t>& slot, float value) {
  // Audio thread: no lock, allocation, log or throw.
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  uint32_t cur = slot.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads `cur`, so the loop ends once the slot holds a value
  // at least as large as ours or ours is stored. Spurious failures just retry.
  while (bits > cur && !slot.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
  }
}

std::vector<float> take_peaks(CaptureMeters& meters, size_t n) {
  std::vector<float> out;
  take_peaks(meters, n, out);
  return out;
}

void take_peaks(CaptureMeters& meters, size_t n, std::vector<float>& out) {
  n = std::min(n, protocol::MAX_CHANNELS);
  out.resize(n);
  // The exchange reads and resets in one step, so a peak raised in between is never lost. The zero
  // bit pattern is 0.0f.
  for (size_t j = 0; j < n; ++j) out[j] = std::bit_cast<float>(meters.peaks[j].exchange(0, std::memory_order_relaxed));
}

Result<ChannelSelection> parse_channel_list(const std::optional<std::string>& text, uint32_t device_channels) {
  // 0-based channels as parsed (64 bits wide, so that any channel the text names can be reported).
  // At most 65 are kept: one more than allowed is enough to refuse the list, and a range such as
  // 1-99999999999 must not be spelled out.
  std::vector<uint64_t> picked;
  uint64_t total = 0;
  auto append = [&](uint64_t channel) {
    // Keeps at most MAX_CHANNELS + 1 entries; `total` still counts every channel named.
    if (picked.size() <= protocol::MAX_CHANNELS) picked.push_back(channel);
  };
  if (!text) {
    append(0);
    // With no text the list is "1" or "1-2". A device reporting 0 channels gets {0}, which fails
    // the device check below.
    if (device_channels >= 2) append(1);
    total = picked.size();
  } else {
    auto bad = [&] { return fail(fmt::format("bad channel list '{}' (examples: 1-2, 3,4, 1)", *text)); };
    std::string_view rest = *text;
    while (true) {
      size_t comma = rest.find(',');
      // Empty pieces are skipped, so "1,,2" and a trailing comma pass. An all-blank text leaves
      // `total` at 0 and fails the count check.
      std::string_view piece = trim_space(rest.substr(0, comma));
      if (!piece.empty()) {
        size_t dash = piece.find('-');
        if (dash != std::string_view::npos) {
          auto a = parse_unsigned(trim_space(piece.substr(0, dash)));
          auto b = parse_unsigned(trim_space(piece.substr(dash + 1)));
          // Both ends are 1-based and the range must not fall: "2-2" is one channel, while "0-2"
          // and "3-1" are refused.
          if (!a || !b || *a < 1 || *a > *b) return bad();
          uint64_t count = *b - *a + 1;  // 0 only for the full 64-bit range, which is more than allowed anyway
          // `total` saturates at UINT64_MAX instead of wrapping. "1-99999999999" adds its full
          // count, but the loop below stops after 65 entries.
          total = (count == 0 || total + count < total) ? UINT64_MAX : total + count;
          for (uint64_t c = *a; c <= *b && picked.size() <= protocol::MAX_CHANNELS; ++c) append(c - 1);
        } else {
          auto n = parse_unsigned(piece);
          if (!n || *n < 1) return bad();
          if (total != UINT64_MAX) ++total;
          append(*n - 1);
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Duplicates count: "1,1" gives total 2 and selection {0,0}, which is accepted. The count is
  // checked before any channel is checked against the device.
  if (total == 0 || total > protocol::MAX_CHANNELS)
    return fail(fmt::format("pick between 1 and {} channels", protocol::MAX_CHANNELS));
  ChannelSelection out;
  out.reserve(picked.size());
  for (uint64_t c : picked) {
    if (c >= device_channels)
      return fail(fmt::format("channel {} doesn't exist — this device has {} channels", c + 1, device_channels));
    out.push_back(static_cast<uint32_t>(c));
  }
  return out;
}

std::string channel_list_text(const ChannelSelection& selection) {
  // {2,3} gives "3-4"; {0,2} gives "1,3"; {3,2} is not rising and gives "4,3". One channel takes
  // the loop and gives "N", and an empty selection gives "".
  bool run = selection.size() >= 2;
  for (size_t i = 1; run && i < selection.size(); ++i) run = selection[i] == selection[i - 1] + 1;
  if (run) return fmt::format("{}-{}", selection.front() + 1, selection.back() + 1);
  std::string out;
  for (size_t i = 0; i < selection.size(); ++i) {
    if (i) out += ',';
    // Widened before the + 1 so that UINT32_MAX cannot wrap to 0.
    out += std::to_string(uint64_t{selection[i]} + 1);
  }
  return out;
}

Result<audio::StreamConfig> capture_config(const audio::Device& device) {
  return device.kind() == audio::DeviceKind::Output ? device.default_output_config()
                                                    : device.default_input_config();
}

void on_capture_error(const CaptureErrorContext& ctx, const audio::StreamError& error,
                      std::chrono::steady_clock::time_point now) {
  switch (error.kind) {
    // A refused real-time priority is ignored, and the stream keeps running.
    case audio::ErrorKind::RealtimeDenied: return;
    case audio::ErrorKind::Xrun:
      // Xruns within 2 s of `built` go uncounted, so start-up glitches don't show as input
      // glitches.
      if (now - ctx.built > std::chrono::seconds(2)) ctx.meters->input_glitches.fetch_add(1, std::memory_order_relaxed);
      return;
    default:
      if (ctx.sink) emit_event(*ctx.sink, fmt::format("! {}: {}", ctx.name, error.text()));
      ctx.meters->stream_error.store(true, std::memory_order_release);
  }
}

}  // namespace qv::capture
