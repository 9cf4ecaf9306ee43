// The real window on a private X server (Xvfb): the host serves the page, the page's invoke call
// reaches the command layer, local storage survives a restart, closing the window stops the
// activities before the process ends; and the quorvine executable itself, --check-mp3 included.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests the real window under a private Xvfb server started once for the whole suite. Child forks
// a program with its standard output and error in pipes and a few environment variables added, and
// wait collects both streams until they close or a deadline passes. Outcome carries the exit code
// and the text. Most tests write a page whose script calls the probe commands through invoke and
// prints "report" lines, which are then compared in order. The others run the program itself, with
// each test's own temporary folder as HOME and XDG_DATA_HOME.
struct Outcome {
  std::optional<int> exit_code;  // none: still running at the deadline (then killed)
  std::string out, err;
  // Splits the output at newlines; a last piece with no newline after it is left out.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      v.push_back(out.substr(start, nl - start));
    return v;
  }
};

// A child process with its output captured; killed by pid when the test is done with it.
class Child {
 public:
  // The pipes are close-on-exec. dup2 onto 1 and 2 gives descriptors without that flag, so only
  // these two survive exec. putenv adds to the inherited environment, and 127 means exec failed.
  Child(std::vector<std::string> argv, const std::vector<std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // A child that wait did not reap is killed and reaped here, so no process or window outlives the
  // test.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Reads output until the child ends or `limit` passes; a child still running is then killed.
  Outcome wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Outcome o;
    bool out_open = true, err_open = true;
    // Polls both pipes until each reaches end of file or the deadline passes. POLLHUP counts too,
    // so a closed pipe is read, returns 0 and is marked closed.
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? out_open : err_open) = false;
          continue;
        }
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
    int status = 0;
    // After the output ends the child may still be exiting, so it is polled without blocking until
    // the deadline. A death by signal gives 128 plus the signal number. If the deadline passes,
    // exit_code stays empty and the destructor kills the child.
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return o;
      }
      std::this_thread::sleep_for(20ms);
    }
    return o;
  }

  // Whether it is still running after `d`.
  bool alive_after(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    // waitpid with WNOHANG returns 0 only while the child is still running.
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
};

class Window : public ::testing::Test {
 protected:
  // With -displayfd, Xvfb writes its display number and a newline to the pipe once it is ready.
  // The number is read one character at a time, waiting up to 10 s for each one, and an empty
  // number fails the whole suite.
  static void SetUpTestSuite() {
    // A private X server; it writes its display number to the pipe once it is ready.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      ::close(fds[0]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               "-noreset", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
  }
  // Stops the suite's X server once every test has run.
  static void TearDownTestSuite() {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }

  // One folder per test, named with the process id and the test name, and removed first so a
  // leftover from an earlier run cannot change the result.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-window-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // DISPLAY points at the private server. HOME and XDG_DATA_HOME point into the test's folder, so
  // web data and local storage stay inside it.
  std::vector<std::string> env() const {
    return {"DISPLAY=" + display_, "XDG_DATA_HOME=" + (dir_ / "data").string(), "HOME=" + dir_.string(),
            "NO_AT_BRIDGE=1"};
  }

  // Runs the probe window with a page whose script is `script`.
  Outcome probe(const std::string& script) {
    // The script runs inside an async function. Any error is reported as "error ...", and
    // probe_close is always called at the end, so the process ends without waiting out the
    // deadline.
    fs::path page = dir_ / "page.html";
    std::ofstream(page) << "<!doctype html><html><head><meta charset=utf-8><title>quorvine</title>"
                           "<link rel=stylesheet href=style.css></head><body><script>\n"
                           "const invoke = window.__QUORVINE__.invoke;\n"
                           "const report = (t) => invoke('probe_report', {text: String(t)});\n"
                           "(async () => {\n"
                        << script
                        << "\n})().catch((e) => report('error ' + e)).finally(() => invoke('probe_close'));\n"
                           "</script></body></html>\n";
    // Needs QV_BUILD_DIR to locate the probe program.
    std::string exe = std::string(std::getenv("QV_BUILD_DIR")) + "/tests/app/app_window_probe";
    // The data folder is the same path on every call within one test, so a second probe sees what
    // the first one stored.
    Child child({exe, (dir_ / "web").string(), page.string()}, env());
    return child.wait(60s);
  }

  // Keeps only the report lines, with the 7-character "report " prefix removed.
  static std::vector<std::string> reports(const Outcome& o) {
    std::vector<std::string> r;
    for (const auto& l : o.lines())
      if (l.starts_with("report ")) r.push_back(l.substr(7));
    return r;
  }

  static std::string quorvine() { return std::string(std::getenv("QV_BUILD_DIR")) + "/app/quorvine"; }

