// End-to-end latency, dropouts and CPU of a real sender and a real receiver in two lab hosts on one
// private sound server (see latency.h for the set-up). Run by hand, as root:
//
//   build/bench/latency/bench_latency [--minutes N] [--fixed MS] [--window S] [--rounds R] [--no-floor]
//                                     [--verbose]
//
// The delay measured runs from the sender's source to the mix point of the receiver's sink: it holds
// the capture, the network, the jitter buffer and the sink input's buffer, not a sound card's own
// buffers or converters. Settings are measured in R rounds (default 3), interleaved so that a change
// in the machine's load touches each alike: per round, the sound server with only the bench's own
// streams, its floor (module-loopback), the automatic target in the first window after playback
// starts and in the last window before N minutes, then the fixed target. For each window: delay
// median/p10/p90, clicks heard, dropouts, breaks in the recording, the receiver's underruns, skips
// and output glitches, the longest gaps between datagrams, the target and the receiver's buffer at
// the window's end, the window's mean buffer and the server's queues for our streams (which with
// the buffer account for the delay), and CPU of the sender, the receiver and the sound server.
// With --verbose, event lines and every change of the latency the server configured the receiver's
// sink for are shown as they happen.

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
  int rounds = 3;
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

// User and system CPU seconds of a whole process so far; -1 when it is gone.
double cpu_seconds_of(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string v;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> v; ++i) {
    if (i == 14) utime = std::stoull(v);
    if (i == 15) stime = std::stoull(v);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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
  double cpu_seconds() const { return cpu_seconds_of(pid_); }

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
  // The receiver's buffer as its player sees it (smoothed while playing) and its clock correction.
  float buffer_ms() const {
    std::lock_guard lock(mutex_);
    return buffer_ms_;
  }
  std::optional<long> ppm() const {
    std::lock_guard lock(mutex_);
    const auto at = last_line_.find("clock ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(last_line_.c_str() + at + 6, nullptr, 10);
  }
  // Per status interval: the time (s since t0), the longest gap between datagrams, the target and
  // the receiver's output glitches so far.
  struct Sample {
    double t;
    double gap_ms;
    float target_ms;
    float buffer_ms;
    uint64_t glitches;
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
      buffer_ms_ = std::strtof(end, &end);
      last_line_ = std::string(end + 1);
      static const std::regex gap("gap (\\d+) ms");
      std::smatch m;
      if (std::regex_search(last_line_, m, gap))
        samples_.push_back({t, std::stod(m[1]), target_ms_, buffer_ms_, field(last_line_, "glitches")});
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
  float buffer_ms_ = 0;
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

// What the sound server reports for our two streams ("quorvine"), in ms: the playback stream's queue
// on the server ("Buffer Latency" of its sink input) and the sink's own, and the same for the
// capture stream's source output. NAN where there is none.
struct StreamLatencies {
  double play_queue = NAN, play_sink = NAN, capture_queue = NAN, capture_source = NAN;
};

StreamLatencies stream_latencies(test::PulseServer& pulse) {
  StreamLatencies out;
  auto scan = [&](const char* kind, const char* device_key, double& queue_out, double& device_out) {
    const auto text = pulse.pactl({"list", kind});
    if (!text) return;
    std::istringstream in(*text);
    double queue = NAN, device = NAN;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '\t' && line[0] != ' ') queue = device = NAN;  // the next record
      auto read_usec = [&](const char* key, double& v) {
        const auto at = line.find(key);
        if (at != std::string::npos) v = std::strtod(line.c_str() + at + std::strlen(key), nullptr) / 1000.0;
      };
      read_usec("Buffer Latency: ", queue);
      read_usec(device_key, device);
      if (line.find("application.name = \"quorvine\"") != std::string::npos) {
        queue_out = queue;
        device_out = device;
      }
    }
  };
  scan("sink-inputs", "Sink Latency: ", out.play_queue, out.play_sink);
  scan("source-outputs", "Source Latency: ", out.capture_queue, out.capture_source);
  return out;
}

double mean_of(const std::vector<double>& v) {
  double sum = 0;
  size_t n = 0;
  for (double x : v)
    if (!std::isnan(x)) sum += x, ++n;
  return n ? sum / static_cast<double>(n) : NAN;
}

// The latency the server has configured `sink` for, in ms (it follows the requests of the streams
// on it: it grows when the receiver's playback stream asks for a larger buffer); NAN when unknown.
double configured_latency_ms(test::PulseServer& pulse, const std::string& sink) {
  const auto text = pulse.pactl({"list", "sinks"});
  std::smatch m;
  const std::regex block("Name: " + sink + "\\s[\\s\\S]*?Latency: \\d+ usec, configured (\\d+) usec");
  if (!text || !std::regex_search(*text, m, block)) return NAN;
  return std::stod(m[1]) / 1000.0;
}

struct Row {
  std::string setting;
  int round = 0;
  size_t sent = 0;
  std::vector<double> delays;
  std::vector<Dropout> dropouts;
  size_t breaks = 0;                   // breaks in the recording's timeline
  size_t feed_dry = 0;                 // times the bench's own feed ran dry
  std::optional<RxCounters> counters;  // the receiver's, over the window
  double max_gap = -1, p99_gap = -1;   // ms, from the receiver's status lines
  std::string target;
  // At the window's end: the receiver's target and buffer (ms) and clock correction, and the
  // latency the sound server reports for the receiver's sink input and the one it configured "out" for.
  double target_end = NAN, buffer_end = NAN;
  std::optional<long> ppm;
  double out_latency = NAN, out_configured = NAN;
  // Means over the window: the receiver's buffer (from its status lines, ten a second) and the
  // server's latencies for our two streams (read once a second).
  double buffer_mean = NAN;
  StreamLatencies server;
  double sender_cpu = -1, receiver_cpu = -1, server_cpu = -1;  // % of one core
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
Row measure(const std::string& setting, int round, Analyzer& analyzer, std::chrono::seconds length,
            const Child* snd, const Child* rcv, test::PulseServer& pulse, Clock::time_point t0) {
  Row row;
  row.setting = setting;
  row.round = round;
  const uint64_t f0 = analyzer.frames();
  const double t_start = seconds_since(t0);
  const double s0 = snd ? snd->cpu_seconds() : 0, r0 = rcv ? rcv->cpu_seconds() : 0;
  const double p0 = cpu_seconds_of(pulse.pid());
  const auto st0 = snd ? snd->thread_times() : std::map<pid_t, Child::ThreadTimes>{};
  const auto rt0 = rcv ? rcv->thread_times() : std::map<pid_t, Child::ThreadTimes>{};
  const RxCounters c0 = rcv ? rcv->counters() : RxCounters{};
  const float target0 = rcv ? rcv->target_ms() : 0;
  std::vector<double> play_queue, play_sink, capture_queue, capture_source;
  for (const auto end = Clock::now() + length; Clock::now() < end;) {
    if (!pause_for(std::min<Clock::duration>(1s, end - Clock::now()))) break;
    if (!snd && !rcv) continue;
    const StreamLatencies l = stream_latencies(pulse);
    play_queue.push_back(l.play_queue);
    play_sink.push_back(l.play_sink);
    capture_queue.push_back(l.capture_queue);
    capture_source.push_back(l.capture_source);
  }
  row.server = {mean_of(play_queue), mean_of(play_sink), mean_of(capture_queue), mean_of(capture_source)};
  const uint64_t f1 = analyzer.frames();
  const double wall = seconds_since(t0) - t_start;
  if (snd) row.sender_cpu = 100.0 * (snd->cpu_seconds() - s0) / wall;
  if (rcv) row.receiver_cpu = 100.0 * (rcv->cpu_seconds() - r0) / wall;
  if (const double p1 = cpu_seconds_of(pulse.pid()); p0 >= 0 && p1 >= 0) row.server_cpu = 100.0 * (p1 - p0) / wall;
  if (snd) row.sender_threads = threads_text(st0, snd->thread_times(), wall);
  if (rcv) row.receiver_threads = threads_text(rt0, rcv->thread_times(), wall);
  row.load = load1();
  const double t_end = seconds_since(t0);
  if (rcv) {
    const RxCounters c1 = rcv->counters();
    row.counters = RxCounters{c1.lost - c0.lost, c1.late - c0.late, c1.underruns - c0.underruns,
                              c1.skips - c0.skips, c1.overflows - c0.overflows, c1.resyncs - c0.resyncs,
                              c1.glitches - c0.glitches};
    std::vector<double> gaps, buffers;
    for (const auto& s : rcv->samples()) {
      if (s.t >= t_start && s.t < t_end) {
        gaps.push_back(s.gap_ms);
        buffers.push_back(s.buffer_ms);
      }
    }
    row.buffer_mean = mean_of(buffers);
    if (!gaps.empty()) {
      row.max_gap = *std::max_element(gaps.begin(), gaps.end());
      row.p99_gap = percentile(gaps, 0.99);
    }
    const float target1 = rcv->target_ms();
    row.target = std::lround(target0) == std::lround(target1) ? fmt::format("{:.0f} ms", target1)
                                                              : fmt::format("{:.0f}→{:.0f} ms", target0, target1);
    row.target_end = target1;
    row.buffer_end = rcv->buffer_ms();
    row.ppm = rcv->ppm();
  }
  // The last clicks of the window are correlated up to half a second after it.
  const auto until = Clock::now() + 1s;
  row.out_latency = row.server.play_queue + row.server.play_sink;
  if (rcv) row.out_configured = configured_latency_ms(pulse, "out");
  std::this_thread::sleep_until(until);
  row.sent = analyzer.sent(f0, f1);
  for (const auto& r : analyzer.heard(f0, f1)) row.delays.push_back(r.delay_ms);
  row.dropouts = analyzer.dropouts(f0, f1);
  row.breaks = analyzer.breaks(f0, f1);
  row.feed_dry = analyzer.feed_dry(f0, f1);
  return row;
}

std::string cpu_text(double v) { return v < 0 ? "–" : fmt::format("{:.1f} %", v); }
std::string ms_text(double v) { return std::isnan(v) ? "–" : fmt::format("{:.1f}", v); }

double dropout_ms(const Row& r) {
  double ms = 0;
  for (const auto& d : r.dropouts) ms += d.length_ms;
  return ms;
}

void print_header() {
  fmt::print("| {:<30} | {:>1} | {:>6} | {:>6} | {:>6} | {:^7} | {:^15} | {:>7} | {:<13} | {:<13} | {:<11} | {:<11} "
             "| {:>5} | {:<11} | {:<23} | {:>7} | {:>7} | {:>7} | {:>5} |\n",
             "setting", "r", "median", "p10", "p90", "clicks", "dropouts", "brk/dry", "und/skip/glit", "gap p99/max",
             "target", "buf/target", "ppm", "out lat/cfg", "buf̄ + play q + cap q, rest", "sender", "recv", "server",
             "load");
  fmt::print("|{:-<32}|{:->3}|{:->8}|{:->8}|{:->8}|{:-^9}|{:-^17}|{:->9}|{:-<15}|{:-<15}|{:-<13}|{:-<13}|{:->7}|{:-<13}"
             "|{:-<25}|{:->9}|{:->9}|{:->9}|{:->7}|\n",
             "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "");
}

// The median delay less what the window's means account for: the receiver's buffer and the
// server's queues of the playback and the capture stream. What is left is the path's fixed part
// (the sink's block, the capture's fragment, a datagram); it should not move between settings.
double rest_ms(const Row& r) {
  return percentile(r.delays, 0.5) - r.buffer_mean - r.server.play_queue - r.server.capture_queue;
}

void print_row(const Row& r) {
  std::string rx = "–";
  if (r.counters) {
    rx = fmt::format("{} / {} / {}", r.counters->underruns, r.counters->skips, r.counters->glitches);
  }
  const std::string gaps = r.max_gap < 0 ? "–" : fmt::format("{:.0f} / {:.0f} ms", r.p99_gap, r.max_gap);
  const std::string buffer =
      std::isnan(r.buffer_end) ? "–" : fmt::format("{:.1f}/{:.1f}", r.buffer_end, r.target_end);
  const std::string lat = std::isnan(r.out_latency) && std::isnan(r.out_configured)
                              ? "–"
                              : fmt::format("{}/{}", ms_text(r.out_latency), ms_text(r.out_configured));
  const std::string parts =
      std::isnan(r.buffer_mean)
          ? "–"
          : fmt::format("{:.1f}+{:.1f}+{:.1f}, {:.1f}", r.buffer_mean, r.server.play_queue, r.server.capture_queue,
                        rest_ms(r));
  fmt::print("| {:<30} | {:>1} | {:>6.1f} | {:>6.1f} | {:>6.1f} | {:>3}/{:<3} | {:>3} ({:>5.1f} ms) | {:>7} | {:<13} "
             "| {:<13} | {:<11} | {:<11} | {:>5} | {:<11} | {:<23} | {:>7} | {:>7} | {:>7} | {:>5} |\n",
             r.setting, r.round, percentile(r.delays, 0.5), percentile(r.delays, 0.1), percentile(r.delays, 0.9),
             r.delays.size(), r.sent, r.dropouts.size(), dropout_ms(r), fmt::format("{}/{}", r.breaks, r.feed_dry),
             rx, gaps,
             r.target.empty() ? "–" : r.target, buffer, r.ppm ? fmt::format("{:+}", *r.ppm) : "–", lat, parts,
             cpu_text(r.sender_cpu), cpu_text(r.receiver_cpu), cpu_text(r.server_cpu), r.load);
}

// "lo–hi" of a figure over the rounds, or "lo" when they agree to the shown precision.
std::string range_text(std::vector<double> v, const char* unit) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return "–";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const std::string a = fmt::format("{:.1f}", *lo), b = fmt::format("{:.1f}", *hi);
  return a == b ? a + unit : a + "–" + b + unit;
}

// Per setting, over its windows (one per round): the range of each figure.
void print_summary(const std::vector<Row>& rows) {
  std::vector<std::string> settings;
  for (const auto& r : rows)
    if (std::find(settings.begin(), settings.end(), r.setting) == settings.end()) settings.push_back(r.setting);
  fmt::print("\nranges over the rounds (each figure's lowest–highest window):\n");
  fmt::print("| {:<30} | {:>2} | {:<11} | {:<11} | {:<11} | {:<11} | {:<11} | {:<11} | {:<9} | {:>8} | {:>7} | {:<11} "
             "| {:<11} | {:<11} | {:<11} | {:<11} | {:<11} | {:<11} |\n",
             "setting", "n", "median", "p90", "above tgt", "buf̄−target", "play q", "rest", "clicks", "dropouts",
             "brk/dry", "out lat", "out cfg", "sender", "recv", "server", "load", "und/skip/glit");
  fmt::print("|{:-<32}|{:->4}|{:-<13}|{:-<13}|{:-<13}|{:-<13}|{:-<13}|{:-<13}|{:-<11}|{:->10}|{:->9}|{:-<13}|{:-<13}"
             "|{:-<13}|{:-<13}|{:-<13}|{:-<13}|{:-<15}|\n",
             "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "");
  auto nan_if = [](bool missing, double v) { return missing ? NAN : v; };
  for (const auto& s : settings) {
    std::vector<double> median, p90, above, excess, queue, rest, out_lat, out_cfg, snd, rcv, srv, load;
    size_t heard = 0, sent = 0, drops = 0, breaks = 0, dry = 0, windows = 0;
    RxCounters rx;
    bool any_rx = false;
    for (const auto& r : rows) {
      if (r.setting != s) continue;
      ++windows;
      median.push_back(percentile(r.delays, 0.5));
      p90.push_back(percentile(r.delays, 0.9));
      above.push_back(median.back() - r.target_end);
      excess.push_back(r.buffer_mean - r.target_end);
      queue.push_back(r.server.play_queue);
      rest.push_back(rest_ms(r));
      out_lat.push_back(r.out_latency);
      out_cfg.push_back(r.out_configured);
      snd.push_back(nan_if(r.sender_cpu < 0, r.sender_cpu));
      rcv.push_back(nan_if(r.receiver_cpu < 0, r.receiver_cpu));
      srv.push_back(nan_if(r.server_cpu < 0, r.server_cpu));
      load.push_back(std::strtod(r.load.c_str(), nullptr));
      heard += r.delays.size();
      sent += r.sent;
      drops += r.dropouts.size();
      breaks += r.breaks;
      dry += r.feed_dry;
      if (r.counters) {
        any_rx = true;
        rx.underruns += r.counters->underruns;
        rx.skips += r.counters->skips;
        rx.glitches += r.counters->glitches;
      }
    }
    fmt::print("| {:<30} | {:>2} | {:<11} | {:<11} | {:<11} | {:<11} | {:<11} | {:<11} | {:<9} | {:>8} | {:>7} "
               "| {:<11} | {:<11} | {:<11} | {:<11} | {:<11} | {:<11} | {:<13} |\n",
               s, windows, range_text(median, ""), range_text(p90, ""), range_text(above, ""),
               range_text(excess, ""), range_text(queue, ""), range_text(rest, ""), fmt::format("{}/{}", heard, sent), drops, fmt::format("{}/{}", breaks, dry),
               range_text(out_lat, ""), range_text(out_cfg, ""),
               range_text(snd, " %"), range_text(rcv, " %"), range_text(srv, " %"), range_text(load, ""),
               any_rx ? fmt::format("{} / {} / {}", rx.underruns, rx.skips, rx.glitches) : "–");
  }
}

void print_legend(const std::vector<Row>& rows) {
  fmt::print("\ndelays in ms from the click entering the sender's source to its reaching the mix point of the\n"
             "receiver's sink (the sink's own device buffer and any sound card after it are not included);\n"
             "r = round; clicks heard/sent; dropouts = runs of at least {:.2f} ms where the heard tone stays\n"
             "below {:.0f} % of the sent tone's peak, with their total length; brk/dry = breaks in the\n"
             "recording's timeline and times the bench's own feed ran dry (both must be 0, else the window's\n"
             "figures are not trustworthy: a dry feed shows as a dropout that is not the receiver's);\n"
             "und/skip/glit = the receiver's underruns, skips and output glitches; gap = longest time between\n"
             "two datagrams per "
             "status interval (99th percentile / maximum); buf/target = the receiver's smoothed buffer and its\n"
             "target at the window's end (ms), ppm its clock correction; out lat/cfg = the latency the sound\n"
             "server reports for the receiver's sink input (its queue plus the sink's, mean of the window's reads,\n"
             "one a second) and the latency it configured the sink \"out\" for, which grows with the receiver's\n"
             "playback buffer (ms); buf̄ + play q + cap q, rest = where the median delay lies: the receiver's\n"
             "buffer (mean of its status lines over the window), the server's queue of the receiver's playback\n"
             "stream and of the sender's capture stream (means of the reads), and what is left, the path's fixed\n"
             "part (a block of the sink, a datagram); above tgt = median delay minus the target; CPU in % of one core\n"
             "for the sender, the receiver and the sound server (whose figure holds the bench's own feed and\n"
             "recording: compare the first row of each round); load = the machine's 1-minute load average at\n"
             "the window's end.\n",
             1000.0 * static_cast<double>(kDropoutFrames) / kRate, 100.0 * kSilentShare);
  fmt::print("\nCPU per thread in % of one core (context switches per second, each one a wake-up or a preemption):\n");
  for (const auto& r : rows) {
    if (r.sender_threads.empty() && r.receiver_threads.empty()) continue;
    fmt::print("  {} (round {})\n    sender:   {}\n    receiver: {}\n", r.setting, r.round, r.sender_threads,
               r.receiver_threads);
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
  fmt::print("automatic target over time (s after playback started: target, worst gap in the 120 s before,\n"
             "output glitches so far):\n");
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
    line += fmt::format("  {:>4.0f} s: {:>3.0f} ms ({:.0f}, {})", at, last->target_ms, worst, last->glitches);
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
  // No rewinds: a rewind would render part of the recording's timeline a second time.
  need(pulse->load_module("module-null-sink",
                          {"sink_name=mix", "format=s16le", "rate=48000", "channels=4",
                           "channel_map=front-left,front-right,rear-left,rear-right", "norewinds=1",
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

  // With --verbose: every change of the latency the server configured "out" for, as it happens (it
  // follows the receiver's playback buffer, which grows after an underflow and steps back later).
  std::atomic<bool> watch_done{false};
  std::thread watch_out;
  if (opt.verbose) {
    watch_out = std::thread([&] {
      double last = NAN;
      while (!watch_done.load()) {
        const double now = configured_latency_ms(*pulse, "out");
        if (!std::isnan(now) && now != last) fmt::print("  [{:7.1f} s] server: \"out\" configured for {:.1f} ms\n", seconds_since(t0), now);
        if (!std::isnan(now)) last = now;
        std::this_thread::sleep_for(250ms);
      }
    });
  }
  lab::Lab lab;
  auto& snd = lab.add_host("snd");
  auto& rcv = lab.add_host("rcv");
  lab.link(snd, rcv);
  const std::string from = snd.address() + ":47801";

  std::vector<Row> rows;
  const auto window = std::chrono::seconds(opt.window_s);
  auto add = [&](Row r) {
    print_row(r);
    rows.push_back(std::move(r));
  };
  auto start_receiver = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--role", "receiver", "--netns", rcv.netns, "--from", from, "--device", "out"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto receiver = Child::start("receiver", args, t0, opt.verbose);
    if (!receiver || !receiver->wait_playing(30s)) die("the receiver did not start playing");
    return receiver;
  };

  for (int round = 1; round <= opt.rounds && !g_interrupted; ++round) {
    fmt::print("\nround {} of {}, load {}\n", round, opt.rounds, loadavg());
    print_header();
    add(measure("server, bench streams only", round, analyzer, std::min(window, 10s), nullptr, nullptr, *pulse, t0));

    if (opt.floor && !g_interrupted) {
      const uint32_t loop = need(
          pulse->load_module("module-loopback", {"source=src.monitor", "sink=out", "latency_msec=1"}), "loopback");
      std::this_thread::sleep_for(3s);
      analyzer.expect_audio(true);
      add(measure("sound-server floor (loopback)", round, analyzer, std::min(window, 10s), nullptr, nullptr, *pulse,
                  t0));
      analyzer.expect_audio(false);
      (void)pulse->unload_module(loop);
    }
    if (g_interrupted) break;

    auto sender = Child::start("sender", {"--role", "sender", "--netns", snd.netns}, t0, opt.verbose);
    if (!sender) die("can't start the sender");
    {
      auto receiver = start_receiver({});
      const double t_play = seconds_since(t0);
      std::this_thread::sleep_for(2s);
      analyzer.expect_audio(true);
      add(measure("automatic, at start", round, analyzer, window, sender.get(), receiver.get(), *pulse, t0));
      const double until = t_play + 60.0 * opt.minutes - opt.window_s;
      const double s0 = sender->cpu_seconds(), r0 = receiver->cpu_seconds(), w0 = seconds_since(t0);
      while (seconds_since(t0) < until && pause_for(200ms)) {
      }
      if (!g_interrupted) {
        add(measure(fmt::format("automatic, after {} min", opt.minutes), round, analyzer, window, sender.get(),
                    receiver.get(), *pulse, t0));
      }
      analyzer.expect_audio(false);
      const double w = seconds_since(t0) - w0;
      fmt::print("whole automatic run: sender {:.1f} %, receiver {:.1f} % of a core\n",
                 100.0 * (sender->cpu_seconds() - s0) / w, 100.0 * (receiver->cpu_seconds() - r0) / w);
      print_target_timeline(*receiver, t_play);
      receiver->stop();
    }
    if (!g_interrupted) {
      auto receiver = start_receiver({"--latency", fmt::format("{}", opt.fixed_ms)});
      std::this_thread::sleep_for(5s);
      analyzer.expect_audio(true);
      add(measure(fmt::format("fixed {} ms", opt.fixed_ms), round, analyzer, window, sender.get(), receiver.get(),
                  *pulse, t0));
      analyzer.expect_audio(false);
      receiver->stop();
    }
    sender->stop();
  }
  watch_done.store(true);
  if (watch_out.joinable()) watch_out.join();
  feed.reset();
  recorder.reset();

  fmt::print("\nall windows:\n");
  print_header();
  for (const auto& r : rows) print_row(r);
  print_summary(rows);
  print_legend(rows);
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
                 "usage: {} [--minutes N] [--fixed MS] [--window S] [--rounds R] [--no-floor] [--verbose]\n",
                 argv[0]);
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
  if (args.count("--rounds")) opt.rounds = std::stoi(args["--rounds"]);
  for (const auto& f : flags) {
    if (f == "--no-floor") opt.floor = false;
    if (f == "--verbose") opt.verbose = true;
  }
  if (opt.rounds < 1) {
    fmt::print(stderr, "bench: --rounds must be at least 1\n");
    return 2;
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
