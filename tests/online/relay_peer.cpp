/*
 * Runs the relay peer script under node, sends it commands as JSON lines on its stdin, and turns
 * each line it prints into a JSON event. start spawns the process, starts a reader thread and
 * waits for a "listening" event to learn the port. The reader appends parsed events to a shared
 * list under the mutex and wakes every waiter. command, wait_for, wait_count and events all read
 * that list. The destructor closes the command pipe, ends and reaps the process, then joins the
 * reader.
 */
#include "relay_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

extern char** environ;

namespace qv::test {

RelayPeer::Match event(const std::string& kind) {
  return [kind](const RelayPeer::Json& e) { return e.value("ev", "") == kind; };
}

std::unique_ptr<RelayPeer> RelayPeer::start(const std::string& key, const std::string& cert,
                                            const std::string& cert_key) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  // Without QV_SOURCE_DIR the script path is relative to the current directory.
  std::string script = std::string(source ? source : ".") + "/tests/online/relay_peer.js";
  std::vector<std::string> args = {"node", script, "--key", key};
  if (!cert.empty()) {
    args.insert(args.end(), {"--cert", cert, "--certkey", cert_key});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int to_child[2], from_child[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto 0 and 1 do not
  // carry the flag, so the child keeps only its stdin and stdout.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::unique_ptr<RelayPeer> peer(new RelayPeer());
  int rc = posix_spawnp(&peer->pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copy of the child's write end lets the reader see end of file once the
  // child exits.
  close(to_child[0]);
  close(from_child[1]);
  peer->in_fd_ = to_child[1];
  peer->out_fd_ = from_child[0];
  if (rc != 0) {
    // pid_ is set to -1 so the destructor kills nothing; it still closes both pipe ends.
    peer->pid_ = -1;
    ADD_FAILURE() << "could not start node";
    return nullptr;
  }
  peer->reader_ = std::thread([p = peer.get()] { p->read_loop(); });
  // The long wait leaves room for a slow node start-up.
  auto listening = peer->wait_for(event("listening"), std::chrono::seconds(60));
  if (!listening) {
    ADD_FAILURE() << "the relay peer did not start";
    return nullptr;
  }
  peer->port_ = (*listening)["port"].get<uint16_t>();
  return peer;
}

RelayPeer::~RelayPeer() {
  if (in_fd_ >= 0) close(in_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Joined only after the child is reaped, when no write end remains and read returns 0.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

void RelayPeer::read_loop() {
  std::string pending;
  char buf[4096];
  while (true) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // Parsed without exceptions, so a line that isn't JSON is dropped; pending keeps a partial
      // line until its newline arrives.
      auto ev = Json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (ev.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(ev));
      changed_.notify_all();
    }
  }
}

void RelayPeer::command(const Json& cmd) {
  // The index is taken before writing, so a "done" from an earlier command is never matched: with
  // 5 events already, the search starts at index 5.
  size_t from = events().size();
  std::string line = cmd.dump() + "\n";
  ASSERT_EQ(write(in_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(wait_for(event("done"), std::chrono::seconds(20), from)) << "peer did not carry out " << line;
}

std::optional<RelayPeer::Json> RelayPeer::wait_for(const Match& match, std::chrono::milliseconds timeout,
                                                   size_t from) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  // found holds a copy made under the lock; on a time-out it stays empty.
  changed_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < events_.size(); ++i) {
      if (match(events_[i])) {
        found = events_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool RelayPeer::wait_count(const std::string& kind, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    // Counts over the whole list, not from an index.
    for (const auto& e : events_) count += e.value("ev", "") == kind ? 1 : 0;
    return count >= n;
  });
}

std::vector<RelayPeer::Json> RelayPeer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RelayPeer::Json> RelayPeer::events_of(const std::string& kind) const {
  std::vector<Json> out;
  // events() copies the list under the lock, so filtering runs without holding it.
  for (auto& e : events()) {
    if (e.value("ev", "") == kind) out.push_back(e);
  }
  return out;
}

}  // namespace qv::test
