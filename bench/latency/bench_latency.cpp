// Glass-to-glass latency, dropouts and CPU of a real sender and a real receiver in two lab hosts on
// one private sound server (see latency.h for the set-up). Run by hand, as root:
//
//   build/bench/latency/bench_latency [--minutes N] [--fixed MS] [--window S] [--no-floor] [--verbose]
//
// It measures the sound server's own floor (module-loopback), then the automatic target for its
// first window after playback starts and for the last window before N minutes, then the fixed
// target; for each: glass-to-glass median/p10/p90, clicks heard, dropouts, the receiver's underruns,
// skips and output glitches, the longest gaps between datagrams, the target, and CPU per side and per
// thread.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "core/clock.h"
#include "latency.h"
#include "support/lab.h"
#include "support/pulse_server.h"

extern char** environ;

namespace qv::bench {
namespace {

using namespace std::chrono_literals;

struct Options {
  int minutes = 5;
  float fixed_ms = 20;
  int window_s = 30;
  bool floor = true;
  bool verbose = false;
};

// This program's path, so that the children show under its name.
std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

// Set by SIGINT or SIGTERM: the bench stops measuring, cleans up and prints what it has.
std::atomic<bool> g_interrupted{false};

// Sleeps `d`, or less when interrupted; false when interrupted.
bool pause_for(Clock::duration d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (g_interrupted.load()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 100ms));
  }
  return !g_interrupted.load();
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The receiver's counters as its status line shows them.
struct RxCounters {
  uint64_t lost = 0, late = 0, underruns = 0, skips = 0, overflows = 0, resyncs = 0, glitches = 0;
};

uint64_t field(const std::string& line, const char* name) {
  const auto at = line.find(std::string(name) + " ");
  if (at == std::string::npos) return 0;
  return std::strtoull(line.c_str() + at + std::strlen(name) + 1, nullptr, 10);
}

// A child process of this program (a role), its standard input held open (closing it stops the
// role) and its standard output read line by line.
class Child {
 public:
  static std::unique_ptr<Child> start(const std::string& label, const std::vector<std::string>& args,
                                      Clock::time_point t0, bool verbose) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all = {self_path()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return nullptr;
    }
    std::unique_ptr<Child> c(new Child());
    c->label_ = label;
    c->pid_ = pid;
    c->in_ = in[1];
    c->out_ = out[0];
    c->t0_ = t0;
    c->verbose_ = verbose;
    c->reader_ = std::thread([p = c.get()] { p->read_lines(); });
    return c;
  }

  ~Child() { stop(); }

  void stop() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      const auto end = Clock::now() + 5s;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // User and system CPU seconds of the whole process so far.
  double cpu_seconds() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid_));
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string v;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> v; ++i) {
      if (i == 14) utime = std::stoull(v);
      if (i == 15) stime = std::stoull(v);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // Per thread: its name, CPU time on the clock (ns) and context switches, voluntary or not.
  struct ThreadTimes {
    std::string name;
    uint64_t cpu_ns = 0;
    uint64_t switches = 0;
  };
  std::map<pid_t, ThreadTimes> thread_times() const {
    std::map<pid_t, ThreadTimes> out;
    const std::string dir = fmt::format("/proc/{}/task", pid_);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const pid_t tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
      ThreadTimes t;
      std::ifstream comm(entry.path() / "comm");
      std::getline(comm, t.name);
      // The role's main thread is the run's own thread.
      if (tid == pid_) t.name = "run";
      std::ifstream sched(entry.path() / "schedstat");
      if (!(sched >> t.cpu_ns)) continue;
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) {
          t.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
      }
      out[tid] = t;
    }
    return out;
  }

  bool playing() const {
    std::lock_guard lock(mutex_);
    return last_line_.rfind("● playing", 0) == 0;
  }
  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  RxCounters counters() const {
    std::lock_guard lock(mutex_);
    const std::string& l = last_line_;
    return {field(l, "lost"), field(l, "late"), field(l, "underruns"), field(l, "skips"),
            field(l, "overflows"), field(l, "resyncs"), field(l, "glitches")};
  }
  float target_ms() const {
    std::lock_guard lock(mutex_);
    return target_ms_;
  }
  // Per status interval: the time (s since t0), the longest gap between datagrams and the target.
  struct Sample {
    double t;
    double gap_ms;
    float target_ms;
  };
  std::vector<Sample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::vector<std::pair<double, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_playing(std::chrono::seconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (playing()) return true;
      if (failure()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return playing();
  }

 private:
  Child() = default;

  void read_lines() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        handle(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
  }

  void handle(const std::string& line) {
    const double t = seconds_since(t0_);
    std::lock_guard lock(mutex_);
    if (line.rfind("S ", 0) == 0) {
      char* end = nullptr;
      target_ms_ = std::strtof(line.c_str() + 2, &end);
      last_line_ = std::string(end + 1);
      static const std::regex gap("gap (\\d+) ms");
      std::smatch m;
      if (std::regex_search(last_line_, m, gap)) samples_.push_back({t, std::stod(m[1]), target_ms_});
    } else if (line.rfind("E ", 0) == 0) {
      events_.emplace_back(t, line.substr(2));
      if (verbose_) fmt::print("  [{:7.1f} s] {}: {}\n", t, label_, line.substr(2));
    } else if (line.rfind("F ", 0) == 0) {
      failure_ = line.substr(2);
      fmt::print(stderr, "bench: the {} failed: {}\n", label_, line.substr(2));
    }
  }

  std::string label_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  Clock::time_point t0_;
  bool verbose_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string last_line_;
  float target_ms_ = 0;
  std::optional<std::string> failure_;
  std::vector<Sample> samples_;
  std::vector<std::pair<double, std::string>> events_;
};

