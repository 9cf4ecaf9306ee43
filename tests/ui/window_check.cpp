// The real page in the real window: the WebKitGTK host with the built-in asset table and the real
// command layer, started with empty storage inside a lab namespace (with a private PulseAudio
// server for the device lists). A script added next to the host's checks that the page loaded
// without script errors and drew the Listen mode, then the window is saved as a PNG and closed.
// Exits 0 when every check holds. Run under xvfb-run.
//
//   ui_window_check OUT_DIR

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "context/context.h"
#include "host/webview_host.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "support/lab.h"
#include "support/pulse_server.h"

using namespace qv::shell;
namespace fs = std::filesystem;

namespace {

// Runs after the page's own start-up; reports what the page shows.
constexpr const char* kCheckScript = R"js(
window.__errors = [];
addEventListener('error', (e) => window.__errors.push(String(e.message)));
addEventListener('unhandledrejection', (e) => window.__errors.push('unhandled rejection: ' + e.reason));
addEventListener('load', () => {
  const invoke = window.__QUORVINE__.invoke;
  const $ = (id) => document.getElementById(id);
  const ready = () => $('version').textContent !== '' && $('listen-output').options.length > 0;
  const started = Date.now();
  const report = () => {
    if (!ready() && Date.now() - started < 20000) return setTimeout(report, 100);
    const s = getComputedStyle(document.body);
    invoke('check_report', { text: JSON.stringify({
      errors: window.__errors,
      ready: ready(),
      listen: !$('tab-listen').hidden && $('tab-listen').offsetHeight > 0,
      send: !$('tab-send').hidden,
      current: document.querySelector('.mode[aria-current="page"]')?.getAttribute('data-tab') ?? null,
      version: $('version').textContent,
      radio: $('send-radio').checked,
      online: $('send-online').checked,
      looking: !$('senders-empty').hidden,
      background: s.backgroundColor,
      display: document.fonts.check('700 22px Archivo'),
      mono: document.fonts.check('400 11px "IBM Plex Mono"'),
    }) });
  };
  document.fonts.ready.then(() => setTimeout(report, 300));
});
)js";

int failures = 0;

void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

struct Check {
  WebViewHost* host = nullptr;
  fs::path shot;
  bool reported = false;
};

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* check = static_cast<Check*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (surface) {
    cairo_surface_write_to_png(surface, check->shot.c_str());
    cairo_surface_destroy(surface);
  } else {
    std::printf("note: no window snapshot: %s\n", error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
  check->host->close();
}

void verify(const Json& r) {
  expect(r.value("errors", Json::array()).empty(), "no script errors: " + r.value("errors", Json::array()).dump());
  expect(r.value("ready", false), "info answered and the output picker filled");
  expect(r.value("listen", false) && !r.value("send", true), "the Listen mode is drawn, the Send mode hidden");
  expect(r.value("current", Json()) == "listen", "the Listen button is the current mode");
  expect(r.value("version", "") == "quorvine 0.4.0", "the footer shows the version");
  expect(r.value("radio", false) && !r.value("online", true), "browser switch on, go-live switch off");
  expect(r.value("looking", false), "\"Looking for senders\" is shown");
  expect(r.value("background", "") == "rgb(22, 22, 22)", "page background #161616");
  expect(r.value("display", false) && r.value("mono", false), "both embedded font families load");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  fs::path out = argv[1];
  fs::create_directories(out);
  char data_template[] = "/tmp/qv-ui-window-XXXXXX";
  if (!::mkdtemp(data_template)) return 2;
  fs::path data_dir = data_template;

  auto pulse = qv::test::PulseServer::start();
  if (!pulse) {
    std::fprintf(stderr, "no sound server: %s\n", pulse.error().text().c_str());
    return 2;
  }
  (*pulse)->add_null_sink({"speakers", 48000, 2, "s16le", "Speakers"});
  (*pulse)->set_default_sink("speakers");

  // The whole window runs as one computer of the lab: everything it starts stays in there.
  qv::lab::Lab lab;
  auto& computer = lab.add_host("win");
  Check check{.shot = out / "window-listen.png"};
  {
    qv::lab::NetnsScope inside(computer);
    auto context = build_app_context(AssetTable::built_in());
    if (!context) return 3;
    auto state = make_app_state();
    auto handler = [&](std::string_view name, const Json& args, const Responder& respond,
                       const TaskRunner& run_task) -> bool {
      if (name != "check_report") return dispatch_command(*state, name, args, respond, run_task);
      respond({true, nullptr});
      if (!check.reported) {
        check.reported = true;
        Json r = Json::parse(args.value("text", std::string("{}")), nullptr, false);
        verify(r.is_discarded() ? Json::object() : r);
        webkit_web_view_get_snapshot(check.host->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, &check);
      }
      return true;
    };
    auto host = WebViewHost::build(*context, handler, data_dir);
    if (!host) {
      std::fprintf(stderr, "no window: %s\n", host.error().text().c_str());
      return 3;
    }
    check.host = host->get();
    WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(check.host->web_view());
    WebKitUserScript* script =
        webkit_user_script_new(kCheckScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
    // The page reloads so the check script is in place before the page's own script runs.
    webkit_web_view_reload(check.host->web_view());
    g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          std::printf("FAIL the page did not report within 60 s\n");
          ++failures;
          static_cast<Check*>(data)->host->close();
          return G_SOURCE_REMOVE;
        },
        &check);
    check.host->run([&] { on_run_event(*state, RunEvent::Exit); });
  }
  expect(check.reported, "the page reported");
  lab.teardown();
  pulse->reset();
  fs::remove_all(data_dir);
  std::fflush(stdout);
  _exit(failures == 0 ? 0 : 1);
}
