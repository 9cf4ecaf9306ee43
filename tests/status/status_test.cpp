/*
 * Checks the status helpers: level_text's fixed-width decibel text, the empty default of
 * LiveStats, max_level's handling of NaN, and that emit_event and emit_status pass their texts to
 * a StatusSink, seen through a sink that records what it receives.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

TEST(LevelText, Table) {
  struct Case {
    float amplitude;
    const char* text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Zero, negative and NaN amplitudes print "-inf", and so does 0.000001 (20·log10 gives -120).
  // The value 0.0000011 still prints, as 20·log10(1.1e-6) ≈ -119.17, rounded to -119.2.
  for (const Case& c : {
           Case{1.0f, "   0.0 dBFS"},
           Case{0.5f, "  -6.0 dBFS"},
           Case{0.001f, " -60.0 dBFS"},
           Case{2.0f, "   6.0 dBFS"},
           Case{0.0f, "  -inf dBFS"},
           Case{-0.5f, "  -inf dBFS"},
           Case{0.000001f, "  -inf dBFS"},
           Case{0.0000011f, "-119.2 dBFS"},
           Case{0.00001f, "-100.0 dBFS"},
           Case{nan, "  -inf dBFS"},
       }) {
    EXPECT_EQ(level_text(c.amplitude), c.text) << c.amplitude;
    // Every case, including "-inf", is padded to the same 11 characters.
    EXPECT_EQ(level_text(c.amplitude).size(), 11u);
  }
}

TEST(LiveStats, DefaultIsEmptyAndMaxLevelIgnoresNaN) {
  const LiveStats s;
  EXPECT_TRUE(s.levels.empty());
  EXPECT_FALSE(s.stream || s.radio_url || s.online_url || s.online);
  EXPECT_EQ(s.level, 0.0f);
  // An empty list and an all-NaN list both give 0, so NaN never becomes the maximum.
  EXPECT_EQ(max_level({}), 0.0f);
  EXPECT_EQ(max_level({0.25f, std::nanf(""), 0.5f}), 0.5f);
  EXPECT_EQ(max_level({std::nanf("")}), 0.0f);
}

// Keeps every event but only the latest status line and its listener count. The remaining
// overrides return fixed values the tests do not check.
struct RecordingSink : StatusSink {
  std::vector<std::string> events;
  std::string status;
  uint64_t listeners = 0;
  void event(const std::string& line) override { events.push_back(line); }
  void update(const std::string& line, const LiveStats& stats) override {
    status = line;
    listeners = stats.listeners;
  }
  std::chrono::milliseconds interval() override { return std::chrono::milliseconds(100); }
  void stopped() override {}
  bool is_gui() override { return true; }
};

// Both texts reach the sink unchanged, and emit_status passes the stats along with the line.
TEST(Emit, HandsTextsToTheSink) {
  RecordingSink sink;
  emit_event(sink, "+ 10.0.0.2:50000 joined");
  LiveStats stats;
  stats.listeners = 3;
  emit_status(sink, "● sending", stats);
  EXPECT_EQ(sink.events, std::vector<std::string>{"+ 10.0.0.2:50000 joined"});
  EXPECT_EQ(sink.status, "● sending");
  EXPECT_EQ(sink.listeners, 3u);
}

}  // namespace
}  // namespace qv