// The 1-minute load average: the machine is shared, and every figure depends on it.
std::string load1() {
  std::ifstream f("/proc/loadavg");
  std::string a;
  f >> a;
  return a;
}

struct Row {
  std::string setting;
  size_t sent = 0;
  std::vector<double> delays;
  std::vector<Dropout> dropouts;
  std::optional<RxCounters> counters;  // the receiver's, over the window
  double max_gap = -1, p99_gap = -1;   // ms, from the receiver's status lines
  std::string target;
  double sender_cpu = -1, receiver_cpu = -1;  // % of one core
  std::string sender_threads, receiver_threads;  // the same per thread, with wake-ups per second
  std::string load;                           // the machine's 1-minute load average at the window's end
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// "name cpu % (switches/s)" for each thread of a process that ran in the window, busiest first.
std::string threads_text(const std::map<pid_t, Child::ThreadTimes>& a, const std::map<pid_t, Child::ThreadTimes>& b,
                         double wall) {
  std::vector<std::tuple<double, double, std::string>> rows;
  for (const auto& [tid, t1] : b) {
    const auto it = a.find(tid);
    if (it == a.end()) continue;
    const double cpu = 100.0 * static_cast<double>(t1.cpu_ns - it->second.cpu_ns) / 1e9 / wall;
    const double per_s = static_cast<double>(t1.switches - it->second.switches) / wall;
    if (cpu >= 0.005) rows.emplace_back(cpu, per_s, t1.name);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return std::get<0>(x) > std::get<0>(y); });
  std::string text;
  for (const auto& [cpu, per_s, name] : rows) {
    text += fmt::format("{}{} {:.2f} % ({:.0f}/s)", text.empty() ? "" : ", ", name, cpu, per_s);
  }
  return text;
}

