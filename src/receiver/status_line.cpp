/*
 * Builds the receiver's status text and LiveStats from the player's PlaybackShared counters and
 * the run's ReceiveStats. Frame counts become milliseconds at the stream's rate. Counters that are
 * usually zero are appended only when any of them is nonzero, which keeps the everyday line short.
 */
#include "receiver/status_line.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/text.h"

namespace qv::receiver {
namespace {

double to_ms(uint32_t frames, uint32_t rate) {
  // A rate of 0 gives 0 rather than dividing by zero. For example, 960 frames at 48000 Hz gives 20
  // ms.
  return rate == 0 ? 0.0 : 1000.0 * static_cast<double>(frames) / static_cast<double>(rate);
}

}  // namespace

std::string status_line(const StatusView& v) {
  const PlaybackShared& s = *v.shared;
  const ReceiveStats& st = *v.stats;
  const bool playing = s.playing.load(std::memory_order_relaxed);
  const double buffer = to_ms(s.buffered_frames.load(std::memory_order_relaxed), v.format.rate);
  const double target = to_ms(s.target_frames.load(std::memory_order_relaxed), v.format.rate);
  // Clock drift in ppm shows only while playing, and carries its sign.
  const std::string clock =
      playing ? fmt::format("clock {:+} ppm  ", s.ppm.load(std::memory_order_relaxed)) : std::string();
  const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(st.max_gap).count();
  const uint64_t underruns = s.underruns.load(std::memory_order_relaxed);

  std::string line = fmt::format("{}  level {}  buffer {}/{} ms{}  {}gap {} ms  lost {}  late {}  underruns {}",
                                 playing ? "● playing" : "◌ buffering", std::string(trim_space(level_text(max_level(st.levels)))),
                                 std::llround(buffer), std::llround(target), v.automatic ? " auto" : "", clock,
                                 gap_ms, st.lost, st.late, underruns);
  const uint64_t skips = s.skips.load(std::memory_order_relaxed);
  // Skips, overflows and resyncs appear together once any one of them is nonzero.
  if (skips + st.overflows + st.resyncs != 0) {
    line += fmt::format("  skips {}  overflows {}  resyncs {}", skips, st.overflows, st.resyncs);
  }
  if (const uint64_t glitches = s.output_glitches.load(std::memory_order_relaxed); glitches != 0) {
    line += fmt::format("  output glitches {}", glitches);
  }
  return line;
}

LiveStats live_stats(const StatusView& v) {
  const PlaybackShared& s = *v.shared;
  LiveStats out;
  out.levels = v.stats->levels;
  out.level = max_level(out.levels);
  out.stream = v.format;
  out.lost = v.stats->lost;
  out.underruns = s.underruns.load(std::memory_order_relaxed);
  // Uses the same conversion as the text line, so both views agree on buffer and target.
  out.buffer_ms = static_cast<float>(to_ms(s.buffered_frames.load(std::memory_order_relaxed), v.format.rate));
  out.target_ms = static_cast<float>(to_ms(s.target_frames.load(std::memory_order_relaxed), v.format.rate));
  out.playing = s.playing.load(std::memory_order_relaxed);
  return out;
}

std::string latency_text(float ms) {
  // The shortest round-trip form; for the 2 to 2000 ms accepted it never takes an exponent.
  return fmt::format("{}", ms);
}

}  // namespace qv::receiver
