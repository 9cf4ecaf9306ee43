// The radio's core without sockets: gathering PCM and handing it to the encoder, the encoder
// thread's fan-out, the backlog and the listener queues.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "radio/radio.h"
#include "radio/radio_shared.h"
#include "support/count_allocations.h"

using namespace qv::radio;
using namespace std::chrono_literals;

namespace {

Mp3Chunk chunk_of(size_t bytes, uint8_t fill = 0) {
  return std::make_shared<const std::vector<uint8_t>>(bytes, fill);
}

std::vector<float> tone(uint32_t rate, uint32_t channels, size_t frames, size_t& t) {
  std::vector<float> out(frames * channels);
  for (size_t f = 0; f < frames; ++f, ++t)
    for (uint32_t c = 0; c < channels; ++c)
      out[f * channels + c] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * t / rate));
  return out;
}

// Runs the encoder thread over a shared state and hands blocks to it.
struct EncoderRig {
  std::shared_ptr<RadioShared> shared = std::make_shared<RadioShared>();
  std::optional<PcmSender> tx;
  std::thread thread;
  size_t t = 0;

  explicit EncoderRig(bool relay = false) {
    shared->format = std::make_shared<qv::online::SharedText>();
    if (relay) {
      auto [rtx, rrx] = qv::Channel<Mp3Chunk>::make(CHUNK_QUEUE_CHUNKS);
      shared->relay_tx = std::move(rtx);
      relay_rx.emplace(std::move(rrx));
    }
    auto [ptx, prx] = make_pcm_queue(PCM_QUEUE_BLOCKS);
    tx.emplace(std::move(ptx));
    thread = std::thread([rx = std::make_shared<PcmReceiver>(std::move(prx)), s = shared]() mutable {
      run_encoder(std::move(*rx), s);
    });
  }
  ~EncoderRig() {
    shared->stop = true;
    tx.reset();
    thread.join();
  }
  // Blocks as the pushing side makes them: a wider frame keeps its first two channels.
  void send(uint32_t rate, uint32_t channels, size_t blocks = 1) {
    for (size_t i = 0; i < blocks; ++i) {
      ASSERT_TRUE(offer(tone(rate, std::min<uint32_t>(channels, 2), BLOCK_FRAMES, t), channels, rate));
    }
  }
  bool offer(std::vector<float> samples, uint32_t channels, uint32_t rate) {
    auto block = std::make_unique<PcmBlock>(PcmBlock{std::move(samples), channels, rate});
    return tx->try_send(block);
  }
  bool wait_for(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  size_t backlog_bytes() {
    std::lock_guard lock(shared->backlog_mutex);
    return shared->backlog_bytes;
  }
  std::optional<ChunkReceiver> relay_rx;
};

}  // namespace

TEST(PendingPcm, StereoPacketsOf128FramesMakeABlockEvery18thPush) {
  auto [tx, rx] = make_pcm_queue(PCM_QUEUE_BLOCKS);
  PendingPcm pending(std::move(tx));
  std::vector<float> packet(256, 0.5f);
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i <= 17; ++i) {
      pending.add(48000, 2, packet);
      EXPECT_FALSE(rx.recv_for(0ms)) << round << "/" << i;
    }
    pending.add(48000, 2, packet);
    auto block = rx.recv_for(0ms);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->samples.size(), 2 * BLOCK_FRAMES);
    EXPECT_EQ(block->rate, 48000u);
    EXPECT_EQ(block->channels, 2u);
    EXPECT_EQ(pending.size(), 0u);
    rx.give_back(std::move(block));
  }
}

// Frames numbered from `first`: the first channel holds the frame's number, the second its
// negative, the others a value no block may carry.
std::vector<float> numbered(uint32_t channels, size_t frames, size_t first) {
  std::vector<float> out(frames * channels, 1e9f);
  for (size_t f = 0; f < frames; ++f) {
    out[f * channels] = static_cast<float>(first + f);
    out[f * channels + 1] = -static_cast<float>(first + f);
  }
  return out;
}