// One measurement window: waits `length`, then reads what happened in it.
Row measure(const std::string& setting, Analyzer& analyzer, std::chrono::seconds length, const Child* snd,
            const Child* rcv, Clock::time_point t0) {
  Row row;
  row.setting = setting;
  const uint64_t f0 = analyzer.frames();
  const double t_start = seconds_since(t0);
  const double s0 = snd ? snd->cpu_seconds() : 0, r0 = rcv ? rcv->cpu_seconds() : 0;
  const auto st0 = snd ? snd->thread_times() : std::map<pid_t, Child::ThreadTimes>{};
  const auto rt0 = rcv ? rcv->thread_times() : std::map<pid_t, Child::ThreadTimes>{};
  const RxCounters c0 = rcv ? rcv->counters() : RxCounters{};
  const float target0 = rcv ? rcv->target_ms() : 0;
  pause_for(length);
  const uint64_t f1 = analyzer.frames();
  const double wall = seconds_since(t0) - t_start;
  if (snd) row.sender_cpu = 100.0 * (snd->cpu_seconds() - s0) / wall;
  if (rcv) row.receiver_cpu = 100.0 * (rcv->cpu_seconds() - r0) / wall;
  if (snd) row.sender_threads = threads_text(st0, snd->thread_times(), wall);
  if (rcv) row.receiver_threads = threads_text(rt0, rcv->thread_times(), wall);
  row.load = load1();
  const double t_end = seconds_since(t0);
  if (rcv) {
    const RxCounters c1 = rcv->counters();
    row.counters = RxCounters{c1.lost - c0.lost, c1.late - c0.late, c1.underruns - c0.underruns,
                              c1.skips - c0.skips, c1.overflows - c0.overflows, c1.resyncs - c0.resyncs,
                              c1.glitches - c0.glitches};
    std::vector<double> gaps;
    for (const auto& s : rcv->samples())
      if (s.t >= t_start && s.t < t_end) gaps.push_back(s.gap_ms);
    if (!gaps.empty()) {
      row.max_gap = *std::max_element(gaps.begin(), gaps.end());
      row.p99_gap = percentile(gaps, 0.99);
    }
    const float target1 = rcv->target_ms();
    row.target = std::lround(target0) == std::lround(target1) ? fmt::format("{:.0f} ms", target1)
                                                              : fmt::format("{:.0f}→{:.0f} ms", target0, target1);
  }
  // The last clicks of the window are correlated up to half a second after it.
  std::this_thread::sleep_for(1s);
  row.sent = analyzer.sent(f0, f1);
  for (const auto& r : analyzer.heard(f0, f1)) row.delays.push_back(r.delay_ms);
  row.dropouts = analyzer.dropouts(f0, f1);
  return row;
}

std::string cpu_text(double v) { return v < 0 ? "–" : fmt::format("{:.1f} %", v); }

void print_row(const Row& r) {
  std::string rx = "–";
  if (r.counters) {
    rx = fmt::format("{} / {} / {}", r.counters->underruns, r.counters->skips, r.counters->glitches);
  }
  std::string gaps = r.max_gap < 0 ? "–" : fmt::format("{:.0f} / {:.0f} ms", r.p99_gap, r.max_gap);
  double dropout_ms = 0;
  for (const auto& d : r.dropouts) dropout_ms += d.length_ms;
  fmt::print("| {:<30} | {:>6.1f} | {:>6.1f} | {:>6.1f} | {:>3}/{:<3} | {:>3} ({:>5.0f} ms) | {:<13} | {:<13} | {:<11} "
             "| {:>7} | {:>7} | {:>5} |\n",
             r.setting, percentile(r.delays, 0.5), percentile(r.delays, 0.1), percentile(r.delays, 0.9),
             r.delays.size(), r.sent, r.dropouts.size(), dropout_ms, rx, gaps, r.target.empty() ? "–" : r.target,
             cpu_text(r.sender_cpu), cpu_text(r.receiver_cpu), r.load);
}

void print_table(const std::vector<Row>& rows) {
  fmt::print("\n| {:<30} | {:>6} | {:>6} | {:>6} | {:^7} | {:^15} | {:<13} | {:<13} | {:<11} | {:>7} | {:>7} | {:>5} |\n",
             "setting", "median", "p10", "p90", "clicks", "dropouts", "und/skip/glit", "gap p99/max", "target",
             "sender", "recv", "load");
  fmt::print("|{:-<32}|{:->8}|{:->8}|{:->8}|{:-^9}|{:-^17}|{:-<15}|{:-<15}|{:-<13}|{:->9}|{:->9}|{:->7}|\n", "", "",
             "", "", "", "", "", "", "", "", "", "");
  for (const auto& r : rows) print_row(r);
  fmt::print("glass-to-glass in ms; clicks heard/sent; dropouts = silences heard in the tone; und/skip/glit = the\n"
             "receiver's underruns, skips and output glitches; gap = longest time between two datagrams per status\n"
             "interval (99th percentile / maximum); CPU in % of one core per process; load = the machine's 1-minute\n"
             "load average at the window's end.\n");
  fmt::print("\nCPU per thread in % of one core (context switches per second, each one a wake-up or a preemption):\n");
  for (const auto& r : rows) {
    if (r.sender_threads.empty() && r.receiver_threads.empty()) continue;
    fmt::print("  {}\n    sender:   {}\n    receiver: {}\n", r.setting, r.sender_threads, r.receiver_threads);
  }
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return fmt::format("{} {} {} ({} cores)", a, b, c, std::thread::hardware_concurrency());
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench: {}\n", what);
  std::exit(1);
}

