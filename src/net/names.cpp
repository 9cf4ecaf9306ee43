/*
 * Turns user text into a sender address, falling back to the system resolver for host names, and
 * finds the computer's name from the environment or by spawning "hostname" and reading its output
 * through a pipe.
 */
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "core/unique_fd.h"
#include "net/net.h"

// The current environment, handed on to the spawned "hostname".
extern char** environ;

namespace qv::net {
namespace {

// A port after the last ':' of a host text: an optional '+', then decimal digits, at most 65535.
std::optional<uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_port_number(text);
}

std::optional<SocketAddr> resolve_ipv4(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Any family is asked for and IPv4 picked below; SOCK_DGRAM avoids getting each address once per
  // socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return std::nullopt;
  std::optional<SocketAddr> found;
  for (const addrinfo* ai = results; ai; ai = ai->ai_next) {
    auto addr = SocketAddr::from_sockaddr(ai->ai_addr);
    if (addr && addr->ip.is_v4()) {
      // The first IPv4 answer in resolver order wins, with the caller's port, since no service was
      // asked for.
      found = SocketAddr{addr->ip, port};
      break;
    }
  }
  freeaddrinfo(results);
  return found;
}

// Runs "hostname" and returns its standard output when it exits with 0.
std::optional<std::string> run_hostname() {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of unrelated children; the child's dup2 onto standard
  // output makes a descriptor without that flag, so only it survives the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "hostname";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "hostname", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();  // the child's copy alone keeps the pipe open
  if (rc != 0) return std::nullopt;
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      // Output past the cap is read and dropped, so the child never stalls on a full pipe.
      if (out.size() < 65536) out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  read_end.reset();
  int status = 0;
  // The child is reaped after the read loop ends, retrying when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::pair<std::string, uint16_t> split_host_port(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    // Example: "studio.local:7000" gives ("studio.local", 7000); "host:abc" keeps the whole text
    // at port 47801.
    if (auto port = parse_port_text(std::string_view(text).substr(colon + 1))) return {text.substr(0, colon), *port};
  }
  return {text, DEFAULT_SENDER_PORT};
}

std::optional<SocketAddr> parse_from(const std::string& text) {
  if (auto addr = SocketAddr::parse(text)) return addr;
  // Bare IPv6 such as "fe80::1" fails the socket form above and lands here at port 47801.
  if (auto ip = IpAddr::parse(text)) return SocketAddr{*ip, DEFAULT_SENDER_PORT};
  // Text with neither '.' nor ':', such as "localhost", never reaches the resolver.
  if (text.empty() || text.find_first_of(".:") == std::string::npos) return std::nullopt;
  auto [host, port] = split_host_port(text);
  return resolve_ipv4(host, port);
}

std::string computer_name() {
  if (const char* env = std::getenv("COMPUTERNAME"); env && *env && is_valid_utf8(env)) return env;
  if (auto out = run_hostname()) {
    std::string text = utf8_lossy(*out);
    std::string_view name = trim_space(text);
    if (!name.empty()) {
      constexpr std::string_view kLocal = ".local";
      // Strips every trailing ".local": "mac.local.local" becomes "mac".
      while (name.size() >= kLocal.size() && name.substr(name.size() - kLocal.size()) == kLocal) {
        name.remove_suffix(kLocal.size());
      }
      return std::string(name);
    }
  }
  return "quorvine";
}

}  // namespace qv::net
