// The window command layer and the workers, driven through dispatch_command with a scripted engine.

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "main/app_state.h"
#include "main/commands.h"
#include "main/commands_impl.h"
#include "main/workers.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

// Records what the workers were given and lets each test decide how a run behaves.
struct Script {
  // Guards every container and the order log below, because the worker threads, the engine hooks
  // and the test thread all touch them. The counter at the end is atomic instead and is read
  // without this lock.
  std::mutex mutex;
  std::vector<sender::SenderConfig> sends;
  std::vector<receiver::ReceiverConfig> listens;
  std::vector<std::vector<std::string>> spawned;  // every program the shell tried to start
  std::vector<std::string> not_installed;          // programs that fail to start
  std::vector<std::string> order;  // "send stopped", "listen stopped", "station read", ...
  std::function<Status(StatusSink&)> send_body;  // runs before waiting for stop; an error ends the run
  // What peer_link answers for any address. start_listen shows it as the listen snapshot's "link".
  std::optional<std::string> link = "Ethernet";
  // Returned by output_devices. start_listen chooses its output from this list.
  std::vector<std::string> outputs = {"Speakers"};
  // What load_station returns. It succeeds by default; setting an error here makes any start that
  // goes live fail while it reads the station.
  Result<online::OnlineSettings> station = online::OnlineSettings{"https://relay.invalid", "abcdef", std::string(32, 'k')};
  // How long a run sleeps after seeing its stop flag before it notes that it stopped. This stands
  // in for a slow wind-down, so tests can check that one stop ends before the next step starts.
  std::chrono::milliseconds stop_delay{0};
  std::atomic<int> send_stops_seen{0};  // send runs that saw their stop flag (and now wait stop_delay)

  // Appends under the mutex, so entries from different worker threads and from load_station keep
  // the order in which they happened.
  void note(std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  }
};

// Builds an engine whose hooks all report into the shared Script. Each lambda holds its own
// shared_ptr, so the Script stays alive as long as any worker still uses it.
std::shared_ptr<Engine> scripted_engine(const std::shared_ptr<Script>& s) {
  auto e = std::make_shared<Engine>();
  // Records the config, runs send_body if one is set, then waits for the stop flag, checking every
  // 2 ms. After the flag it counts the stop, sleeps stop_delay, notes "send stopped" and returns
  // success.
  e->run_sender = [s](const sender::SenderConfig& config, StopFlag stop, SinkPtr sink) -> Status {
    {
      std::lock_guard lock(s->mutex);
      s->sends.push_back(config);
    }
    if (s->send_body) {
      // An error from send_body ends the run at once. It skips the wait for stop, so nothing is
      // counted and "send stopped" never appears in order.
      if (auto r = s->send_body(*sink); !r) return r;
    }
    while (!stop.is_set()) std::this_thread::sleep_for(2ms);
    // Counted before the delay, so a test can tell when a run has begun winding down but has not
    // yet returned.
    ++s->send_stops_seen;
    std::this_thread::sleep_for(s->stop_delay);
    s->note("send stopped");
    return {};
  };
  // Same shape as run_sender, but it sends one event naming the source ("?" when there is none) as
  // soon as it starts. Tests wait until events.size() is 1 to know the listen worker is really
  // running.
  e->run_receiver = [s](const receiver::ReceiverConfig& config, StopFlag stop, SinkPtr sink) -> Status {
    {
      std::lock_guard lock(s->mutex);
      s->listens.push_back(config);
    }
    sink->event("Listening to " + config.from.value_or("?"));
    while (!stop.is_set()) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(s->stop_delay);
    s->note("listen stopped");
    return {};
  };
  // The name start_send falls back to when the given name is blank after trimming.
  e->computer_name = [] { return std::string("host-7"); };
  e->output_devices = [s] { return s->outputs; };
  e->input_devices = [] { return std::vector<InputDeviceInfo>{{"All sound on this computer", 2}, {"Mic", 1}}; };
  // No default output, so info reports default_output as null.
  e->default_output = [] { return std::optional<std::string>(); };
  // Ignores the address and answers with whatever script->link holds at that moment.
  e->peer_link = [s](const net::IpAddr&) { return s->link; };
  // Notes every read, so tests can count how often the station file was read and when, relative to
  // stops.
  e->load_station = [s]() -> Result<online::OnlineSettings> {
    s->note("station read");
    return s->station;
  };
  // A fixed port, so start_send's config can be checked against 47805.
  e->pick_send_port = [] { return uint16_t{47805}; };
  // Logs every argv the shell tries. It fails only when argv[0] is listed in not_installed, which
  // lets tests model missing desktop programs.
  e->spawn = [s](const std::vector<std::string>& argv) -> Status {
    std::lock_guard lock(s->mutex);
    s->spawned.push_back(argv);
    if (std::ranges::find(s->not_installed, argv[0]) != s->not_installed.end()) return fail("not installed");
    return {};
  };
  return e;
}

