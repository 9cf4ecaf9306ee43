#pragma once

// Opening links and system settings pages with the desktop's own programs.

#include <optional>
#include <string>
#include <vector>

namespace qv::shell {

// Starts `argv[0]` (looked up in PATH) with the given arguments, no shell, standard streams on
// /dev/null, without waiting; the child is reaped in the background. False when it cannot start.
bool spawn_detached(const std::vector<std::string>& argv);

// Opens a link (or anything xdg-open understands) as the desktop's default handler does. The text
// is passed as one argument. Failures are ignored.
void open_with_explorer(const std::string& text);

// The programs tried, in order, to show a settings pane: "sound" (the desktop's sound settings) and
// "microphone" (its input and microphone settings). Empty for any other pane.
std::vector<std::vector<std::string>> settings_commands(const std::string& pane);

// True when the APPIMAGE variable is present, whatever its value.
bool is_appimage();

// Whether a program name is found in PATH (or is an executable path).
bool program_exists(const std::string& name);

}  // namespace qv::shell
