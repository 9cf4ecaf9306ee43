// Random and mutated datagrams through the decoder: it must never crash or read out of bounds (the
// sanitizer build runs this too), and what it accepts must be self-consistent.
#include <gtest/gtest.h>

#include <random>

#include "protocol/protocol.h"

namespace qv::protocol {
namespace {

// Any datagram accepted as audio must carry exactly bytes-per-sample × channels × frames sample
// bytes, and its sample view must lie inside the input buffer, so the decode_samples call below
// cannot read past the datagram.
void check(const std::vector<uint8_t>& d) {
  const auto p = decode_packet(d);
  if (!p) return;
  if (const auto* a = std::get_if<AudioPacket>(&*p)) {
    ASSERT_EQ(a->samples.size(), bytes_per_sample(a->header.format.format) * a->header.format.channels * a->header.frames);
    ASSERT_GE(a->samples.data(), d.data());
    ASSERT_LE(a->samples.data() + a->samples.size(), d.data() + d.size());
    std::vector<float> out;
    decode_samples(a->samples, a->header.format.format, out);
  }
}

TEST(DecodeFuzz, RandomAndMutatedDatagrams) {
  // A fixed seed feeds the same 200000 datagrams on every run, so a failure reproduces.
  std::mt19937 rng(20261216);
  std::vector<std::vector<uint8_t>> seeds;
  std::vector<float> samples(2 * 128, 0.5f);
  std::vector<uint8_t> audio;
  encode_audio(audio, AudioHeader{{48000, 2, SampleFormat::S24}, 5, 6, 7, 128}, samples);
  seeds.push_back(audio);
  seeds.push_back(encode_announce(Announce{"Living room \xE2\x99\xAA", {48000, 2, SampleFormat::F32}, 1, 47801}));
  seeds.push_back(encode_announce(Announce{"", {44100, 1, SampleFormat::S16}, 2, 47803}));  // 19 bytes
  seeds.push_back(encode_control(PacketType::Join));
  for (int i = 0; i < 200000; ++i) {
    std::vector<uint8_t> d;
    // One datagram in four is random bytes, 0 to 2048 long. Half of those with at least six bytes
    // get a valid start: magic, version 1 and a type from 1 to 4. That lets them get past the
    // first checks.
    if (i % 4 == 0) {
      d.resize(rng() % 2049);
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      if (d.size() >= 6 && (rng() & 1)) {
        d[0] = 'Q', d[1] = 'V', d[2] = 'R', d[3] = 'N', d[4] = 1, d[5] = static_cast<uint8_t>(1 + rng() % 4);
      }
    } else {
      // The other three in four copy a seed and apply one to four edits. An edit overwrites one
      // byte, resizes to at most 2048 bytes padded with one random value, or cuts to a length from
      // 6 to size−1, which keeps the six-byte prefix.
      d = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 3) {
          case 0:
            if (!d.empty()) d[rng() % d.size()] = static_cast<uint8_t>(rng());
            break;
          case 1: d.resize(rng() % 2049, static_cast<uint8_t>(rng())); break;
          case 2:
            if (d.size() > 6) d.resize(6 + rng() % (d.size() - 6));
            break;
        }
      }
    }
    check(d);
  }
}

}  // namespace
}  // namespace qv::protocol