// Each test gets a fresh AppState and Script. SetUp installs the scripted engine, and TearDown
// stops all workers so no run keeps going into the next test.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { set_engine(*state, scripted_engine(script)); }
  void TearDown() override { stop_all_workers(*state); }

  // Parses the argument text as JSON and calls the command synchronously.
  CommandAnswer call(std::string_view name, const char* args = "{}") {
    return call_command(*state, name, Json::parse(args));
  }
  // Also fails the test if the poll itself is rejected.
  Json poll() {
    auto a = call("poll");
    EXPECT_TRUE(a.ok);
    return a.value;
  }
  // Polls until `pred` holds for the poll reply (at most 5 s).
  bool poll_until(const std::function<bool(const Json&)>& pred) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (pred(poll())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // run_sender records its config on its own worker thread, so start_send can return before that
  // happens. This polls until a config exists and then returns the newest one.
  sender::SenderConfig last_send() {
    EXPECT_TRUE(poll_until([&](const Json&) {
      std::lock_guard lock(script->mutex);
      return !script->sends.empty();
    }));
    std::lock_guard lock(script->mutex);
    return script->sends.back();
  }

  // A new state for each test, so no send or listen carries over between tests.
  std::shared_ptr<AppState> state = make_app_state();
  std::shared_ptr<Script> script = std::make_shared<Script>();
};

// Rejections are exact texts. Command names match only exactly, so case and trailing spaces
// matter. Missing keys, wrong JSON types and install_device on Linux each produce a fixed message.
TEST_F(Commands, HostRejectsUnknownNamesAndBadArguments) {
  struct Case {
    const char* name;
    const char* args;
    const char* rejection;
  };
  const Case cases[] = {
      {"Poll", "{}", "Command Poll not found"},
      {"poll ", "{}", "Command poll  not found"},
      {"", "{}", "Command  not found"},
      {"start_send", R"({"name":"x"})", "command start_send missing required key tone"},
      {"start_send", R"({"tone":true})", "command start_send missing required key name"},
      {"start_send", R"({"name":null,"tone":true})",
       "invalid args `name` for command `start_send`: invalid type: null, expected a string"},
      {"start_send", R"({"name":"x","tone":"yes"})",
       "invalid args `tone` for command `start_send`: invalid type: string \"yes\", expected a boolean"},
      {"start_send", R"({"name":"x","tone":true,"radio":1})",
       "invalid args `radio` for command `start_send`: invalid type: integer `1`, expected a boolean"},
      {"start_send", R"({"name":"x","device":5,"tone":true})",
       "invalid args `device` for command `start_send`: invalid type: integer `5`, expected a string"},
      {"start_listen", R"({"name":"x"})", "command start_listen missing required key addr"},
      {"start_listen", R"({"addr":[],"name":"x"})",
       "invalid args `addr` for command `start_listen`: invalid type: sequence, expected a string"},
      {"open_url", "{}", "command open_url missing required key url"},
      {"open_settings", R"({"pane":{}})",
       "invalid args `pane` for command `open_settings`: invalid type: map, expected a string"},
      {"qr_svg", R"({"text":false})",
       "invalid args `text` for command `qr_svg`: invalid type: boolean `false`, expected a string"},
      {"install_device", "{}", "Linux doesn't need this: quorvine plays into your speakers or any other sound output."},
  };
  // Each case must fail, with the message string itself as the answer's value.
  for (const auto& c : cases) {
    CommandAnswer a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.value, Json(c.rejection)) << c.name << " " << c.args;
  }
  // A rejected start never reached a body.
  std::lock_guard lock(script->mutex);
  // A rejected start never reached run_sender or run_receiver, so neither recorded a config.
  EXPECT_TRUE(script->sends.empty());
  EXPECT_TRUE(script->listens.empty());
}

