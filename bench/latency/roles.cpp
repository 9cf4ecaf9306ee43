// The bench's child processes: the real sender and the real receiver, each in its lab namespace.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>

#include "latency.h"
#include "devices/devices.h"
#include "receiver/receiver.h"
#include "sender/sender.h"
#include "support/lab.h"

namespace qv::bench {
namespace {

// Reports to the parent on standard output, one line per call.
class PrintSink : public StatusSink {
 public:
  void event(const std::string& line) override {
    std::lock_guard lock(mutex_);
    std::printf("E %s\n", line.c_str());
    std::fflush(stdout);
  }
  void update(const std::string& line, const LiveStats& stats) override {
    std::lock_guard lock(mutex_);
    std::printf("S %.3f %.3f %s\n", static_cast<double>(stats.target_ms), static_cast<double>(stats.buffer_ms),
                line.c_str());
    std::fflush(stdout);
  }
  std::chrono::milliseconds interval() override { return std::chrono::milliseconds(100); }
  void stopped() override {}
  bool is_gui() override { return true; }

 private:
  std::mutex mutex_;
};

// Enters the lab namespace before any thread exists, so every thread of the run is inside it, and
// sets the stop flag when the parent closes standard input (or dies).
template <class Run>
int run_role(const std::string& netns, Run run) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  lab::NetnsScope inside(netns);
  StopFlag stop;
  std::thread watch([stop] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    stop.set();
  });
  auto sink = std::make_shared<PrintSink>();
  const Status result = run(stop, sink);
  if (!result) {
    std::printf("F %s\n", result.error().text().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  watch.join();
  return 0;
}

}  // namespace

int sender_role(const std::string& netns) {
  return run_role(netns, [](StopFlag stop, SinkPtr sink) {
    const sender::SenderConfig config{.name = "bench", .device = std::string(devices::kAllSound)};
    return sender::run_sender(config, std::move(stop), std::move(sink));
  });
}

int receiver_role(const std::string& netns, const std::string& from, const std::string& device, float latency_ms) {
  return run_role(netns, [&](StopFlag stop, SinkPtr sink) {
    receiver::ReceiverConfig config{.from = from, .device = device};
    if (latency_ms > 0) config.latency_ms = latency_ms;
    return receiver::run_receiver(config, std::move(stop), std::move(sink));
  });
}

}  // namespace qv::bench
