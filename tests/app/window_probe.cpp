// A window for tests: the real host with a page given on the command line, the real command layer
// on a scripted engine, and a few probe_* commands that report to standard output.
//
//   app_window_probe DATA_DIR PAGE.html

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "context/context.h"
#include "host/webview_host.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "main/workers.h"

using namespace qv::shell;

namespace {

// Test program that opens the real WebView host with a page read from a file, on the real command
// layer driven by a scripted engine. Its runs only wait for their stop flag and announce when they
// end, and spawn prints its URL instead of launching anything. The handler answers the probe_*
// commands itself, for window size, title and background, delayed answers and answers held back,
// and passes every other name to dispatch_command. Every line goes to standard output through say,
// which flushes at once, so the test reading the pipe sees the order in which things happened.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs wait for their stop flag, then say so: the test reads the order.
std::shared_ptr<Engine> scripted_engine() {
  auto e = std::make_shared<Engine>();
  // Each run waits for its stop flag, then waits another 100 ms before saying it stopped. The exit
  // callback's line can only come after both stop lines if the exit path waits for the runs to
  // end.
  e->run_sender = [](const qv::sender::SenderConfig& c, qv::StopFlag stop, qv::SinkPtr sink) -> qv::Status {
    sink->event("Sending " + c.name);
    while (!stop.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    say("send stopped");
    return {};
  };
  e->run_receiver = [](const qv::receiver::ReceiverConfig&, qv::StopFlag stop, qv::SinkPtr) -> qv::Status {
    while (!stop.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    say("listen stopped");
    return {};
  };
  e->computer_name = [] { return std::string("probe"); };
  e->output_devices = [] { return std::vector<std::string>{"Speakers"}; };
  e->input_devices = [] { return std::vector<qv::InputDeviceInfo>{}; };
  e->default_output = [] { return std::optional<std::string>("Speakers"); };
  e->peer_link = [](const qv::net::IpAddr&) { return std::optional<std::string>(); };
  e->pick_send_port = [] { return uint16_t{47801}; };
  // Prints the last argument, the URL for open_url, instead of starting a process.
  e->spawn = [](const std::vector<std::string>& argv) -> qv::Status {
    say("spawn " + argv.back());
    return {};
  };
  return e;
}

}  // namespace

// Exit codes: 2 for wrong usage, 3 if the context cannot be built, 4 if the host cannot be built.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR PAGE.html\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream page_text;
  page_text << in.rdbuf();
  // page and css are static, so their bytes stay alive for the whole run whatever the asset table
  // does with the pointers it is given.
  static const std::string page = page_text.str();
  static const std::string css = "body { margin: 0; background: #161616; }";
  std::vector<Asset> assets = {
      {"/index.html", {reinterpret_cast<const unsigned char*>(page.data()), page.size()}},
      {"/style.css", {reinterpret_cast<const unsigned char*>(css.data()), css.size()}},
  };
  // Only the font entries are taken from the built-in assets; the page and the stylesheet are the
  // ones made above.
  const AssetTable built_in = AssetTable::built_in();
  for (const auto& a : built_in.entries())
    if (a.path.starts_with("/fonts/")) assets.push_back(a);

  auto context = build_app_context(AssetTable(std::move(assets)));
  if (!context) return 3;
  auto state = make_app_state();
  set_engine(*state, scripted_engine());

  // Set once the host is built; the probe commands that use it run only after that, once the page
  // is up.
  WebViewHost* host_ptr = nullptr;
  std::vector<std::pair<Responder, std::string>> held;
  // Returns true when the command was taken, and for other names whatever dispatch_command
  // returns.
  auto handler = [&](std::string_view name, const Json& args, const Responder& respond,
                     const TaskRunner& run_task) -> bool {
    if (name == "probe_report") {
      say("report " + args.value("text", std::string()));
      respond({true, nullptr});
    } else if (name == "probe_window") {
      int w = 0, h = 0;
      gtk_window_get_size(host_ptr->window(), &w, &h);
      Json reply = Json::object();
      reply["width"] = w;
      reply["height"] = h;
      reply["title"] = gtk_window_get_title(host_ptr->window());
      GdkRGBA bg{};
      webkit_web_view_get_background_color(host_ptr->web_view(), &bg);
      // Packs the background as 0xRRGGBB, rounding each channel to 0..255; a grey of 22 gives the
      // hex text 161616 that the test expects.
      reply["background"] = static_cast<int>(bg.red * 255 + 0.5) * 65536 + static_cast<int>(bg.green * 255 + 0.5) * 256 +
                            static_cast<int>(bg.blue * 255 + 0.5);
      respond({true, reply});
    } else if (name == "probe_resize") {
      gtk_window_resize(host_ptr->window(), args.value("width", 100), args.value("height", 100));
      respond({true, nullptr});
    } else if (name == "probe_later") {
      // Answers `text` after `ms` from a task worker.
      int ms = args.value("ms", 0);
      std::string text = args.value("text", std::string());
      // The responder is copied into the task, which answers from a worker thread after the delay.
      run_task([respond, ms, text] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        respond({true, text});
      });
    } else if (name == "probe_hold") {
      // Answered `text` only at the next probe_release, whatever page is shown by then.
      held.emplace_back(respond, args.value("text", std::string()));
      say("held");
    } else if (name == "probe_release") {
      // Every held call is answered now with its own text, then the list is emptied.
      for (auto& [r, text] : held) r({true, text});
      held.clear();
      respond({true, nullptr});
    } else if (name == "probe_close") {
      // The close command is answered before the window starts closing.
      respond({true, nullptr});
      host_ptr->close();
    } else {
      return dispatch_command(*state, name, args, respond, run_task);
    }
    return true;
  };
  // argv[1] becomes the host's data folder.
  auto host = WebViewHost::build(*context, handler, argv[1]);
  if (!host) {
    std::fprintf(stderr, "error while building quorvine: %s\n", host.error().text().c_str());
    return 4;
  }
  host_ptr = host->get();
  (*host)->run([&] {
    on_run_event(*state, RunEvent::Exit);
    say("exit event done");
  });
  say("loop ended");
  // Ends with code 0 without running static destructors or atexit handlers.
  _exit(0);
}