// Commands whose answers do not depend on the engine. Stopping when nothing runs is still ok with
// a null value.
TEST_F(Commands, FixedReplies) {
  EXPECT_EQ(call("request_mic"), (CommandAnswer{true, true}));
  EXPECT_EQ(call("open_audio_midi_setup"), (CommandAnswer{true, nullptr}));
  EXPECT_EQ(call("stop_send"), (CommandAnswer{true, nullptr}));
  EXPECT_EQ(call("stop_listen"), (CommandAnswer{true, nullptr}));
  EXPECT_EQ(call("uninstall_device"), (CommandAnswer{true, nullptr}));
  // With nothing running, both snapshots are null, and "send" comes before "listen".
  EXPECT_EQ(poll().dump(), R"({"send":null,"listen":null})");
  // Keys the command does not read, and arguments that are not an object, are ignored.
  EXPECT_TRUE(call("poll", R"({"state":1,"app":2})").ok);
  // Text that is not JSON still reaches info, which takes no arguments.
  EXPECT_EQ(call_command_text(*state, "info", "not json").ok, true);

  // qr_svg returns the SVG markup as a JSON string.
  auto qr = call("qr_svg", R"({"text":"http://10.0.0.5:8000/"})");
  ASSERT_TRUE(qr.ok);
  EXPECT_NE(qr.value.get<std::string>().find("<svg"), std::string::npos);
}

// Every device and name field comes from the scripted engine. Version, platform, device name and
// mic state are fixed.
TEST_F(Commands, InfoReportsVersionPlatformAndDevices) {
  auto a = call("info");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["version"], "0.4.0");
  EXPECT_EQ(a.value["platform"], "linux");
  EXPECT_EQ(a.value["computer_name"], "host-7");
  EXPECT_EQ(a.value["device_name"], "quorvine");
  EXPECT_EQ(a.value["mic"], "allowed");
  EXPECT_EQ(a.value["inputs"].dump(), R"([{"name":"All sound on this computer","channels":2},{"name":"Mic","channels":1}])");
  EXPECT_EQ(a.value["outputs"].dump(), R"(["Speakers"])");
  EXPECT_TRUE(a.value.contains("default_output"));
  EXPECT_TRUE(a.value["default_output"].is_null());

  // install_kind depends only on whether APPIMAGE is set. Even an empty value counts as an
  // AppImage.
  unsetenv("APPIMAGE");
  EXPECT_EQ(call("info").value["install_kind"], "package");
  setenv("APPIMAGE", "", 1);
  EXPECT_EQ(call("info").value["install_kind"], "appimage");
  // Cleared again so later tests see a package install.
  unsetenv("APPIMAGE");
}

// Reading the name may run a program: info keeps it and reads it again only once it is 30 s old,
// on a task, answering with the kept name meanwhile.
TEST_F(Commands, InfoKeepsTheComputerNameBetweenCalls) {
  // Counts reads and numbers the names, so the answer shows which read it came from. It is shared
  // so the engine's copy of the lambda counts into the same integer.
  auto reads = std::make_shared<std::atomic<int>>(0);
  // A copy of the scripted engine with only computer_name replaced.
  auto engine = std::make_shared<Engine>(*scripted_engine(script));
  engine->computer_name = [reads] { return "host-" + std::to_string(++*reads); };
  set_engine(*state, engine);
  // Tasks handed to dispatch_command are collected here instead of run. This lets the test decide
  // when the background reread happens.
  std::vector<std::function<void()>> tasks;
  auto info_name = [&] {
    CommandAnswer answer;
    // The answer callback runs before dispatch_command returns, so the answer can be read right
    // after it.
    EXPECT_TRUE(dispatch_command(*state, "info", Json::object(), [&](CommandAnswer a) { answer = std::move(a); },
                                 [&](std::function<void()> t) { tasks.push_back(std::move(t)); }));
    return answer.value["computer_name"].get<std::string>();
  };
  // The first call reads the name once. The second uses the kept name and queues no task.
  EXPECT_EQ(info_name(), "host-1");
  EXPECT_EQ(info_name(), "host-1");
  EXPECT_EQ(*reads, 1);
  EXPECT_TRUE(tasks.empty());

  // Moves the read time back by 31 s, past the 30 s age limit, without waiting.
  state->name_read_at -= std::chrono::seconds(31);
  // Both stale calls still answer with the kept name. Only the first of them queues a reread.
  EXPECT_EQ(info_name(), "host-1");
  EXPECT_EQ(info_name(), "host-1");
  ASSERT_EQ(tasks.size(), 1u) << "one reading at a time";
  // Running the queued task performs the second read, and info then answers with its result.
  tasks[0]();
  EXPECT_EQ(info_name(), "host-2");
  EXPECT_EQ(*reads, 2);
}

