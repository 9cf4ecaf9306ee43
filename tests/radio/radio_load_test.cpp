// The listening server under more connections than its process has descriptors for: it pauses
// instead of spinning on failed accepts, and serves a new listener once the idle ones have timed
// out. The server runs in a process of its own (lowered limit) inside a lab namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/unique_fd.h"
#include "support/lab.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using qv::UniqueFd;

extern char** environ;

namespace {

// The helper server process, started with `ip netns exec` (which replaces itself with it).
class ServerProcess {
 public:
  ServerProcess(const qv::lab::Host& host, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv_text{"ip", "netns", "exec", host.netns, QV_RADIO_TEST_SERVER};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
    if (rc != 0) throw std::runtime_error("could not start the test server");
  }
  ~ServerProcess() {
    stdin_.reset();  // it ends when its input does
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Its first line of output, waiting up to `limit`.
  std::string first_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  // CPU time used so far (user and system), in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) rest >> field;
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  size_t open_files() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd stdin_, stdout_;
};

UniqueFd connect_to(const sockaddr_in& a) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{15, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  return fd;
}

}  // namespace

TEST(RadioLoad, OutOfDescriptorsTheServerPausesAndStillServesANewListener) {
  qv::lab::Lab lab;
  auto& server = lab.add_host("radio");
  auto& client = lab.add_host("peer");
  lab.link(server, client);
  constexpr size_t max_files = 64;
  // Idle connections are closed after 3 s without a byte.
  ServerProcess process(server, {std::to_string(max_files), "3000", "3000"});
  ASSERT_EQ(process.first_line(10s), "ready 8000");

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8000);
  ::inet_pton(AF_INET, server.address().c_str(), &a.sin_addr);
  qv::lab::NetnsScope in_client(client);

  // More idle clients than the server has descriptors for; the kernel queues the rest.
  std::vector<UniqueFd> idle;
  for (size_t i = 0; i < 100; ++i) idle.push_back(connect_to(a));
  ASSERT_TRUE(qv::test::wait_for([&] { return process.open_files() >= max_files - 2; }, 5s))
      << process.open_files() << " files open";

  // Every accept fails now while connections wait: the server must not spin.
  const double cpu0 = process.cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double cpu = process.cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  EXPECT_LT(cpu / wall, 0.3) << "share of a core while out of descriptors";

  // Behind the queued idle ones, a listener gets the stream once they have timed out.
  UniqueFd listener = connect_to(a);
  const std::string req = "GET /stream.mp3 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(listener.get(), req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  char head[17] = {};
  ::recv(listener.get(), head, 16, MSG_WAITALL);
  EXPECT_EQ(std::string(head), "HTTP/1.1 200 OK\r");
}
