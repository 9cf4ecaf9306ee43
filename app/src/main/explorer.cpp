#include "main/explorer.h"

#include "core/thread.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace qv::shell {

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts its own process group, so a terminal's Ctrl+C on us does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error(fmt::format("can't start {}", argv[0]), rc));
  // Reap it whenever it ends; nobody waits for the result. Without a reaper (no thread to be had)
  // the child stays a zombie until we exit; that is all.
  (void)qv::spawn_detached("reap-xdg-open", 64 * 1024, [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

std::vector<std::vector<std::string>> explorer_commands(const std::string& text) {
  if (text == "ms-settings:sound")
    return {{"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}, {"pavucontrol"}};
  if (text == "ms-settings:privacy-microphone")
    return {{"gnome-control-center", "privacy"}, {"systemsettings", "kcm_pulseaudio"}, {"pavucontrol", "--tab=4"}};
  if (text.starts_with("ms-settings:")) return {};
  return {{"xdg-open", text}};
}

void open_with_explorer(const std::string& text, const Spawner& spawn) {
  for (const auto& argv : explorer_commands(text))
    if (spawn(argv)) return;
}

bool is_appimage() { return std::getenv("APPIMAGE") != nullptr; }

}  // namespace qv::shell
