// Time of the `senders` window command (run on the window's event-loop thread once a second)
// while 10 000 senders announce once a second, one address with 10 000 ports. The flood stays
// inside a network namespace of its own (the test lab), so this needs root.

#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "app/announce_flood.h"
#include "main/commands.h"
#include "support/lab.h"

namespace {

using namespace std::chrono_literals;
using qv::shell::Json;

void BM_SendersUnderAFloodOf10000(benchmark::State& st) {
  std::unique_ptr<qv::lab::Lab> lab;
  qv::lab::Host* host = nullptr;
  try {
    lab = std::make_unique<qv::lab::Lab>();
    host = &lab->add_host("bench");
  } catch (const std::exception& e) {
    st.SkipWithError(e.what());
    return;
  }
  auto state = qv::shell::make_app_state();
  qv::lab::NetnsScope inside(*host);  // the browser's socket and the commands live in the lab
  (void)qv::shell::call_command(*state, "senders", Json::object());
  qv::test::AnnounceFlood flood(*host, "127.0.0.1", 10000);
  while (flood.sent() < 20000) std::this_thread::sleep_for(50ms);  // every sender heard, twice

  size_t listed = 0;
  for (auto _ : st) {
    auto answer = qv::shell::call_command(*state, "senders", Json::object());
    listed = answer.value.size();
    benchmark::DoNotOptimize(answer);
  }
  st.counters["listed"] = static_cast<double>(listed);
}

BENCHMARK(BM_SendersUnderAFloodOf10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
