// The window's `info` command against a private PulseAudio server with a few devices: answered
// from the watched device lists (what the window runs), next to listing them afresh on new server
// connections for every call, and the computer-name lookup that info keeps between calls.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audio/audio.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "main/records.h"
#include "main/workers.h"
#include "net/net.h"
#include "support/pulse_server.h"

namespace {

using namespace qv;
using namespace qv::shell;

test::PulseServer* server() {
  ::unsetenv("COMPUTERNAME");
  static std::unique_ptr<test::PulseServer> pulse = [] {
    auto p = test::PulseServer::start();
    if (!p) {
      std::fprintf(stderr, "no sound server: %s\n", p.error().text().c_str());
      std::exit(1);
    }
    (void)(*p)->add_null_sink({"speakers", 48000, 2, "s16le", "Speakers"});
    (void)(*p)->add_null_sink({"headphones", 44100, 2, "float32le", "Headphones"});
    (void)(*p)->add_null_source({"mic", 48000, 1, "s32le", "Studio Mic"});
    (void)(*p)->add_null_source({"mixer", 48000, 8, "s32le", "USB Mixer"});
    (void)(*p)->set_default_sink("speakers");
    return std::move(*p);
  }();
  return pulse.get();
}

void run_info(benchmark::State& st, AppState& state) {
  size_t bytes = 0;
  for (auto _ : st) {
    CommandAnswer a = call_command(state, "info", Json::object());
    std::string text = a.json();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}

// What the window does: lists kept by one subscribed connection (warm after the first call).
void BM_InfoWatched(benchmark::State& st) {
  server();
  auto state = make_app_state();
  (void)call_command(*state, "info", Json::object());
  run_info(st, *state);
}
BENCHMARK(BM_InfoWatched)->Unit(benchmark::kMicrosecond);

// Listing afresh on each call (the former way): a new server connection per list and default.
void BM_InfoFreshListing(benchmark::State& st) {
  server();
  auto state = make_app_state();
  auto engine = std::make_shared<Engine>();
  engine->output_devices = [] { return devices::output_devices(audio::default_host()); };
  engine->input_devices = [] { return devices::input_devices(audio::default_host()); };
  engine->default_output = []() -> std::optional<std::string> {
    auto d = devices::find_output_device(audio::default_host(), std::nullopt);
    if (!d) return std::nullopt;
    auto n = (*d)->name();
    return n ? std::optional<std::string>(*n) : std::nullopt;
  };
  set_engine(*state, engine);
  (void)call_command(*state, "info", Json::object());
  run_info(st, *state);
}
BENCHMARK(BM_InfoFreshListing)->Unit(benchmark::kMicrosecond);

// The name lookup info keeps: runs "hostname" when COMPUTERNAME is not set.
void BM_ComputerName(benchmark::State& st) {
  ::unsetenv("COMPUTERNAME");
  for (auto _ : st) benchmark::DoNotOptimize(net::computer_name());
}
BENCHMARK(BM_ComputerName)->Unit(benchmark::kMicrosecond);

}  // namespace
