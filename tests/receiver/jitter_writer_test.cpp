/*
 * Checks the jitter writer, which places each datagram's samples in a ring by frame position. A
 * parameterised table feeds datagrams to a fresh writer, then compares its loss, late, overflow
 * and resync counters, the shared resync flag, the ring's fill and the next expected position.
 * Separate tests check that holes become silence in whole frames, the ring sizing and target
 * helpers, the refusal rule for stream formats, and target conversion at the stream rate.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "receiver/jitter.h"

namespace qv::receiver {
namespace {

using protocol::AudioHeader;
using protocol::SampleFormat;
using protocol::StreamFormat;

constexpr StreamFormat kFormat{48000, 2, SampleFormat::S24};  // tolerance 24000 frames
constexpr uint32_t kStream = 7;

// stream_id defaults to kStream, so only the new-stream case gives another id.
struct Datagram {
  uint64_t position;
  uint16_t frames;
  uint32_t stream_id = kStream;
};

struct Case {
  std::string name;
  std::vector<Datagram> datagrams;  // the first one is written right after the writer is made
  size_t ring_samples;
  // The counts the writer's ReceiveStats should hold after the last datagram.
  uint64_t lost, late, overflows, resyncs;
  bool resync_flag;
  size_t queued;                    // samples in the ring afterwards
  // The frame position the writer expects next: the last accepted datagram's position plus its
  // frames, e.g. 5000 + 128 = 5128.
  std::optional<uint64_t> expected;
};

class JitterWriterTable : public ::testing::TestWithParam<Case> {};

// Every datagram carries samples of value 1.0 so that silence fill and audio can be told apart.
TEST_P(JitterWriterTable, Counts) {
  const Case& c = GetParam();
  auto [producer, consumer] = audio::make_ring(c.ring_samples);
  auto shared = std::make_shared<PlaybackShared>();
  JitterWriter writer(kStream, kFormat, std::move(producer), shared);
  ReceiveStats stats;
  for (const auto& d : c.datagrams) {
    // Samples are frames × channels, so an empty datagram hands the writer an empty span.
    std::vector<float> samples(size_t{d.frames} * kFormat.channels, 1.0f);
    AudioHeader h{kFormat, d.position, d.stream_id, 0, d.frames};
    writer.write(h, samples, stats);
  }
  EXPECT_EQ(stats.lost, c.lost);
  EXPECT_EQ(stats.late, c.late);
  EXPECT_EQ(stats.overflows, c.overflows);
  EXPECT_EQ(stats.resyncs, c.resyncs);
  EXPECT_EQ(shared->resync.load(), c.resync_flag);
  EXPECT_EQ(consumer.queued(), c.queued);
  EXPECT_EQ(writer.expected(), c.expected);
}

// Room for 2^20 samples, so only the two cases that give a smaller ring can overflow.
constexpr size_t kBig = 1 << 20;

// In the fill case the ring holds 1001 samples. The first datagram takes 200, and the 1000-frame
// hole has only 801 left, cut to 800. The hole counts as 10 lost 100-frame datagrams, and the
// second datagram overflows with 1000 samples queued.
INSTANTIATE_TEST_SUITE_P(
    Cases, JitterWriterTable,
    ::testing::Values(
        Case{"first_datagram_sets_expected", {{5000, 128}}, kBig, 0, 0, 0, 0, false, 256, 5128},
        Case{"in_order", {{0, 128}, {128, 128}, {256, 128}}, kBig, 0, 0, 0, 0, false, 768, 384},
        Case{"new_stream_far_away_is_written_and_resyncs_without_counting",
             {{0, 128}, {900000, 128, 8}}, kBig, 0, 0, 0, 0, true, 512, 900128},
        Case{"duplicate_is_late", {{0, 128}, {128, 128}, {128, 128}}, kBig, 0, 1, 0, 0, false, 512, 256},
        Case{"reordered_older_is_late", {{0, 128}, {256, 128}, {128, 128}}, kBig, 1, 1, 0, 0, false,
             2 * 384, 384},
        Case{"far_behind_resyncs", {{100000, 128}, {100000 - 24129, 128}}, kBig, 0, 0, 0, 1, true, 512,
             100000 - 24001},
        Case{"hole_of_exactly_tolerance_is_filled", {{0, 128}, {128 + 24000, 128}}, kBig,
             188 /* ceil(24000 / 128) */, 0, 0, 0, false, 2 * (128 + 24000 + 128), 24256},
        Case{"hole_one_beyond_tolerance_resyncs", {{0, 128}, {128 + 24001, 128}}, kBig, 0, 0, 0, 1, true,
             512, 24257},
        Case{"hole_of_300_before_128_frames_is_3_lost", {{0, 128}, {428, 128}}, kBig, 3, 0, 0, 0, false,
             2 * 556, 556},
        Case{"hole_before_empty_datagram_counts_frames", {{0, 128}, {228, 0}}, kBig, 100, 0, 0, 0, false,
             2 * 228, 228},
        Case{"fill_cut_to_whole_frames_then_overflow", {{0, 100}, {100 + 1000, 100}}, 1001, 10, 0, 1, 0,
             false, 1000, 1200},
        Case{"full_ring_overflows_and_moves_on", {{0, 300}, {300, 300}, {600, 300}}, 1500, 0, 0, 1, 0, false,
             1200, 900}),
    [](const auto& info) { return info.param.name; });