// Wide frames keep their first two channels, in blocks of the same size as stereo ones, without a
// single allocation on the pushing thread; a packet that crosses a block's end carries on into the
// next.
TEST(PendingPcm, WideFramesKeepTheirFirstTwoChannelsAndPacketsSplitAtABlocksEnd) {
  auto [tx, rx] = make_pcm_queue(4);
  PendingPcm pending(std::move(tx));
  constexpr uint32_t kChannels = 8;
  constexpr size_t kFrames = 58;  // 24-bit, 8 channels: 58 frames a datagram
  std::vector<PcmBlockPtr> blocks;
  size_t frame = 0;
  uint64_t allocations = 0;
  for (int push = 0; push < 400 && blocks.size() < 3; ++push, frame += kFrames) {
    const auto packet = numbered(kChannels, kFrames, frame);
    const uint64_t before = qv::test::allocations.load();
    qv::test::counting_allocations = true;
    pending.add(96000, kChannels, packet);
    qv::test::counting_allocations = false;
    allocations += qv::test::allocations.load() - before;
    while (auto block = rx.recv_for(0ms)) blocks.push_back(std::move(block));
  }
  EXPECT_EQ(allocations, 0u);
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& samples = blocks[i]->samples;
    ASSERT_EQ(samples.size(), 2 * BLOCK_FRAMES);
    EXPECT_EQ(blocks[i]->channels, kChannels);
    EXPECT_EQ(blocks[i]->rate, 96000u);
    for (size_t f = 0; f < BLOCK_FRAMES; ++f) {
      const float n = static_cast<float>(i * BLOCK_FRAMES + f);
      ASSERT_EQ(samples[2 * f], n) << "block " << i << " frame " << f;
      ASSERT_EQ(samples[2 * f + 1], -n) << "block " << i << " frame " << f;
    }
  }
  EXPECT_NE(BLOCK_FRAMES % kFrames, 0u) << "a block begins inside a packet";
}

// The encoder falls behind: it takes nothing, or takes blocks and never gives them back. Pushing
// then drops the radio's samples and never allocates; once blocks come back, blocks flow again.
TEST(PendingPcm, AStarvedEncoderNeverMakesThePushingThreadAllocate) {
  for (const bool takes : {false, true}) {
    SCOPED_TRACE(takes ? "the encoder keeps what it takes" : "the encoder takes nothing");
    auto [tx, rx] = make_pcm_queue(PCM_QUEUE_BLOCKS);
    PendingPcm pending(std::move(tx));
    const std::vector<float> packet(256, 0.25f);
    std::vector<PcmBlockPtr> kept;
    kept.reserve(4 * PCM_QUEUE_BLOCKS);
    uint64_t allocations = 0;
    auto push = [&] {
      const uint64_t before = qv::test::allocations.load();
      qv::test::counting_allocations = true;
      pending.add(48000, 2, packet);
      qv::test::counting_allocations = false;
      allocations += qv::test::allocations.load() - before;
    };
    // Four queues' worth of blocks.
    for (size_t i = 0; i < 18 * 4 * PCM_QUEUE_BLOCKS; ++i) {
      push();
      if (takes) {
        while (auto block = rx.recv_for(0ms)) kept.push_back(std::move(block));
      }
    }
    EXPECT_EQ(allocations, 0u);
    if (!takes) {
      while (auto block = rx.recv_for(0ms)) kept.push_back(std::move(block));
    }
    EXPECT_EQ(kept.size(), takes ? PCM_QUEUE_BLOCKS + 2 : PCM_QUEUE_BLOCKS) << "blocks that reached the encoder";

    for (auto& block : kept) rx.give_back(std::move(block));
    for (int i = 0; i < 18; ++i) push();
    EXPECT_TRUE(rx.recv_for(0ms)) << "the hand-over recovers";
    EXPECT_EQ(allocations, 0u);
  }
}

