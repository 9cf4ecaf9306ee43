#pragma once

// An impairing UDP proxy for tests: a stand-in for a bad network between a receiver and a sender.
//
// The receiver talks to the proxy's listening address as if it were the sender; the proxy forwards
// those datagrams to the upstream address from its own socket, and forwards everything coming back
// to the receiver's address (the source of the newest datagram the receiver sent). Datagrams
// towards the receiver are impaired: delay with jitter, stalls (everything held, then released in a
// burst), single drops, burst drops and reordering, all driven by a seeded random generator so a
// run can be repeated. Datagrams towards the upstream pass unchanged.
//
//   qv::test::Impairment bad{.jitter = 30ms, .drop = 0.01, .seed = 7};
//   auto proxy = qv::test::UdpProxy::start("127.0.0.1", {"10.1.2.1", 47801}, bad);
//   // receiver: --from 127.0.0.1:<proxy->port()>
//
// Sockets are made by the thread calling start(), so they belong to its network namespace.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace qv::test {

struct Impairment {
  std::chrono::microseconds delay{0};   // fixed extra delay of every datagram
  std::chrono::microseconds jitter{0};  // plus a uniform random delay from 0 to this
  bool keep_order = true;               // jitter bunches datagrams up but never reorders them
  double drop = 0.0;                    // chance of dropping a single datagram
  double burst_drop = 0.0;              // chance of starting a burst of drops at a datagram
  uint32_t burst_drop_len = 0;          // datagrams dropped in a row by a burst
  double reorder = 0.0;                 // chance of holding a datagram back behind the next ones
  std::chrono::microseconds reorder_by{5000};  // how long such a datagram is held back
  std::chrono::milliseconds stall_every{0};    // every this often (0: never) ...
  std::chrono::milliseconds stall_for{0};      // ... hold everything for this long, then release it
  uint64_t seed = 1;
};

struct ProxyCounts {
  uint64_t to_upstream = 0;    // forwarded from the receiver
  uint64_t to_receiver = 0;    // forwarded to the receiver
  uint64_t dropped = 0;
  uint64_t reordered = 0;
};

struct UpstreamAddr {
  std::string ip;  // dotted IPv4
  uint16_t port = 0;
};

class UdpProxy {
 public:
  // Binds `listen_ip` at a free port and starts the forwarding thread.
  static Result<std::unique_ptr<UdpProxy>> start(const std::string& listen_ip, const UpstreamAddr& upstream,
                                                 const Impairment& impairment = {});
  ~UdpProxy();
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  uint16_t port() const { return port_; }
  // Changes the impairment from now on (the random generator is reseeded with its seed).
  void set_impairment(const Impairment& impairment);
  ProxyCounts counts() const;

 private:
  struct Impl;
  UdpProxy() = default;
  void loop();

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qv::test