// The name is trimmed, including tabs and U+3000; if nothing is left, the computer name is used.
// tone true means 440 Hz. The radio port is 8000 unless radio is false, and a JSON null counts as
// absent. The title is "Test tone", else the device, else "Default input".
TEST_F(Commands, StartSendFillsTheSenderConfig) {
  struct Case {
    const char* args;
    const char* name;
    const char* title;
    std::optional<std::string> device;
    std::optional<std::string> channels;
    std::optional<float> tone;
    std::optional<uint16_t> radio_port;
    bool online;
  };
  const Case cases[] = {
      {R"({"name":"  Studio \t","tone":true,"device":"Mic"})", "Studio", "Test tone", "Mic", {}, 440.0f, 8000, false},
      {R"({"name":"","tone":false})", "host-7", "Default input", {}, {}, {}, 8000, false},
      {R"({"name":" \u3000 ","tone":false,"device":"Line In","channels":"3-4","radio":false})", "host-7",
       "Line In", "Line In", "3-4", {}, {}, false},
      {R"({"name":"A","tone":false,"device":null,"channels":null,"radio":null,"online":null})", "A",
       "Default input", {}, {}, {}, 8000, false},
      {R"({"name":"A","tone":true,"radio":true,"online":true})", "A", "Test tone", {}, {}, 440.0f, 8000, true},
  };
  for (const auto& c : cases) {
    {
      // Cleared so that last_send waits for this case's config and cannot return the previous one.
      std::lock_guard lock(script->mutex);
      script->sends.clear();
    }
    ASSERT_EQ(call("start_send", c.args), (CommandAnswer{true, nullptr})) << c.args;
    sender::SenderConfig cfg = last_send();
    EXPECT_EQ(cfg.name, c.name) << c.args;
    EXPECT_EQ(cfg.device, c.device) << c.args;
    EXPECT_EQ(cfg.channels, c.channels) << c.args;
    EXPECT_EQ(cfg.tone_hz, c.tone) << c.args;
    EXPECT_EQ(cfg.radio_port, c.radio_port) << c.args;
    EXPECT_EQ(cfg.online.has_value(), c.online) << c.args;
    // These three fields are the same in every case: 128 frames, the port from pick_send_port, and
    // 24-bit samples.
    EXPECT_EQ(cfg.max_frames, 128u);
    EXPECT_EQ(cfg.port, 47805);
    EXPECT_EQ(cfg.format, protocol::SampleFormat::S24);
    Json send = poll()["send"];
    EXPECT_EQ(send["title"], c.title) << c.args;
    // A send has no peer address and no link.
    EXPECT_TRUE(send["addr"].is_null());
    EXPECT_TRUE(send["link"].is_null());
    EXPECT_EQ(send["running"], true);
    // What a page loaded later draws the send from: a tone names no input.
    EXPECT_EQ(send["device"], c.tone ? Json(nullptr) : c.device ? Json(*c.device) : Json(nullptr)) << c.args;
    EXPECT_EQ(send["channels"], c.tone ? Json(nullptr) : c.channels ? Json(*c.channels) : Json(nullptr)) << c.args;
  }
  // The station file is only read when going live.
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(std::count(script->order.begin(), script->order.end(), "station read"), 1);
}