// Every block wakes a receiver that waits for it. Blocks go one at a time, each after the last was
// taken, so the receiver is often just going to sleep as the next arrives; a lost wake-up would
// leave it waiting its full 10 s.
TEST(PcmQueue, NoBlockIsLeftWaitingForItsWakeUp) {
  auto [tx, rx] = make_pcm_queue(PCM_QUEUE_BLOCKS);
  constexpr int kBlocks = 20000;
  std::atomic<int> taken{0};
  std::thread encoder([&rx, &taken] {
    for (int i = 0; i < kBlocks; ++i) {
      auto block = rx.recv_for(10s);
      if (!block) break;
      taken.fetch_add(1);
      rx.give_back(std::move(block));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + 8s;
  int sent = 0;
  for (; sent < kBlocks && std::chrono::steady_clock::now() < give_up; ++sent) {
    PcmBlockPtr block = tx.take_free();
    if (!block || !tx.try_send(block)) break;
    while (taken.load() <= sent && std::chrono::steady_clock::now() < give_up) {
    }
    // A pause of varying length, so the next block meets the receiver at every point of its way
    // to sleep.
    for (int spin = 0; spin < (sent % 61) * 4; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  if (sent < kBlocks) tx = PcmSender();  // lets the receiver end
  encoder.join();
  EXPECT_EQ(taken.load(), kBlocks) << "in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                                   << " s";
}

TEST(PcmQueue, HoldsAtMostItsCapacityAndLendsItsPool) {
  auto [tx, rx] = make_pcm_queue(3);
  // The queue's capacity, one being gathered and one being encoded, made at once with room for
  // the largest block.
  std::vector<PcmBlockPtr> pool;
  while (auto block = tx.take_free()) {
    EXPECT_TRUE(block->samples.empty());
    EXPECT_GE(block->samples.capacity(), PCM_BLOCK_SAMPLES);
    pool.push_back(std::move(block));
  }
  ASSERT_EQ(pool.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    pool[i]->samples.assign(8, float(i));
    EXPECT_TRUE(tx.try_send(pool[i]));
    EXPECT_FALSE(pool[i]) << "a sent block leaves its sender";
  }
  EXPECT_FALSE(tx.try_send(pool[3]));
  EXPECT_TRUE(pool[3]) << "a refused block stays with the sender";

  // Given back emptied.
  for (int i = 0; i < 3; ++i) {
    auto got = rx.recv_for(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->samples.front(), float(i)) << "oldest first";
    rx.give_back(std::move(got));
  }
  EXPECT_FALSE(rx.recv_for(10ms)) << "empty: times out";
  size_t returned = 0;
  while (auto block = tx.take_free()) {
    EXPECT_TRUE(block->samples.empty());
    ++returned;
  }
  EXPECT_EQ(returned, 3u);

  // The receiver sees the sender's end at once, also while it waits.
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    tx = PcmSender();
  });
  const auto start = std::chrono::steady_clock::now();
  while (!rx.disconnected() && std::chrono::steady_clock::now() - start < 10s) (void)rx.recv_for(5s);
  closer.join();
  EXPECT_TRUE(rx.disconnected());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "woken by the close, not by its 5 s time-out";
}

TEST(PcmQueue, NothingIsSentOnceTheReceiverIsGone) {
  auto [tx, rx] = make_pcm_queue(3);
  { auto gone = std::move(rx); }
  auto block = std::make_unique<PcmBlock>();
  EXPECT_FALSE(tx.try_send(block));
}

TEST(PendingPcm, FormatChangeDiscardsWhatWasGathered) {
  auto [tx, rx] = make_pcm_queue(PCM_QUEUE_BLOCKS);
  PendingPcm pending(std::move(tx));
  std::vector<float> stereo(2 * 2000, 0.1f), mono(2000, 0.2f);
  pending.add(48000, 2, stereo);
  pending.add(48000, 1, mono);
  EXPECT_FALSE(rx.recv_for(0ms)) << "old samples dropped, so 2000 mono frames are not enough";
  EXPECT_EQ(pending.size(), 2000u);
  pending.add(44100, 1, mono);
  EXPECT_EQ(pending.size(), 2000u);
  pending.add(44100, 1, mono);
  auto block = rx.recv_for(0ms);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->samples.size(), BLOCK_FRAMES);
  EXPECT_EQ(block->samples.front(), 0.2f);
  EXPECT_EQ(pending.size(), 4000u - BLOCK_FRAMES) << "the rest starts the next block";
  // Zero channels still gather one channel's worth before handing over.
  pending.add(48000, 0, std::vector<float>(BLOCK_FRAMES));
  auto zero = rx.recv_for(0ms);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->channels, 0u);
}

TEST(Backlog, KeepsAbout3SecondsAndAlwaysTheNewestChunk) {
  RadioShared shared;
  for (int i = 0; i < 100; ++i) backlog_append(shared, chunk_of(1152));
  EXPECT_EQ(shared.backlog.size(), 62u);
  EXPECT_EQ(shared.backlog_bytes, 71424u);

  RadioShared big;
  backlog_append(big, chunk_of(1000));
  backlog_append(big, chunk_of(80000));
  ASSERT_EQ(big.backlog.size(), 1u);
  EXPECT_EQ(big.backlog.front()->size(), 80000u);
  EXPECT_EQ(big.backlog_bytes, 80000u);
}

TEST(Broadcast, RemovesFullOrGoneListenersAndKeepsTheOthersInOrder) {
  auto [tx_a, rx_a] = qv::Channel<Mp3Chunk>::make(CHUNK_QUEUE_CHUNKS);
  auto [tx_b, rx_b] = qv::Channel<Mp3Chunk>::make(CHUNK_QUEUE_CHUNKS);
  auto [tx_c, rx_c] = qv::Channel<Mp3Chunk>::make(CHUNK_QUEUE_CHUNKS);
  std::vector<ChunkSender> listeners{tx_a, tx_b, tx_c};
  tx_a = {};
  tx_b = {};
  tx_c = {};
  { auto gone = std::move(rx_c); }  // c's connection has ended

  for (size_t i = 0; i < CHUNK_QUEUE_CHUNKS; ++i) {
    broadcast(listeners, chunk_of(1));
    ASSERT_TRUE(rx_b.try_recv());  // b keeps up, a never reads
  }
  ASSERT_EQ(listeners.size(), 2u);
  const Mp3Chunk next = chunk_of(7, 9);
  broadcast(listeners, next);
  ASSERT_EQ(listeners.size(), 1u) << "a is cut off at the 101st chunk";
  auto got = rx_b.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), next.get()) << "shared, not copied";
  // a still drains what was queued, then sees its queue closed.
  size_t drained = 0;
  while (rx_a.try_recv()) ++drained;
  EXPECT_EQ(drained, CHUNK_QUEUE_CHUNKS);
  EXPECT_TRUE(rx_a.disconnected());
}

