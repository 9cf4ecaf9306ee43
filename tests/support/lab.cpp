/*
 * Builds the lab's network by running the `ip` tool, one child process per change. must turns a
 * nonzero exit into a runtime_error carrying the command line and its combined output. A Lab
 * records each namespace it creates and deletes them on teardown. link and lan take a fresh /24
 * from next_subnet and return only after every interface they made reports LOWER_UP. NetnsScope
 * and spawn_in move a single thread with setns, leaving the rest of the process in its namespace.
 */
#include "support/lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace qv::lab {
namespace {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs argv from PATH with stdin from /dev/null and stdout and stderr both sent into one pipe.
// O_CLOEXEC keeps the pipe's ends out of the child, apart from the dup2 copies on fds 1 and 2.
CommandResult run_command(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number rather than setting errno.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or read would never see end-of-file and would block after
  // the child exits.
  close(fds[1]);
  CommandResult result;
  // A spawn failure leaves exit_code at -1 and puts the reason in output.
  if (rc != 0) {
    close(fds[0]);
    result.output = fmt::format("cannot start {}: {}", argv[0], std::strerror(rc));
    return result;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal is reported the way shells do it; for example, a child killed by SIGKILL (9) gives
  // 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Returns stdout and stderr together on exit code 0 and throws otherwise.
std::string must(const std::vector<std::string>& argv) {
  CommandResult r = run_command(argv);
  if (r.exit_code != 0) {
    throw std::runtime_error(fmt::format("lab: `{}` failed ({}): {}", join(argv), r.exit_code, r.output));
  }
  return r.output;
}

// Removes namespaces that a lab of a process no longer running left behind.
void remove_stale_namespaces() {
  // A missing /run/netns means no namespaces exist yet.
  DIR* dir = opendir("/run/netns");
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("qvlab-", 0) != 0) continue;
    // Parses the pid right after "qvlab-". For "qvlab-4242-0-snd", strtol stops at the next '-'
    // and gives 4242. kill with signal 0 only probes: ESRCH marks the namespace stale, while EPERM
    // means the process is alive, so its namespace is kept.
    long pid = std::strtol(name.c_str() + 6, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(dir);
  // Deletes after closedir so the directory is not changed while it is read. Failures are ignored.
  for (const auto& name : stale) run_command({"ip", "netns", "del", name});
}

int open_netns(const std::string& netns) {
  std::string path = "/run/netns/" + netns;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("lab: cannot open {}: {}", path, std::strerror(errno)));
  return fd;
}

// Gives each Lab of one process a distinct n in its prefix.
std::atomic<int> lab_counter{0};
// Stale cleanup runs once per process, on the first Lab.
std::once_flag stale_once;

}  // namespace

const std::string& Host::address() const {
  // Throws until link, lan or add_address has given the host an address.
  if (addresses.empty()) throw std::runtime_error(fmt::format("lab: host {} has no address", name));
  return addresses.front();
}

Lab::Lab() {
  std::call_once(stale_once, remove_stale_namespaces);
  int n = lab_counter.fetch_add(1);
  // With pid 1000 and n 0, the subnet byte below is 16 + 7000 % 224 = 72; it always falls in
  // 16..239.
  prefix_ = fmt::format("qvlab-{}-{}", getpid(), n);
  // The second byte only has to keep labs of one process apart in logs; namespaces isolate them.
  subnet_byte_ = 16 + static_cast<int>((static_cast<unsigned>(getpid()) * 7u + static_cast<unsigned>(n)) % 224u);
}

Lab::~Lab() { teardown(); }

void Lab::teardown() {
  // Deletes namespaces in reverse order of creation and ignores failures. The list is then
  // cleared, so the destructor after an explicit teardown runs no commands.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    run_command({"ip", "netns", "del", *it});
  }
  namespaces_.clear();
}

Host& Lab::add_host(const std::string& name) {
  // Held through unique_ptr so the returned reference survives hosts_ growing.
  auto host = std::make_unique<Host>();
  host->name = name;
  host->netns = fmt::format("{}-{}", prefix_, name);
  must({"ip", "netns", "add", host->netns});
  // Recorded right after creation, so teardown removes the namespace even if bringing up loopback
  // throws.
  namespaces_.push_back(host->netns);
  must({"ip", "-n", host->netns, "link", "set", "lo", "up"});
  hosts_.push_back(std::move(host));
  return *hosts_.back();
}

std::string Lab::next_subnet() {
  // The counter is pre-incremented, so third octets run 1..255; link and lan share this sequence.
  if (next_link_ > 254) throw std::runtime_error("lab: out of subnets");
  return fmt::format("10.{}.{}", subnet_byte_, ++next_link_);
}

// Polls the one-line link output every 10 ms for up to 5 seconds, then throws.
void Lab::wait_link_up(const Host& host, const std::string& ifname) {
  // A veth carries traffic once both ends are up; the kernel flags that within milliseconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    CommandResult r = run_command({"ip", "-n", host.netns, "-o", "link", "show", "dev", ifname});
    if (r.exit_code == 0 && r.output.find("LOWER_UP") != std::string::npos) return;
    usleep(10000);
  }
  throw std::runtime_error(fmt::format("lab: {} in {} did not come up", ifname, host.netns));
}

