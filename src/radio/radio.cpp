// The Radio handle: start, push, readers and stop.

#include "radio/radio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "core/futex.h"
#include "core/spsc_ring.h"
#include "core/thread.h"
#include "lame/lame.h"
#include "net/net.h"
#include "radio/radio_shared.h"

namespace qv::radio {
namespace {

// A TCP socket listening on 0.0.0.0:port, or the system's error.
Result<UniqueFd> listen_tcp(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error("could not open a TCP socket", errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(os_error(fmt::format("could not listen on TCP port {}", port), errno));
  }
  return fd;
}

// Binds the first free port from `first` on; the socket (non-blocking) and its actual port.
Result<std::pair<UniqueFd, uint16_t>> bind_radio_port(uint16_t first) {
  const uint32_t end = std::min<uint32_t>(uint32_t{first} + RADIO_PORT_TRIES, 65535);
  for (uint32_t q = first; q < end; ++q) {
    auto fd = listen_tcp(static_cast<uint16_t>(q));
    if (!fd) continue;
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return fail(os_error("could not make the listening socket non-blocking", errno));
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      return fail(os_error("could not read the listening socket's address", errno));
    }
    return std::pair{std::move(*fd), ntohs(local.sin_port)};
  }
  return fail(fmt::format("ports {}–{} are all in use", first, uint32_t{first} + RADIO_PORT_TRIES - 1));
}

}  // namespace

struct Radio::Impl {
  struct Relay {
    online::OnlineSettings settings;
    std::shared_ptr<online::OnlineStatus> status;
    StopFlag stop;
    std::string url;  // the station's public link
  };

  std::vector<std::thread> threads;  // the encoder, then the server
  std::optional<Relay> relay;
  std::shared_ptr<RadioShared> shared;
  std::optional<uint16_t> port;

  PendingPcm pending;  // the sender's thread only; holds the queue's sending end

  ~Impl() {
    shared->stop.store(true, std::memory_order_release);
    if (relay) relay->stop.set();
    pending = PendingPcm();  // closes the queue: wakes the encoder, which then sees `stop`
    {
      // Dropping the sending ends lets every stream connection finish what is queued and end.
      std::lock_guard lock(shared->listeners_mutex);
      shared->listener_queues.clear();
    }
    shared->wake_server();
    for (auto& t : threads) t.join();
  }
};

