#pragma once

// What the browser radio's threads share, and the pieces of its encoder thread and HTTP server.
// Internal to the radio module (and its tests).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/spsc_ring.h"
#include "core/unique_fd.h"
#include "online/online.h"
#include "radio/radio.h"

namespace qv::radio {

using online::ChunkReceiver;
using online::ChunkSender;
using online::CHUNK_QUEUE_CHUNKS;
using online::Mp3Chunk;

// A block of audio from Radio::push to the encoder thread. The MP3 stream carries at most two
// channels, so a wider frame keeps only its first two: every block fits PCM_BLOCK_SAMPLES, whatever
// the sender's format, and the sender's loop copies no more than the stream needs.
struct PcmBlock {
  std::vector<float> samples;  // interleaved, min(max(channels, 1), 2) per frame
  uint32_t channels = 0;       // as the sender had them
  uint32_t rate = 0;
};
inline constexpr size_t PCM_BLOCK_SAMPLES = 2 * BLOCK_FRAMES;
using PcmBlockPtr = std::unique_ptr<PcmBlock>;

struct PcmQueueState;

// The hand-over of PCM blocks from Radio::push (the sender's real-time loop) to the encoder thread:
// full blocks go one way and emptied ones come back, each through a fixed ring with one producer and
// one consumer. Every block exists from the start: a pool of the queue's capacity, one being
// gathered and one being encoded, so the pushing side never waits, locks or allocates.
class PcmSender {
 public:
  PcmSender() = default;
  explicit PcmSender(std::shared_ptr<PcmQueueState> state) : state_(std::move(state)) {}
  PcmSender(PcmSender&&) noexcept = default;
  PcmSender& operator=(PcmSender&& other) noexcept;
  ~PcmSender();

  // Offers a full block without waiting. False when the queue is full (or has no receiver): the
  // block then stays with the caller.
  bool try_send(PcmBlockPtr& block);
  // An emptied block of the pool, or null while every block is queued or with the encoder.
  PcmBlockPtr take_free();

 private:
  void close();
  std::shared_ptr<PcmQueueState> state_;
};

class PcmReceiver {
 public:
  explicit PcmReceiver(std::shared_ptr<PcmQueueState> state) : state_(std::move(state)) {}
  PcmReceiver(PcmReceiver&&) noexcept = default;
  ~PcmReceiver();

  // The next block, waiting up to `timeout`; null on time-out or once the sender is gone.
  PcmBlockPtr recv_for(std::chrono::milliseconds timeout);
  // Empties a block and returns it to the pool.
  void give_back(PcmBlockPtr block);
  // True when the sending end is gone and nothing is left to take.
  bool disconnected() const;

 private:
  std::shared_ptr<PcmQueueState> state_;
};

// A queue of at most `capacity` full blocks, as its two ends, with its pool of capacity + 2 blocks
// made now, each with room for PCM_BLOCK_SAMPLES.
std::pair<PcmSender, PcmReceiver> make_pcm_queue(size_t capacity);

// Radio::push's side of the hand-over: gathers BLOCK_FRAMES frames (of at most their first two
// channels) into a block, the rest of a packet starting the next block, and offers each full one to
// the queue. A change of rate or channel count discards what was gathered for the old format.
// Real-time: no lock, no wait, no allocation. Samples are dropped, never the sender held up, when
// the queue is full or no block is free.
class PendingPcm {
 public:
  PendingPcm() = default;
  explicit PendingPcm(PcmSender tx) : tx_(std::move(tx)) {}

  void add(uint32_t rate, uint32_t channels, std::span<const float> samples);
  // Samples gathered for the next block.
  size_t size() const { return block_ ? block_->samples.size() : 0; }

 private:
  PcmSender tx_;
  PcmBlockPtr block_;
  uint32_t channels_ = 0;
  uint32_t rate_ = 0;
};

// State shared by the Radio, the encoder thread and the server thread.
// The locks below are never nested and never held during socket I/O or encoding.
struct RadioShared {
  RadioShared();