// A second start_send stops the running sender before it reads the station. The station then
// fails, so no new run starts and the send snapshot goes null.
TEST_F(Commands, ReplacingStopsTheOldSenderFirstEvenWhenTheNewStartFails) {
  script->stop_delay = 50ms;  // a slow wind-down must still end before anything new is looked at
  ASSERT_TRUE(call("start_send", R"({"name":"one","tone":true})").ok);
  last_send();
  // The answer shows the context before the cause, joined by ": ", behind "Couldn't set up going
  // live: ".
  script->station = fail(Error("permission denied").context("could not save the station file"));
  auto a = call("start_send", R"({"name":"two","tone":true,"online":true})");
  EXPECT_EQ(a, (CommandAnswer{false, "Couldn't set up going live: could not save the station file: permission denied"}));
  {
    std::lock_guard lock(script->mutex);
    // Exactly two entries: the 50 ms wind-down finished before the station was read, and no second
    // run was ever started.
    ASSERT_EQ(script->order.size(), 2u);
    EXPECT_EQ(script->order[0], "send stopped");
    EXPECT_EQ(script->order[1], "station read");
    EXPECT_EQ(script->sends.size(), 1u);
  }
  EXPECT_TRUE(poll()["send"].is_null());
}

// The body sends one event and one update and then returns an error. That ends the run without
// waiting for stop, so the snapshot shows the run as no longer running, with every value it last
// reported.
TEST_F(Commands, SnapshotFollowsTheRunAndAFailedRunStaysVisible) {
  script->send_body = [](StatusSink& sink) -> Status {
    LiveStats stats;
    // A NaN level is reported as JSON null, as the levels check below shows.
    stats.levels = {0.5f, std::numeric_limits<float>::quiet_NaN()};
    stats.level = 0.5f;
    stats.stream = protocol::StreamFormat{48000, 2, protocol::SampleFormat::S24};
    stats.online = OnlineState::live();
    stats.radio_url = "http://10.0.0.5:8000";
    stats.listeners = 2;
    sink.event("Sending \"A\"");
    sink.update("status 1", stats);
    return fail(Error("Device unavailable").context("could not open the capture device"));
  };
  ASSERT_TRUE(call("start_send", R"({"name":"A","tone":false})").ok);
  ASSERT_TRUE(poll_until([](const Json& p) { return !p["send"].is_null() && p["send"]["running"] == false; }));
  Json send = poll()["send"];
  // Context first, then the cause.
  EXPECT_EQ(send["error"], "could not open the capture device: Device unavailable");
  EXPECT_EQ(send["line"], "status 1");
  EXPECT_EQ(send["levels"].dump(), "[0.5,null]");
  EXPECT_EQ(send["level"].dump(), "0.5");
  // 48000 Hz, 2 channels and S24 are written as "48 kHz · 2 ch · 24-bit".
  EXPECT_EQ(send["stream"], "48 kHz · 2 ch · 24-bit");
  EXPECT_EQ(send["online_state"], "live");
  EXPECT_TRUE(send["online_problem"].is_null());
  EXPECT_EQ(send["radio_url"], "http://10.0.0.5:8000");
  EXPECT_EQ(send["listeners"], 2);
  EXPECT_EQ(send["events"].dump(), R"(["Sending \"A\""])");
  // It stays until stopped.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(poll()["send"].is_null());
  EXPECT_EQ(call("stop_send"), (CommandAnswer{true, nullptr}));
  EXPECT_TRUE(poll()["send"].is_null());
}

// A run that throws never reports that it ended, so the snapshot keeps running true with no error.
TEST_F(Commands, ARunThatThrowsKeepsShowingAsRunning) {
  script->send_body = [](StatusSink& sink) -> Status {
    sink.update("last", LiveStats{});
    throw std::runtime_error("engine fault");
  };
  ASSERT_TRUE(call("start_send", R"({"name":"A","tone":true})").ok);
  // Waits until the update sent before the throw is visible.
  ASSERT_TRUE(poll_until([](const Json& p) { return p["send"]["line"] == "last"; }));
  std::this_thread::sleep_for(30ms);
  Json send = poll()["send"];
  EXPECT_EQ(send["running"], true);
  EXPECT_TRUE(send["error"].is_null());
  EXPECT_TRUE(call("stop_send").ok);  // the join ignores how the thread ended
}

