// The real page in the real window: the WebKitGTK host with the built-in asset table and the real
// command layer, started with empty storage inside a lab namespace (with a private PulseAudio
// server for the device lists). A script added next to the host's checks that the page loaded
// without script errors and drew the Listen mode, then listens to its own test tone, shows the
// listen hint for an output named "quorvine" and for "Speakers" (each name it gives is checked
// against the sound server's devices) and the Send mode with a focused Start button (the page's
// own focus ring); each view is saved as a PNG (window-listen, window-listening,
// window-hint-quorvine, window-hint-speakers, window-send, window-send-focus) and the window is
// closed. Exits 0 when every check holds. Run under xvfb-run.
//
//   ui_window_check OUT_DIR

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "context/context.h"
#include "host/webview_host.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "support/lab.h"
#include "support/pulse_server.h"
#include "window_bench.h"

using namespace qv::shell;
namespace fs = std::filesystem;

namespace {

// Runs after the page's own start-up. First start: what the Listen mode shows. Then the window sends
// a test tone and listens to itself (inside the lab) and shows the listen card with its hint; then
// the Send mode. Each view is saved as a PNG (check_shot, which also reads the colours the window
// drew at the given points), and everything is reported at the end (check_report).
constexpr const char* kCheckScript = R"js(
window.__errors = [];
addEventListener('error', (e) => window.__errors.push(String(e.message)));
addEventListener('unhandledrejection', (e) => window.__errors.push('unhandled rejection: ' + e.reason));
addEventListener('load', () => {
  const invoke = window.__QUORVINE__.invoke;
  const $ = (id) => document.getElementById(id);
  const waitFor = (cond, ms) => new Promise((resolve) => {
    const started = Date.now();
    const step = () => (cond() || Date.now() - started > ms ? resolve(!!cond()) : setTimeout(step, 100));
    step();
  });
  const look = (id) => {
    const st = getComputedStyle($(id));
    return st.appearance + ' ' + st.backgroundColor;
  };
  // A point inside a picker's own background, clear of its text and arrow.
  const inside = (id) => {
    const b = $(id).getBoundingClientRect();
    return [Math.round(b.left + 3), Math.round(b.top + b.height / 2)];
  };
  (async () => {
    const r = {};
    r.ready = await waitFor(() => $('version').textContent !== '' && $('listen-output').options.length > 0, 20000);
    await document.fonts.ready;
    await new Promise((ok) => setTimeout(ok, 300));
    const s = getComputedStyle(document.body);
    Object.assign(r, {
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
    });
    await invoke('check_shot', { name: 'window-listen', points: [] });

    await invoke('start_send', { name: 'Studio', tone: true, radio: false, online: false });
    await invoke('start_listen', { addr: '127.0.0.1:47801', name: 'Studio', device: null });
    r.playing = await waitFor(() => $('listen-state').textContent === 'LISTENING TO', 20000);
    await new Promise((ok) => setTimeout(ok, 500));
    r.help = !$('listen-help').hidden;
    r.output = $('listen-output').value;
    r.outputLook = look('listen-output');
    r.outputDrawn = (await invoke('check_shot', { name: 'window-listening', points: [inside('listen-output')] }))[0];
    // The hint for each output, with the names it tells the user to pick.
    r.hints = {};
    for (const output of ['quorvine', 'Speakers']) {
      if ($('listen-output').value !== output) {
        $('listen-output').value = output;
        $('listen-output').dispatchEvent(new Event('change'));
      }
      await waitFor(() => $('listen-hint').textContent.startsWith('Playing through ' + output + '.'), 10000);
      await new Promise((ok) => setTimeout(ok, 300));
      r.hints[output] = {
        text: $('listen-hint').textContent,
        names: [...$('listen-hint').querySelectorAll('b')].map((b) => b.textContent),
      };
      await invoke('check_shot', { name: 'window-hint-' + output.toLowerCase(), points: [] });
    }

    document.querySelector('.mode[data-tab="send"]').click();
    await new Promise((ok) => setTimeout(ok, 300));
    r.sendTab = !$('tab-send').hidden && $('tab-send').offsetHeight > 0;
    r.guide = !document.querySelector('.guide').hidden;
    r.deviceLook = look('send-device');
    r.deviceDrawn = (await invoke('check_shot', { name: 'window-send', points: [inside('send-device')] }))[0];
    // Keyboard focus on the orange button: the page's light ring, 2 px outside its edge (not the
    // engine's blue one).
    await invoke('stop_send', {});
    await waitFor(() => !$('send-start').disabled, 10000);
    $('send-start').focus();
    await new Promise((ok) => setTimeout(ok, 300));
    const b = $('send-start').getBoundingClientRect();
    r.focusRing = getComputedStyle($('send-start')).outlineStyle;
    r.focusDrawn = (await invoke('check_shot', { name: 'window-send-focus',
      points: [[Math.round(b.left - 3), Math.round(b.top + b.height / 2)]] }))[0];
    r.errors = window.__errors;
    invoke('check_report', { text: JSON.stringify(r) });
  })().catch((e) => invoke('check_report', { text: JSON.stringify({ errors: ['check script: ' + e] }) }));
});
)js";

