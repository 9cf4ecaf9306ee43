#pragma once

// Starting send and listen activities, their worker threads, and the status sink they report into.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/watch.h"
#include "core/error.h"
#include "devices/devices.h"
#include "main/app_state.h"
#include "main/explorer.h"
#include "net/net.h"
#include "online/online.h"
#include "receiver/receiver.h"
#include "sender/sender.h"
#include "status/status.h"

namespace qv::shell {

// The shell's StatusSink: copies the engine's reports into one WorkerStatus. Neither `event` nor
// `update` ever waits for the status's lock (see WorkerStatus).
class WorkerStatusSink final : public StatusSink {
 public:
  explicit WorkerStatusSink(std::shared_ptr<WorkerStatus> status) : status_(std::move(status)) {}

  void event(const std::string& line) override;
  void update(const std::string& status_line, const LiveStats& stats) override;
  std::chrono::milliseconds interval() override { return std::chrono::milliseconds(100); }
  void stopped() override {}
  bool is_gui() override { return true; }

 private:
  std::shared_ptr<WorkerStatus> status_;
};

// What the workers call in the engine; tests replace parts of it.
struct Engine {
  std::function<Status(const sender::SenderConfig&, StopFlag, SinkPtr)> run_sender = sender::run_sender;
  std::function<Status(const receiver::ReceiverConfig&, StopFlag, SinkPtr)> run_receiver =
      receiver::run_receiver;
  std::function<std::string()> computer_name = [] { return net::computer_name(); };
  // Device lists on the event-loop thread (info, start_listen) come from the kept lists of one
  // long-lived server connection: no server round trip per call.
  std::function<std::vector<std::string>()> output_devices = [] {
    return devices::output_devices(audio::watched_host());
  };
  std::function<std::optional<std::string>(const net::IpAddr&)> peer_link = [](const net::IpAddr& ip) {
    return net::peer_link(ip);
  };
  std::function<Result<online::OnlineSettings>()> load_station = [] {
    return online::load_or_create_station(online::station_path(), online::relay_base_url());
  };
  std::function<uint16_t()> pick_send_port;  // empty: pick_send_port()
  // For info.
  std::function<std::vector<InputDeviceInfo>()> input_devices = [] {
    return devices::input_devices(audio::watched_host());
  };
  std::function<std::optional<std::string>()> default_output;  // empty: the watched default output
  // Starts a program without waiting (links and settings pages).
  Spawner spawn = spawn_detached;
};

// The engine the workers of `state` use (the real one unless a test set another).
void set_engine(AppState& state, std::shared_ptr<const Engine> engine);
const Engine& engine_of(const AppState& state);

struct SendRequest {
  std::string name;
  std::optional<std::string> device;
  std::optional<std::string> channels;
  bool tone = false;
  bool radio = true;
  bool online = false;
};

// Replaces the send activity. Fails only when going live cannot be prepared
// ("Couldn't set up going live: ..."); the previous activity is stopped in every case.
Result<void> start_send(AppState& state, const SendRequest& request);

// Replaces the listen activity; cannot fail.
void start_listen(AppState& state, const std::string& addr, const std::string& name,
                  const std::optional<std::string>& device);

// The first odd UDP port from 47801 to 47839 that can be bound; 47801 when none can.
uint16_t pick_send_port();

// What a send activity's title is: "Test tone", the device, or "Default input".
std::string send_title(bool tone, const std::optional<std::string>& device);

// The IP address of a socket address text ("10.0.0.5:47801", "[fe80::1]:5000"); none for other
// texts, which includes an address without a port and host names.
std::optional<net::IpAddr> parse_socket_ip(std::string_view addr);

}  // namespace qv::shell
