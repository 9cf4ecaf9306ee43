#pragma once

// The JSON records the window receives from poll, info and senders. Key names, their order and
// their JSON types are what the page reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "main/commands.h"

namespace qv::shell {

// A 32-bit float as a JSON number in its shortest round-trip form (40.0, 0.1), null when not finite.
Json json_float(float value);
Json json_opt_text(const std::optional<std::string>& text);

struct StatusReply {
  std::string title;
  std::optional<std::string> addr;
  bool running = true;
  std::optional<std::string> error;
  std::string line;
  float level = 0.0f;
  std::vector<float> levels;
  std::optional<std::string> stream;
  std::optional<std::string> radio_url;
  uint64_t radio_listeners = 0;
  std::optional<std::string> online_url;
  std::optional<std::string> online_state;
  std::optional<std::string> online_problem;
  uint64_t online_listeners = 0;
  std::optional<std::string> link;
  uint64_t listeners = 0;
  bool playing = false;
  float buffer_ms = 0.0f;
  float target_ms = 0.0f;
  uint64_t lost = 0;
  uint64_t underruns = 0;
  std::vector<std::string> events;
  // Added after the fixed keys: the device the activity uses (none: the default output or input,
  // or a test tone) and the channels a send captures (none: the engine's choice; always none for
  // listening).
  std::optional<std::string> device;
  std::optional<std::string> channels;
};

struct PollReply {
  std::optional<StatusReply> send;
  std::optional<StatusReply> listen;
};

struct AppInfo {
  std::string version;
  std::string platform;
  std::string install_kind;
  std::string computer_name;
  bool device_ready = false;
  bool driver_installed = false;
  bool driver_outdated = false;
  bool driver_bundled = false;
  std::string device_name;
  std::vector<InputDeviceInfo> inputs;
  std::vector<std::string> outputs;
  std::optional<std::string> default_output;
  std::string mic;
};

struct SenderEntry {
  std::string name;
  std::string addr;
  std::string ip;
  std::string format;
  bool this_computer = false;
};

Json to_json(const StatusReply& r);
Json to_json(const PollReply& r);
Json to_json(const InputDeviceInfo& r);
Json to_json(const AppInfo& r);
Json to_json(const SenderEntry& r);
Json to_json(const std::vector<SenderEntry>& list);

}  // namespace qv::shell
