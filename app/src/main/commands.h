#pragma once

// The window command layer: the one handler through which the page reaches the native side.
// Every command takes a JSON object of arguments and is answered exactly once, with a reply (a JSON
// value) or a rejection (a JSON text).
//
// In the window the page reaches this layer through the host's script (app/src/host/invoke.js):
//   window.__QUORVINE__.invoke(name, args)  (also window.__QUORVINE__.core.invoke)
// returns a promise of the reply, or rejected with the rejection's text. Elements that carry the
// attribute data-quorvine-drag-region move the window when pressed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::shell {

using Json = nlohmann::ordered_json;

struct AppState;  // app_state.h

// The application's one managed state, empty: no send or listen activity, no sender browser.
std::shared_ptr<AppState> make_app_state();

// One answer to one command.
struct CommandAnswer {
  bool ok = true;  // true: `value` is the reply; false: `value` is the rejection (always a text)
  Json value;

  // Compact JSON text of `value`, as the page receives it.
  std::string json() const;

  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// Takes the one answer of a command. May be called on another thread than the caller's for task
// commands (request_mic, check_update, install_device, uninstall_device).
using Responder = std::function<void(CommandAnswer)>;

// Runs a task command's body somewhere other than the calling thread (the host's worker pool).
using TaskRunner = std::function<void(std::function<void()>)>;

// Handles one call from the page. Returns false when `name` is none of the 15 commands (the caller
// then rejects with command_not_found_text); otherwise `respond` has been called (commands that run
// at once) or will be called from the task handed to `run_task`. `args` is normally an object; any
// other value is read as an object without keys. Missing or ill-typed arguments are rejected with
// the host's texts before any body runs. Commands that run at once expect to be called one at a time
// (the host calls them on its main thread).
bool dispatch_command(AppState& state, std::string_view name, const Json& args,
                      const Responder& respond, const TaskRunner& run_task);

// "Command {} not found".
std::string command_not_found_text(std::string_view name);

// Blocking form for tests and bridges: runs any command, task commands included, on the calling
// thread and returns its answer; an unknown name gives the not-found rejection.
CommandAnswer call_command(AppState& state, std::string_view name, const Json& args);

// Same, with the arguments as JSON text (text that does not parse is read as an object without keys).
CommandAnswer call_command_text(AppState& state, std::string_view name, std::string_view args_json);

// Stops the listen activity, then the send activity (each joined). The exit path of the window.
void stop_all_workers(AppState& state);

}  // namespace qv::shell
