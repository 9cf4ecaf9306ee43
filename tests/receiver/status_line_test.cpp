/*
 * Checks the receiver's text output against exact strings: status_line turns a StatusView (stream
 * format, the playback state, the receive stats and an auto flag) into one line, and live_stats
 * turns the same view into numbers. latency_text, output_buffer_frames and output_description
 * cover startup and output details. Each test fills PlaybackShared and ReceiveStats by hand and
 * changes fields between checks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "receiver/output.h"
#include "receiver/status_line.h"

namespace qv::receiver {
namespace {

using namespace std::chrono_literals;

TEST(StatusLine, PlayingAndBuffering) {
  PlaybackShared s;
  ReceiveStats st;
  st.levels = {0.1f, 0.123f, std::nanf("")};
  st.max_gap = 9ms + 700us;
  s.playing = true;
  s.buffered_frames = 1968;  // 41 ms at 48 kHz
  s.target_frames = 1920;
  s.ppm = 12;
  StatusView v{{48000, 3, protocol::SampleFormat::S24}, &s, &st, true};
  // The level is the loudest finite channel, 20·log10(0.123) = -18.2 dBFS, and the NaN does not
  // count. 1968 and 1920 frames at 48 kHz are 41 and 40 ms, and the 9.7 ms gap shows as 9.
  EXPECT_EQ(status_line(v),
            "● playing  level -18.2 dBFS  buffer 41/40 ms auto  clock +12 ppm  gap 9 ms  lost 0  late 0  underruns 0");

  s.playing = false;
  s.ppm = -3;
  s.underruns = 2;
  st.lost = 5;
  st.late = 1;
  v.automatic = false;
  // Not playing drops the clock part, and a false automatic flag drops "auto".
  EXPECT_EQ(status_line(v), "◌ buffering  level -18.2 dBFS  buffer 41/40 ms  gap 9 ms  lost 5  late 1  underruns 2");

  s.playing = true;
  s.ppm = 0;
  st.levels.clear();
  // With no levels, the level reads -inf; a zero ppm still carries its sign.
  EXPECT_EQ(status_line(v),
            "● playing  level -inf dBFS  buffer 41/40 ms  clock +0 ppm  gap 9 ms  lost 5  late 1  underruns 2");
}

TEST(StatusLine, OptionalPartsOnlyWhenCounted) {
  PlaybackShared s;
  ReceiveStats st;
  StatusView v{{44100, 2, protocol::SampleFormat::S16}, &s, &st, false};
  const std::string base = "◌ buffering  level -inf dBFS  buffer 0/0 ms  gap 0 ms  lost 0  late 0  underruns 0";
  EXPECT_EQ(status_line(v), base);
  st.resyncs = 1;
  // One resync brings skips and overflows in as a group, while output glitches appear on their
  // own.
  EXPECT_EQ(status_line(v), base + "  skips 0  overflows 0  resyncs 1");
  st.resyncs = 0;
  s.output_glitches = 4;
  EXPECT_EQ(status_line(v), base + "  output glitches 4");
  s.skips = 2;
  st.overflows = 3;
  EXPECT_EQ(status_line(v), base + "  skips 2  overflows 3  resyncs 0  output glitches 4");
}

TEST(StatusLine, LiveStats) {
  PlaybackShared s;
  ReceiveStats st;
  st.levels = {0.5f, 0.25f};
  st.lost = 7;
  s.underruns = 3;
  s.playing = true;
  s.buffered_frames = 2205;
  s.target_frames = 1764;
  StatusView v{{44100, 2, protocol::SampleFormat::F32}, &s, &st, true};
  const LiveStats ls = live_stats(v);
  EXPECT_EQ(ls.levels, st.levels);
  EXPECT_EQ(ls.level, 0.5f);
  EXPECT_EQ(ls.stream, v.format);
  EXPECT_EQ(ls.lost, 7u);
  EXPECT_EQ(ls.underruns, 3u);
  // 2205 and 1764 frames at 44.1 kHz are 50 and 40 ms, and the level is the larger of the two
  // channels.
  EXPECT_FLOAT_EQ(ls.buffer_ms, 50.0f);
  EXPECT_FLOAT_EQ(ls.target_ms, 40.0f);
  EXPECT_TRUE(ls.playing);
  EXPECT_EQ(ls.listeners, 0u);
}

TEST(StartupText, LatencyNumbers) {
  EXPECT_EQ(latency_text(40.0f), "40");
  EXPECT_EQ(latency_text(2.5f), "2.5");
  EXPECT_EQ(latency_text(100.0f), "100");
  EXPECT_EQ(latency_text(2000.0f), "2000");
  EXPECT_EQ(latency_text(33.3f), "33.3");
}

TEST(Output, BufferSizeFromTheDeviceRange) {
  struct Case {
    std::optional<audio::BufferRange> range;
    std::optional<uint32_t> frames;
  };
  const Case cases[] = {
      {audio::BufferRange{512, 2048}, 512},
      {audio::BufferRange{64, 128}, 128},
      {audio::BufferRange{64, 4096}, 256},
      {std::nullopt, std::nullopt},
      {audio::BufferRange{1024, 512}, 1024},  // a range upside down: its smallest value wins
  };
  // 256 frames are pulled into the device's range: 512..2048 gives 512, 64..128 gives 128, and no
  // range gives none.
  for (const auto& c : cases) EXPECT_EQ(output_buffer_frames(c.range), c.frames);
}

TEST(Output, Description) {
  // The resampling note appears only when the device rate differs from the stream rate.
  EXPECT_EQ(output_description(2, 44100, 48000), "2 ch @ 44100 Hz (resampling from 48000 Hz)");
  EXPECT_EQ(output_description(1, 48000, 48000), "1 ch @ 48000 Hz");
}

}  // namespace
}  // namespace qv::receiver