  static inline pid_t xvfb_ = -1;
  static inline std::string display_;
  fs::path dir_;
};

// Each report is awaited, so the reports come in a fixed order. The first nine are compared
// exactly and the rest by index below.
TEST_F(Window, PageReachesTheCommandsThroughTheInvokeCall) {
  Outcome o = probe(R"js(
    await report('size ' + innerWidth + 'x' + innerHeight);
    await report('title ' + document.title);
    const info = await invoke('info', {});
    await report('info ' + info.version + ' ' + info.platform + ' ' + info.default_output);
    try { await invoke('Info', {}); } catch (e) { await report('rejected ' + e); }
    try { await invoke('start_send', {name: 'x'}); } catch (e) { await report('rejected ' + e); }
    await report('mic ' + await invoke('request_mic'));
    try { await invoke('install_device', {}); } catch (e) { await report('rejected ' + e); }
    const poll = await invoke('poll');
    await report('poll ' + JSON.stringify(poll));
    const win = await invoke('probe_window', {});
    await report('window ' + win.width + 'x' + win.height + ' ' + win.title + ' ' + win.background.toString(16));
    const font = await fetch('fonts/Archivo-latin.woff2');
    await report('font ' + font.status + ' ' + font.headers.get('content-type') + ' ' + (await font.arrayBuffer()).byteLength);
    const css = await fetch('style.css');
    await report('css ' + css.headers.get('content-type'));
    try { const r = await fetch('missing.js'); await report('missing ' + r.status); } catch (e) { await report('missing failed'); }
    await invoke('open_url', {url: 'https://example.invalid/x'});
    await report('parallel ' + (await Promise.all([invoke('request_mic'), invoke('poll'), invoke('request_mic')])).length);
    // Arguments the host's JSON reader refuses (a lone surrogate) still get an answer.
    const settled = (p) => Promise.race([p.then(() => 'resolved', (e) => 'rejected ' + e),
      new Promise((r) => setTimeout(() => r('no answer'), 10000))]);
    await report('surrogate ' + await settled(invoke('qr_svg', {text: 'a\ud800b'})));
    await report('after ' + await invoke('request_mic'));
  )js");
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  auto r = reports(o);
  std::vector<std::string> expected = {
      "size 480x780",
      "title quorvine",
      "info 0.4.0 linux Speakers",
      "rejected Command Info not found",
      "rejected command start_send missing required key tone",
      "mic true",
      "rejected Linux doesn't need this: quorvine plays into your speakers or any other sound output.",
      R"(poll {"send":null,"listen":null})",
      "window 480x780 quorvine 161616",
  };
  ASSERT_GE(r.size(), expected.size() + 4) << o.out << o.err;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r[i], expected[i]);
  // A font fetched through the host's scheme comes back with status 200 and type font/woff2.
  EXPECT_TRUE(r[9].starts_with("font 200 font/woff2 ")) << r[9];
  EXPECT_EQ(r[10], "css text/css");
  // A missing file may either fail the fetch or answer 404; both are accepted.
  EXPECT_TRUE(r[11] == "missing failed" || r[11] == "missing 404") << r[11];
  EXPECT_EQ(r[12], "parallel 3");
  ASSERT_GE(r.size(), 15u) << o.out << o.err;
  // The host's JSON reader refuses a lone surrogate, yet the call is still rejected with an
  // "invalid call" message instead of never being answered, and the next call works.
  EXPECT_TRUE(r[13].starts_with("surrogate rejected invalid call: ")) << r[13];
  EXPECT_EQ(r[14], "after true");
  // open_url reached the engine's spawn, which printed the URL.
  EXPECT_NE(o.out.find("spawn https://example.invalid/x"), std::string::npos);
}

TEST_F(Window, MinimumSizeHolds) {
  // The window is asked for 100×100 and must stay at its minimum of 420×560; the 700 ms wait lets
  // the resize take effect first.
  Outcome o = probe(R"js(
    await invoke('probe_resize', {width: 100, height: 100});
    await new Promise((ok) => setTimeout(ok, 700));
    const win = await invoke('probe_window', {});
    await report('window ' + win.width + 'x' + win.height);
  )js");
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  auto r = reports(o);
  ASSERT_EQ(r.size(), 1u) << o.out;
  EXPECT_EQ(r[0], "window 420x560");
}

// Two runs with the same folder: the first finds nothing stored and saves a value, and the second
// reads that value back.
TEST_F(Window, LocalStorageSurvivesARestart) {
  const char* script = R"js(
    await report('stored ' + localStorage.getItem('tab'));
    localStorage.setItem('tab', 'send');
  )js";
  Outcome first = probe(script);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(reports(first), std::vector<std::string>{"stored null"});
  Outcome second = probe(script);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(reports(second), std::vector<std::string>{"stored send"});
}