Radio::Radio(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Radio::Radio(Radio&&) noexcept = default;
Radio& Radio::operator=(Radio&&) noexcept = default;
Radio::~Radio() = default;

Result<Radio> Radio::start(std::optional<uint16_t> port, std::optional<online::OnlineSettings> online,
                           std::string name, ServerLimits limits) {
  if (auto version = lame::lame_version(); !version) return fail(version.error());

  std::optional<std::pair<UniqueFd, uint16_t>> listener;
  if (port) {
    auto bound = bind_radio_port(*port);
    if (!bound) return fail(bound.error());
    listener = std::move(*bound);
  }

  auto shared = std::make_shared<RadioShared>();
  if (!shared->wake_fd) return fail(os_error("could not make an event descriptor", errno));
  shared->format = std::make_shared<online::SharedText>();
  std::optional<ChunkReceiver> relay_rx;
  if (online) {
    auto [tx, rx] = Channel<Mp3Chunk>::make(CHUNK_QUEUE_CHUNKS);
    shared->relay_tx = std::move(tx);
    relay_rx = std::move(rx);
  }
  shared->name = name;

  auto impl = std::make_unique<Impl>();
  impl->shared = shared;
  // Every block the hand-over can hold is made here, before streaming.
  auto [pcm_tx, pcm_rx] = make_pcm_queue(PCM_QUEUE_BLOCKS);
  impl->pending = PendingPcm(std::move(pcm_tx));
  impl->threads.push_back(spawn_named("radio-encoder", [rx = std::make_shared<PcmReceiver>(std::move(pcm_rx)),
                                                        shared]() mutable { run_encoder(std::move(*rx), shared); }));
  if (listener) {
    impl->port = listener->second;
    impl->threads.push_back(spawn_named(
        "radio-server", [fd = std::make_shared<UniqueFd>(std::move(listener->first)), shared, limits] {
          run_server(std::move(*fd), shared, limits);
        }));
  }
  if (online) {
    Impl::Relay relay{online->clone(), std::make_shared<online::OnlineStatus>(), StopFlag(),
                      fmt::format("{}/{}", online->relay_url, online->station)};
    auto rx = std::make_shared<ChunkReceiver>(std::move(*relay_rx));
    spawn_named("radio-online", [settings = online->clone(), name, format = shared->format, rx,
                                 status = relay.status, stop = relay.stop]() mutable {
      online::run_online(std::move(settings), std::move(name), std::move(format), std::move(*rx), std::move(status),
                         std::move(stop));
    }).detach();
    impl->relay = std::move(relay);
  }
  return Radio(std::move(impl));
}

struct PcmQueueState {
  PcmQueueState(size_t capacity, size_t pool) : full(capacity), free(pool) {}
  SpscRing<PcmBlockPtr> full;  // to the encoder
  SpscRing<PcmBlockPtr> free;  // emptied, back to the sender; room for the whole pool
  // The encoder's wake-up word, rung only while `asleep` says it waits (or is about to), and at
  // the end: a block for an encoder that is awake costs no system call.
  std::atomic<uint32_t> bell{0};
  std::atomic<uint32_t> asleep{0};
  std::atomic<bool> sender_alive{true};
  std::atomic<bool> receiver_alive{true};

  void ring() {
    bell.fetch_add(1, std::memory_order_release);
    futex_wake(bell);
  }
  // After a block went into `full`. A read-modify-write, as the receiver's exchange is: the two are
  // ordered on `asleep`, so either we see it going to sleep and ring, or its exchange comes after
  // ours and its look at `full` then finds the block.
  void ring_if_asleep() {
    if (asleep.fetch_or(0, std::memory_order_seq_cst) != 0) ring();
  }
};

std::pair<PcmSender, PcmReceiver> make_pcm_queue(size_t capacity) {
  const size_t pool = capacity + 2;  // the queue full, one being gathered, one being encoded
  auto state = std::make_shared<PcmQueueState>(capacity, pool);
  for (size_t i = 0; i < pool; ++i) {
    auto block = std::make_unique<PcmBlock>();
    block->samples.reserve(PCM_BLOCK_SAMPLES);
    (void)state->free.try_push(block);
  }
  return {PcmSender(state), PcmReceiver(state)};
}

PcmSender& PcmSender::operator=(PcmSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PcmSender::~PcmSender() { close(); }

void PcmSender::close() {
  if (!state_) return;
  state_->sender_alive.store(false, std::memory_order_release);
  state_->ring();
  state_.reset();
}

bool PcmSender::try_send(PcmBlockPtr& block) {
  if (!state_ || !state_->receiver_alive.load(std::memory_order_acquire)) return false;
  if (!state_->full.try_push(block)) return false;
  state_->ring_if_asleep();
  return true;
}

PcmBlockPtr PcmSender::take_free() {
  PcmBlockPtr block;
  if (state_) state_->free.try_pop(block);
  return block;
}

PcmReceiver::~PcmReceiver() {
  if (state_) state_->receiver_alive.store(false, std::memory_order_release);
}

PcmBlockPtr PcmReceiver::recv_for(std::chrono::milliseconds timeout) {
  auto& s = *state_;
  PcmBlockPtr block;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A wake-up may be stale (rung for a block already taken): then it waits again.
  while (!s.full.try_pop(block) && s.sender_alive.load(std::memory_order_acquire)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const uint32_t seen = s.bell.load(std::memory_order_acquire);
    s.asleep.exchange(1, std::memory_order_seq_cst);
    if (!s.full.try_pop(block) && s.sender_alive.load(std::memory_order_acquire)) {
      futex_sleep(s.bell, seen, deadline - now);
    }
    s.asleep.store(0, std::memory_order_relaxed);
    if (block) break;
  }
  return block;
}

void PcmReceiver::give_back(PcmBlockPtr block) {
  if (!block) return;
  block->samples.clear();
  (void)state_->free.try_push(block);  // no room (a block not of the pool): freed here
}

bool PcmReceiver::disconnected() const {
  return !state_->sender_alive.load(std::memory_order_acquire) && state_->full.size() == 0;
}

void first_two_channels(std::span<const float> samples, uint32_t channels, std::vector<float>& out) {
  if (channels < 2) return;
  const size_t frames = samples.size() / channels;
  for (size_t f = 0; f < frames; ++f) {
    out.push_back(samples[f * channels]);
    out.push_back(samples[f * channels + 1]);
  }
}

void PendingPcm::add(uint32_t rate, uint32_t channels, std::span<const float> samples) {
  if (rate != rate_ || channels != channels_) {
    if (block_) block_->samples.clear();
    rate_ = rate;
    channels_ = channels;
  }
  const size_t width = std::max<size_t>(channels, 1);  // samples a frame brings
  const size_t kept = std::min<size_t>(width, 2);       // samples a frame keeps
  const size_t threshold = kept * BLOCK_FRAMES;         // never more than PCM_BLOCK_SAMPLES
  // Each pass fills a block from the packet's whole frames, or ends: bounded by the packet.
  while (samples.size() >= width) {
    if (!block_) {
      block_ = tx_.take_free();
      if (!block_) return;  // every block waits for the encoder: these samples are dropped
    }
    auto& gathered = block_->samples;
    const size_t frames = std::min(samples.size() / width, (threshold - gathered.size()) / kept);
    const auto part = samples.first(frames * width);
    if (width == kept) gathered.insert(gathered.end(), part.begin(), part.end());
    else first_two_channels(part, channels, gathered);
    samples = samples.subspan(part.size());
    if (gathered.size() < threshold) return;
    block_->rate = rate;
    block_->channels = channels;
    // A full queue drops the block's samples; its buffer gathers the next ones.
    if (!tx_.try_send(block_)) gathered.clear();
  }
}

// The sender's real-time loop: no lock, no wait, no allocation.
void Radio::push(uint32_t rate, uint32_t channels, std::span<const float> samples) {
  impl_->pending.add(rate, channels, samples);
}

std::vector<std::string> Radio::page_urls() const {
  std::vector<std::string> urls;
  if (!impl_->port) return urls;
  for (const auto& addr : net::local_ipv4_addrs()) urls.push_back(fmt::format("http://{}:{}", addr.to_string(), *impl_->port));
  return urls;
}

std::optional<online::OnlineInfo> Radio::online() const {
  if (!impl_->relay) return std::nullopt;
  const auto& relay = *impl_->relay;
  return online::OnlineInfo{relay.url, relay.status->state(), relay.status->listeners.load()};
}

bool Radio::online_into(online::OnlineInfo& into) const {
  if (!impl_->relay) return false;
  const auto& relay = *impl_->relay;
  into.url = relay.url;
  (void)relay.status->try_copy_state(into.state);
  into.listeners = relay.status->listeners.load();
  return true;
}

uint64_t Radio::listener_count() const { return impl_->shared->listener_count.load(); }

std::optional<uint16_t> Radio::port() const { return impl_->port; }

}  // namespace qv::radio
