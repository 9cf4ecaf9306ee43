// Browser radio costs: the encoder's speed as a real-time factor, Radio::push on the sender's
// path, and serving 200 or 500 stream listeners on loopback (CPU per thread group, thread count
// and memory of the serving process).

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lame/lame.h"
#include "radio/radio.h"

using namespace std::chrono;

namespace {

std::vector<float> tone_block(uint32_t rate, unsigned channels, size_t frames, size_t& t) {
  std::vector<float> out(frames * channels);
  for (size_t f = 0; f < frames; ++f, ++t)
    for (unsigned c = 0; c < channels; ++c)
      out[f * channels + c] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(t) / rate));
  return out;
}

void BM_EncodeBlock(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto channels = static_cast<unsigned>(state.range(1));
  auto enc = qv::lame::Mp3Encoder::create(rate, channels, rate > 48000 ? std::optional<uint32_t>(48000) : std::nullopt,
                                          qv::radio::MP3_BITRATE_KBPS, qv::radio::MP3_QUALITY);
  if (!enc) {
    state.SkipWithError(enc.error().text().c_str());
    return;
  }
  size_t t = 0;
  const auto block = tone_block(rate, channels, qv::radio::BLOCK_FRAMES, t);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(enc->encode(block, out));
  }
  // Seconds of audio encoded per second of work.
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(qv::radio::BLOCK_FRAMES) / rate * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeBlock)->Args({48000, 2})->Args({44100, 1})->Args({96000, 2});

void BM_Push128Frames(benchmark::State& state) {
  auto radio = qv::radio::Radio::start(std::nullopt, std::nullopt, "bench");
  if (!radio) {
    state.SkipWithError(radio.error().text().c_str());
    return;
  }
  size_t t = 0;
  const auto packet = tone_block(48000, 2, 128, t);
  for (auto _ : state) radio->push(48000, 2, packet);
}
BENCHMARK(BM_Push128Frames);

// CPU seconds used so far by the threads of this process, by thread name: "radio-encoder", the
// serving threads ("radio-server" and every "radio-client") and everything else.
struct ThreadCpu {
  double encoder = 0, serving = 0, other = 0;
  int threads = 0;
  double total() const { return encoder + serving + other; }
};

ThreadCpu thread_cpu() {
  ThreadCpu out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14 && rest >> field; ++i) {
    }
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    const double seconds = static_cast<double>(utime + stime) / tick;
    ++out.threads;
    if (name == "radio-encoder") out.encoder += seconds;
    else if (name == "radio-server" || name == "radio-client") out.serving += seconds;
    else out.other += seconds;
  }
  return out;
}

double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Child process: opens `n` stream connections to 127.0.0.1:port and reads them until the parent
// closes `control_fd`. A byte on `control_fd` marks the start of the measured span and a second one
// its end: the child counts per listener the bytes read in between and writes how many streamed (got
// more than their head), the smallest count among those and the total to `report_fd`. Refused
// connections (503) end and are left alone.
[[noreturn]] void listeners_child(uint16_t port, int n, int control_fd, int report_fd) {
  std::vector<pollfd> fds;
  std::vector<size_t> bytes(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    const char req[] = "GET /stream.mp3 HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, 0) < 0) _exit(2);
    fds.push_back({fd, POLLIN, 0});
  }
  fds.push_back({control_fd, POLLIN, 0});
  const size_t control = fds.size() - 1;
  std::vector<size_t> at_start, at_end;
  char buf[65536];
  // Bounded even if the parent never signals.
  const auto until = steady_clock::now() + 120s;
  while (steady_clock::now() < until && at_end.empty()) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < control; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (got > 0) bytes[i] += static_cast<size_t>(got);
      else fds[i].fd = -fds[i].fd - 1;  // ended: poll skips negative descriptors
    }
    if (fds[control].revents & (POLLIN | POLLHUP | POLLERR)) {
      char c;
      const bool mark = ::read(control_fd, &c, 1) == 1;
      if (mark && at_start.empty()) at_start = bytes;
      else at_end = bytes;
    }
  }
  if (at_start.empty()) at_start.assign(bytes.size(), 0);
  if (at_end.empty()) at_end = bytes;
  size_t streamed = 0, min = SIZE_MAX, total = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] < 4096) continue;  // a refusal or a head alone
    const size_t b = at_end[i] - at_start[i];
    ++streamed;
    min = std::min(min, b);
    total += b;
  }
  const size_t report[3] = {streamed, streamed ? min : 0, total};
  (void)!::write(report_fd, report, sizeof report);
  _exit(0);
}

