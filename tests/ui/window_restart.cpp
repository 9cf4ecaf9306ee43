// The window outlives its page's process. The real window with the built-in page and the real
// command layer runs as one computer of the lab, on a private PulseAudio server. While it sends
// channels 3-4 of a 4-channel input and listens to itself on an output that is not the default,
// the page's web process is killed by its PID: the window loads the page again, and the new page
// shows the running send with its input and channels and names and selects the output that plays;
// its Stop ends the capture stream on the sound server. A page that keeps dying is not reloaded in
// a loop: the window shows its notice, with a button that loads the page once more and forgets the
// earlier ends, and closing the window still ends the capture stream. On the way it checks that the
// page is painted without GL (no compositor or GPU painting threads in the web process, as the
// window ships) and that a right click shows no browser menu while a text field keeps its editing
// menu. Exits 0 when every check holds. Run under xvfb-run.

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "host/webview_host.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "support/lab.h"
#include "support/pulse_server.h"
#include "window_bench.h"

using namespace qv::shell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using qv::test::expect;

// Runs the main loop until `done` holds (asked about every 100 ms) or `limit` has passed.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto next_look = std::chrono::steady_clock::now();
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_look) {
      if (done()) return true;
      next_look = now + 100ms;
    }
    if (now >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void spin_for(std::chrono::milliseconds d) {
  spin_until([] { return false; }, d);
}

// The page's value of a script expression as text; none when it failed or did not answer.
std::optional<std::string> eval(WebKitWebView* view, const std::string& js) {
  struct Call {
    bool done = false;
    std::optional<std::string> value;
  } call;
  webkit_web_view_evaluate_javascript(
      view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        c->done = true;
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!v) {
          g_error_free(error);
          return;
        }
        char* text = jsc_value_to_string(v);
        c->value = text ? text : "";
        g_free(text);
        g_object_unref(v);
      },
      &call);
  // Evaluation outlives a page that dies meanwhile only as an error; the wait is a bound.
  spin_until([&] { return call.done; }, 20s);
  if (!call.done) std::printf("note: no answer to %s\n", js.c_str());
  return call.done ? call.value : std::nullopt;
}

// Waits until the page's expression gives `want`; says what it gave last.
bool page_shows(WebKitWebView* view, const std::string& js, const std::string& want, std::chrono::milliseconds limit,
                const std::string& what) {
  std::string last = "(no answer)";
  bool ok = spin_until(
      [&] {
        auto v = eval(view, js);
        if (v) last = *v;
        return v && *v == want;
      },
      limit);
  return expect(ok, what + ": " + last);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The page's web process: the running child of this process that WebKit names after it.
std::optional<pid_t> web_process() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    pid_t parent = std::atoi(stat.c_str() + close + 4);
    if (parent != ::getpid() || state == 'Z') continue;
    if (read_file(entry.path() / "comm").starts_with("WebKitWebProces")) return std::stoi(name);
  }
  return std::nullopt;
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
    names.push_back(read_file(t.path() / "comm"));
  return names;
}