std::string Lab::link(Host& a, Host& b, const LinkOptions& options) {
  std::string subnet = next_subnet();
  // Both ends are created inside their namespaces: the root namespace never holds them.
  must({"ip", "link", "add", options.a_ifname, "netns", a.netns, "type", "veth", "peer", "name",
        options.b_ifname, "netns", b.netns});
  std::string addr_a = subnet + ".1";
  std::string addr_b = subnet + ".2";
  must({"ip", "-n", a.netns, "addr", "add", addr_a + "/24", "broadcast", "+", "dev", options.a_ifname});
  must({"ip", "-n", b.netns, "addr", "add", addr_b + "/24", "broadcast", "+", "dev", options.b_ifname});
  must({"ip", "-n", a.netns, "link", "set", options.a_ifname, "up"});
  must({"ip", "-n", b.netns, "link", "set", options.b_ifname, "up"});
  wait_link_up(a, options.a_ifname);
  wait_link_up(b, options.b_ifname);
  // Addresses are recorded only after both ends are up, so a throw leaves both hosts' lists
  // unchanged.
  a.addresses.push_back(addr_a);
  b.addresses.push_back(addr_b);
  return subnet;
}

std::string Lab::lan(std::initializer_list<Host*> hosts, const LanOptions& options) {
  std::string subnet = next_subnet();
  // The switch namespace is recorded for teardown like a host's. Each host gets a port p1, p2, …
  // attached to br0, and i starts at 1, so the first host gets .1.
  std::string sw = fmt::format("{}-sw{}", prefix_, next_switch_++);
  must({"ip", "netns", "add", sw});
  namespaces_.push_back(sw);
  must({"ip", "-n", sw, "link", "add", "br0", "type", "bridge"});
  must({"ip", "-n", sw, "link", "set", "br0", "up"});
  int i = 0;
  for (Host* host : hosts) {
    ++i;
    std::string port = fmt::format("p{}", i);
    must({"ip", "link", "add", options.ifname, "netns", host->netns, "type", "veth", "peer", "name", port,
          "netns", sw});
    must({"ip", "-n", sw, "link", "set", port, "master", "br0"});
    must({"ip", "-n", sw, "link", "set", port, "up"});
    std::string addr = fmt::format("{}.{}", subnet, i);
    must({"ip", "-n", host->netns, "addr", "add", addr + "/24", "broadcast", "+", "dev", options.ifname});
    must({"ip", "-n", host->netns, "link", "set", options.ifname, "up"});
    host->addresses.push_back(addr);
  }
  // Waits only after every host is attached. An empty list still creates a switch and uses up a
  // subnet.
  for (Host* host : hosts) wait_link_up(*host, options.ifname);
  return subnet;
}

void Lab::add_address(Host& host, const std::string& ifname, const std::string& cidr, bool broadcast) {
  std::vector<std::string> argv = {"ip", "-n", host.netns, "addr", "add", cidr};
  if (broadcast) {
    argv.push_back("broadcast");
    argv.push_back("+");
  }
  argv.push_back("dev");
  argv.push_back(ifname);
  must(argv);
  host.addresses.push_back(cidr.substr(0, cidr.find('/')));
}

std::string Lab::exec(const Host& host, const std::string& command) {
  // Runs the command through sh -c and returns stdout and stderr combined, as run_command captures
  // them.
  return must({"ip", "netns", "exec", host.netns, "sh", "-c", command});
}

NetnsScope::NetnsScope(const Host& host) : NetnsScope(host.netns) {}

NetnsScope::NetnsScope(const std::string& netns) {
  // /proc/thread-self names this thread's namespace, which can differ from other threads'
  // namespaces.
  original_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_fd_ < 0) throw std::runtime_error(fmt::format("lab: cannot open own namespace: {}", std::strerror(errno)));
  int fd = open_netns(netns);
  int rc = setns(fd, CLONE_NEWNET);
  // errno is saved before close can overwrite it. On failure the saved fd is closed here, because
  // the destructor does not run for a constructor that throws.
  int err = errno;
  close(fd);
  if (rc != 0) {
    close(original_fd_);
    throw std::runtime_error(fmt::format("lab: cannot enter {}: {}", netns, std::strerror(err)));
  }
}

NetnsScope::~NetnsScope() {
  // Aborts rather than letting the thread go on in the wrong namespace.
  if (setns(original_fd_, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "lab: cannot return to the original namespace: %s\n", std::strerror(errno));
    std::abort();
  }
  close(original_fd_);
}

std::thread spawn_in(const Host& host, std::function<void()> body) {
  // Copies the namespace name so the thread does not depend on the Host. A failure to enter aborts
  // with a message instead of throwing, which from a thread's function would end in
  // std::terminate.
  std::string netns = host.netns;
  return std::thread([netns, body = std::move(body)] {
    int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "lab: cannot enter %s: %s\n", netns.c_str(), std::strerror(errno));
      std::abort();
    }
    close(fd);
    body();
  });
}

}  // namespace qv::lab
