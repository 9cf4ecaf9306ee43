// Test helper: a browser radio on port 8000 of the network namespace it is started in, fed with a
// tone in real time, in a process of its own so that its descriptor limit can be lowered.
//
//   radio_test_server <max open files> <head deadline ms> <read time-out ms> [relay base URL]
//
// Prints "ready <port>" once it serves and runs until its standard input ends. With a relay base
// URL it also goes live there and prints "online <monotonic clock, ms> <state>" at every state change.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "radio/radio.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <max open files> <head deadline ms> <read time-out ms> [relay base URL]\n",
                 argv[0]);
    return 2;
  }
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = std::stoul(argv[1]);
  if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  qv::radio::ServerLimits limits;
  limits.head_deadline = std::chrono::milliseconds(std::stol(argv[2]));
  limits.read_timeout = std::chrono::milliseconds(std::stol(argv[3]));
  std::optional<qv::online::OnlineSettings> online;
  if (argc == 5) online = qv::online::OnlineSettings{argv[4], "labstation", std::string(64, 'k')};
  auto radio = qv::radio::Radio::start(uint16_t{8000}, online, "Lab", limits);
  if (!radio) {
    std::fprintf(stderr, "%s\n", radio.error().text().c_str());
    return 1;
  }
  std::printf("ready %u\n", unsigned{*radio->port()});
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread watch = qv::spawn_named("stdin-watch", [&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    done = true;
  });

  // 128-frame stereo packets of a 440 Hz tone at 48 kHz, paced like a live sender.
  constexpr uint32_t rate = 48000;
  constexpr size_t frames = 128;
  std::vector<float> packet(frames * 2);
  size_t t = 0;
  auto next = std::chrono::steady_clock::now();
  std::optional<qv::OnlineState> last_state;
  while (!done) {
    if (auto info = radio->online(); info && info->state != last_state) {
      last_state = info->state;
      const char* kinds[] = {"connecting", "live", "retrying"};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
      std::printf("online %lld %s %s\n", static_cast<long long>(ms.count()), kinds[static_cast<int>(info->state.kind)],
                  info->state.problem.c_str());
      std::fflush(stdout);
    }
    for (size_t f = 0; f < frames; ++f, ++t) {
      const float v = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(t) / rate));
      packet[2 * f] = packet[2 * f + 1] = v;
    }
    radio->push(rate, 2, packet);
    next += std::chrono::microseconds(frames * 1000000 / rate);
    std::this_thread::sleep_until(next);
  }
  watch.join();
  return 0;
}
