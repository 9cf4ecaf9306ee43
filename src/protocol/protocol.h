#pragma once

// The datagram protocol between senders and receivers, and the stream formats it carries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qv::protocol {

inline constexpr uint8_t kMagic[4] = {'Q', 'V', 'R', 'N'};
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t MAX_PAYLOAD = 1400;    // bytes of samples in one audio datagram
inline constexpr size_t MAX_CHANNELS = 64;     // most channels a stream carries
inline constexpr size_t AUDIO_HEADER_LEN = 32;
inline constexpr size_t ANNOUNCE_HEADER_LEN = 19;
inline constexpr size_t MAX_ANNOUNCE_NAME = 200;
inline constexpr size_t RECV_BUFFER_LEN = 2048;  // every reader receives into this many bytes

enum class PacketType : uint8_t { Audio = 1, Announce = 2, Join = 3, Leave = 4 };

enum class SampleFormat : uint8_t { F32 = 0, S24 = 1, S16 = 2 };

constexpr uint8_t wire_code(SampleFormat f) { return static_cast<uint8_t>(f) + 1; }
constexpr size_t bytes_per_sample(SampleFormat f) { return 4 - static_cast<size_t>(f); }
std::optional<SampleFormat> from_wire_code(uint8_t code);
const char* short_name(SampleFormat f);  // "f32", "s24", "s16"
const char* long_name(SampleFormat f);   // "32-bit float", "24-bit", "16-bit"

struct StreamFormat {
  uint32_t rate = 0;  // samples per second per channel
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;

  // The window's text, e.g. "48 kHz · 2 ch · 24-bit".
  std::string describe() const;
  // The event-line text, e.g. "48000 Hz · 2 ch · s24".
  std::string log_text() const;

  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// Frames per datagram: max(1, min(floor(MAX_PAYLOAD / (channels × bytes per sample)), max_frames)).
size_t frames_per_packet(uint16_t channels, SampleFormat format, size_t max_frames);

struct AudioHeader {
  StreamFormat format;
  uint64_t position = 0;  // frame index of the first frame in this datagram
  uint32_t stream_id = 0;
  uint32_t seq = 0;
  uint16_t frames = 0;
};

struct Announce {
  std::string name;
  StreamFormat format;
  uint32_t stream_id = 0;
  uint16_t port = 0;  // where the sender takes joins and leaves
};

struct AudioPacket {
  AudioHeader header;
  std::span<const uint8_t> samples;  // a view into the received datagram
};
struct JoinPacket {};
struct LeavePacket {};

using Packet = std::variant<AudioPacket, Announce, JoinPacket, LeavePacket>;

// Clears `out` and writes one audio datagram: the header, then frames × channels samples coded in
// the header's format. Reuses the buffer's capacity (reserve 1432 bytes once).
void encode_audio(std::vector<uint8_t>& out, const AudioHeader& header, std::span<const float> samples);

// A new buffer holding one announce datagram; the name is cut to at most 200 bytes on a
// character boundary.
std::vector<uint8_t> encode_announce(const Announce& announce);

// The packet in a received datagram, or nothing when it is not one of ours or malformed.
std::optional<Packet> decode_packet(std::span<const uint8_t> datagram);

// Clears `out` and fills it with the samples decoded from wire bytes (whole samples only).
void decode_samples(std::span<const uint8_t> bytes, SampleFormat format, std::vector<float>& out);

// The datagram of a join or leave: the six common bytes.
std::vector<uint8_t> encode_control(PacketType type);

// A new stream id for one sender run: the low 32 bits of SipHash-1-3 (random 128-bit key) of the
// nanoseconds since 1970 as 16 little-endian bytes.
uint32_t new_stream_id();

// SipHash-1-3 of `data` under a 128-bit key (k0 = bytes 0-7, k1 = bytes 8-15, little-endian).
uint64_t siphash13(const uint8_t key[16], std::span<const uint8_t> data);

}  // namespace qv::protocol