TEST(JitterWriter, GapIsSilenceThenAudio) {
  auto [producer, consumer] = audio::make_ring(kBig);
  auto shared = std::make_shared<PlaybackShared>();
  JitterWriter writer(kStream, kFormat, std::move(producer), shared);
  ReceiveStats stats;
  std::vector<float> ones(2 * 4, 1.0f);
  writer.write({kFormat, 0, kStream, 0, 4}, ones, stats);
  writer.write({kFormat, 4 + 3000, kStream, 1, 4}, ones, stats);  // a hole longer than the silence block
  std::vector<float> out(consumer.queued());
  ASSERT_EQ(consumer.pop(out.data(), out.size()), out.size());
  ASSERT_EQ(out.size(), 2u * (4 + 3000 + 4));
  // The first 8 samples are the first datagram's 4 frames × 2 channels; the 6000 after them are
  // the 3000-frame hole.
  for (size_t i = 0; i < out.size(); ++i) {
    const bool audio = i < 8 || i >= 8 + 6000;
    ASSERT_EQ(out[i], audio ? 1.0f : 0.0f) << i;
  }
}

TEST(JitterWriter, SilenceRunsKeepFramesWhole) {
  // 3 channels: 4096 is not a multiple, runs must stop at 4095 so no frame is split.
  const StreamFormat f{48000, 3, SampleFormat::F32};
  auto [producer, consumer] = audio::make_ring(kBig);
  JitterWriter writer(kStream, f, std::move(producer), std::make_shared<PlaybackShared>());
  ReceiveStats stats;
  std::vector<float> ones(3, 1.0f);
  writer.write({f, 0, kStream, 0, 1}, ones, stats);
  writer.write({f, 1 + 5000, kStream, 1, 1}, ones, stats);
  std::vector<float> out(consumer.queued());
  consumer.pop(out.data(), out.size());
  ASSERT_EQ(out.size(), 3u * 5002);
  // Index 3 × 5001 starts the second datagram, and the sample before it is still silence, so the
  // 5000-frame hole was filled exactly.
  EXPECT_EQ(out[3 * 5001], 1.0f);
  EXPECT_EQ(out[3 * 5001 - 1], 0.0f);
}

TEST(RingSizing, CapacityAndTarget) {
  // The expected capacities are three times the channel count times at least one second of frames
  // (40 ms still gives 48000). Above that they use the buffer's own frames, e.g. 2000 ms gives
  // 96000, and 1500.5 ms at 44100 Hz gives 66172.05, rounded.
  EXPECT_EQ(ring_capacity(48000, 2, 40.0f), 2u * 3 * 48000);
  EXPECT_EQ(ring_capacity(48000, 2, 2000.0f), 2u * 3 * 96000);
  EXPECT_EQ(ring_capacity(44100, 1, 1500.5f), 3u * 66172);  // 66172.05 rounded
  EXPECT_EQ(target_frames(48000, 40.0f), 1920u);
  EXPECT_EQ(target_frames(44100, 2.5f), 110u);  // 110.25
  EXPECT_EQ(target_frames(1000, 0.5f), 1u);     // half rounds away from zero
  EXPECT_EQ(target_frames(48000, -5.0f), 0u);
}

// Every format a device makes plays; only rates or sample rates no device reaches are refused.
TEST(FormatRule, PlaysWhatDevicesMakeAndRefusesTheRest) {
  const std::string too_fast = "no device plays more than 768000 Hz";
  const std::string too_many = "no device plays more than 12288000 samples a second (192 kHz × 64 ch)";
  struct Row {
    uint32_t rate;
    uint16_t channels;
    std::optional<std::string> refused;
  };
  // 192000 × 64 and 768000 × 16 both make exactly 12288000 samples a second and pass; one more
  // channel goes over. Rates above 768000 Hz are refused whatever the channel count.
  const Row rows[] = {
      {8000, 1, {}},          {44100, 2, {}},       {48000, 64, {}},      {96000, 64, {}},
      {192000, 32, {}},       {192000, 64, {}},     {384000, 32, {}},     {768000, 2, {}},
      {768000, 16, {}},       {192000, 65, too_many}, {384000, 33, too_many}, {768000, 17, too_many},
      {768001, 1, too_fast},  {4000000000u, 2, too_fast},
  };
  for (const Row& r : rows) {
    for (SampleFormat f : {SampleFormat::S16, SampleFormat::F32}) {
      EXPECT_EQ(refusal({r.rate, r.channels, f}), r.refused) << r.rate << " Hz × " << r.channels << " ch";
    }
  }
}

TEST(JitterWriter, SetTargetConvertsAtStreamRate) {
  auto [producer, consumer] = audio::make_ring(16);
  auto shared = std::make_shared<PlaybackShared>();
  JitterWriter writer(kStream, {44100, 2, SampleFormat::S16}, std::move(producer), shared);
  // 44100 × 135 / 1000 gives 5953.5, rounded up; the 16-sample ring plays no part since nothing is
  // written.
  writer.set_target_ms(135.0f);
  EXPECT_EQ(shared->target_frames.load(), 5954u);  // 5953.5
}

}  // namespace
}  // namespace qv::receiver