// Recording streams of this program on the sound server (the sink keepers of the test server
// record too, under another name).
int capture_streams(qv::test::PulseServer& pulse) {
  auto out = pulse.pactl({"list", "source-outputs"});
  if (!out) return -1;
  int n = 0;
  for (size_t at = 0; (at = out->find("application.name = \"quorvine\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

// The name of the sink this program plays into, when it plays into one sink.
std::string playback_sink(qv::test::PulseServer& pulse) {
  auto inputs = pulse.pactl({"list", "sink-inputs"});
  auto sinks = pulse.pactl({"list", "short", "sinks"});
  if (!inputs || !sinks) return "(pactl failed)";
  std::vector<std::string> found;
  // Each sink input's block names its sink by index before its properties.
  for (size_t at = 0; (at = inputs->find("Sink Input #", at)) != std::string::npos; ++at) {
    size_t end = inputs->find("Sink Input #", at + 1);
    std::string block = inputs->substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (block.find("application.name = \"quorvine\"") == std::string::npos) continue;
    size_t sink = block.find("Sink: ");
    if (sink == std::string::npos) continue;
    std::string index = block.substr(sink + 6, block.find('\n', sink) - sink - 6);
    for (size_t line = 0; line < sinks->size();) {
      size_t next = sinks->find('\n', line);
      std::string row = sinks->substr(line, next == std::string::npos ? std::string::npos : next - line);
      if (row.starts_with(index + "\t")) found.push_back(row.substr(index.size() + 1, row.find('\t', index.size() + 1) - index.size() - 1));
      line = next == std::string::npos ? sinks->size() : next + 1;
    }
  }
  return found.size() == 1 ? found[0] : "(" + std::to_string(found.size()) + " playback streams)";
}

// A right click at (x, y) of the web view, as the pointer would give it.
void right_click(WebKitWebView* view, double x, double y) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  int ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->button.window = GDK_WINDOW(g_object_ref(window));
    e->button.send_event = TRUE;
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    e->button.x_root = ox + x;
    e->button.y_root = oy + y;
    e->button.button = 3;
    gdk_event_set_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

// The labels of the context menu on screen, if one is.
std::optional<std::vector<std::string>> menu_on_screen() {
  std::optional<std::vector<std::string>> found;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    auto* top = GTK_WIDGET(l->data);
    GtkWidget* child = GTK_IS_BIN(top) ? gtk_bin_get_child(GTK_BIN(top)) : nullptr;
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_visible(top)) continue;
    found.emplace();
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next)
      if (GTK_IS_MENU_ITEM(i->data) && !GTK_IS_SEPARATOR_MENU_ITEM(i->data))
        found->push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) ?: "");
    g_list_free(items);
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(child));
  }
  g_list_free(tops);
  return found;
}

// The button labelled `label` inside `widget`, if there is one.
GtkWidget* find_button(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) == label) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_button(GTK_WIDGET(c->data), label);
  g_list_free(children);
  return found;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

constexpr const char* kReady =
    "document.getElementById('version').textContent !== '' && [...document.getElementById('send-device').options]"
    ".some((o) => o.value === 'All sound on this computer') ? 'ready' : 'not yet'";
constexpr const char* kStartSend = R"js((() => {
  const $ = (id) => document.getElementById(id);
  document.querySelector('.mode[data-tab="send"]').click();
  $('send-device').value = 'All sound on this computer';
  $('send-device').dispatchEvent(new Event('change'));
  $('send-radio').checked = false;
  $('send-online').checked = false;
  $('send-start').click();
  return 'clicked';
})())js";
constexpr const char* kSendCard =
    "document.getElementById('send-live').hidden ? 'no send card' : document.getElementById('send-state').textContent"
    " + ' / ' + document.getElementById('send-stream').textContent.replace(/^.* from /, '')";
constexpr const char* kSending = "SENDING AS / All sound on this computer";
// Channels 3-4 of the 4-channel "Mixer", and listening to that send on "Headphones" (the default
// output is "Speakers"), both started through the page's own controls and actions.
constexpr const char* kStartMixerAndListen = R"js((() => {
  const $ = (id) => document.getElementById(id);
  document.querySelector('.mode[data-tab="send"]').click();
  $('send-device').value = 'Mixer';
  $('send-device').dispatchEvent(new Event('change'));
  $('send-channels').value = '3-4';
  $('send-radio').checked = false;
  $('send-online').checked = false;
  $('send-start').click();
  document.querySelector('.mode[data-tab="listen"]').click();
  $('listen-output').value = 'Headphones';
  startListen('127.0.0.1:47801', 'Mixer send');
  return $('send-channels').value + ' ' + $('listen-output').value;
})())js";
constexpr const char* kMixerSending = "SENDING AS / Mixer · channels 3–4";
constexpr const char* kPickers =
    "['send-device', 'send-channels', 'listen-output'].map((id) => document.getElementById(id).value).join(' / ')";
constexpr const char* kListenView =
    "document.getElementById('listen-live').hidden ? 'no listen card' : document.getElementById('listen-state')"
    ".textContent + ' / ' + document.getElementById('listen-hint').textContent";
constexpr const char* kListeningOnHeadphones =
    "LISTENING TO / Playing through Headphones. In OBS, add Audio Output Capture and pick Headphones. "
    "In Zoom or a DAW, choose Monitor of Headphones as the microphone/input.";

}  // namespace

