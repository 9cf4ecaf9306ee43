#pragma once

// What the real-window check programs share: their checks' output, and what they start with (the
// output folder from the command line, an empty data folder for the web view, and a private
// PulseAudio server whose default output is "Speakers").

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/pulse_server.h"

namespace qv::test {

inline int window_failures = 0;

// Prints one check; counts it when it failed.
inline bool expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++window_failures;
  return ok;
}

struct WindowBench {
  std::filesystem::path out;       // where pictures go
  std::filesystem::path data_dir;  // the web view's data, removed by the program at its end
  std::unique_ptr<PulseServer> pulse;
};

// None (after saying why) when the arguments are wrong or the sound server does not start.
inline std::optional<WindowBench> start_window_bench(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return std::nullopt;
  }
  WindowBench bench;
  bench.out = argv[1];
  std::filesystem::create_directories(bench.out);
  char data_template[] = "/tmp/qv-ui-window-XXXXXX";
  if (!::mkdtemp(data_template)) return std::nullopt;
  bench.data_dir = data_template;
  auto pulse = PulseServer::start();
  if (!pulse) {
    std::fprintf(stderr, "no sound server: %s\n", pulse.error().text().c_str());
    return std::nullopt;
  }
  bench.pulse = std::move(*pulse);
  bench.pulse->add_null_sink({"speakers", 48000, 2, "s16le", "Speakers"});
  bench.pulse->set_default_sink("speakers");
  return bench;
}

}  // namespace qv::test
