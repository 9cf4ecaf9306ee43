#pragma once

// A flood of announces for the sender list: `senders` senders from one address, each naming its
// own port, every one announcing once a second, sent to the discovery port of `to`. Runs on a
// thread inside a lab host until released.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "protocol/protocol.h"
#include "support/lab.h"

namespace qv::test {

class AnnounceFlood {
 public:
  AnnounceFlood(const lab::Host& host, const std::string& to, int senders) {
    std::vector<std::vector<uint8_t>> announces;
    for (int i = 0; i < senders; ++i) {
      const auto port = static_cast<uint16_t>(10000 + i);
      announces.push_back(protocol::encode_announce(
          {"Flood " + std::to_string(i), {48000, 2, protocol::SampleFormat::S24}, static_cast<uint32_t>(i), port}));
    }
    const net::SocketAddr target = *net::SocketAddr::parse(to + ":" + std::to_string(net::DISCOVERY_PORT));
    thread_ = lab::spawn_in(host, [this, announces = std::move(announces), target] {
      auto socket = net::UdpSocket::open_v4();
      if (!socket) return;
      (void)socket->set_broadcast(true);
      // 100 announces every 10 ms: each sender once a second.
      auto next = std::chrono::steady_clock::now();
      for (size_t i = 0; !stop_; ++i) {
        (void)socket->send_to(announces[i % announces.size()], target);
        sent_.fetch_add(1, std::memory_order_relaxed);
        if (i % 100 == 99) {
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
        }
      }
    });
  }
  ~AnnounceFlood() {
    stop_ = true;
    thread_.join();
  }
  uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace qv::test
