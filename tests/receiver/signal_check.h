#pragma once

// Checks on recorded audio: how loud a tone of a given frequency is in one channel, and how much of
// the channel's power it holds.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <vector>

namespace qv::testing {

struct ToneCheck {
  double amplitude = 0.0;  // of the tone at the frequency asked for
  double purity = 0.0;     // share of the channel's power in that tone (1.0: nothing else)
  double peak = 0.0;
  double dbfs() const { return amplitude > 0 ? 20.0 * std::log10(amplitude) : -200.0; }
};

inline ToneCheck tone_in(const std::vector<float>& interleaved, size_t channels, size_t channel, double hz,
                         double rate) {
  const size_t n = interleaved.size() / channels;
  double re = 0, im = 0, power = 0, peak = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = interleaved[i * channels + channel];
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += x * std::cos(w);
    im -= x * std::sin(w);
    power += x * x;
    peak = std::max(peak, std::abs(x));
  }
  ToneCheck out;
  if (n == 0) return out;
  out.amplitude = 2.0 * std::hypot(re, im) / static_cast<double>(n);
  const double mean_power = power / static_cast<double>(n);
  out.purity = mean_power > 0 ? (out.amplitude * out.amplitude / 2.0) / mean_power : 0.0;
  out.peak = peak;
  return out;
}

// Share of 50 ms blocks of one channel that hold the tone at `dbfs` (within 1 dB) and little else.
// A loaded machine may glitch now and then; a wrong rate, level or channel fails every block.
inline double tone_share(const std::vector<float>& interleaved, size_t channels, size_t channel, double hz,
                         double rate, double dbfs) {
  const size_t block = static_cast<size_t>(rate / 20);
  const size_t frames = interleaved.size() / channels;
  size_t good = 0, total = 0;
  for (size_t start = 0; start + block <= frames; start += block, ++total) {
    std::vector<float> part(interleaved.begin() + static_cast<std::ptrdiff_t>(start * channels),
                            interleaved.begin() + static_cast<std::ptrdiff_t>((start + block) * channels));
    const ToneCheck t = tone_in(part, channels, channel, hz, rate);
    if (std::abs(t.dbfs() - dbfs) <= 1.0 && t.purity > 0.95) ++good;
  }
  return total == 0 ? 0.0 : static_cast<double>(good) / static_cast<double>(total);
}

// Whether a playing receiver holds the 440 Hz tone: at least `min_share` of one second of a channel's
// output. A stalled machine may glitch any single second (an underrun, a skip), so up to `seconds`
// one-second recordings are judged and one good second passes; a wrong rate, level or channel fails
// every block of every second. `record` returns one second of interleaved samples. `seen` gets the
// share of each second for the failure message.
template <class Record>
bool tone_holds(Record record, size_t channels, size_t channel, double rate, double dbfs, std::string& seen,
                int seconds = 3, double min_share = 0.6) {
  for (int i = 0; i < seconds; ++i) {
    const std::vector<float> rec = record();
    const double share = tone_share(rec, channels, channel, 440.0, rate, dbfs);
    seen += (seen.empty() ? "" : ", ") + std::to_string(static_cast<int>(std::lround(share * 100))) + " %";
    if (share >= min_share) return true;
  }
  return false;
}

}  // namespace qv::testing