int main(int argc, char** argv) {
  auto bench = qv::test::start_window_bench(argc, argv);
  if (!bench) return 2;
  auto& pulse = bench->pulse;
  auto streams = [&] { return capture_streams(*pulse); };
  if (!pulse->add_null_sink({"headphones", 48000, 2, "s16le", "Headphones"}) ||
      !pulse->add_null_source({"mixer", 48000, 4, "s16le", "Mixer"}))
    return 2;

  qv::lab::Lab lab;
  auto& computer = lab.add_host("win");
  {
    qv::lab::NetnsScope inside(computer);
    auto context = build_app_context(AssetTable::built_in());
    if (!context) return 3;
    auto state = make_app_state();
    auto handler = [&](std::string_view name, const Json& args, const Responder& respond,
                       const TaskRunner& run_task) { return dispatch_command(*state, name, args, respond, run_task); };
    auto built = WebViewHost::build(*context, handler, bench->data_dir);
    if (!built) {
      std::fprintf(stderr, "no window: %s\n", built.error().text().c_str());
      return 3;
    }
    WebViewHost& host = **built;
    WebKitWebView* view = host.web_view();

    if (!page_shows(view, kReady, "ready", 60s, "the page loaded its information")) goto close;
    {
      // The window ships painting without GL; the web process shows it by its threads.
      auto first = web_process();
      expect(first.has_value(), "the page's web process is found");
      if (!first) goto close;
      std::string gl;
      for (const auto& t : thread_names(*first))
        if (t.find("Compositor") != std::string::npos || t.starts_with("SkiaGPU") || t.starts_with("llvmpipe"))
          gl += t + " ";
      expect(gl.empty(), "no GL painting threads in the web process: " + gl);

      // Right clicks: none on the page itself, the editing menu in a text field.
      eval(view, "window.__menus = 0; addEventListener('contextmenu', () => { window.__menus += 1; }); 'ok'");
      right_click(view, 240, 300);
      page_shows(view, "String(window.__menus)", "1", 10s, "the right click reached the page");
      spin_for(700ms);
      auto menu = menu_on_screen();
      expect(!menu, "no browser menu on the page" + (menu ? ": " + joined(*menu) : std::string()));
      eval(view, "document.querySelector('.mode[data-tab=\"send\"]').click(); 'ok'");
      auto field = eval(view, "(() => { const b = document.getElementById('send-name').getBoundingClientRect();"
                              " return Math.round(b.left + 20) + ' ' + Math.round(b.top + b.height / 2); })()");
      int fx = 0, fy = 0;
      if (field && std::sscanf(field->c_str(), "%d %d", &fx, &fy) == 2) {
        right_click(view, fx, fy);
        std::optional<std::vector<std::string>> edit;
        spin_until([&] { return (edit = menu_on_screen()).has_value(); }, 10s);
        std::string labels = edit ? joined(*edit) : "(none)";
        expect(edit && labels.find("Paste") != std::string::npos && labels.find("Back") == std::string::npos &&
                   labels.find("Reload") == std::string::npos,
               "a text field keeps its editing menu: " + labels);
      }

      // A capture send from channels 3-4 runs, heard on Headphones; then its page dies.
      page_shows(view, "[...document.getElementById('send-device').options].some((o) => o.value === 'Mixer')"
                       " ? 'listed' : 'not yet'", "listed", 20s, "the page lists the 4-channel input");
      expect(eval(view, kStartMixerAndListen) == "3-4 Headphones", "the page starts the send and the listening");
      page_shows(view, kSendCard, kMixerSending, 30s, "the page shows the send with its channels");
      page_shows(view, kListenView, kListeningOnHeadphones, 30s, "the page hears it on Headphones");
      expect(spin_until([&] { return streams() == 1; }, 20s), "one capture stream on the sound server");
      std::string sink;
      bool on_headphones = spin_until([&] { return (sink = playback_sink(*pulse)) == "headphones"; }, 20s);
      expect(on_headphones, "the listening plays into the headphones sink: " + sink);
      // The new page must take the input from the running send, not from what the last start stored.
      eval(view, "localStorage.removeItem('sendDevice'); 'ok'");
      expect(::kill(*first, SIGKILL) == 0, "the web process is killed by its PID");
      std::optional<pid_t> second;
      expect(spin_until([&] { return (second = web_process()) && *second != *first; }, 30s),
             "a new web process runs the page");
      page_shows(view, kSendCard, kMixerSending, 60s, "the new page shows the running send with its channels");
      page_shows(view, kListenView, kListeningOnHeadphones, 30s, "the new page names the output that plays");
      page_shows(view, kPickers, "Mixer / 3-4 / Headphones", 10s,
                 "the new page's pickers show the send's input and channels and the output that plays");
      expect(!host.notice(), "no notice after one end");
      page_shows(view, "document.getElementById('st-onair').hidden ? 'off' : 'on air'", "on air", 10s,
                 "the new page shows ON AIR");

      // Stop on the new page ends the capture stream (and the listening).
      eval(view, "document.getElementById('listen-stop').click(); 'clicked'");
      page_shows(view, kListenView, "no listen card", 30s, "Stop on the new page ends the listening");
      eval(view, "document.getElementById('send-stop').click(); 'clicked'");
      page_shows(view, kSendCard, "no send card", 30s, "Stop on the new page ends the send");
      expect(spin_until([&] { return streams() == 0; }, 20s), "the capture stream has ended");

      // A page that keeps dying: after the third end within a minute the window shows its notice.
      page_shows(view, kReady, "ready", 60s, "the page is ready again");
      eval(view, kStartSend);
      page_shows(view, kSendCard, kSending, 30s, "the page shows a new send");
      expect(spin_until([&] { return streams() == 1; }, 20s), "one capture stream again");
      // Each page is killed once it has loaded (WebKit itself aborts when its web process dies
      // while starting up).
      std::optional<pid_t> victim = web_process();
      for (int kill_count = 0; kill_count < 3 && victim && !host.notice(); ++kill_count) {
        ::kill(*victim, SIGKILL);
        pid_t old = *victim;
        spin_until(
            [&] {
              if (host.notice()) return true;
              victim = web_process();
              return victim && *victim != old && eval(view, kReady) == "ready";
            },
            60s);
      }
      auto notice = host.notice();
      expect(notice.has_value(), "the window shows its notice instead of reloading again");
      if (notice) std::printf("notice: %s\n", notice->c_str());
      spin_for(2s);
      expect(!web_process(), "no new web process is started");
      expect(streams() == 1, "the send goes on until the window is closed");
      GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(host.window()));
      if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(top, 0, 0, gdk_window_get_width(top), gdk_window_get_height(top))) {
        gdk_pixbuf_save(shot, (bench->out / "window-page-gave-up.png").c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
      }

      // The notice's button loads the page once more; it finds the send still running.
      GtkWidget* again = find_button(GTK_WIDGET(host.window()), "Load the page again");
      if (expect(again && gtk_widget_is_visible(again), "the notice offers to load the page again")) {
        gtk_button_clicked(GTK_BUTTON(again));
        page_shows(view, kSendCard, kSending, 60s, "the page loaded again shows the running send");
        expect(!host.notice(), "the notice is gone");
        // The earlier ends were forgotten: one more end, within the minute of those, reloads.
        std::optional<pid_t> loaded = web_process();
        if (expect(loaded.has_value(), "the page loaded again has a web process")) {
          ::kill(*loaded, SIGKILL);
          spin_until(
              [&] {
                if (host.notice()) return true;
                auto next = web_process();
                return next && *next != *loaded && eval(view, kReady) == "ready";
              },
              60s);
          expect(!host.notice(), "an end after loading again reloads the page");
          page_shows(view, kSendCard, kSending, 60s, "and that page shows the running send");
        }
      }
    }
  close:
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<WebViewHost*>(data)->close();
          return G_SOURCE_REMOVE;
        },
        &host);
    host.run([&] { on_run_event(*state, RunEvent::Exit); });
  }
  expect(spin_until([&] { return streams() == 0; }, 20s), "closing the window ended the capture stream");
  lab.teardown();
  pulse.reset();
  fs::remove_all(bench->data_dir);
  std::fflush(stdout);
  _exit(qv::test::window_failures == 0 ? 0 : 1);
}
