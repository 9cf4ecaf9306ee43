/*
 * Runs a private PulseAudio daemon for tests and drives it only through child processes. spawn
 * starts a program with optional pipes and an edited environment, run reads a program's output to
 * its end under a deadline, and reap waits for a child and escalates to SIGKILL; the PulseServer
 * methods build pactl, pacat and parec command lines on these. start_attempt starts the daemon,
 * reads its pid file and polls `pactl info`, while stop_daemon ends the keep-awake recorders, then
 * the daemon, then removes the folder. FdToneFeed writes a generated sine on its own thread into a
 * pipe source's FIFO or into pacat's standard input, and pipes_ (guarded by pipes_mutex_) links
 * add_pipe_source to feed_tone.
 */
#include "support/pulse_server.h"

#include "core/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include <fmt/format.h>

// The process environment, copied by spawn into each child's envp.
extern char** environ;

namespace qv::test {
namespace {


// A child process with optional pipes to its standard input and from its standard output/error.
struct Child {
  // Each descriptor is -1 for a stream that went to /dev/null instead of a pipe.
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Closes only an open descriptor but always resets it to -1, so a second call, or a call on a slot
// never opened, does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Pipes get O_CLOEXEC so the parent's ends do not leak into this or later children; the dup2 file
// actions give the child plain copies on 0, 1 and 2. Streams not asked for go to /dev/null rather
// than being inherited.
Result<Child> spawn(const std::vector<std::string>& args, bool want_in, bool want_out, bool want_err,
                    const std::vector<std::string>& extra_env = {}) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // A failing pipe2 skips the later ones through short-circuiting, and close_all closes whichever
  // pairs were already made.
  if ((want_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) || (want_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (want_err && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return fail(os_error("pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (want_in) posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (want_out) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (want_err) posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  // Each extra entry replaces entries with the same "KEY=" prefix; the '=' is part of the prefix,
  // so "HOME=/tmp/x" drops "HOME=/root" but keeps "HOMEDIR=...".
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (auto& kv : extra_env) {
    auto key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env_store, [&](const std::string& s) { return s.starts_with(key); });
    env_store.push_back(kv);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child c;
  // posix_spawnp searches PATH for argv[0] and reports failure through its return value, not
  // errno, which is why rc goes to os_error.
  int rc = ::posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed in the parent at once, on success and failure alike: otherwise
  // reading out/err would never see end-of-file, and a child reading stdin would never see it
  // close.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_all();
    return fail(os_error(fmt::format("could not start {}", args[0]), rc));
  }
  c.in = in_pipe[1];
  c.out = out_pipe[0];
  c.err = err_pipe[0];
  return c;
}

// Waits for the child to end until `deadline`; kills it when it does not. Its exit status, or -1.
int reap(pid_t pid, Clock::time_point deadline, bool terminate_first = false) {
  // Polls waitpid every 5 ms; with terminate_first the SIGTERM comes first, so the deadline
  // becomes the grace period before SIGKILL. Death by signal, or a waitpid error such as a pid
  // that is not this process's child, also gives -1. After SIGKILL it blocks until the child is
  // collected, so no zombie is left.
  if (terminate_first) ::kill(pid, SIGTERM);
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs a program to its end, collecting its output; bounded by `timeout`.
struct RunResult {
  // Stays -1 unless the child exited normally in time.
  int status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// stdout and stderr are read together through poll, so a child that fills one pipe while the
// parent waits on the other cannot stall both. A stream leaves the set on end-of-file or on a read
// error other than EINTR; the loop ends when both are closed or the deadline passes.
Result<RunResult> run(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                      const std::vector<std::string>& extra_env = {}) {
  auto child = spawn(args, false, true, true, extra_env);
  if (!child) return fail(child.error());
  auto deadline = Clock::now() + timeout;
  RunResult res;
  int fds[2] = {child->out, child->err};
  std::string* bufs[2] = {&res.out, &res.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    // The poll wait is the time remaining: with a 2000 ms timeout and 1500 ms gone, poll waits at
    // most 500 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      res.timed_out = true;
      break;
    }
    pollfd p[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    int r = ::poll(p, n, static_cast<int>(left));
    // An interrupted poll just retries; any other poll error ends the loop with the output read so
    // far.
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      // POLLHUP or POLLERR without data still leads to a read, whose 0 or error then closes that
      // stream.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[which[k]], buf, sizeof buf);
      if (got > 0) bufs[which[k]]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) close_fd(fds[which[k]]);
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  // After a timeout, reap's deadline is now, so a child that has not ended is killed at once;
  // otherwise it gets one second beyond the output deadline to exit after its streams closed. A
  // timed-out run reports -1 even when reap collected an exit code.
  res.status = reap(child->pid, res.timed_out ? Clock::now() : deadline + std::chrono::seconds(1));
  if (res.timed_out) res.status = -1;
  return res;
}

// Example: "Studio Mic" becomes 'device.description="Studio Mic"'.
std::string quote_desc(const std::string& desc) {
  // A proplist value inside a module argument: the argument in single quotes, the value in double.
  return fmt::format("'device.description=\"{}\"'", desc);
}

// Width of one sample in bytes, used by encode to write zeros for formats it does not synthesise.
// "s24-32"/"s24_32" must be tested before "s24", or those 4-byte formats would get 3; unknown
// names get 4.
size_t format_bytes(const std::string& format) {
  if (format == "u8" || format == "alaw" || format == "ulaw") return 1;
  if (format.starts_with("s16")) return 2;
  if (format.starts_with("s24-32") || format.starts_with("s24_32")) return 4;
  if (format.starts_with("s24")) return 3;
  return 4;  // s32, float32
}

// Encodes one sample value in [-1, 1] in a little-endian PulseAudio format.
void encode(const std::string& format, double v, std::string& out) {
  // Scale factors are 2^(bits-1), clamped to the positive maximum, so v = 1.0 in s16le gives 32767
  // rather than wrapping to -32768; v = 0.5 gives 16384, bytes 00 40. u8 is offset by 128: -1
  // gives 0, 0 gives 128, 1 gives 255 after clamping. Other formats get zero bytes of their width,
  // which keeps frames the right size but carries no tone.
  v = std::clamp(v, -1.0, 1.0);
  // Writes the low byte first, so the output is little-endian whatever the host order.
  auto put = [&](uint64_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  };
  if (format == "float32le") {
    float f = static_cast<float>(v);
    uint32_t bits;
    // memcpy takes the float's bit pattern without breaking aliasing rules.
    std::memcpy(&bits, &f, 4);
    put(bits, 4);
  } else if (format == "s16le") {
    put(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0)))), 2);
  } else if (format == "s32le") {
    put(static_cast<uint32_t>(
            static_cast<int32_t>(std::llround(std::clamp(v * 2147483648.0, -2147483648.0, 2147483647.0)))),
        4);
  } else if (format == "s24le") {
    put(static_cast<uint32_t>(static_cast<int32_t>(std::lround(std::clamp(v * 8388608.0, -8388608.0, 8388607.0)))),
        3);
  } else if (format == "u8") {
    put(static_cast<uint8_t>(std::lround(std::clamp(v * 128.0 + 128.0, 0.0, 255.0))), 1);
  } else {
    put(0, static_cast<int>(format_bytes(format)));
  }
}

// A tone written into a file descriptor, paced by the clock, on its own thread. The descriptor is
// non-blocking: what the reader cannot take is dropped, so the writer never stalls.
class FdToneFeed : public ToneFeed {
 public:
  // The file status flags change before the thread starts, so the first write is already
  // non-blocking. F_SETPIPE_SZ is best effort; its result is ignored.
  FdToneFeed(int fd, pid_t child, std::string format, uint32_t rate, uint32_t channels, ToneSpec tone)
      : fd_(fd), child_(child), format_(std::move(format)), rate_(rate), channels_(channels), tone_(tone) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Room for 10 ms of the widest, fastest tone (192 kHz × 32 ch of floats), so a reader that
    // takes a block a little late loses nothing.
    (void)::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
    // Started last in the constructor body, after every member the thread reads is set.
    thread_ = std::thread([this] { body(); });
  }
  ~FdToneFeed() override { stop(); }

  // The thread is joined before fd_ is closed, so body never writes to a closed or reused
  // descriptor. Closing the write end gives pacat end-of-file before reap sends SIGTERM. A second
  // call finds nothing to do: the thread is joined, fd_ is -1 and child_ is -1.
  void stop() override {
    stop_.set();
    if (thread_.joinable()) thread_.join();
    close_fd(fd_);
    if (child_ > 0) {
      reap(child_, Clock::now() + std::chrono::seconds(3), true);
      child_ = -1;
    }
  }
  uint64_t frames() const override { return frames_.load(); }

 private:
  // Frames due are elapsed time × rate, so output follows the clock however late each 2 ms sleep
  // wakes: at 48000 Hz a pass 10 ms late makes about 480 more frames. Phase stays in [0, 1),
  // stepping 440/48000 ≈ 0.00917 per frame for 440 Hz, so the sine argument stays small on long
  // runs. `written` counts frames generated, including ones dropped, so frames() reports generated
  // frames, not delivered ones.
  void body() {
    auto start = Clock::now();
    uint64_t written = 0;
    double phase = 0.0;
    std::string block;
    while (!stop_.is_set()) {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      auto due = static_cast<uint64_t>(elapsed * rate_);
      block.clear();
      for (; written < due; ++written) {
        double s = tone_.amplitude * std::sin(2.0 * std::numbers::pi * phase);
        phase += tone_.hz / rate_;
        phase -= std::floor(phase);
        for (uint32_t c = 0; c < channels_; ++c) encode(format_, s, block);
      }
      size_t off = 0;
      while (off < block.size()) {
        // A full pipe (EAGAIN), a gone reader (EPIPE, with SIGPIPE ignored by start_attempt) or a
        // zero write ends this block; the rest is dropped and the next pass starts with new
        // samples, so the sine jumps.
        ssize_t n = ::write(fd_, block.data() + off, block.size() - off);
        if (n > 0) off += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;  // full or gone: drop the rest
      }
      frames_.store(written);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  int fd_;
  // -1 when the feed writes into a FIFO; stop then reaps nothing.
  pid_t child_;
  std::string format_;
  uint32_t rate_;
  uint32_t channels_;
  ToneSpec tone_;
  StopFlag stop_;
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

// True while the process runs (a zombie left unreaped by its new parent counts as ended).
bool alive(pid_t pid) {
  // The state letter sits two characters after the last ')', found with rfind because the command
  // name in parentheses may itself contain ')' or spaces: "1234 (pulseaudio) S ..." gives 'S'. A
  // process already gone has no file and counts as ended.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Strips only trailing newlines, carriage returns and spaces; leading whitespace stays.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

Result<std::unique_ptr<PulseServer>> PulseServer::start(std::chrono::milliseconds timeout) {
  return start(PulseServerOptions{.timeout = timeout});
}

// Retries only when the daemon itself failed; other failures come back at once, and the second
// attempt's result is returned as it is. The first attempt's server object is destroyed on return,
// which stops any daemon it left and removes its folder.
Result<std::unique_ptr<PulseServer>> PulseServer::start(const PulseServerOptions& options) {
  bool daemon_failed = false;
  auto first = start_attempt(options, daemon_failed);
  if (first || !daemon_failed) return first;
  // Seen once on a loaded two-core machine: the daemon ended during start-up with nothing in its
  // log. The server is the tests' tool, not what they judge: show the failure and start afresh once.
  fmt::print(stderr, "{}; starting another\n", first.error().text());
  return start_attempt(options, daemon_failed);
}

Result<std::unique_ptr<PulseServer>> PulseServer::start_attempt(const PulseServerOptions& options,
                                                                bool& daemon_failed) {
  const auto timeout = options.timeout;
  // Feeds write into pipes of child processes; one that ends must not take the test with it.
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp fills in the X's in place, so tmpl then holds the folder made.
  char tmpl[] = "/tmp/qv-pulse-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail(os_error("could not make a runtime folder", errno));
  // From here any early return destroys s, and its destructor runs stop_daemon.
  std::unique_ptr<PulseServer> s(new PulseServer());
  s->dir_ = tmpl;
  std::string socket = s->dir_ + "/pulse/native";
  // HOME and the XDG folders point inside the private folder, so the daemon's runtime files and
  // configuration stay there; the socket lives in XDG_RUNTIME_DIR/pulse.
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + s->dir_, "HOME=" + s->dir_, "XDG_CONFIG_HOME=" + s->dir_ + "/config"};
  // With --daemonize=yes the started process returns once the daemon has forked, so run ends then
  // and a non-zero status means start-up failed. -n skips the default script, so only the module
  // named by --load is loaded; --exit-idle-time=-1 keeps the daemon alive without clients.
  auto started = run({"pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit",
                      options.realtime ? "--realtime=yes" : "--realtime=no",
                      options.realtime ? "--high-priority=yes" : "--high-priority=no", "--use-pid-file=yes",
                      // Shared-memory transport off: PulseAudio 16 can abort on a memfd block
                      // released while a client disconnects; copying over the socket avoids it.
                      options.shared_memory ? "--disable-shm=no" : "--disable-shm=yes",
                      "--log-target=file:" + s->dir_ + "/log",
                      "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1"},
                     timeout, env);
  if (!started) return fail(started.error().context("could not start pulseaudio"));
  if (started->status != 0) {
    daemon_failed = true;
    // A missing or unreadable file leaves pid_ at or below 0, which stop_daemon skips.
    std::ifstream(s->dir_ + "/pulse/pid") >> s->pid_;  // a daemon left running is stopped with `s`
    std::ifstream log(s->dir_ + "/log");
    std::stringstream ss;
    ss << log.rdbuf();
    // The error text is the daemon's stderr followed by its whole log.
    return fail(Error(trim(started->err + ss.str()))
                    .context(started->timed_out ? "pulseaudio did not start in time"
                                                : fmt::format("pulseaudio did not start (status {})", started->status)));
  }
  std::ifstream pidfile(s->dir_ + "/pulse/pid");
  pidfile >> s->pid_;
  if (s->pid_ <= 0) return fail("pulseaudio wrote no pid file");
  if (options.realtime) {
    // The daemon's main thread carries every client's audio between the socket and the device
    // threads. It runs at a raised nice level, but the daemon starts its own session, and with
    // autogroup scheduling the kernel weighs a session as one ordinary task, so on a loaded machine
    // it waited up to 700 ms to run and playback streams ran dry. Give its session the daemon's
    // raised level. (Real-time priority for the main thread starved everything else instead.)
    // Best effort: without autogroup scheduling nothing changes.
    std::ofstream(fmt::format("/proc/{}/autogroup", s->pid_)) << "-11";
  }
  // PULSE_SERVER is process-wide and overwritten, so when one process starts several servers, the
  // last one started wins for clients that rely on it.
  s->address_ = "unix:" + socket;
  ::setenv("PULSE_SERVER", s->address_.c_str(), 1);

  auto deadline = Clock::now() + timeout;
  while (true) {
    // Each probe is bounded at 2 s and the deadline is checked after a failed probe, so waiting
    // can exceed `timeout` by up to about 2 s.
    auto info = s->pactl({"info"}, std::chrono::seconds(2));
    if (info) break;
    if (Clock::now() >= deadline) return fail(info.error().context("pulseaudio does not answer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s;
}

PulseServer::~PulseServer() { stop_daemon(); }

// Keep-awake recorders go first, each given 2 s after SIGTERM, so they leave while the daemon
// still runs. The daemon forked away and is not this process's child, so waitpid cannot wait for
// it; alive polls /proc instead.
void PulseServer::stop_daemon() {
  for (int pid : keepers_) reap(pid, Clock::now() + std::chrono::seconds(2), true);
  keepers_.clear();
  if (pid_ > 0 && !alive(pid_)) {
    // It died under the test: show why.
    std::ifstream log(dir_ + "/log");
    std::stringstream ss;
    ss << log.rdbuf();
    std::string text = ss.str();
    // Keeps only the last 4000 characters of the log.
    if (text.size() > 4000) text = text.substr(text.size() - 4000);
    fmt::print(stderr, "pulseaudio (pid {}) had already ended; the end of its log:\n{}\n", pid_, text);
    pid_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Up to 5 s for SIGTERM, checked every 10 ms.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (alive(pid_) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // SIGKILL is sent without waiting for it to take effect.
    if (alive(pid_)) ::kill(pid_, SIGKILL);
    pid_ = -1;
  }
  // Any value of QV_PULSE_KEEP, even an empty one, keeps the folder.
  if (!dir_.empty() && std::getenv("QV_PULSE_KEEP")) {
    fmt::print(stderr, "pulseaudio's folder kept: {}\n", dir_);
  } else if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form keeps a failing removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

// Returns stdout untrimmed; error messages name only the first argument.
Result<std::string> PulseServer::pactl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, timeout);
  if (!r) return fail(r.error());
  if (r->timed_out) return fail(fmt::format("pactl {} timed out", args.empty() ? "" : args[0]));
  if (r->status != 0)
    return fail(Error(trim(r->err)).context(fmt::format("pactl {} failed", args.empty() ? "" : args[0])));
  return r->out;
}

Result<uint32_t> PulseServer::load_module(const std::string& module, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"load-module", module};
  a.insert(a.end(), args.begin(), args.end());
  auto out = pactl(a);
  if (!out) return fail(out.error());
  try {
    // pactl answers the new module's index, e.g. "17\n"; stoul skips leading whitespace and stops
    // at the first non-digit, and output with no leading number throws and is reported below.
    return static_cast<uint32_t>(std::stoul(trim(*out)));
  } catch (...) {
    return fail(fmt::format("load-module {} answered '{}'", module, trim(*out)));
  }
}

Status PulseServer::unload_module(uint32_t index) {
  auto out = pactl({"unload-module", std::to_string(index)});
  if (!out) return fail(out.error());
  return {};
}

Result<uint32_t> PulseServer::add_null_sink(const PulseDeviceSpec& spec) {
  // An empty description falls back to the sink's name.
  std::string desc = spec.description.empty() ? spec.name : spec.description;
  auto index = load_module("module-null-sink",
                           {"sink_name=" + spec.name, "format=" + spec.format, fmt::format("rate={}", spec.rate),
                            fmt::format("channels={}", spec.channels), "sink_properties=" + quote_desc(desc)});
  if (index && spec.keep_awake) {
    // All of parec's streams go to /dev/null; its pid is kept in keepers_ so stop_daemon ends it.
    auto child = spawn({"parec", "--raw", "--server=" + address_, "--device=" + spec.name + ".monitor",
                        "--latency-msec=10", "--client-name=qv-keep-awake-" + spec.name},
                       false, false, false);
    if (!child) return fail(child.error().context("could not start parec"));
    keepers_.push_back(child->pid);
    // A suspend and resume restarts the sink's clock, so it stops waiting out its first long block.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Waits up to 5 s for the recorder to appear as a source-output, matched by its quoted client
    // name; if it never appears, the suspend and resume still happen.
    while (Clock::now() < deadline) {
      auto outs = pactl({"list", "source-outputs"});
      if (outs && outs->find("\"qv-keep-awake-" + spec.name + "\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (auto s = pactl({"suspend-sink", spec.name, "1"}); !s) return fail(s.error());
    if (auto s = pactl({"suspend-sink", spec.name, "0"}); !s) return fail(s.error());
  }
  return index;
}

Result<uint32_t> PulseServer::add_null_source(const PulseDeviceSpec& spec) {
  std::string desc = spec.description.empty() ? spec.name : spec.description;
  // Unlike the sink and pipe source, the description is passed as a plain description= argument,
  // not a proplist.
  return load_module("module-null-source",
                     {"source_name=" + spec.name, "format=" + spec.format, fmt::format("rate={}", spec.rate),
                      fmt::format("channels={}", spec.channels), fmt::format("description='{}'", desc)});
}

Result<uint32_t> PulseServer::add_pipe_source(const PulseDeviceSpec& spec) {
  std::string desc = spec.description.empty() ? spec.name : spec.description;
  std::string path;
  {
    std::lock_guard lock(pipes_mutex_);
    // The file is numbered by how many pipe sources are recorded at the time: the first gets
    // pipe-0.fifo. The lock is not held during the pactl call.
    path = fmt::format("{}/pipe-{}.fifo", dir_, pipes_.size());
  }
  auto index = load_module("module-pipe-source",
                           {"source_name=" + spec.name, "file=" + path, "format=" + spec.format,
                            fmt::format("rate={}", spec.rate), fmt::format("channels={}", spec.channels),
                            "source_properties=" + quote_desc(desc)});
  // Only a loaded module is recorded; adding a name again replaces its entry with the new path.
  if (index) {
    std::lock_guard lock(pipes_mutex_);
    pipes_[spec.name] = Pipe{path, spec.format, spec.rate, spec.channels};
  }
  return index;
}

Status PulseServer::set_default_sink(const std::string& name) {
  auto out = pactl({"set-default-sink", name});
  if (!out) return fail(out.error());
  return {};
}

Status PulseServer::set_default_source(const std::string& name) {
  auto out = pactl({"set-default-source", name});
  if (!out) return fail(out.error());
  return {};
}

// Returns the module index so a test can unload it again.
Result<uint32_t> PulseServer::enable_idle_suspend(uint32_t seconds) {
  return load_module("module-suspend-on-idle", {fmt::format("timeout={}", seconds)});
}

Result<std::unique_ptr<ToneFeed>> PulseServer::feed_tone(const std::string& source_name, const ToneSpec& tone) {
  Pipe info;
  {
    std::lock_guard lock(pipes_mutex_);
    auto it = pipes_.find(source_name);
    if (it == pipes_.end()) return fail(fmt::format("'{}' is not a pipe source of this server", source_name));
    // A copy, so the feed keeps its path and format even if the entry is later replaced.
    info = it->second;
  }
  // The source holds the FIFO open for reading, so a non-blocking open for writing succeeds.
  int fd = ::open(info.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // With no reader, the non-blocking open fails (ENXIO) and is reported here.
  if (fd < 0) return fail(os_error(fmt::format("could not open {}", info.path), errno));
  return std::unique_ptr<ToneFeed>(new FdToneFeed(fd, -1, info.format, info.rate, info.channels, tone));
}

Result<std::unique_ptr<ToneFeed>> PulseServer::play_tone(const std::string& sink_name, const ToneSpec& tone,
                                                         uint32_t rate, uint32_t channels) {
  // pacat reads raw float32le frames from its standard input, the pipe that the feed writes into;
  // if pacat ends, later writes fail and are dropped.
  auto child = spawn({"pacat", "--playback", "--raw", "--server=" + address_, "--device=" + sink_name,
                      "--format=float32le", fmt::format("--rate={}", rate), fmt::format("--channels={}", channels),
                      "--latency-msec=40"},
                     true, false, false);
  if (!child) return fail(child.error().context("could not start pacat"));
  return std::unique_ptr<ToneFeed>(new FdToneFeed(child->in, child->pid, "float32le", rate, channels, tone));
}

Result<std::vector<float>> PulseServer::record(const std::string& source_name, uint32_t rate, uint32_t channels,
                                               size_t frames, std::chrono::milliseconds timeout) {
  auto child = spawn({"parec", "--raw", "--server=" + address_, "--device=" + source_name, "--format=float32le",
                      fmt::format("--rate={}", rate), fmt::format("--channels={}", channels), "--latency-msec=20"},
                     false, true, false);
  if (!child) return fail(child.error().context("could not start parec"));
  // Example: 4800 frames of 2 channels need 4800 × 2 × 4 = 38400 bytes.
  size_t want = frames * channels * sizeof(float);
  std::string bytes;
  auto deadline = Clock::now() + timeout;
  while (bytes.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{child->out, POLLIN, 0};
    // A poll that times out or is interrupted just loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[8192];
    // Reads no more than what is still missing, so the buffer never exceeds `want`.
    ssize_t n = ::read(child->out, buf, std::min(sizeof buf, want - bytes.size()));
    if (n > 0) bytes.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close_fd(child->out);
  // parec is stopped once enough data arrived or the wait ended, either way.
  reap(child->pid, Clock::now() + std::chrono::seconds(3), true);
  if (bytes.size() < want)
    return fail(fmt::format("recorded {} of {} bytes from '{}' in time", bytes.size(), want, source_name));
  std::vector<float> samples(frames * channels);
  // The bytes become floats as they stand, in the host's byte order.
  std::memcpy(samples.data(), bytes.data(), want);
  return samples;
}

Result<std::vector<std::string>> PulseServer::list_names(const std::string& what) {
  auto out = pactl({"list", "short", what});
  if (!out) return fail(out.error());
  std::vector<std::string> names;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    // Takes the second tab-separated field: "3\tspeakers\tmodule-null-sink.c\t..." gives
    // "speakers"; lines without a tab are skipped.
    auto a = line.find('\t');
    if (a == std::string::npos) continue;
    auto b = line.find('\t', a + 1);
    names.push_back(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
  }
  return names;
}

}  // namespace qv::test
