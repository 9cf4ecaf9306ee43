#include "status/status.h"

#include <cmath>

#include <fmt/format.h>

namespace qv {

float max_level(const std::vector<float>& levels) {
  float m = 0.0f;
  for (float v : levels) {
    if (!std::isnan(v) && v > m) m = v;
  }
  return m;
}

void emit_event(StatusSink& sink, std::string line) { sink.event(line); }

void emit_status(StatusSink& sink, std::string line, const LiveStats& stats) { sink.update(line, stats); }

std::string level_text(float amplitude) {
  // NaN shows as silence: the runs never pass one, and "nan dBFS" would only confuse.
  if (!(amplitude > 0.000001f)) return "  -inf dBFS";
  const float d = 20.0f * std::log10(amplitude);
  return fmt::format("{:>6.1f} dBFS", d);
}

}  // namespace qv
