/*
 * Checks the wire protocol piece by piece. It covers sample coding for S16, S24 and F32 (clamping,
 * rounding, non-finite values and decode scaling), and audio and announce packets round-tripped
 * through decode_packet. A table lists datagrams the decoder must reject or accept. It also checks
 * the stream format texts, frames_per_packet, and siphash13 against OpenSSL's SipHash with 1
 * compression and 3 finalization rounds. The helpers audio_bytes and encode_one build encoded
 * audio; encode_one strips the header so a test sees only the bytes of one sample.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qv::protocol {
namespace {

// resize pads with 0.25 or truncates, so callers may pass no samples at all and still get channels
// × frames of them.
std::vector<uint8_t> audio_bytes(SampleFormat f, uint16_t channels, uint16_t frames, std::vector<float> samples = {}) {
  samples.resize(size_t{channels} * frames, 0.25f);
  std::vector<uint8_t> out;
  encode_audio(out, AudioHeader{{48000, channels, f}, 1000, 0xABCD1234, 7, frames}, samples);
  return out;
}

// Encodes a single mono frame and keeps only what follows the AUDIO_HEADER_LEN header bytes. The
// table below shows these sample bytes are little-endian.
std::vector<uint8_t> encode_one(SampleFormat f, float sample) {
  std::vector<uint8_t> out;
  const float s[] = {sample};
  encode_audio(out, AudioHeader{{48000, 1, f}, 0, 1, 0, 1}, s);
  return {out.begin() + AUDIO_HEADER_LEN, out.end()};
}

TEST(SampleCoding, EncodeTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    SampleFormat format;
    float sample;
    std::vector<uint8_t> bytes;
  };
  // Values outside −1..1 clamp and NaN codes as zero. Negative full scale is −32767 or −8388607,
  // not the type minimum, so −1.0 gives 0x8001 in S16 and 0x800001 in S24.
  for (const Case& c : {
           Case{SampleFormat::S24, 1.0f, {0xFF, 0xFF, 0x7F}},
           Case{SampleFormat::S24, 2.0f, {0xFF, 0xFF, 0x7F}},
           Case{SampleFormat::S24, -1.0f, {0x01, 0x00, 0x80}},
           Case{SampleFormat::S24, -5.0f, {0x01, 0x00, 0x80}},
           Case{SampleFormat::S24, nan, {0x00, 0x00, 0x00}},
           Case{SampleFormat::S16, 0.5f, {0x00, 0x40}},  // 16383.5 rounds away from zero
           Case{SampleFormat::S16, -0.5f, {0x00, 0xC0}},
           Case{SampleFormat::S16, 1.0f, {0xFF, 0x7F}},
           Case{SampleFormat::S16, -1.0f, {0x01, 0x80}},
           Case{SampleFormat::S16, nan, {0x00, 0x00}},
       }) {
    EXPECT_EQ(encode_one(c.format, c.sample), c.bytes) << short_name(c.format) << " " << c.sample;
  }
}

TEST(SampleCoding, RoundsHalfAwayFromZeroEverywhere) {
  // Every sample, including those just below a half step, codes as std::round of the scaled value.
  std::vector<float> samples;
  // k runs beyond ±32767, so some samples exceed ±1 and exercise clamping. Each k adds the exact
  // step, the next float above it, the half step, and the float just inside the half step toward
  // zero.
  for (int k = -40000; k <= 40000; k += 7) {
    const float step = static_cast<float>(k) / 32767.0f;
    samples.push_back(step);
    samples.push_back(std::nextafter(step, 2.0f));
    samples.push_back((static_cast<float>(k) + 0.5f) / 32767.0f);
    samples.push_back(std::nextafter((static_cast<float>(k) + 0.5f) / 32767.0f, 0.0f));
  }
  for (SampleFormat f : {SampleFormat::S16, SampleFormat::S24}) {
    const float scale = f == SampleFormat::S16 ? 32767.0f : 8388607.0f;
    for (float s : samples) {
      const auto bytes = encode_one(f, s);
      // S24 bytes are joined, shifted left 8 so bit 23 becomes the sign bit, then shifted right 8
      // to sign-extend. For example, 01 00 80 becomes 0x80000100 and then −8388607.
      int32_t got = f == SampleFormat::S16 ? static_cast<int16_t>(bytes[0] | bytes[1] << 8)
                                            : (static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) << 8) >> 8;
      ASSERT_EQ(got, static_cast<int32_t>(std::round(std::clamp(s, -1.0f, 1.0f) * scale))) << s;
    }
  }
}

TEST(SampleCoding, DecodeScalesByPowerOfTwo) {
  std::vector<float> out;
  // Decoding divides by 2^23 or 2^15 rather than the encode scale. The most negative code
  // therefore maps to exactly −1.0, and the most positive maps to just under 1.
  decode_samples(std::vector<uint8_t>{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}, SampleFormat::S24, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 8388607.0f / 8388608.0f);
  EXPECT_EQ(out[1], -1.0f);
  decode_samples(std::vector<uint8_t>{0x00, 0x80, 0xFF, 0x7F, 0x12}, SampleFormat::S16, out);
  ASSERT_EQ(out.size(), 2u);  // the trailing partial sample is ignored
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_FLOAT_EQ(out[1], 32767.0f / 32768.0f);
}

// On encode, F32 keeps NaN and the infinities bit for bit; only decode_samples turns them into 0.
TEST(SampleCoding, F32SendsNonFiniteUnchangedAndDecodesToZero) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float s : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
    const auto bytes = encode_one(SampleFormat::F32, s);
    uint32_t sent, orig;
    std::memcpy(&sent, bytes.data(), 4);
    std::memcpy(&orig, &s, 4);
    EXPECT_EQ(sent, orig);
    std::vector<float> out;
    decode_samples(bytes, SampleFormat::F32, out);
    EXPECT_EQ(out, std::vector<float>{0.0f});
  }
}

TEST(Audio, RoundTripKeepsHeaderAndViewsSamples) {
  const std::vector<float> samples = {0.5f, -0.25f, 0.125f, 1.0f};
  std::vector<uint8_t> out;
  const AudioHeader h{{44100, 2, SampleFormat::S24}, 123456789012ULL, 0xDEADBEEF, 42, 2};
  encode_audio(out, h, samples);
  // 32 header bytes plus 2 frames × 2 channels × 3 bytes per S24 sample; the last two header bytes
  // must be zero.
  ASSERT_EQ(out.size(), 32u + 2 * 2 * 3);
  EXPECT_EQ(out[30], 0);
  EXPECT_EQ(out[31], 0);
  const auto p = decode_packet(out);
  ASSERT_TRUE(p);
  const auto& a = std::get<AudioPacket>(*p);
  EXPECT_EQ(a.header.format, h.format);
  EXPECT_EQ(a.header.position, h.position);
  EXPECT_EQ(a.header.stream_id, h.stream_id);
  EXPECT_EQ(a.header.seq, h.seq);
  EXPECT_EQ(a.header.frames, h.frames);
  // The samples are a view into out, starting right after the 32-byte header, not a separate
  // buffer.
  EXPECT_EQ(a.samples.data(), out.data() + 32);
  std::vector<float> decoded;
  decode_samples(a.samples, SampleFormat::S24, decoded);
  ASSERT_EQ(decoded.size(), 4u);
  // The tolerance is one S24 step.
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(decoded[i], samples[i], 1.0 / 8388607);
}

TEST(Decode, RejectionsAndAcceptances) {
  // Both helpers take the vector by value, so each case changes its own copy.
  auto with = [](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  auto resized = [](std::vector<uint8_t> d, size_t n) {
    d.resize(n);
    return d;
  };
  const auto audio = audio_bytes(SampleFormat::S16, 2, 4);  // 32 + 16 bytes
  const auto join = encode_control(PacketType::Join);
  Announce an{"Kitchen", {48000, 2, SampleFormat::S24}, 9, 47801};
  const auto announce = encode_announce(an);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  std::vector<uint8_t> longer = audio;
  longer.push_back(0);
  // A header-only audio datagram with frames (bytes 28–29) set to 0 is valid, because zero frames
  // need zero sample bytes.
  std::vector<uint8_t> zero_frames = resized(audio, 32);
  zero_frames[28] = zero_frames[29] = 0;
  // Audio must be exactly header plus samples long. Announce accepts trailing bytes and a zero
  // rate and channel count. Control packets accept any length from 6, such as a Leave (type 4)
  // padded to 100 bytes.
  for (const Case& c : std::vector<Case>{
           {"5 bytes", resized(join, 5), false},
           {"wrong magic", with(join, 0, 'X'), false},
           {"version 2", with(join, 4, 2), false},
           {"type 0", with(join, 5, 0), false},
           {"type 5", with(join, 5, 5), false},
           {"audio one byte longer", longer, false},
           {"audio one byte shorter", resized(audio, audio.size() - 1), false},
           {"audio 32 bytes with 0 frames", zero_frames, true},
           {"audio channel 0", with(audio, 6, 0), false},
           {"audio code 0", with(audio, 7, 0), false},
           {"audio code 4", with(audio, 7, 4), false},
           {"audio rate 0", with(with(with(with(audio, 8, 0), 9, 0), 10, 0), 11, 0), false},
           {"audio shorter than header", resized(audio, 31), false},
           {"announce", announce, true},
           {"announce rate 0 channels 0", with(with(with(with(with(announce, 12, 0), 13, 0), 14, 0), 15, 0), 16, 0), true},
           {"announce name past end", resized(announce, announce.size() - 1), false},
           {"announce extra bytes", [&] { auto d = announce; d.push_back(1); return d; }(), true},
           {"announce code 0", with(announce, 17, 0), false},
           {"join 6", join, true},
           {"leave 100", resized(with(join, 5, 4), 100), true},
           {"join 100", resized(join, 100), true},
       }) {
    EXPECT_EQ(decode_packet(c.bytes).has_value(), c.accepted) << c.what;
  }
}

TEST(Announce, RoundTripAndNameCutting) {
  struct Case {
    std::string name;
    size_t sent;
  };
  const std::string two_byte = "\xC3\xA9";  // é
  // Names are cut to at most 200 bytes, and a cut never splits a two-byte character. For example,
  // 199 'a' plus é is 201 bytes but sends 199, while 198 'a' plus é fits exactly at 200.
  for (const Case& c : {
           Case{std::string(250, 'a'), 200},
           Case{std::string(199, 'a') + two_byte, 199},
           Case{std::string(200, 'a'), 200},
           Case{std::string(198, 'a') + two_byte, 200},
           Case{"", 0},
       }) {
    const Announce a{c.name, {44100, 6, SampleFormat::F32}, 0x01020304, 47803};
    const auto bytes = encode_announce(a);
    // 19 fixed bytes precede the name, and byte 18 holds its length.
    EXPECT_EQ(bytes.size(), 19 + c.sent);
    EXPECT_EQ(bytes[18], c.sent);
    const auto p = decode_packet(bytes);
    ASSERT_TRUE(p);
    const auto& got = std::get<Announce>(*p);
    EXPECT_EQ(got.name, c.name.substr(0, c.sent));
    EXPECT_EQ(got.format, a.format);
    EXPECT_EQ(got.stream_id, a.stream_id);
    EXPECT_EQ(got.port, a.port);
  }
}

TEST(Announce, InvalidUtf8BecomesReplacementCharacters) {
  auto bytes = encode_announce(Announce{"abcd", {48000, 2, SampleFormat::S16}, 1, 2});
  // The name starts at byte 19, so these overwrite its second and fourth bytes.
  bytes[19 + 1] = 0xFF;                   // a byte that never starts a character
  bytes[19 + 3] = 0xC3;                   // a lead byte cut off by the end of the name
  const auto p = decode_packet(bytes);
  ASSERT_TRUE(p);
  // Each invalid byte becomes one three-byte replacement sequence, while 'a' and 'c' stay as sent.
  EXPECT_EQ(std::get<Announce>(*p).name, "a\xEF\xBF\xBD" "c\xEF\xBF\xBD");
}

TEST(StreamFormat, Texts) {
  struct Case {
    StreamFormat f;
    const char* describe;
  };
  // describe prints whole-kHz rates without a decimal and all others with one. So 47999 gives
  // "48.0", not "48", and 11025 gives "11.0".
  for (const Case& c : {
           Case{{48000, 2, SampleFormat::S24}, "48 kHz · 2 ch · 24-bit"},
           Case{{44100, 2, SampleFormat::S16}, "44.1 kHz · 2 ch · 16-bit"},
           Case{{47999, 2, SampleFormat::F32}, "48.0 kHz · 2 ch · 32-bit float"},
           Case{{11025, 1, SampleFormat::S16}, "11.0 kHz · 1 ch · 16-bit"},
           Case{{96000, 8, SampleFormat::F32}, "96 kHz · 8 ch · 32-bit float"},
           Case{{0, 0, SampleFormat::S24}, "0 kHz · 0 ch · 24-bit"},
       }) {
    EXPECT_EQ(c.f.describe(), c.describe);
  }
  EXPECT_EQ((StreamFormat{48000, 2, SampleFormat::S24}.log_text()), "48000 Hz · 2 ch · s24");
}

TEST(FramesPerPacket, Table) {
  struct Case {
    uint16_t channels;
    SampleFormat f;
    size_t max_frames;
    size_t frames;
  };
  // The results are capped by max_frames, and never fall below 1 when max_frames is 0. They also
  // agree with a budget of 1400 sample bytes. For 8 ch S24, 58 × 24 = 1392 fits, but 59 would need
  // 1416; 2 ch S16 gives 350 × 4 = 1400.
  for (const Case& c : {
           Case{2, SampleFormat::S24, 128, 128},
           Case{2, SampleFormat::F32, 128, 128},
           Case{8, SampleFormat::S24, 128, 58},
           Case{64, SampleFormat::F32, 128, 5},
           Case{2, SampleFormat::S24, 0, 1},
           Case{2, SampleFormat::S16, 1000, 350},
       }) {
    EXPECT_EQ(frames_per_packet(c.channels, c.f, c.max_frames), c.frames) << c.channels << " " << short_name(c.f);
  }
}

// Reference SipHash-1-3 from OpenSSL's SIPHASH MAC with 8-byte output. The bytes are read
// little-endian into the 64-bit value so it can be compared with siphash13.
uint64_t openssl_siphash13(const uint8_t key[16], const std::vector<uint8_t>& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int size = 8, c = 1, d = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key, 16, params);
  EVP_MAC_update(ctx, data.data(), data.size());
  uint8_t out[8];
  size_t n = 0;
  EVP_MAC_final(ctx, out, &n, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

TEST(StreamId, SipHash13MatchesOpenSsl) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  // The lengths sit on both sides of the 8-byte block boundaries, plus the empty input.
  for (size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 63u}) {
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 13);
    EXPECT_EQ(siphash13(key, data), openssl_siphash13(key, data)) << len;
  }
  EXPECT_NE(new_stream_id(), new_stream_id());
}

}  // namespace
}  // namespace qv::protocol