TEST(FirstTwoChannels, TakesTheFirstPairOfEveryWholeFrame) {
  std::vector<float> out{9.0f};
  first_two_channels(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, 3, out);
  EXPECT_EQ(out, (std::vector<float>{9, 1, 2, 4, 5}));
}

TEST(Encoder, FansChunksOutAndFollowsFormatChanges) {
  EncoderRig rig(true);
  auto [ltx, lrx] = qv::Channel<Mp3Chunk>::make(CHUNK_QUEUE_CHUNKS);
  {
    std::lock_guard lock(rig.shared->listeners_mutex);
    rig.shared->listener_queues.push_back(ltx);
  }
  ltx = {};
  EXPECT_EQ(rig.shared->format->get(), "");

  rig.offer(std::vector<float>(2 * BLOCK_FRAMES), 2, 0);  // no rate: discarded
  rig.send(48000, 2, 4);
  ASSERT_TRUE(rig.wait_for([&] { return lrx.size() >= 2; }));
  EXPECT_EQ(rig.shared->format->get(), "MP3 192 kbps · 48 kHz · stereo");
  auto first = lrx.try_recv();
  ASSERT_TRUE(first);
  {
    std::lock_guard lock(rig.shared->backlog_mutex);
    EXPECT_EQ(rig.shared->backlog.front().get(), first->get()) << "backlog and listener share one buffer";
  }
  auto relayed = rig.relay_rx->try_recv();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->get(), first->get());
  EXPECT_EQ((*first)->at(0), 0xFF) << "starts with an MP3 frame";

  rig.send(44100, 1, 2);
  ASSERT_TRUE(rig.wait_for([&] { return rig.shared->format->get() == "MP3 192 kbps · 44.1 kHz · mono"; }));
  // Below 32 kHz LAME cannot reach the rate asked for: the text and the stream's header say what
  // its frames carry.
  rig.send(22050, 1, 2);
  ASSERT_TRUE(rig.wait_for([&] { return rig.shared->format->get() == "MP3 160 kbps · 22.1 kHz · mono"; }));
  EXPECT_EQ(rig.shared->stream_kbps, 160u);
  rig.send(8000, 2, 2);
  ASSERT_TRUE(rig.wait_for([&] { return rig.shared->format->get() == "MP3 64 kbps · 8 kHz · stereo"; }));
  EXPECT_EQ(rig.shared->stream_kbps, 64u);
  rig.send(96000, 8, 2);
  ASSERT_TRUE(rig.wait_for([&] { return rig.shared->format->get() == "MP3 192 kbps · 48 kHz · stereo"; }));
  EXPECT_EQ(rig.shared->stream_kbps, 192u);
  // Every frame of an 8-channel block is encoded (0.48 s at 192 kbit/s: 11520 bytes, less what
  // LAME still holds), not a quarter of them.
  const size_t before = rig.backlog_bytes();
  rig.send(96000, 8, 20);
  EXPECT_TRUE(rig.wait_for([&] { return rig.backlog_bytes() - before >= 9000; })) << rig.backlog_bytes() - before;
}

TEST(Encoder, EndsWhenStopIsSetOrThePushSideIsGone) {
  for (bool by_stop : {true, false}) {
    auto shared = std::make_shared<RadioShared>();
    shared->format = std::make_shared<qv::online::SharedText>();
    auto [tx, rx] = make_pcm_queue(PCM_QUEUE_BLOCKS);
    std::thread t([rx = std::make_shared<PcmReceiver>(std::move(rx)), shared]() mutable {
      run_encoder(std::move(*rx), shared);
    });
    const auto start = std::chrono::steady_clock::now();
    if (by_stop) shared->stop = true;
    else tx = {};
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}
