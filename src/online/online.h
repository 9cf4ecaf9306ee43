#pragma once

// Going live: the station identity file and the relay client that pushes the MP3 stream to the
// internet relay over a WebSocket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/stop_flag.h"
#include "core/version.h"
#include "status/status.h"

namespace qv::online {

// One piece of the MP3 stream: written once, shared by every holder without copying.
using Mp3Chunk = std::shared_ptr<const std::vector<uint8_t>>;
inline constexpr size_t CHUNK_QUEUE_CHUNKS = 100;
using ChunkSender = Channel<Mp3Chunk>::Sender;
using ChunkReceiver = Channel<Mp3Chunk>::Receiver;

// The MP3 format text, shared between the encoder thread (writer) and the relay client (reader).
struct SharedText {
  mutable std::mutex mutex;
  std::string text;

  std::string get() const {
    std::lock_guard lock(mutex);
    return text;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
};

struct OnlineSettings {
  std::string relay_url;  // base URL without a trailing "/"
  std::string station;    // 6 to 32 characters a-z 0-9, public
  std::string key;        // secret, at least 32 characters; never shown or logged

  OnlineSettings clone() const { return *this; }
};

// State of the relay link shared between the radio and the "radio-online" thread.
class OnlineStatus {
 public:
  void set_state(OnlineState s);
  OnlineState state() const;
  // Copies the state into `into` unless the relay thread holds it just now (then false, and
  // `into` keeps what it had): for a real-time reader, which must not wait. No allocation once
  // `into`'s text has room.
  bool try_copy_state(OnlineState& into) const;
  std::atomic<uint64_t> listeners{0};

 private:
  mutable std::mutex mutex_;
  OnlineState state_ = OnlineState::connecting();
};

struct OnlineInfo {
  std::string url;  // relay base URL + "/" + station
  OnlineState state;
  uint64_t listeners = 0;
};

// Station file.
std::filesystem::path station_path();
std::string relay_base_url();
std::optional<std::string> read_setting(const std::string& text, const std::string& name);
// Reads the station file (through a symbolic link, too), or writes a new station when it is missing
// or unusable; a missing one is made only if no other program made it first, whose file then counts.
// Anything at the path but a regular file of at most 64 KiB, and a key holding a control character
// other than a tab, are refused with an error and left as they are.
Result<OnlineSettings> load_or_create_station(const std::filesystem::path& path, const std::string& relay_url);
std::string hex_lower(const std::vector<uint8_t>& bytes);

// Relay protocol pieces, public so they can be checked on their own.

// Where the relay lives, taken from its base URL.
struct RelayAddress {
  bool secure = true;     // "https://" (TLS) or "http://" (plain TCP)
  std::string authority;  // as written, with its port if any
  std::string host;
  uint16_t port = 443;
};
// Splits a relay base URL; fails with "relay address should start with https://: {url}".
Result<RelayAddress> split_relay_url(const std::string& url);

// The text as a JSON string literal: quote, backslash and control characters escaped, the rest as is.
std::string json_string(std::string_view text);
// The leading run of ASCII digits (empty when the text does not start with one).
std::string_view leading_digits(std::string_view text);
// The listener count a relay text message carries, or none when it carries no usable one.
std::optional<uint64_t> listener_count(std::string_view message);
// The text message that tells the relay the station's name and format.
std::string name_format_message(std::string_view name, std::string_view format);

// The pause between two relay attempts: 1, 2, 4, 8, 15, 15, ... seconds while attempts fail
// quickly; 1 second again after an attempt that lasted more than 30 seconds.
class Backoff {
 public:
  std::chrono::seconds next_pause(Clock::duration attempt_length);

 private:
  std::chrono::seconds backoff_{1};
};

inline constexpr std::string_view RELAY_USER_AGENT = USER_AGENT;

// How long the relay link waits on the network.
struct RelayTiming {
  // Bounds the connect, each handshake and each write; a write stuck this long ends the link.
  std::chrono::milliseconds io_timeout{10'000};
  // How long a stop waits for its close message to leave before the connection is dropped.
  std::chrono::milliseconds close_grace{1'000};
  // How long the handlers of a dropped connection get to finish.
  std::chrono::milliseconds drain_limit{1'000};
};

// Body of the "radio-online" thread: keeps the relay link until `stop` is set. Never joined. The
// attempts are timed and the pauses between them waited on `clock` (which outlives the thread); the
// network waits inside an attempt are real time whatever the clock.
void run_online(OnlineSettings settings, std::string name, std::shared_ptr<SharedText> format,
                ChunkReceiver chunks, std::shared_ptr<OnlineStatus> status, StopFlag stop,
                RelayTiming timing = {}, const TimeSource& clock = system_time());

}  // namespace qv::online