template <class T>
T need(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text()));
  return std::move(*r);
}

// The worst gap of every 120 s the automatic target looks back on, from the status samples.
void print_target_timeline(const Child& rcv, double t_play) {
  const auto samples = rcv.samples();
  fmt::print("\nautomatic target over time (s after playback started: target, worst gap in the 120 s before):\n");
  std::string line;
  for (double at = 0;; at += 30) {
    const Child::Sample* last = nullptr;
    double worst = 0;
    for (const auto& s : samples) {
      if (s.t - t_play > at) break;
      last = &s;
      if (s.t - t_play > at - 120) worst = std::max(worst, s.gap_ms);
    }
    if (!last || (!samples.empty() && samples.back().t - t_play < at)) break;
    line += fmt::format("  {:>4.0f} s: {:>3.0f} ms ({:.0f})", at, last->target_ms, worst);
    if (line.size() > 90) {
      fmt::print("{}\n", line);
      line.clear();
    }
  }
  if (!line.empty()) fmt::print("{}\n", line);
  for (const auto& [t, e] : rcv.events())
    if (e.rfind("▲", 0) == 0 || e.rfind("▼", 0) == 0) fmt::print("  {:7.1f} s  {}\n", t - t_play, e);
}

int parent(const Options& opt) {
  if (::geteuid() != 0) die("needs root (network namespaces and a private sound server)");
  const auto t0 = Clock::now();
  fmt::print("bench_latency: load {} at start\n", loadavg());

  auto pulse = need(test::PulseServer::start(test::PulseServerOptions{.realtime = true, .shared_memory = true}), "sound server");
  need(pulse->load_module("module-null-sink",
                          {"sink_name=mix", "format=s16le", "rate=48000", "channels=4",
                           "channel_map=front-left,front-right,rear-left,rear-right",
                           "sink_properties='device.description=\"mix\"'"}),
       "sink mix");
  for (auto [name, channels] : {std::pair{"src", "rear-left,rear-right"}, std::pair{"out", "front-left,front-right"}}) {
    need(pulse->load_module("module-remap-sink",
                            {fmt::format("sink_name={}", name), "master=mix", "channels=2",
                             fmt::format("master_channel_map={}", channels), "channel_map=front-left,front-right",
                             "remix=no", fmt::format("sink_properties='device.description=\"{}\"'", name)}),
         "remap sink");
  }
  if (auto s = pulse->set_default_sink("src"); !s) die(s.error().text());

  Analyzer analyzer;
  auto recorder = need(Recorder::start("mix.monitor", analyzer), "recording");
  auto feed = need(Feed::start("src"), "click feed");
  // An idle null sink sleeps in long blocks; a suspend and resume restarts its clock at once.
  (void)pulse->pactl({"suspend-sink", "mix", "1"});
  (void)pulse->pactl({"suspend-sink", "mix", "0"});
  std::this_thread::sleep_for(2s);

  lab::Lab lab;
  auto& snd = lab.add_host("snd");
  auto& rcv = lab.add_host("rcv");
  lab.link(snd, rcv);
  const std::string from = snd.address() + ":47801";

  std::vector<Row> rows;
  const auto window = std::chrono::seconds(opt.window_s);

  if (opt.floor) {
    const uint32_t loop =
        need(pulse->load_module("module-loopback", {"source=src.monitor", "sink=out", "latency_msec=1"}), "loopback");
    std::this_thread::sleep_for(3s);
    analyzer.expect_audio(true);
    rows.push_back(measure("sound-server floor (loopback)", analyzer, std::min(window, 10s), nullptr, nullptr, t0));
    analyzer.expect_audio(false);
    (void)pulse->unload_module(loop);
    print_row(rows.back());
  }

  auto sender = Child::start("sender", {"--role", "sender", "--netns", snd.netns}, t0, opt.verbose);
  if (!sender) die("can't start the sender");

  {
    auto receiver = Child::start("receiver", {"--role", "receiver", "--netns", rcv.netns, "--from", from, "--device",
                                              "out"},
                                 t0, opt.verbose);
    if (!receiver || !receiver->wait_playing(30s)) die("the receiver (automatic) did not start playing");
    const double t_play = seconds_since(t0);
    std::this_thread::sleep_for(2s);
    analyzer.expect_audio(true);
    rows.push_back(measure("automatic, at start", analyzer, window, sender.get(), receiver.get(), t0));
    print_row(rows.back());
    const double until = t_play + 60.0 * opt.minutes - opt.window_s;
    const double s0 = sender->cpu_seconds(), r0 = receiver->cpu_seconds(), w0 = seconds_since(t0);
    while (seconds_since(t0) < until && pause_for(200ms)) {
    }
    if (!g_interrupted) {
      rows.push_back(measure(fmt::format("automatic, after {} min", opt.minutes), analyzer, window, sender.get(),
                             receiver.get(), t0));
    }
    const double w = seconds_since(t0) - w0;
    print_row(rows.back());
    fmt::print("whole automatic run: sender {:.1f} %, receiver {:.1f} % of a core\n",
               100.0 * (sender->cpu_seconds() - s0) / w, 100.0 * (receiver->cpu_seconds() - r0) / w);
    analyzer.expect_audio(false);
    print_target_timeline(*receiver, t_play);
    receiver->stop();
  }

  if (!g_interrupted) {
    auto receiver = Child::start("receiver", {"--role", "receiver", "--netns", rcv.netns, "--from", from, "--device",
                                              "out", "--latency", fmt::format("{}", opt.fixed_ms)},
                                 t0, opt.verbose);
    if (!receiver || !receiver->wait_playing(30s)) die("the receiver (fixed) did not start playing");
    std::this_thread::sleep_for(5s);
    analyzer.expect_audio(true);
    rows.push_back(measure(fmt::format("fixed {} ms", opt.fixed_ms), analyzer, window, sender.get(), receiver.get(),
                           t0));
    analyzer.expect_audio(false);
    print_row(rows.back());
    receiver->stop();
  }
  sender->stop();
  feed.reset();
  recorder.reset();

  print_table(rows);
  fmt::print("load {} at the end\n", loadavg());
  return 0;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  using namespace qv::bench;
  std::map<std::string, std::string> args;
  std::vector<std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-floor" || a == "--verbose") {
      flags.push_back(a);
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      args[a] = argv[++i];
    } else {
      fmt::print(stderr,
                 "usage: {} [--minutes N] [--fixed MS] [--window S] [--no-floor] [--verbose]\n", argv[0]);
      return 2;
    }
  }
  if (args.count("--role")) {
    const std::string& netns = args["--netns"];
    if (args["--role"] == "sender") return sender_role(netns);
    const float latency = args.count("--latency") ? std::stof(args["--latency"]) : 0.0f;
    return receiver_role(netns, args["--from"], args["--device"], latency);
  }
  Options opt;
  if (args.count("--minutes")) opt.minutes = std::stoi(args["--minutes"]);
  if (args.count("--fixed")) opt.fixed_ms = std::stof(args["--fixed"]);
  if (args.count("--window")) opt.window_s = std::stoi(args["--window"]);
  for (const auto& f : flags) {
    if (f == "--no-floor") opt.floor = false;
    if (f == "--verbose") opt.verbose = true;
  }
  if (opt.window_s < 5 || opt.minutes * 60 < 2 * opt.window_s + 10) {
    fmt::print(stderr, "bench: --minutes must leave room for two windows of --window seconds\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Interruptions end the measuring; the sound server, the lab and the children are still cleaned up.
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_interrupted.store(true); };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return parent(opt);
}
