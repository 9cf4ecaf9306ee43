#include "main/workers.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "core/thread.h"
#include "core/unique_fd.h"
#include "radio/radio.h"

namespace qv::shell {
namespace {


// Records how a run ended. A run that ended by throwing (a fatal error inside the engine) leaves
// the activity showing as running, with its last status.
void run_and_record(const std::shared_ptr<WorkerStatus>& status, const std::function<Status()>& run) {
  Status result;
  try {
    result = run();
  } catch (...) {
    return;
  }
  std::lock_guard lock(status->mutex);
  status->finished = true;
  if (!result) status->error = result.error().text();
}

}  // namespace

void WorkerStatusSink::event(const std::string& line) {
  // The next poll moves the line in. Lines pile up only while nobody polls; then the sink moves
  // them in itself once a screenful waits (if the lock is free), which keeps them bounded.
  if (status_->add_event(std::string(trim_space(line))) < MAX_EVENT_LINES) return;
  std::unique_lock lock(status_->mutex, std::try_to_lock);
  if (lock) status_->collect();
}

// The sender's real-time loop calls this: no lock, no wait, and no allocation (the buffer's slots
// are sized when made).
void WorkerStatusSink::update(const std::string& status_line, const LiveStats& stats) {
  StatusRecord& slot = status_->latest.back();
  slot.line = status_line;
  slot.stats = stats;
  status_->latest.publish();
}

void set_engine(AppState& state, std::shared_ptr<const Engine> engine) { state.engine = std::move(engine); }

const Engine& engine_of(const AppState& state) {
  static const Engine real;
  return state.engine ? *state.engine : real;
}

uint16_t pick_send_port() {
  constexpr uint16_t kLastSendPort = 47839;
  for (uint16_t port = net::DEFAULT_SENDER_PORT; port <= kLastSendPort; port += 2) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  return net::DEFAULT_SENDER_PORT;
}

std::string send_title(bool tone, const std::optional<std::string>& device) {
  if (tone) return "Test tone";
  if (device) return *device;
  return "Default input";
}

std::optional<net::IpAddr> parse_socket_ip(std::string_view addr) {
  // A socket address needs an explicit port: "a.b.c.d:port" or "[v6]:port". Scope ids and host
  // names are not socket addresses here.
  if (addr.find('%') != std::string_view::npos) return std::nullopt;
  auto parsed = net::SocketAddr::parse(addr);
  if (!parsed) return std::nullopt;
  return parsed->ip;
}

Result<void> start_send(AppState& state, const SendRequest& request) {
  const Engine& engine = engine_of(state);
  std::lock_guard lock(state.send_mutex);
  // The previous activity ends before anything of the new one is looked at.
  if (auto old = std::exchange(state.send, std::nullopt)) old->drop();

  std::string name(trim_space(request.name));
  if (name.empty()) name = engine.computer_name();
  std::string title = send_title(request.tone, request.device);

  std::optional<online::OnlineSettings> online;
  if (request.online) {
    auto settings = engine.load_station();
    if (!settings) return fail(fmt::format("Couldn't set up going live: {}", settings.error().text()));
    online = std::move(*settings);
  }

  StopFlag stop;
  auto status = std::make_shared<WorkerStatus>();
  std::optional<std::string> source_device = request.tone ? std::nullopt : request.device;
  std::optional<std::string> source_channels = request.tone ? std::nullopt : request.channels;
  sender::SenderConfig config;
  config.name = std::move(name);
  config.device = request.device;
  config.channels = request.channels;
  config.online = std::move(online);
  config.tone_hz = request.tone ? std::optional<float>(440.0f) : std::nullopt;
  config.max_frames = 128;
  config.radio_port = request.radio ? std::optional<uint16_t>(radio::RADIO_HTTP_PORT) : std::nullopt;
  config.format = protocol::SampleFormat::S24;

  // send_worker: the port is picked on the worker thread, just before the run binds it.
  std::function<Status(const sender::SenderConfig&, StopFlag, SinkPtr)> run = engine.run_sender;
  std::function<uint16_t()> pick = engine.pick_send_port ? engine.pick_send_port : &pick_send_port;
  std::thread thread = spawn_named("send-worker", [config = std::move(config), stop, status, run, pick]() mutable {
    auto sink = std::make_shared<WorkerStatusSink>(status);
    config.port = pick();
    run_and_record(status, [&] { return run(config, stop, sink); });
  });
  state.send.emplace(std::move(title), std::nullopt, std::move(stop), std::move(status),
                     std::move(thread));
  state.send->set_source(std::move(source_device), std::move(source_channels));
  return {};
}

void start_listen(AppState& state, const std::string& addr, const std::string& name,
                  const std::optional<std::string>& device) {
  const Engine& engine = engine_of(state);
  std::lock_guard lock(state.listen_mutex);
  if (auto old = std::exchange(state.listen, std::nullopt)) old->drop();

  std::optional<std::string> output = device;
  if (!output) {
    for (const auto& d : engine.output_devices())
      if (d == "quorvine") output = d;
  }
  std::optional<net::IpAddr> ip = parse_socket_ip(addr);

  StopFlag stop;
  auto status = std::make_shared<WorkerStatus>();
  receiver::ReceiverConfig config;
  config.from = addr;
  config.name = name;
  config.device = output;
  config.latency_ms = std::nullopt;

  std::function<Status(const receiver::ReceiverConfig&, StopFlag, SinkPtr)> run = engine.run_receiver;
  std::thread thread = spawn_named("listen-worker", [config = std::move(config), stop, status, run] {
    auto sink = std::make_shared<WorkerStatusSink>(status);
    run_and_record(status, [&] { return run(config, stop, sink); });
  });
  if (ip) {
    // link_worker: never joined; it keeps its activity's status alive until it has answered.
    auto peer_link = engine.peer_link;
    spawn_named("peer-link", [ip = *ip, status, peer_link] {
      std::optional<std::string> link;
      try {
        link = peer_link(ip);
      } catch (...) {
        return;
      }
      if (!link) return;
      std::lock_guard lock(status->mutex);
      status->link = std::move(link);
    }).detach();
  }
  state.listen.emplace(name, addr, std::move(stop), std::move(status), std::move(thread));
  state.listen->set_source(std::move(output), std::nullopt);
}

}  // namespace qv::shell