// Two runs are started and the window closes at once. The other lines must come in this order:
// listen stopped, send stopped, then the exit callback, then the end of the loop.
TEST_F(Window, ClosingStopsListenThenSendBeforeTheProcessEnds) {
  Outcome o = probe(R"js(
    await invoke('start_send', {name: 'A', tone: true});
    await invoke('start_listen', {addr: '10.0.0.1:47801', name: 'B', device: null});
    const p = await invoke('poll');
    await report('running ' + p.send.running + ' ' + p.listen.running + ' ' + p.send.title + ' ' + p.listen.title);
  )js");
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  std::vector<std::string> tail;
  for (const auto& l : o.lines())
    if (!l.starts_with("report ")) tail.push_back(l);
  // The send's title with a tone is "Test tone"; the listen's title is the name given.
  EXPECT_EQ(reports(o), std::vector<std::string>{"running true true Test tone B"});
  EXPECT_EQ(tail, (std::vector<std::string>{"listen stopped", "send stopped", "exit event done", "loop ended"}));
}

TEST_F(Window, AnAnswerForAnEarlierPageNeverSettlesACallOfTheReloadedPage) {
  // The first load leaves a call unanswered and reloads; the reloaded page has a call waiting when
  // that old call is answered, and must get only its own answer.
  Outcome o = probe(R"js(
    if (!sessionStorage.getItem('reloaded')) {
      sessionStorage.setItem('reloaded', '1');
      invoke('probe_hold', {text: 'for the earlier page'});
      setTimeout(() => location.reload(), 300);
      await new Promise(() => {});
    }
    const own = invoke('probe_later', {ms: 1500, text: 'its own'});
    await invoke('probe_release');
    await report('got ' + await own);
  )js");
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("held\n"), std::string::npos) << o.out;
  EXPECT_EQ(reports(o), std::vector<std::string>{"got its own"});
}

TEST_F(Window, TheProgramOpensItsWindowAndEndsOnRequest) {
  // Arguments that only resemble the check are ignored: the window opens.
  Child app({quorvine(), "--CHECK-MP3", "--check-mp3=1", "file.txt"}, env());
  ASSERT_TRUE(app.alive_after(4s));
  ::kill(app.pid(), SIGTERM);  // closes the window as the user would
  Outcome o = app.wait(20s);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_TRUE(fs::exists(dir_ / "data" / "quorvine")) << "web data folder";
}

TEST_F(Window, CheckMp3ReportsTheEncoder) {
  // The check is found even after another argument. It prints one line on standard output, nothing
  // on standard error, and exits 0.
  Child ok({quorvine(), "file.txt", "--check-mp3"}, env());
  Outcome a = ok.wait(20s);
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_TRUE(a.out.starts_with("MP3 encoder OK: LAME ")) << a.out;
  EXPECT_EQ(a.out.find('\n'), a.out.size() - 1);
  EXPECT_EQ(a.err, "");

  // Without any loadable library: the given path is missing and the system's copy is hidden in a
  // mount namespace of the child's own. (The sound server's client library also links the encoder,
  // so the process itself gets a private copy through LD_LIBRARY_PATH; the encoder loader only
  // opens the candidate paths.)
  std::string lib = fs::canonical("/usr/lib/x86_64-linux-gnu/libmp3lame.so.0").string();
  // A private copy of the library is given through LD_LIBRARY_PATH, so the process itself can
  // still load, while the encoder loader only tries its candidate paths.
  fs::create_directories(dir_ / "lib");
  fs::copy_file(lib, dir_ / "lib" / "libmp3lame.so.0");
  // unshare -m gives the shell its own mount namespace, so bind-mounting /dev/null over the system
  // library hides it only from this child.
  std::string cmd = "mount --bind /dev/null " + lib + " && exec " + quorvine() + " --check-mp3";
  // QUORVINE_LAME names a file that does not exist, so the loader's first candidate fails as well.
  Child missing({"unshare", "-m", "sh", "-c", cmd},
                {"QUORVINE_LAME=" + (dir_ / "no-such-libmp3lame.so").string(),
                 "LD_LIBRARY_PATH=" + (dir_ / "lib").string()});
  Outcome b = missing.wait(20s);
  // Failure: exit code 1, nothing on standard output, and one "MP3 encoder: " line on standard
  // error.
  EXPECT_EQ(b.exit_code, 1) << b.out << b.err;
  EXPECT_EQ(b.out, "");
  EXPECT_TRUE(b.err.starts_with("MP3 encoder: ")) << b.err;
  EXPECT_EQ(b.err.find('\n'), b.err.size() - 1) << b.err;
}

}  // namespace
