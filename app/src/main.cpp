// The quorvine desktop program: the MP3 check, or the window.

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <span>

#include "context/context.h"
#include "core/error.h"
#include "host/webview_host.h"
#include "main/app_state.h"
#include "main/check_mp3.h"
#include "main/commands.h"

int main(int argc, char** argv) {
  using namespace qv::shell;
  if (wants_check_mp3(std::span<const char* const>(argv, static_cast<size_t>(argc))))
    return check_mp3(stdout, stderr);

  g_set_prgname("quorvine");
  std::shared_ptr<AppState> state = make_app_state();
  auto context = build_app_context(AssetTable::built_in());
  if (!context) qv::fatal("error while building quorvine: " + context.error().text());
  auto host = WebViewHost::build(
      *context, [state](std::string_view name, const Json& args, const Responder& respond,
                        const TaskRunner& run_task) { return dispatch_command(*state, name, args, respond, run_task); });
  if (!host) qv::fatal("error while building quorvine: " + host.error().text());

  (*host)->run([state] { on_run_event(*state, RunEvent::Exit); });

  // Both activities have been stopped and the window is gone. Task workers still inside an update
  // check are not waited for: the process ends here.
  std::fflush(nullptr);
  _exit(0);
}
