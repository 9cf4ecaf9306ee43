/*
 * Encodes and decodes the protocol's datagrams: audio packets with a fixed 32-byte header followed
 * by samples, announces carrying a stream's format and a length-prefixed name, and bare join and
 * leave packets. Every multi-byte field is written and read little-endian one byte at a time, so
 * the wire layout does not depend on the host. Senders quantize float samples into the stream's
 * format as they encode. Receivers check sizes and codes in decode_packet, then turn an audio
 * packet's sample view into floats with decode_samples.
 */
#include "protocol/protocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace qv::protocol {
namespace {

// The put_ helpers append to the buffer, while store_u32 writes into bytes already sized, which
// lets encode_audio fill its header in place.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get_u64(const uint8_t* p) { return static_cast<uint64_t>(get_u32(p)) | static_cast<uint64_t>(get_u32(p + 4)) << 32; }

// One sized write: g++ 12 at -O3 takes an insert followed by push_back into a fresh vector for an
// overflow (a false -Wstringop-overflow).
void put_header(std::vector<uint8_t>& out, PacketType type) {
  // Writes the six bytes every packet starts with: magic, version and type.
  const size_t at = out.size();
  out.resize(at + 6);
  std::memcpy(out.data() + at, kMagic, 4);
  out[at + 4] = kVersion;
  out[at + 5] = static_cast<uint8_t>(type);
}

// Clamps to [-1, 1], scales and rounds half away from zero in float arithmetic; NaN gives 0.
int32_t quantize(float sample, float scale) {
  // Checked first because clamp passes NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * scale;
  // Round half away from zero without a library call: truncation and the remainder are exact here.
  int32_t i = static_cast<int32_t>(scaled);
  const float rest = scaled - static_cast<float>(i);
  if (rest >= 0.5f) ++i;
  else if (rest <= -0.5f) --i;
  return i;
}

}  // namespace

std::optional<SampleFormat> from_wire_code(uint8_t code) {
  // Wire codes 1 to 3 map to F32, S24 and S16, and 0 or anything above 3 is rejected.
  if (code < 1 || code > 3) return std::nullopt;
  return static_cast<SampleFormat>(code - 1);
}

const char* short_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return "f32";
    case SampleFormat::S24: return "s24";
    case SampleFormat::S16: return "s16";
  }
  return "?";
}

const char* long_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return "32-bit float";
    case SampleFormat::S24: return "24-bit";
    case SampleFormat::S16: return "16-bit";
  }
  return "?";
}

std::string StreamFormat::describe() const {
  std::string rate_text;
  // Whole kilohertz print without decimals (48000 gives "48 kHz"), and other rates keep one
  // decimal (44100 gives "44.1 kHz").
  if (rate % 1000 == 0) {
    rate_text = fmt::format("{} kHz", rate / 1000);
  } else {
    rate_text = fmt::format("{:.1f} kHz", static_cast<double>(rate) / 1000.0);
  }
  return fmt::format("{} · {} ch · {}", rate_text, channels, long_name(format));
}

std::string StreamFormat::log_text() const {
  return fmt::format("{} Hz · {} ch · {}", rate, channels, short_name(format));
}

size_t frames_per_packet(uint16_t channels, SampleFormat format, size_t max_frames) {
  // The inner floor of one byte keeps a zero channel count from dividing by zero, and the outer
  // max gives at least one frame even when max_frames is 0. Example: 2 channels of S24 take 6
  // bytes a frame, and 1400 / 6 = 233 frames, or 1398 payload bytes.
  const size_t frame_bytes = std::max<size_t>(1, size_t{channels} * bytes_per_sample(format));
  return std::max<size_t>(1, std::min(MAX_PAYLOAD / frame_bytes, max_frames));
}

void encode_audio(std::vector<uint8_t>& out, const AudioHeader& h, std::span<const float> samples) {
  const size_t size = bytes_per_sample(h.format.format);
  // Every byte of the resized buffer is written below, header and samples alike. Example: 233
  // frames of 2-channel S24 give 32 + 1398 = 1430 bytes.
  out.resize(AUDIO_HEADER_LEN + samples.size() * size);  // keeps the reserved capacity
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  p[4] = kVersion;
  p[5] = static_cast<uint8_t>(PacketType::Audio);
  // Channels go out in one byte, and the position as two 32-bit halves with the low half first.
  // Bytes 30 and 31 are zero padding.
  p[6] = static_cast<uint8_t>(h.format.channels);
  p[7] = wire_code(h.format.format);
  store_u32(p + 8, h.format.rate);
  store_u32(p + 12, h.stream_id);
  store_u32(p + 16, h.seq);
  store_u32(p + 20, static_cast<uint32_t>(h.position));
  store_u32(p + 24, static_cast<uint32_t>(h.position >> 32));
  p[28] = static_cast<uint8_t>(h.frames);
  p[29] = static_cast<uint8_t>(h.frames >> 8);
  p[30] = p[31] = 0;
  p += AUDIO_HEADER_LEN;
  switch (h.format.format) {
    case SampleFormat::F32:
      for (float s : samples) {
        uint32_t bits;
        std::memcpy(&bits, &s, 4);
        store_u32(p, bits);
        p += 4;
      }
      break;
    case SampleFormat::S24:
      for (float s : samples) {
        // The cast to uint32_t keeps the two's complement pattern, so the low three bytes carry
        // the sign: −1 goes out as FF FF FF.
        const uint32_t v = static_cast<uint32_t>(quantize(s, 8388607.0f));
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p += 3;
      }
      break;
    case SampleFormat::S16:
      for (float s : samples) {
        // Converting a negative int to uint16_t wraps modulo 65536, which gives the bit pattern
        // the decoder reads back as int16_t.
        const uint16_t v = static_cast<uint16_t>(std::clamp(quantize(s, 32767.0f), -32768, 32767));
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p += 2;
      }
      break;
  }
}

