#pragma once

// The window command layer: the one handler through which the page reaches the native side, over
// the host's invoke contract (host/invoke.h). Every command takes a JSON object of arguments and is
// answered exactly once, with a reply (a JSON value) or a rejection (a JSON text).

#include <memory>
#include <string>
#include <string_view>

#include "host/invoke.h"

namespace qv::shell {

struct AppState;  // app_state.h

// The application's one managed state, empty: no send or listen activity, no sender browser.
std::shared_ptr<AppState> make_app_state();

// Handles one call from the page (a CommandHandler). Task commands are request_mic, check_update,
// install_device and uninstall_device. Returns false when `name` is none of the 15 commands (the caller
// then rejects with command_not_found_text); otherwise `respond` has been called (commands that run
// at once) or will be called from the task handed to `run_task`. `args` is normally an object; any
// other value is read as an object without keys. Missing or ill-typed arguments are rejected with
// the host's texts before any body runs. Commands that run at once expect to be called one at a time
// (the host calls them on its main thread).
bool dispatch_command(AppState& state, std::string_view name, const Json& args,
                      const Responder& respond, const TaskRunner& run_task);

// Blocking form for tests and bridges: runs any command, task commands included, on the calling
// thread and returns its answer; an unknown name gives the not-found rejection.
CommandAnswer call_command(AppState& state, std::string_view name, const Json& args);

// Same, with the arguments as JSON text (text that does not parse is read as an object without keys).
CommandAnswer call_command_text(AppState& state, std::string_view name, std::string_view args_json);

// Stops the listen activity, then the send activity (each joined). The exit path of the window.
void stop_all_workers(AppState& state);

}  // namespace qv::shell