using qv::test::expect;

struct Check {
  WebViewHost* host = nullptr;
  fs::path out;
  bool reported = false;
  // The shot being taken: its file, the points to read and the page's pending call.
  fs::path shot;
  std::vector<std::pair<int, int>> points;
  Responder respond;
};

// The colour at (x, y) of an ARGB32 surface as "rrggbb"; "outside" when it is not on it.
std::string colour_at(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  if (x < 0 || y < 0 || x >= w || y >= h || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
    return "outside";
  const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  uint32_t px;
  std::memcpy(&px, row + x * 4, 4);
  char text[8];
  std::snprintf(text, sizeof text, "%06x", px & 0xFFFFFF);
  return text;
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* check = static_cast<Check*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  Json colours = Json::array();
  if (surface) {
    cairo_surface_write_to_png(surface, check->shot.c_str());
    for (auto [x, y] : check->points) colours.push_back(colour_at(surface, x, y));
    cairo_surface_destroy(surface);
  } else {
    std::printf("note: no window snapshot: %s\n", error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
  check->respond({true, colours});
}

// Devices of the sound server by the names users see: each output's description with its device
// name, each monitor's description with the device name of the output it monitors.
struct SoundNames {
  std::map<std::string, std::string> sinks;
  std::map<std::string, std::string> sources;
};

SoundNames sound_names(qv::test::PulseServer& pulse) {
  SoundNames names;
  for (const char* what : {"sinks", "sources"}) {
    auto text = pulse.pactl({"list", what});
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line, name, description;
    while (std::getline(lines, line)) {
      auto value = [&](const char* key) -> std::optional<std::string> {
        auto at = line.find(key);
        if (at == std::string::npos || line.find_first_not_of(" \t") != at) return std::nullopt;
        return line.substr(at + std::strlen(key));
      };
      if (auto v = value("Name: ")) name = *v;
      if (auto v = value("Description: ")) {
        description = *v;
        if (std::string(what) == "sinks") names.sinks[description] = name;
      }
      if (auto v = value("Monitor of Sink: "); v && *v != "n/a") names.sources[description] = *v;
    }
  }
  return names;
}

SoundNames sound;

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

  expect(r.value("playing", false), "listening to this computer's own test tone");
  expect(r.value("help", false), "the help box is shown while listening");
  expect(r.value("output", "") == "quorvine", "the output picker chose the output named quorvine");
  // Each name the hint tells the user to pick exists on the sound server: OBS's Audio Output
  // Capture lists the output by its own name, Zoom and DAWs list its monitor as an input.
  const Json hints = r.value("hints", Json::object());
  for (const std::string output : {"quorvine", "Speakers"}) {
    const Json h = hints.value(output, Json::object());
    const std::string want = "Playing through " + output + ". In OBS, add Audio Output Capture and pick " + output +
                             ". In Zoom or a DAW, choose Monitor of " + output + " as the microphone/input.";
    expect(h.value("text", "") == want, "the hint for " + output + ": " + h.value("text", ""));
    const Json names = h.value("names", Json::array());
    if (!expect(names.size() == 4, "four names in the hint for " + output + ": " + names.dump())) continue;
    const auto sink = sound.sinks.find(names[2].get<std::string>());
    expect(sink != sound.sinks.end(), "OBS's pick \"" + names[2].get<std::string>() + "\" is an output");
    const auto monitor = sound.sources.find(names[3].get<std::string>());
    expect(monitor != sound.sources.end() && sink != sound.sinks.end() && monitor->second == sink->second,
           "the input \"" + names[3].get<std::string>() + "\" is the monitor of " + output);
  }
  expect(r.value("outputLook", "") == "none rgb(14, 14, 14)", "output picker style: " + r.value("outputLook", ""));
  expect(r.value("outputDrawn", "") == "0e0e0e", "output picker drawn on #0E0E0E: " + r.value("outputDrawn", ""));

  expect(r.value("sendTab", false), "the Send mode is drawn");
  expect(!r.value("guide", true), "no SETUP section without steps for this platform");
  expect(r.value("deviceLook", "") == "none rgb(14, 14, 14)", "input picker style: " + r.value("deviceLook", ""));
  expect(r.value("deviceDrawn", "") == "0e0e0e", "input picker drawn on #0E0E0E: " + r.value("deviceDrawn", ""));
  expect(r.value("focusRing", "") == "solid" && r.value("focusDrawn", "") == "edede8",
         "a focused Start sending has the page's light ring: " + r.value("focusRing", "") + " " +
             r.value("focusDrawn", ""));
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = qv::test::start_window_bench(argc, argv);
  if (!bench) return 2;
  auto& pulse = bench->pulse;
  pulse->add_null_sink({"quorvine", 48000, 2, "s16le", "quorvine"});
  sound = sound_names(*pulse);

  // The whole window runs as one computer of the lab: everything it starts stays in there.
  qv::lab::Lab lab;
  auto& computer = lab.add_host("win");
  Check check;
  check.out = bench->out;
  {
    qv::lab::NetnsScope inside(computer);
    auto context = build_app_context(AssetTable::built_in());
    if (!context) return 3;
    auto state = make_app_state();
    auto handler = [&](std::string_view name, const Json& args, const Responder& respond,
                       const TaskRunner& run_task) -> bool {
      if (name == "check_shot") {
        check.shot = check.out / (args.value("name", std::string("shot")) + ".png");
        check.points.clear();
        for (const auto& p : args.value("points", Json::array()))
          if (p.is_array() && p.size() == 2) check.points.emplace_back(p[0].get<int>(), p[1].get<int>());
        check.respond = respond;
        webkit_web_view_get_snapshot(check.host->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, &check);
        return true;
      }
      if (name != "check_report") return dispatch_command(*state, name, args, respond, run_task);
      respond({true, nullptr});
      if (!check.reported) {
        check.reported = true;
        Json r = Json::parse(args.value("text", std::string("{}")), nullptr, false);
        verify(r.is_discarded() ? Json::object() : r);
        check.host->close();
      }
      return true;
    };
    auto host = WebViewHost::build(*context, handler, bench->data_dir);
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
        90,
        [](gpointer data) -> gboolean {
          std::printf("FAIL the page did not report within 90 s\n");
          ++qv::test::window_failures;
          static_cast<Check*>(data)->host->close();
          return G_SOURCE_REMOVE;
        },
        &check);
    check.host->run([&] { on_run_event(*state, RunEvent::Exit); });
  }
  expect(check.reported, "the page reported");
  lab.teardown();
  pulse.reset();
  fs::remove_all(bench->data_dir);
  std::fflush(stdout);
  _exit(qv::test::window_failures == 0 ? 0 : 1);
}