// Among outputs differing only in case, the exact lowercase "quorvine" is chosen. A listen keeps
// its name untrimmed, unlike a send, and sets no latency.
TEST_F(Commands, StartListenPicksTheQuorvineOutputAndAsksForTheLink) {
  script->outputs = {"Speakers", "Quorvine", "quorvine"};
  ASSERT_EQ(call("start_listen", R"({"addr":"10.0.0.5:47801","name":" Desk ","device":null})"),
            (CommandAnswer{true, nullptr}));
  // The link thread and the worker run side by side: wait for both.
  ASSERT_TRUE(poll_until(
      [](const Json& p) { return p["listen"]["link"] == "Ethernet" && p["listen"]["events"].size() == 1; }));
  Json listen = poll()["listen"];
  EXPECT_EQ(listen["title"], " Desk ");
  EXPECT_EQ(listen["addr"], "10.0.0.5:47801");
  EXPECT_EQ(listen["device"], "quorvine");  // the output chosen for it, not the one asked for
  EXPECT_TRUE(listen["channels"].is_null());
  {
    std::lock_guard lock(script->mutex);
    ASSERT_EQ(script->listens.size(), 1u);
    EXPECT_EQ(script->listens[0].from, "10.0.0.5:47801");
    EXPECT_EQ(script->listens[0].name, " Desk ");
    EXPECT_EQ(script->listens[0].device, "quorvine");
    EXPECT_FALSE(script->listens[0].latency_ms);
  }

  // Only another letter case: the default output. No port: no link thread.
  script->outputs = {"QUORVINE"};
  ASSERT_TRUE(call("start_listen", R"({"addr":"10.0.0.5","name":""})").ok);
  ASSERT_TRUE(poll_until([](const Json& p) { return p["listen"]["events"].size() == 1; }));
  std::this_thread::sleep_for(30ms);
  listen = poll()["listen"];
  EXPECT_TRUE(listen["link"].is_null());
  EXPECT_EQ(listen["title"], "");
  // A device of null in the snapshot means the default output.
  EXPECT_TRUE(listen["device"].is_null());  // the default output
  {
    std::lock_guard lock(script->mutex);
    ASSERT_EQ(script->listens.size(), 2u);
    EXPECT_FALSE(script->listens[1].device);
    EXPECT_EQ(std::count(script->order.begin(), script->order.end(), "listen stopped"), 1);
  }

  // A named output is played into and reported as asked.
  ASSERT_TRUE(call("start_listen", R"({"addr":"10.0.0.5","name":"","device":"Headphones"})").ok);
  EXPECT_EQ(poll()["listen"]["device"], "Headphones");
}

// Run once for uninstall_device and once for the exit run event, which the empty name stands for.
// Both must stop listen fully before send. With equal 30 ms wind-downs, stopping both at the same
// time could note them in either order.
TEST_F(Commands, ExitAndUninstallStopListenCompletelyBeforeSend) {
  script->stop_delay = 30ms;
  for (const char* cmd : {"uninstall_device", ""}) {
    ASSERT_TRUE(call("start_send", R"({"name":"A","tone":true})").ok);
    ASSERT_TRUE(call("start_listen", R"({"addr":"x","name":"y"})").ok);
    ASSERT_TRUE(poll_until([](const Json& p) { return p["listen"]["events"].size() == 1; }));
    {
      std::lock_guard lock(script->mutex);
      // Cleared after both runs are up, so only the two stop entries are left to compare.
      script->order.clear();
    }
    if (*cmd)
      EXPECT_EQ(call(cmd), (CommandAnswer{true, nullptr}));
    else
      on_run_event(*state, RunEvent::Exit);
    EXPECT_EQ(poll().dump(), R"({"send":null,"listen":null})");
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->order, (std::vector<std::string>{"listen stopped", "send stopped"})) << cmd;
  }
}

