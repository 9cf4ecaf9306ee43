#pragma once

// The invoke contract between the page and the native side. The page calls a named command with a
// JSON object of arguments through the host's script (invoke.js):
//   window.__QUORVINE__.invoke(name, args)  (also window.__QUORVINE__.core.invoke)
// and gets a promise of the reply, or rejected with the rejection's text. The host delivers each
// call to one CommandHandler on its main thread and hands it a TaskRunner for its worker pool.
// Elements that carry the attribute data-quorvine-drag-region move the window when pressed.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::shell {

using Json = nlohmann::ordered_json;

// Compact JSON text: no white space, UTF-8 written as is (invalid UTF-8 replaced, never thrown on).
std::string dump(const Json& value);

// One answer to one command.
struct CommandAnswer {
  bool ok = true;  // true: `value` is the reply; false: `value` is the rejection (always a text)
  Json value;

  // Compact JSON text of `value`, as the page receives it.
  std::string json() const;

  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// Takes the one answer of a command. May be called on another thread than the caller's for task
// commands.
using Responder = std::function<void(CommandAnswer)>;

// Runs a task command's body somewhere other than the calling thread (the host's worker pool).
using TaskRunner = std::function<void(std::function<void()>)>;

// Handles one call on the main thread; false for a name that is not a command (the host then
// rejects the call with command_not_found_text).
using CommandHandler =
    std::function<bool(std::string_view name, const Json& args, const Responder&, const TaskRunner&)>;

// "Command {} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace qv::shell