std::vector<uint8_t> encode_announce(const Announce& a) {
  std::vector<uint8_t> out;
  out.reserve(64);
  put_header(out, PacketType::Announce);
  put_u32(out, a.stream_id);
  put_u16(out, a.port);
  put_u32(out, a.format.rate);
  out.push_back(static_cast<uint8_t>(a.format.channels));
  out.push_back(wire_code(a.format.format));
  size_t n = a.name.size();
  // The length travels in one byte ahead of the name. Example: 199 ASCII bytes followed by a
  // two-byte character put a continuation byte at index 200, so n backs up to 199 and the whole
  // character is dropped.
  if (n > MAX_ANNOUNCE_NAME) {
    n = MAX_ANNOUNCE_NAME;
    // Back up to a character boundary: a byte that is not a continuation byte starts a character.
    while (n > 0 && (static_cast<uint8_t>(a.name[n]) & 0xC0) == 0x80) --n;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), a.name.begin(), a.name.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::vector<uint8_t> encode_control(PacketType type) {
  std::vector<uint8_t> out;
  put_header(out, type);
  return out;
}

std::optional<Packet> decode_packet(std::span<const uint8_t> d) {
  // Anything shorter than the common header, or with another magic or version, yields nothing.
  if (d.size() < 6 || std::memcmp(d.data(), kMagic, 4) != 0 || d[4] != kVersion) return std::nullopt;
  // The cases are the PacketType values. Join and leave accept any length past the six common
  // bytes.
  switch (d[5]) {
    case 1: {
      if (d.size() < AUDIO_HEADER_LEN) return std::nullopt;
      const auto format = from_wire_code(d[7]);
      const uint8_t channels = d[6];
      const uint32_t rate = get_u32(&d[8]);
      if (!format || channels == 0 || rate == 0) return std::nullopt;
      const uint16_t frames = get_u16(&d[28]);
      // The payload must match the header exactly, bytes per sample × channels × frames, so every
      // sample in the view is whole.
      if (d.size() - AUDIO_HEADER_LEN != bytes_per_sample(*format) * channels * size_t{frames}) return std::nullopt;
      AudioPacket p;
      p.header.format = StreamFormat{rate, channels, *format};
      p.header.stream_id = get_u32(&d[12]);
      p.header.seq = get_u32(&d[16]);
      p.header.position = get_u64(&d[20]);
      p.header.frames = frames;
      // The view points into the caller's datagram and lasts only as long as that buffer.
      p.samples = d.subspan(AUDIO_HEADER_LEN);
      return Packet{p};
    }
    case 2: {
      // Announce layout: stream id in bytes 6 to 9, port in 10 and 11, rate in 12 to 15, channels
      // in 16, format code in 17, name length in 18, and the name from 19 on.
      if (d.size() < ANNOUNCE_HEADER_LEN) return std::nullopt;
      const size_t n = d[18];
      if (ANNOUNCE_HEADER_LEN + n > d.size()) return std::nullopt;
      const auto format = from_wire_code(d[17]);
      if (!format) return std::nullopt;
      Announce a;
      a.stream_id = get_u32(&d[6]);
      a.port = get_u16(&d[10]);
      a.format = StreamFormat{get_u32(&d[12]), d[16], *format};
      // Pointer arithmetic, not d[19]: with an empty name the name starts one past the end.
      a.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(d.data() + ANNOUNCE_HEADER_LEN), n));
      return Packet{std::move(a)};
    }
    case 3: return Packet{JoinPacket{}};
    case 4: return Packet{LeavePacket{}};
    default: return std::nullopt;
  }
}

void decode_samples(std::span<const uint8_t> bytes, SampleFormat format, std::vector<float>& out) {
  out.clear();
  const size_t size = bytes_per_sample(format);
  // A trailing partial sample is ignored.
  const size_t count = bytes.size() / size;
  out.reserve(count);
  const uint8_t* p = bytes.data();
  for (size_t i = 0; i < count; ++i, p += size) {
    switch (format) {
      case SampleFormat::F32: {
        const uint32_t bits = get_u32(p);
        float v;
        std::memcpy(&v, &bits, 4);
        // An all-ones exponent means infinity or NaN, and such samples become 0.
        out.push_back((bits & 0x7F800000u) == 0x7F800000u ? 0.0f : v);
        break;
      }
      case SampleFormat::S24: {
        // Subtracting 2^24 when bit 23 is set restores the sign, so FF FF FF gives −1. Scaling by
        // 1/8388608 maps −8388608 to −1.0.
        int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
        if (v & 0x800000) v -= 0x1000000;
        out.push_back(static_cast<float>(v) * (1.0f / 8388608.0f));
        break;
      }
      case SampleFormat::S16: {
        const int16_t v = static_cast<int16_t>(get_u16(p));
        // Scaling by 1/32768 maps −32768 to exactly −1.0 and 32767 to just below 1.0.
        out.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
        break;
      }
    }
  }
}

}  // namespace qv::protocol
