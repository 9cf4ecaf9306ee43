#pragma once

// The test relay (relay_peer.js under Node) as a child process: its events as JSON, its commands.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::test {

class RelayPeer {
 public:
  using Json = nlohmann::json;
  using Match = std::function<bool(const Json&)>;

  // Starts the peer with the key it accepts; with a certificate and its key it speaks TLS.
  // Fails the current test and returns null when it does not come up within 60 s (Node takes
  // seconds to start on a loaded machine). Waits below default to 20 s for the same reason.
  static std::unique_ptr<RelayPeer> start(const std::string& key, const std::string& cert = {},
                                          const std::string& cert_key = {});
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  uint16_t port() const { return port_; }
  // Sends a command and waits until the peer has carried it out.
  void command(const Json& cmd);
  // Waits until every event the peer has written so far has been read here.
  void sync() { command({{"cmd", "sync"}}); }
  // The first event from `from` on that matches, waiting up to `timeout` for it.
  std::optional<Json> wait_for(const Match& match, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                               size_t from = 0);
  // Waits up to `timeout` until at least `n` events of one kind have come.
  bool wait_count(const std::string& kind, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<Json> events() const;
  std::vector<Json> events_of(const std::string& kind) const;

 private:
  RelayPeer() = default;
  void read_loop();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

// Matches events of one kind ("open", "text", ...).
RelayPeer::Match event(const std::string& kind);

}  // namespace qv::test