// Moves the calling thread into a fresh network namespace with only loopback (up), so the server
// that listens on all interfaces is reachable from nowhere else. Stays put when not allowed.
void isolate_network() {
  static bool done = false;
  if (done || ::unshare(CLONE_NEWNET) != 0) return;
  done = true;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  ::close(fd);
}

// `range(0)` browsers ask for the stream while a sender feeds 48 kHz stereo in real time (the
// 192 kbit/s stream), with at most `range(1)` streaming (the product's cap is 200; more shows how
// serving scales); measured over 10 s once every listener that fits is registered.
void BM_ServeListeners(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  qv::radio::ServerLimits limits;
  limits.max_streams = static_cast<uint64_t>(state.range(1));
  const uint64_t expected = std::min<uint64_t>(static_cast<uint64_t>(listeners), limits.max_streams);
  constexpr double seconds = 10.0;
  isolate_network();
  for (auto _ : state) {
    auto radio = qv::radio::Radio::start(uint16_t{0}, std::nullopt, "bench", limits);
    if (!radio) {
      state.SkipWithError(radio.error().text().c_str());
      return;
    }
    int pipe_fds[2], control_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    if (::pipe(control_fds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(control_fds[1]);
      listeners_child(*radio->port(), listeners, control_fds[0], pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    ::close(control_fds[0]);
    auto mark = [&] { (void)!::write(control_fds[1], "m", 1); };

    // Feed 128-frame packets in real time; measure from when all listeners are registered.
    size_t t = 0;
    std::vector<float> packet;
    auto next = steady_clock::now();
    auto feed_for = [&](duration<double> span) {
      const auto end = steady_clock::now() + span;
      while (steady_clock::now() < end) {
        packet = tone_block(48000, 2, 128, t);
        radio->push(48000, 2, packet);
        next += microseconds(128 * 1000000 / 48000);
        std::this_thread::sleep_until(next);
      }
    };
    const auto start = steady_clock::now();
    while (radio->listener_count() < expected && steady_clock::now() - start < 3s) feed_for(10ms);
    feed_for(500ms);  // refused connections end, the backlog bursts are written
    const ThreadCpu cpu0 = thread_cpu();
    const auto wall0 = steady_clock::now();
    mark();
    feed_for(duration<double>(seconds));
    mark();
    const ThreadCpu cpu1 = thread_cpu();
    const double wall = duration<double>(steady_clock::now() - wall0).count();
    ::close(control_fds[1]);
    state.counters["registered"] = static_cast<double>(radio->listener_count());
    state.counters["threads"] = cpu1.threads;
    state.counters["cpu_percent"] = 100.0 * (cpu1.total() - cpu0.total()) / wall;
    state.counters["serve_cpu_percent"] = 100.0 * (cpu1.serving - cpu0.serving) / wall;
    state.counters["encoder_cpu_percent"] = 100.0 * (cpu1.encoder - cpu0.encoder) / wall;
    state.counters["rss_mb"] = status_mb("VmRSS");

    size_t report[3] = {0, 0, 0};
    (void)!::read(pipe_fds[0], report, sizeof report);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    state.counters["streamed"] = static_cast<double>(report[0]);
    // Over the measured span, while audio flowed: each listener should get about the stream's bit rate.
    state.counters["min_listener_kbit_per_s"] = static_cast<double>(report[1]) * 8 / 1000 / wall;
    state.counters["all_listeners_mbit_per_s"] = static_cast<double>(report[2]) * 8 / 1e6 / wall;
  }
}
BENCHMARK(BM_ServeListeners)
    ->Args({200, 200})
    ->Args({500, 200})
    ->Args({500, 500})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
