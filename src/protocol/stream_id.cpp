/*
 * Derives a 32-bit stream id by hashing the wall-clock time in nanoseconds with SipHash-1-3, under
 * a key read fresh from getrandom, so the id depends on both the time and the key.
 */
#include <sys/random.h>

#include <chrono>
#include <cstring>

#include "protocol/protocol.h"

namespace qv::protocol {
namespace {

// Called only with shifts from 13 to 32, so neither shift reaches 64.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  // Reads from the highest byte down, so the word comes out little-endian whatever the host's byte
  // order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t siphash13(const uint8_t key[16], std::span<const uint8_t> data) {
  const uint64_t k0 = load_le64(key), k1 = load_le64(key + 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t m = load_le64(data.data() + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The final word holds the length modulo 256 in its top byte, above the 0 to 7 leftover bytes.
  // Example: 16 time bytes give two full words and a final word of just 16 << 56.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(data[i + j]) << (8 * j);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint32_t new_stream_id() {
  uint8_t key[16] = {};
  size_t got = 0;
  while (got < sizeof key) {
    // Short reads are appended and failed calls retried until all 16 key bytes are filled.
    const ssize_t r = getrandom(key + got, sizeof key - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A count before 1970 would be negative and is taken as 0. The value is then written as 16
  // little-endian bytes, with the upper bytes zero.
  unsigned __int128 t = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  uint8_t bytes[16];
  for (auto& b : bytes) {
    b = static_cast<uint8_t>(t);
    t >>= 8;
  }
  return static_cast<uint32_t>(siphash13(key, bytes));
}

}  // namespace qv::protocol