// The 300 ms wind-down keeps the replaced run's join slow. The restart runs on its own thread, so
// poll can be called while the join is still going on.
TEST_F(Commands, PollWaitsWhileAStartJoinsASlowWorker) {
  script->stop_delay = 300ms;
  ASSERT_TRUE(call("start_send", R"({"name":"A","tone":true})").ok);
  last_send();
  std::thread restart([&] { EXPECT_TRUE(call_command(*state, "start_send", Json::parse(R"({"name":"B","tone":true})")).ok); });
  // Once the old run has seen its stop flag, the restart is inside its join.
  for (auto end = std::chrono::steady_clock::now() + 10s; script->send_stops_seen == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(script->send_stops_seen, 1);
  // This poll blocks until the restart's join ends. So the old run has already noted its stop, and
  // the new run shows as running.
  Json send = poll()["send"];  // waits for the join, then sees the new activity
  {
    std::lock_guard lock(script->mutex);
    // The new run is still going, so only the old one's stop is logged.
    EXPECT_EQ(script->order, std::vector<std::string>{"send stopped"}) << "poll answered before the old run was joined";
  }
  restart.join();
  EXPECT_EQ(send["running"], true);
}

TEST_F(Commands, OpenUrlAndSettingsStartOnlyWhatTheyMayOpen) {
  using Argv = std::vector<std::string>;
  struct Case {
    const char* cmd;
    const char* args;
    std::vector<std::string> not_installed;
    std::vector<Argv> tried;  // in order; the last one started unless it is not installed
  };
  const Case cases[] = {
      // One argument, exactly as given: no shell ever sees it.
      {"open_url", R"({"url":"https://example.invalid/a b?c=d;e"})", {}, {{"xdg-open", "https://example.invalid/a b?c=d;e"}}},
      {"open_url", R"({"url":"http://"})", {}, {{"xdg-open", "http://"}}},
      {"open_url", R"({"url":"http://x.invalid"})", {"xdg-open"}, {{"xdg-open", "http://x.invalid"}}},
      {"open_url", R"({"url":"HTTP://example.invalid"})", {}, {}},
      {"open_url", R"({"url":"file:///etc/passwd"})", {}, {}},
      {"open_url", R"j({"url":"javascript:alert(1)"})j", {}, {}},
      {"open_url", R"({"url":" https://x.invalid"})", {}, {}},
      {"open_url", R"({"url":"ms-settings:sound"})", {}, {}},
      // The desktop's settings programs, the first that starts.
      {"open_settings", R"({"pane":"sound"})", {}, {{"gnome-control-center", "sound"}}},
      {"open_settings", R"({"pane":"microphone"})", {"gnome-control-center"},
       {{"gnome-control-center", "privacy"}, {"systemsettings", "kcm_pulseaudio"}}},
      {"open_settings", R"({"pane":"sound"})", {"gnome-control-center", "systemsettings", "pavucontrol"},
       {{"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}, {"pavucontrol"}}},
      {"open_settings", R"({"pane":"security"})", {}, {}},
      {"open_settings", R"({"pane":""})", {}, {}},
      {"open_settings", R"({"pane":"Sound"})", {}, {}},
  };
  for (const auto& c : cases) {
    {
      // Resets the spawn log and sets which programs this case treats as missing.
      std::lock_guard lock(script->mutex);
      script->spawned.clear();
      script->not_installed = c.not_installed;
    }
    EXPECT_EQ(call(c.cmd, c.args), (CommandAnswer{true, nullptr})) << c.args;
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->spawned, c.tried) << c.args;
  }
}

// explorer_commands lists the candidates in order: a link goes to xdg-open, and an ms-settings
// page maps to desktop programs. The microphone page ends with pavucontrol on tab 4. An unknown
// page gives no commands.
TEST(Explorer, LinksGoToXdgOpenSettingsPagesToTheDesktopsPrograms) {
  using Argv = std::vector<std::string>;
  EXPECT_EQ(explorer_commands("https://a.invalid/?q=1 2"), (std::vector<Argv>{{"xdg-open", "https://a.invalid/?q=1 2"}}));
  EXPECT_EQ(explorer_commands("ms-settings:sound").front(), (Argv{"gnome-control-center", "sound"}));
  EXPECT_EQ(explorer_commands("ms-settings:privacy-microphone").back(), (Argv{"pavucontrol", "--tab=4"}));
  EXPECT_TRUE(explorer_commands("ms-settings:display").empty());
}

// Picks the first free odd port from 47801 to 47839, 20 ports in all. With 47801 and 47803 held,
// the pick is 47805; 47807 being held does not matter. Once all 20 are held, it falls back to
// 47801.
TEST(PickSendPort, FirstFreeOddPortElse47801) {
  // In a network namespace of its own, so holding the ports disturbs no other test.
  std::optional<std::string> skipped;
  // unshare moves only the calling thread into the new namespace. Doing it on a thread that then
  // ends leaves the rest of the test process in its own namespace.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = "needs a network namespace of its own (root)";
      return;
    }
    std::vector<int> held;
    auto hold = [&](uint16_t port) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
      held.push_back(fd);
    };
    EXPECT_EQ(pick_send_port(), 47801);
    hold(47801);
    hold(47803);
    hold(47807);
    EXPECT_EQ(pick_send_port(), 47805);
    // Together with 47801 and 47803 this holds every odd port from 47801 to 47839. 47807 is
    // skipped because it is already held.
    for (uint16_t p = 47805; p <= 47839; p += 2)
      if (p != 47807) hold(p);
    EXPECT_EQ(pick_send_port(), 47801);  // all 20 taken
    for (int fd : held) ::close(fd);
  }).join();
  // The skip is reported from the test's own thread after the join, since GTEST_SKIP has to run in
  // the test body.
  if (skipped) GTEST_SKIP() << *skipped;
}

// The opener waits for the go file, at most 3000 rounds of 0.01 s. It then writes the argument
// count and the first argument to a temporary file and renames it, so the reader never sees a
// half-written file.
TEST(SpawnDetached, OneArgumentNoShellNotWaitedFor) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qv-spawn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path script = dir / "opener";
  fs::path out = dir / "args";
  fs::path go = dir / "go";
  // The opener ends only once the test lets it (or after 30 s): a caller that waited for it could
  // not return before that, however loaded the machine.
  std::ofstream(script) << "#!/bin/sh\ni=0\nwhile [ ! -e " << go.string()
                        << " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\nprintf '%s\\n' \"$#\" \"$1\" > "
                        << out.string() << ".tmp\nmv " << out.string() << ".tmp " << out.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  // Full of shell metacharacters: if a shell ever parsed it, the $(touch …) would create the
  // "pwned" file.
  std::string url = "https://example.invalid/a b;$(touch " + (dir / "pwned").string() + ")&x='1'";

  std::atomic<bool> returned{false};
  Status started;
  // spawn_detached runs on a thread so the test can see whether it returns while the opener is
  // still waiting.
  std::thread caller([&] {
    started = spawn_detached({script.string(), url});
    returned = true;
  });
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && !returned;)
    std::this_thread::sleep_for(10ms);
  const bool not_waited_for = returned.load();
  // Releases the opener whether or not the call returned.
  std::ofstream(go.string()) << "";
  caller.join();
  EXPECT_TRUE(not_waited_for) << "spawn_detached waited for the program to end";
  EXPECT_TRUE(started.has_value());
  // The args file only appears through the rename, so once it exists it is complete.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && !fs::exists(out);)
    std::this_thread::sleep_for(20ms);
  std::ifstream in(out);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  // Exactly one argument arrived, byte for byte, and nothing was run by a shell.
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, url);
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  // A missing program fails at once. The error text includes the path and the system's errno
  // message with its number.
  auto missing = spawn_detached({(dir / "missing-program").string(), "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "can't start " + (dir / "missing-program").string() + ": No such file or directory (os error 2)");
  // An empty argv is a failure.
  EXPECT_FALSE(spawn_detached({}));
  fs::remove_all(dir);
}

// this_computer is true for any 127.x address or any address in the local list. ::1 is not
// counted. An IPv6 address is written in brackets, and the name passes through unescaped.
TEST(ToSenderEntry, ThisComputerByLoopbackOrLocalAddress) {
  auto sender = [](const char* ip, uint16_t port) {
    net::DiscoveredSender s;
    s.announce.name = "Desk <b>";
    s.announce.format = protocol::StreamFormat{44100, 1, protocol::SampleFormat::S16};
    s.addr = net::SocketAddr{*net::IpAddr::parse(ip), port};
    return s;
  };
  std::vector<net::IpAddr> local = {*net::IpAddr::parse("10.1.2.3")};
  SenderEntry e = to_sender_entry(sender("127.4.5.6", 47803), local);
  EXPECT_EQ(e.name, "Desk <b>");
  EXPECT_EQ(e.addr, "127.4.5.6:47803");
  EXPECT_EQ(e.ip, "127.4.5.6");
  EXPECT_EQ(e.format, "44.1 kHz · 1 ch · 16-bit");
  EXPECT_TRUE(e.this_computer);
  EXPECT_TRUE(to_sender_entry(sender("10.1.2.3", 47801), local).this_computer);
  EXPECT_FALSE(to_sender_entry(sender("10.1.2.4", 47801), local).this_computer);
  EXPECT_EQ(to_sender_entry(sender("fe80::1", 5000), local).addr, "[fe80::1]:5000");
  EXPECT_FALSE(to_sender_entry(sender("::1", 5000), local).this_computer);
}

}  // namespace
}  // namespace qv::shell
