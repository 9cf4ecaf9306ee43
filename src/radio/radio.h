#pragma once

// Browser radio: MP3 encoding of the sender's audio, the built-in HTTP listening server with its
// page, QR code and stream, and the hand-over to the internet relay client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "online/online.h"

namespace qv::radio {

inline constexpr size_t BLOCK_FRAMES = 2304;        // frames gathered before a block is encoded
inline constexpr size_t PCM_QUEUE_BLOCKS = 64;      // PCM blocks waiting for the encoder
inline constexpr size_t BACKLOG_BYTES = 72000;      // recent MP3 kept for new listeners (3 s)
inline constexpr uint32_t MP3_BITRATE_KBPS = 192;   // asked of the encoder; LAME's top for the rate

inline constexpr uint32_t MP3_QUALITY = 2;
inline constexpr uint16_t RADIO_HTTP_PORT = 8000;   // the first HTTP port the window's sends try
inline constexpr unsigned RADIO_PORT_TRIES = 10;    // HTTP ports tried from the given one upwards
inline constexpr uint64_t MAX_STREAM_LISTENERS = 200;
// Connections not streaming (reading their request, being answered) held at once; past it the
// oldest makes room for the new one. Room for a burst of every stream listener and more, well
// inside 1024 descriptors.
inline constexpr size_t MAX_WAITING_CONNECTIONS = 512;
// The share of those one peer address may hold; past it that peer's oldest makes room.
inline constexpr size_t MAX_WAITING_PER_ADDRESS = 64;
// Bytes of answers made per request (QR codes, status documents) that connections may hold unsent
// at once; past it the oldest connection holding some is closed.
inline constexpr size_t MAX_RESPONSE_BYTES = 4 * 1024 * 1024;

// Bounds of the HTTP listening server. The defaults are the product's; tests shorten them, or pass
// a clock they move by hand.
struct ServerLimits {
  size_t max_waiting = MAX_WAITING_CONNECTIONS;
  size_t max_waiting_per_address = MAX_WAITING_PER_ADDRESS;
  size_t max_response_bytes = MAX_RESPONSE_BYTES;
  // Request work (reading heads, making answers) done between two looks at the streams.
  std::chrono::microseconds request_budget{3000};
  uint64_t max_streams = MAX_STREAM_LISTENERS;
  std::chrono::milliseconds head_deadline{10000};  // to receive the whole request head
  std::chrono::milliseconds read_timeout{5000};    // longest silence while the head is read
  std::chrono::milliseconds write_timeout{10000};  // longest write without progress
  // What the deadlines above are measured against. The server still wakes at least every 100 ms
  // of real time, so a clock moved by hand is seen without a wake-up.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

struct RadioShared;

// Handle of a running browser radio; dropping it stops the encoder and server threads.
class Radio {
 public:
  // `port`: first HTTP port to try (none: no server); `online`: going live (none: no relay).
  // Fails with the MP3 loader's text, or "ports {}–{} are all in use".
  static Result<Radio> start(std::optional<uint16_t> port, std::optional<online::OnlineSettings> online,
                             std::string name, ServerLimits limits = {});

  Radio(Radio&&) noexcept;
  Radio& operator=(Radio&&) noexcept;
  ~Radio();

  // Hands over the samples of one packet (interleaved, `channels` per frame). Called from the
  // sender's real-time loop only: it takes no lock, never waits and never allocates (its blocks are
  // made by `start`); when the encoder is behind by a full queue the samples are dropped.
  void push(uint32_t rate, uint32_t channels, std::span<const float> samples);

  // "http://{addr}:{port}" for each local IPv4 address; empty without a server.
  std::vector<std::string> page_urls() const;
  // The relay link while going live, else none.
  std::optional<online::OnlineInfo> online() const;
  // The same into `into` (false when not going live), for the sender's loop: no lock it could wait
  // for (a state the relay thread is changing just now is read at the next call) and no allocation
  // once `into`'s texts have room.
  bool online_into(online::OnlineInfo& into) const;
  // Browsers now streaming from the local server.
  uint64_t listener_count() const;
  // The HTTP port actually bound, if any.
  std::optional<uint16_t> port() const;

  struct Impl;

 private:
  explicit Radio(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The QR code (level M, quiet zone 4) of `text` as an SVG document; "" when the text does not fit.
std::string qr_svg(std::string_view text);

// The stream's format text for an input of `rate` and `channels` encoded at `kbps`,
// e.g. "MP3 192 kbps · 48 kHz · stereo".
std::string format_text(uint32_t rate, uint32_t channels, uint32_t kbps);

// The listening page for a station called `name` (HTML-escaped into the template).
std::string listening_page(std::string_view name);

}  // namespace qv::radio
