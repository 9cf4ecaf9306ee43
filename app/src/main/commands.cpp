/*
 * Implements the page's command table and its dispatch. Each COMMANDS entry gives a name, whether
 * it runs at once or as a task, and a body that takes the state, the arguments and the task
 * runner. dispatch_command finds the entry, runs it now or hands it to run_task, and turns the
 * body's Reply into a CommandAnswer. Bodies read all their arguments through Args before acting.
 * info keeps the computer's name and refreshes it in a background task. call_command supplies an
 * inline runner, which gives a blocking form.
 */
#include "main/commands.h"

#include <algorithm>
#include <iterator>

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

std::optional<std::string> default_output_name(const Engine& engine) {
  // An engine with default_output set answers directly; otherwise the watched audio host's default
  // output device is asked for its name, and any failure gives none.
  if (engine.default_output) return engine.default_output();
  auto device = devices::find_output_device(audio::watched_host(), std::nullopt);
  if (!device) return std::nullopt;
  auto name = (*device)->name();
  if (!name) return std::nullopt;
  return *name;
}

}  // namespace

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
    // name_refreshing lets only one refresh run at a time: read at 0 s, a call at 31 s starts a
    // task, and a call at 32 s still gets the kept name and starts none.
    if (kept && now - state.name_read_at >= kNameMaxAge && !state.name_refreshing) {
      state.name_refreshing = true;
      read_again = true;
    }
  }
  if (kept) {
    if (read_again) {
      // The state outlives every task: the host keeps it until the process ends.
      AppState* s = &state;
      // The slow read runs without the lock; the lock is taken only to store the fresh name, its
      // time and the cleared flag.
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
  // First call: read on the calling thread, outside the lock. The stored time is the one taken
  // before the read, so the 30 s age counts from then.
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
    // The browser stays unset on failure, so the page gets an empty list now and a fresh attempt
    // on its next call.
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
  // The join happens here, after the lock is released; an empty slot does nothing.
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
  // Any other pane does nothing and the command still answers null; open_with_explorer maps these
  // texts to the desktop's settings programs, trying each until one starts.
  if (pane == "sound") open_with_explorer("ms-settings:sound", engine_of(state).spawn);
  if (pane == "microphone") open_with_explorer("ms-settings:privacy-microphone", engine_of(state).spawn);
}

void open_url(const AppState& state, const std::string& url) {
  // Only http and https addresses are opened; anything else is ignored without a rejection.
  if (url.starts_with("https://") || url.starts_with("http://")) open_with_explorer(url, engine_of(state).spawn);
}

namespace {

// The reply of a command, or the text it is rejected with.
using Reply = Result<Json>;

Reply start_send_command(AppState& state, const Args& a, const TaskRunner&) {
  auto name = a.text("name");
  auto device = a.optional_text("device");
  auto channels = a.optional_text("channels");
  auto tone = a.boolean("tone");
  auto radio = a.optional_boolean("radio");
  auto online = a.optional_boolean("online");
  // all_taken reports the first bad argument in this order, so a missing name is reported ahead of
  // an ill-typed tone.
  if (auto taken = all_taken(name, device, channels, tone, radio, online); !taken) return fail(taken.error());
  // An absent or null radio means true and an absent or null online means false; device and
  // channels stay none.
  auto started = start_send(state, SendRequest{.name = std::move(*name),
                                               .device = std::move(*device),
                                               .channels = std::move(*channels),
                                               .tone = *tone,
                                               .radio = radio->value_or(true),
                                               .online = online->value_or(false)});
  if (!started) return fail(started.error());
  // A null reply: the page gets JSON null on success.
  return nullptr;
}

Reply start_listen_command(AppState& state, const Args& a, const TaskRunner&) {
  auto addr = a.text("addr");
  auto name = a.text("name");
  auto device = a.optional_text("device");
  if (auto taken = all_taken(addr, name, device); !taken) return fail(taken.error());
  start_listen(state, *addr, *name, *device);
  return nullptr;
}

Reply check_update_command(AppState&, const Args&, const TaskRunner&) {
  auto manifest = fetch_update_manifest();
  if (!manifest) return fail(manifest.error());
  // A fetch that succeeds with no manifest answers JSON null; a failed fetch is rejected with its
  // error text.
  return *manifest ? Json(**manifest) : Json(nullptr);
}

// Commands that run at once answer inside dispatch_command; task commands run on the host's task
// workers and answer from there.
enum class Runs { AtOnce, Task };

struct Command {
  std::string_view name;
  Runs runs;
  Reply (*body)(AppState&, const Args&, const TaskRunner&);
};

// Searched linearly by name in dispatch_command; the page's names must match these exactly.
const Command COMMANDS[] = {
    {"info", Runs::AtOnce, [](AppState& s, const Args&, const TaskRunner& run_task) -> Reply { return to_json(info(s, run_task)); }},
    {"poll", Runs::AtOnce, [](AppState& s, const Args&, const TaskRunner&) -> Reply { return to_json(poll_snapshot(s)); }},
    {"senders", Runs::AtOnce, [](AppState& s, const Args&, const TaskRunner&) -> Reply { return to_json(senders(s)); }},
    {"start_send", Runs::AtOnce, start_send_command},
    {"stop_send", Runs::AtOnce,
     [](AppState& s, const Args&, const TaskRunner&) -> Reply {
       stop_send(s);
       return nullptr;
     }},
    {"start_listen", Runs::AtOnce, start_listen_command},
    {"stop_listen", Runs::AtOnce,
     [](AppState& s, const Args&, const TaskRunner&) -> Reply {
       stop_listen(s);
       return nullptr;
     }},
    {"request_mic", Runs::Task, [](AppState&, const Args&, const TaskRunner&) -> Reply { return true; }},
    {"check_update", Runs::Task, check_update_command},
    {"open_settings", Runs::AtOnce,
     [](AppState& s, const Args& a, const TaskRunner&) -> Reply {
       auto pane = a.text("pane");
       if (!pane) return fail(pane.error());
       open_settings(s, *pane);
       return nullptr;
     }},
    {"open_url", Runs::AtOnce,
     [](AppState& s, const Args& a, const TaskRunner&) -> Reply {
       auto url = a.text("url");
       if (!url) return fail(url.error());
       open_url(s, *url);
       return nullptr;
     }},
    {"qr_svg", Runs::AtOnce,
     [](AppState&, const Args& a, const TaskRunner&) -> Reply {
       auto text = a.text("text");
       if (!text) return fail(text.error());
       return radio::qr_svg(*text);
     }},
    {"install_device", Runs::Task, [](AppState&, const Args&, const TaskRunner&) -> Reply { return fail(INSTALL_DEVICE_REJECTION); }},
    {"uninstall_device", Runs::Task,
     [](AppState& s, const Args&, const TaskRunner&) -> Reply {
       // Stops both activities, listen then send, each joined before the null reply.
       stop_all_workers(s);
       return nullptr;
     }},
    {"open_audio_midi_setup", Runs::AtOnce, [](AppState&, const Args&, const TaskRunner&) -> Reply { return nullptr; }},
};

CommandAnswer answer(Reply reply) {
  // A rejection carries the error's text as a JSON string.
  if (!reply) return {false, Json(reply.error().text())};
  return {true, std::move(*reply)};
}

}  // namespace

bool dispatch_command(AppState& state, std::string_view name, const Json& args, const Responder& respond,
                      const TaskRunner& run_task) {
  auto command = std::ranges::find(COMMANDS, name, &Command::name);
  if (command == std::end(COMMANDS)) return false;
  if (command->runs == Runs::AtOnce) {
    respond(answer(command->body(state, Args(name, args), run_task)));
    return true;
  }
  // The state outlives every task: the host keeps it until the process ends.
  run_task([&state, command, args, respond, run_task] {
    respond(answer(command->body(state, Args(command->name, args), run_task)));
  });
  return true;
}

CommandAnswer call_command(AppState& state, std::string_view name, const Json& args) {
  CommandAnswer answer;
  // The inline runner runs each task before returning, so `respond` has filled `answer` before it
  // is returned.
  Responder respond = [&answer](CommandAnswer a) { answer = std::move(a); };
  TaskRunner inline_task = [](std::function<void()> task) { task(); };
  if (!dispatch_command(state, name, args, respond, inline_task)) return {false, Json(command_not_found_text(name))};
  return answer;
}

CommandAnswer call_command_text(AppState& state, std::string_view name, std::string_view args_json) {
  // Parsing without exceptions marks bad text as discarded; it becomes an empty object, so "{bad"
  // leaves every required argument reported missing.
  Json args = Json::parse(args_json, nullptr, false);
  if (args.is_discarded()) args = Json::object();
  return call_command(state, name, args);
}

}  // namespace qv::shell
