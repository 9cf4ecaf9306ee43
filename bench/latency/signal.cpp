// The bench's own signal: clicks and a tone played into the sender's source, and the recording of
// both ends.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "latency.h"

namespace qv::bench {
namespace {

// Plays the bench's stereo signal into a sink and records the four-channel mix into an Analyzer,
// each through a blocking PulseAudio simple stream run by its own thread. start opens the stream,
// then hands it to a thread that writes or reads 480-frame (10 ms) blocks until the destructor
// sets the stop flag. The destructor joins that thread before freeing the stream it uses. A write
// or read error ends the thread early with a message on stderr, and the object stays alive until
// released.
pa_simple* simple(void* p) { return static_cast<pa_simple*>(p); }

}  // namespace

Result<std::unique_ptr<Feed>> Feed::start(const std::string& sink) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  // A roomy buffer (200 ms): the feed must never run dry, even on a loaded machine, and its latency
  // is not part of the measurement (the sent channel is recorded after it).
  pa_buffer_attr attr{static_cast<uint32_t>(-1), kRate / 5 * 8, static_cast<uint32_t>(-1), kRate / 200 * 8,
                      static_cast<uint32_t>(-1)};
  // The fourth attribute, minreq, is 48000 / 200 = 240 frames of 8 bytes (two float channels), so
  // the server asks for more data every 5 ms; each -1 leaves that attribute to the server.
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "qv-bench", PA_STREAM_PLAYBACK, sink.c_str(), "clicks", &spec, nullptr,
                               &attr, &err);
  if (!s) return fail(fmt::format("can't play into '{}': {}", sink, pa_strerror(err)));
  std::unique_ptr<Feed> feed(new Feed());
  feed->stream_ = s;
  // The thread keeps a raw pointer, which stays valid because the Feed lives at one heap address
  // and the destructor joins the thread before it goes away.
  feed->thread_ = std::thread([f = feed.get()] {
    // k counts frames since the start and drives both the click schedule and the tone's phase.
    uint64_t k = 0;
    uint32_t noise = 0x9e3779b9u;
    float block[2 * 480];
    while (!f->stop_.load(std::memory_order_acquire)) {
      for (size_t i = 0; i < 480; ++i, ++k) {
        float click = 0.0f;
        // With a period of 24000 frames and 128-frame bursts, frames 0-127, 24000-24127 and so on
        // carry a click, and every other left sample is zero.
        const uint64_t in_period = k % kClickPeriod;
        if (in_period < kClickLen) {
          // Fresh noise for every click, so a click matches only itself.
          noise ^= noise << 13;
          noise ^= noise >> 17;
          noise ^= noise << 5;
          const double u = static_cast<double>(noise) / 4294967296.0 * 2.0 - 1.0;
          // Sampling the window at frame centres keeps the burst symmetric and nonzero at both
          // ends.
          const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (in_period + 0.5) / kClickLen);
          // This pushes u away from zero: u = 0.2 gives 0.6 and u = -0.2 gives -0.6, so every
          // sample is at least half of the envelope.
          click = static_cast<float>(0.8 * hann * (u >= 0 ? 0.5 + 0.5 * u : -0.5 + 0.5 * u));
        }
        block[2 * i] = click;
        // Taking k % kRate keeps the argument small, and because 997 Hz is a whole number of
        // cycles per second, each wrap lands on the same phase and the tone stays continuous.
        block[2 * i + 1] = kToneAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz *
                                                                        static_cast<double>(k % kRate) / kRate));
      }
      int e = 0;
      // The write blocks until the server takes the block, which paces this loop at the sink's
      // rate, so a stop request is seen only between blocks.
      if (pa_simple_write(simple(f->stream_), block, sizeof block, &e) < 0) {
        fmt::print(stderr, "bench: the click feed stopped: {}\n", pa_strerror(e));
        return;
      }
    }
  });
  return feed;
}

Feed::~Feed() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  if (stream_) pa_simple_free(simple(stream_));
}

Result<std::unique_ptr<Recorder>> Recorder::start(const std::string& source, Analyzer& analyzer) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kMixChannels};
  pa_channel_map map;
  // The four positions match kMixChannels, and parsing returns null if the map is rejected.
  if (!pa_channel_map_parse(&map, "front-left,front-right,rear-left,rear-right"))
    return fail("can't make the recording's channel map");
  pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                      static_cast<uint32_t>(-1), kRate / 100 * kMixChannels * 4};
  // fragsize is 48000 / 100 = 480 frames of 16 bytes (four floats), the same 10 ms the thread
  // reads per call.
  int err = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "qv-bench", PA_STREAM_RECORD, source.c_str(), "record", &spec, &map, &attr, &err);
  if (!s) return fail(fmt::format("can't record '{}': {}", source, pa_strerror(err)));
  std::unique_ptr<Recorder> rec(new Recorder());
  rec->stream_ = s;
  // The analyzer is captured by reference and must outlive the Recorder; this thread is the only
  // caller of feed.
  rec->thread_ = std::thread([r = rec.get(), &analyzer] {
    std::vector<float> block(480 * kMixChannels);
    while (!r->stop_.load(std::memory_order_acquire)) {
      int e = 0;
      // The read waits until the whole block is filled, so feed always receives exactly 480
      // frames.
      if (pa_simple_read(simple(r->stream_), block.data(), block.size() * sizeof(float), &e) < 0) {
        fmt::print(stderr, "bench: the recording stopped: {}\n", pa_strerror(e));
        return;
      }
      analyzer.feed(block.data(), 480);
    }
  });
  return rec;
}

Recorder::~Recorder() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  if (stream_) pa_simple_free(simple(stream_));
}

}  // namespace qv::bench
