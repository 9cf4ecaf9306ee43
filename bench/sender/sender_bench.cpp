// CPU time of the sender's run thread per second of audio, with 1 and with 128 joined receivers
// on loopback (test tone, 48 kHz stereo, 24-bit, 128 frames per datagram: 375 datagrams a second),
// without and with the browser radio (the window's default), status updates ten times a second
// into a sink that keeps them as the window's does. Also the run thread's allocations per second.
// A run that fails or ends early is reported as an error, with no figures, and the program fails.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sender/run_env.h"
#include "sender_support.h"
#include "support/count_allocations.h"

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using namespace sender_test;

// Runs that failed, so the program can end with a failure as well as the error line.
std::atomic<int> failed_runs{0};

void fail(benchmark::State& state, const std::string& why) {
  failed_runs.fetch_add(1);
  state.SkipWithError(why.c_str());
}

// None when the thread's CPU clock cannot be read (a thread that has ended has none).
std::optional<double> thread_cpu_seconds(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return std::nullopt;
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return std::nullopt;
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_SenderCpuPerAudioSecond(benchmark::State& state) {
  const auto receivers = static_cast<size_t>(state.range(0));
  const bool radio = state.range(1) != 0;
  const uint16_t port = free_udp_port();
  SenderConfig config{.name = "bench", .tone_hz = 440.0f, .port = port};
  if (radio) config.radio_port = free_tcp_port();
  const RunEnv env = loopback_env();
  auto sink = std::make_shared<SlotSink>(100ms);
  StopFlag stop;
  Status result;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    test::counting_allocations = true;
    result = run_sender(config, stop, sink, env);
    ended.store(true);
  });
  // Why a run that should still be sending is not: its error, or that it ended.
  auto run_failure = [&] {
    if (!result) return "the sender run failed: " + result.error().text();
    return std::string("the sender run ended before it was stopped");
  };

  const net::SocketAddr addr{net::IpAddr::v4(127, 0, 0, 1), port};
  std::vector<std::unique_ptr<TestReceiver>> rs;
  // Joins sent before the run's socket is bound would be lost: its address line comes after.
  const bool bound = sink->wait_event("  address", 5s);
  for (size_t i = 0; bound && i < receivers; ++i) {
    rs.push_back(std::make_unique<TestReceiver>(addr));
    rs.back()->set_nonblocking();
    rs.back()->join();
  }
  if (!bound || !sink->wait_event(fmt::format("({} listening)", receivers), 5s)) {
    if (ended.load()) {
      fail(state, run_failure());
    } else {
      fail(state, fmt::format("{} receivers did not all join within 5 s", receivers));
    }
  } else if (radio && sink->has_event("Browser listening is off")) {
    fail(state, "the browser radio did not start");
  }

  // The receivers keep joining and reading so the datagrams really flow.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    auto next_join = Clock::now();
    while (reading) {
      for (auto& r : rs) r->drain();
      if (Clock::now() >= next_join) {
        for (auto& r : rs) r->join();
        next_join += 1s;
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  if (!state.error_occurred()) std::this_thread::sleep_for(1s);  // past the first updates
  double cpu = 0.0, audio = 0.0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const auto c0 = thread_cpu_seconds(run.native_handle());
    const uint64_t a0 = test::allocations.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(2s);
    const auto c1 = thread_cpu_seconds(run.native_handle());
    // A run that ended has no CPU time to give; its figure would only say 0.
    if (ended.load() || !c0 || !c1) {
      fail(state, ended.load() ? run_failure() : std::string("the run thread's CPU clock could not be read"));
      break;
    }
    cpu += *c1 - *c0;
    allocs += test::allocations.load() - a0;
    audio += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (!state.error_occurred()) {
    state.counters["cpu_ms_per_audio_s"] = 1000.0 * cpu / audio;
    state.counters["allocs_per_audio_s"] = static_cast<double>(allocs) / audio;
    state.counters["receivers"] = static_cast<double>(receivers);
    state.counters["radio"] = radio ? 1 : 0;
  }

  reading = false;
  reader.join();
  stop.set();
  run.join();
}

BENCHMARK(BM_SenderCpuPerAudioSecond)
    ->ArgsProduct({{1, 128}, {0, 1}})
    ->ArgNames({"receivers", "radio"})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::sender

// As the library's own main, but a failed run also fails the program.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return qv::sender::failed_runs.load() > 0 ? 1 : 0;
}
