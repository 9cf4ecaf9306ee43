#include "main/commands.h"

#include <fmt/format.h>

#include "audio/watch.h"
#include "context/context.h"
#include "devices/devices.h"
#include "main/app_state.h"
#include "main/args.h"
#include "main/commands_impl.h"
#include "main/explorer.h"
#include "main/records.h"
#include "main/snapshot.h"
#include "main/update.h"
#include "main/workers.h"
#include "radio/radio.h"

namespace qv::shell {
namespace {

CommandAnswer reply(Json value) { return {true, std::move(value)}; }
CommandAnswer reject(std::string text) { return {false, Json(std::move(text))}; }

// Takes an argument or ends the command with the host's rejection.
#define QV_ARG(var, expr)                        \
  auto var##_arg = (expr);                       \
  if (!var##_arg) {                              \
    respond(reject(std::move(var##_arg.error()))); \
    return true;                                 \
  }                                              \
  auto var = std::move(*var##_arg)

std::optional<std::string> default_output_name(const Engine& engine) {
  if (engine.default_output) return engine.default_output();
  auto device = devices::find_output_device(audio::watched_host(), std::nullopt);
  if (!device) return std::nullopt;
  auto name = (*device)->name();
  if (!name) return std::nullopt;
  return *name;
}

}  // namespace

std::string CommandAnswer::json() const { return dump(value); }

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// How long info reuses the computer's name before reading it again (in the background).
constexpr std::chrono::seconds kNameMaxAge{30};

// The computer's name for info: read once, then the kept one while a task reads it again when it
// has grown old, so info never waits for the "hostname" program after its first call.
std::string info_computer_name(AppState& state, const TaskRunner& run_task) {
  const Engine& engine = engine_of(state);
  auto now = std::chrono::steady_clock::now();
  std::optional<std::string> kept;
  bool read_again = false;
  {
    std::lock_guard lock(state.name_mutex);
    kept = state.computer_name;
    if (kept && now - state.name_read_at >= kNameMaxAge && !state.name_refreshing) {
      state.name_refreshing = true;
      read_again = true;
    }
  }
  if (kept) {
    if (read_again) {
      // The state outlives every task: the host keeps it until the process ends.
      AppState* s = &state;
      run_task([s] {
        std::string fresh = engine_of(*s).computer_name();
        std::lock_guard lock(s->name_mutex);
        s->computer_name = std::move(fresh);
        s->name_read_at = std::chrono::steady_clock::now();
        s->name_refreshing = false;
      });
    }
    return *kept;
  }
  std::string name = engine.computer_name();
  std::lock_guard lock(state.name_mutex);
  state.computer_name = name;
  state.name_read_at = now;
  return name;
}

}  // namespace

AppInfo info(AppState& state, const TaskRunner& run_task) {
  const Engine& engine = engine_of(state);
  AppInfo r;
  r.outputs = engine.output_devices();
  r.version = AppIdentity{}.version;
  r.platform = "linux";
  r.install_kind = is_appimage() ? "appimage" : "package";
  r.computer_name = info_computer_name(state, run_task);
  r.device_name = "quorvine";
  r.inputs = engine.input_devices();
  r.default_output = default_output_name(engine);
  r.mic = "allowed";
  return r;
}

SenderEntry to_sender_entry(const net::DiscoveredSender& sender, const std::vector<net::IpAddr>& local) {
  SenderEntry e;
  e.name = sender.announce.name;
  e.addr = sender.addr.to_string();
  e.ip = sender.addr.ip.to_string();
  e.format = sender.announce.format.describe();
  const net::IpAddr& ip = sender.addr.ip;
  e.this_computer = ip.is_v4() && ((ip.v4_bits() >> 24) == 127 || std::ranges::find(local, ip) != local.end());
  return e;
}

std::vector<SenderEntry> senders(AppState& state) {
  std::lock_guard lock(state.browser_mutex);
  if (!state.browser) {
    auto browser = discovery::SenderBrowser::start();
    if (!browser) return {};  // retried on the next call
    state.browser.emplace(std::move(*browser));
  }
  std::vector<net::IpAddr> local = net::local_ipv4_addrs();
  std::vector<SenderEntry> list;
  for (const auto& s : state.browser->senders()) list.push_back(to_sender_entry(s, local));
  return list;
}

void stop_send(AppState& state) {
  // The lock is let go before the join, so poll goes on answering meanwhile.
  std::optional<WorkerHandle> old = [&] {
    std::lock_guard lock(state.send_mutex);
    return std::exchange(state.send, std::nullopt);
  }();
  if (old) old->drop();
}

void stop_listen(AppState& state) {
  // The lock is let go before the join, so poll goes on answering meanwhile.
  std::optional<WorkerHandle> old = [&] {
    std::lock_guard lock(state.listen_mutex);
    return std::exchange(state.listen, std::nullopt);
  }();
  if (old) old->drop();
}

void open_settings(const AppState& state, const std::string& pane) {
  const Engine& engine = engine_of(state);
  // The first of the desktop's settings programs that is installed.
  for (const auto& argv : settings_commands(pane))
    if (program_exists(argv[0])) {
      (void)engine.spawn(argv);
      return;
    }
}

void open_url(const AppState& state, const std::string& url) {
  if (url.starts_with("https://") || url.starts_with("http://")) (void)engine_of(state).spawn({"xdg-open", url});
}

bool dispatch_command(AppState& state, std::string_view name, const Json& args, const Responder& respond,
                      const TaskRunner& run_task) {
  Args a(name, args);
  if (name == "info") {
    respond(reply(to_json(info(state, run_task))));
  } else if (name == "poll") {
    respond(reply(to_json(poll_snapshot(state))));
  } else if (name == "senders") {
    respond(reply(to_json(senders(state))));
  } else if (name == "start_send") {
    QV_ARG(send_name, a.text("name"));
    QV_ARG(device, a.optional_text("device"));
    QV_ARG(channels, a.optional_text("channels"));
    QV_ARG(tone, a.boolean("tone"));
    QV_ARG(radio, a.optional_boolean("radio"));
    QV_ARG(online, a.optional_boolean("online"));
    auto started = start_send(state, SendRequest{.name = std::move(send_name),
                                                 .device = std::move(device),
                                                 .channels = std::move(channels),
                                                 .tone = tone,
                                                 .radio = radio.value_or(true),
                                                 .online = online.value_or(false)});
    respond(started ? reply(nullptr) : reject(started.error().text()));
  } else if (name == "stop_send") {
    stop_send(state);
    respond(reply(nullptr));
  } else if (name == "start_listen") {
    QV_ARG(addr, a.text("addr"));
    QV_ARG(listen_name, a.text("name"));
    QV_ARG(device, a.optional_text("device"));
    start_listen(state, addr, listen_name, device);
    respond(reply(nullptr));
  } else if (name == "stop_listen") {
    stop_listen(state);
    respond(reply(nullptr));
  } else if (name == "request_mic") {
    run_task([respond] { respond(reply(true)); });
  } else if (name == "check_update") {
    run_task([respond] {
      auto manifest = fetch_update_manifest();
      if (!manifest)
        respond(reject(manifest.error().text()));
      else
        respond(reply(*manifest ? Json(**manifest) : Json(nullptr)));
    });
  } else if (name == "open_settings") {
    QV_ARG(pane, a.text("pane"));
    open_settings(state, pane);
    respond(reply(nullptr));
  } else if (name == "open_url") {
    QV_ARG(url, a.text("url"));
    open_url(state, url);
    respond(reply(nullptr));
  } else if (name == "qr_svg") {
    QV_ARG(text, a.text("text"));
    respond(reply(radio::qr_svg(text)));
  } else if (name == "install_device") {
    run_task([respond] { respond(reject(INSTALL_DEVICE_REJECTION)); });
  } else if (name == "uninstall_device") {
    // The state outlives every task: the host keeps it until the process ends.
    AppState* s = &state;
    run_task([respond, s] {
      stop_all_workers(*s);
      respond(reply(nullptr));
    });
  } else if (name == "open_audio_midi_setup") {
    respond(reply(nullptr));
  } else {
    return false;
  }
  return true;
}

CommandAnswer call_command(AppState& state, std::string_view name, const Json& args) {
  CommandAnswer answer;
  Responder respond = [&answer](CommandAnswer a) { answer = std::move(a); };
  TaskRunner inline_task = [](std::function<void()> task) { task(); };
  if (!dispatch_command(state, name, args, respond, inline_task)) return reject(command_not_found_text(name));
  return answer;
}

CommandAnswer call_command_text(AppState& state, std::string_view name, std::string_view args_json) {
  Json args = Json::parse(args_json, nullptr, false);
  if (args.is_discarded()) args = Json::object();
  return call_command(state, name, args);
}

}  // namespace qv::shell
