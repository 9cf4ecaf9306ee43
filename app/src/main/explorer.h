#pragma once

// Opening links and system settings pages with the desktop's own programs: our stand-in for the
// system program "explorer".

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::shell {

// Starts `argv[0]` (looked up in PATH) with the given arguments, no shell, standard streams on
// /dev/null, without waiting; the child is reaped in the background. Fails when it cannot start.
Status spawn_detached(const std::vector<std::string>& argv);

using Spawner = std::function<Status(const std::vector<std::string>&)>;

// The programs that can open `text`, in the order they are tried. The window's two settings pages,
// "ms-settings:sound" and "ms-settings:privacy-microphone", map to the desktop's sound settings
// (GNOME, KDE, then pavucontrol); another "ms-settings:" page to nothing; anything else to xdg-open
// with the text as its one argument.
std::vector<std::vector<std::string>> explorer_commands(const std::string& text);

// Starts the first of explorer_commands(text) that starts, and does not wait for it. Failures are
// ignored: nothing is reported.
void open_with_explorer(const std::string& text, const Spawner& spawn = spawn_detached);

// True when the APPIMAGE variable is present, whatever its value.
bool is_appimage();

}  // namespace qv::shell