  // Tells the server thread that listener queues have news (a chunk, or their end).
  void wake_server() const;

  std::optional<ChunkSender> relay_tx;        // present only when going live
  std::string name;                           // the sender's name
  std::shared_ptr<online::SharedText> format;  // "" until the first encoder exists

  std::mutex listeners_mutex;
  std::vector<ChunkSender> listener_queues;  // one per streaming browser, in registration order

  std::mutex backlog_mutex;
  std::deque<Mp3Chunk> backlog;  // newest MP3, oldest first
  size_t backlog_bytes = 0;

  std::atomic<uint64_t> listener_count{0};
  std::atomic<bool> stop{false};
  // Bit rate of the stream as encoded (LAME lowers it where the output rate allows less).
  std::atomic<uint32_t> stream_kbps{MP3_BITRATE_KBPS};
  UniqueFd wake_fd;  // eventfd the server thread waits on; invalid when it could not be made
};

// Encoder thread body ("radio-encoder"): PCM blocks in, MP3 chunks out to the backlog, the relay
// and every listener. Returns when `stop` is set or the queue's sending end is gone.
void run_encoder(PcmReceiver pcm, std::shared_ptr<RadioShared> shared);

// Appends a chunk to the backlog and drops the oldest while more than BACKLOG_BYTES are kept and
// at least two chunks remain. Takes the backlog lock.
void backlog_append(RadioShared& shared, Mp3Chunk chunk);

// Offers the chunk to every listener without waiting; listeners whose queue is full or gone are
// removed (order kept). The caller holds the listeners lock.
void broadcast(std::vector<ChunkSender>& listeners, const Mp3Chunk& chunk);

// The first two samples of every whole frame of `channels` (3 or more) samples, appended to `out`
// (no allocation while `out` has room).
void first_two_channels(std::span<const float> samples, uint32_t channels, std::vector<float>& out);

// The output rate the encoder resamples to, if it does (rates above 48 kHz).
std::optional<uint32_t> resample_rate(uint32_t in_rate);

// The bit rate in the header of the first MPEG-1/2/2.5 Layer III frame in `mp3`, if any.
std::optional<uint32_t> mp3_frame_kbps(std::span<const uint8_t> mp3);

// Server thread body ("radio-server"): one event loop serving every connection of the listening
// socket `listener` (non-blocking). Returns once `stop` is set and its connections have ended (or
// a short grace has passed).
void run_server(UniqueFd listener, std::shared_ptr<RadioShared> shared, ServerLimits limits = {});

// The connection's local address, "10.0.0.5:8000", or "" when it cannot be read.
std::string local_addr_text(int fd);

// Longest request or header line read (bytes, line feed included); a longer one ends the connection.
inline constexpr size_t MAX_LINE_BYTES = 8192;
inline constexpr size_t MAX_HEADER_LINES = 100;

// The request head, read line by line as bytes arrive: the request line, then at most
// MAX_HEADER_LINES header lines, up to an empty line or the end of the stream. Keeps only the
// line being read, so a connection holds at most MAX_LINE_BYTES of it.
class RequestReader {
 public:
  enum class State { reading, done, failed };

  // Takes received bytes; bytes after the head are ignored.
  State feed(std::string_view bytes);
  // The peer has ended its side: what is left counts as a last line.
  State finish();

  State state() const { return state_; }
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // "/" when the request line has none
  const std::optional<std::string>& host() const { return host_; }
  const Error& error() const { return error_; }  // why it failed

 private:
  void take_line(std::string_view line);
  void fail_with(std::string error);

  State state_ = State::reading;
  std::string line_;
  bool request_line_read_ = false;
  size_t header_lines_ = 0;
  std::string method_, target_ = "/";
  std::optional<std::string> host_;
  Error error_;
};

// HTML escaping of & < > " ' for the page.
std::string html_escape(std::string_view text);

}  // namespace qv::radio
