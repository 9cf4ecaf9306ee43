// The "radio-encoder" thread: PCM blocks to MP3 chunks, fanned out to the backlog, the relay and
// every browser listener.

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "lame/lame.h"
#include "radio/radio.h"
#include "radio/radio_shared.h"

namespace qv::radio {
namespace {
constexpr auto ENCODER_WAIT = std::chrono::milliseconds(250);
}  // namespace

RadioShared::RadioShared() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void RadioShared::wake_server() const {
  const uint64_t one = 1;
  if (wake_fd) (void)!::write(wake_fd.get(), &one, sizeof one);
}

std::optional<uint32_t> resample_rate(uint32_t in_rate) {
  if (in_rate <= 48000) return std::nullopt;
  return in_rate % 11025 == 0 ? 44100u : 48000u;
}

std::string format_text(uint32_t rate, uint32_t channels, uint32_t kbps) {
  const uint32_t out = resample_rate(rate).value_or(rate);
  const std::string rate_text =
      out % 1000 == 0 ? fmt::format("{} kHz", out / 1000) : fmt::format("{:.1f} kHz", out / 1000.0);
  return fmt::format("MP3 {} kbps · {} · {}", kbps, rate_text, channels == 1 ? "mono" : "stereo");
}

std::optional<uint32_t> mp3_frame_kbps(std::span<const uint8_t> mp3) {
  // Layer III bit rates by index: MPEG-1, then MPEG-2 and 2.5.
  static constexpr uint16_t MPEG1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr uint16_t MPEG2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  for (size_t i = 0; i + 3 < mp3.size(); ++i) {
    if (mp3[i] != 0xFF || (mp3[i + 1] & 0xE0) != 0xE0) continue;
    const unsigned version = (mp3[i + 1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const unsigned layer = (mp3[i + 1] >> 1) & 3;    // 1: Layer III
    const unsigned index = mp3[i + 2] >> 4;
    const unsigned rate_index = (mp3[i + 2] >> 2) & 3;
    if (version == 1 || layer != 1 || index == 0 || index == 15 || rate_index == 3) continue;
    return version == 3 ? MPEG1[index] : MPEG2[index];
  }
  return std::nullopt;
}

void backlog_append(RadioShared& shared, Mp3Chunk chunk) {
  std::lock_guard lock(shared.backlog_mutex);
  shared.backlog_bytes += chunk->size();
  shared.backlog.push_back(std::move(chunk));
  while (shared.backlog_bytes > BACKLOG_BYTES && shared.backlog.size() >= 2) {
    shared.backlog_bytes -= shared.backlog.front()->size();
    shared.backlog.pop_front();
  }
}

void broadcast(std::vector<ChunkSender>& listeners, const Mp3Chunk& chunk) {
  std::erase_if(listeners, [&](const ChunkSender& tx) { return !tx.try_send(chunk); });
}

namespace {

// The encoder thread's state: the current encoder with the format it was made for, and the buffers
// it reuses for every block.
class BlockEncoder {
 public:
  explicit BlockEncoder(std::shared_ptr<RadioShared> shared) : shared_(std::move(shared)) {}

  void encode(const PcmBlock& block) {
    if (block.rate == 0 || block.channels == 0) return;

    if (!encoder_ || block.rate != rate_ || block.channels != channels_) {
      const unsigned lame_channels = block.channels == 1 ? 1 : 2;
      auto made = lame::Mp3Encoder::create(block.rate, lame_channels, resample_rate(block.rate), MP3_BITRATE_KBPS,
                                           MP3_QUALITY);
      if (!made) return;  // the previous encoder stays; the next differing block tries again
      encoder_ = std::move(*made);  // closes the previous one
      rate_ = block.rate;
      channels_ = block.channels;
      format_due_ = true;
    }

    // A block of 3 or more channels already holds only their first two.
    mp3_.clear();
    if (!encoder_->encode(block.samples, mp3_) || mp3_.empty()) return;
    if (format_due_) {
      // The rate asked for is LAME's ceiling: at low output rates it encodes at less, which only
      // its frames tell.
      const uint32_t kbps = mp3_frame_kbps(mp3_).value_or(MP3_BITRATE_KBPS);
      shared_->stream_kbps.store(kbps);
      shared_->format->set(format_text(rate_, channels_, kbps));
      format_due_ = false;
    }
    auto chunk = std::make_shared<const std::vector<uint8_t>>(mp3_.begin(), mp3_.end());

    backlog_append(*shared_, chunk);
    if (shared_->relay_tx) shared_->relay_tx->try_send(chunk);
    bool listened = false;
    {
      std::lock_guard lock(shared_->listeners_mutex);
      listened = !shared_->listener_queues.empty();
      broadcast(shared_->listener_queues, chunk);
    }
    if (listened) shared_->wake_server();
  }

 private:
  std::shared_ptr<RadioShared> shared_;
  std::optional<lame::Mp3Encoder> encoder_;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  bool format_due_ = false;  // a new encoder's format text waits for its first frame
  std::vector<uint8_t> mp3_;
};

}  // namespace

void run_encoder(PcmReceiver pcm, std::shared_ptr<RadioShared> shared) {
  BlockEncoder encoder(shared);
  while (!shared->stop.load(std::memory_order_acquire)) {
    PcmBlockPtr block = pcm.recv_for(ENCODER_WAIT);
    if (!block) {
      if (pcm.disconnected()) break;
      continue;
    }
    encoder.encode(*block);
    pcm.give_back(std::move(block));
  }
}

}  // namespace qv::radio
