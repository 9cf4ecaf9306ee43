#pragma once

// A small sender for receiver tests: streams a sine tone as audio datagrams to every receiver that
// joined it, paced by the clock, optionally announcing itself on a broadcast address. It can pause,
// restart with a new stream id and format, and send arbitrary datagrams to its receivers.
// Make it on a thread inside the lab namespace it should live in (its socket belongs there).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "protocol/protocol.h"

namespace qv::testing {

struct TestSenderOptions {
  std::string name = "Test Tone";
  protocol::StreamFormat format{48000, 2, protocol::SampleFormat::S24};
  uint16_t port = 47801;  // 0: a free port
  double hz = 440.0;
  float amplitude = 0.25f;  // -12 dBFS
  uint16_t frames = 128;
  std::optional<std::string> announce_to = std::nullopt;  // a broadcast address; none: no announces
};

class TestSender {
 public:
  explicit TestSender(TestSenderOptions options);
  ~TestSender();

  // Stops sending audio (joins are still taken) or goes on, with the position moving on meanwhile.
  void pause(bool paused) { paused_ = paused; }
  // A new stream: new id, position 0, the given format.
  void restart(protocol::StreamFormat format);
  // Sends raw bytes to every joined receiver.
  void send_raw(const std::vector<uint8_t>& bytes);

  size_t receivers() const;
  std::vector<net::SocketAddr> receiver_addrs() const;
  uint64_t joins() const { return joins_; }
  uint64_t leaves() const { return leaves_; }
  uint32_t stream_id() const;
  // Frames of the current stream sent (or skipped while paused) so far.
  uint64_t position() const;
  uint16_t port() const { return port_; }

 private:
  void loop();

  TestSenderOptions options_;
  net::UdpSocket socket_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards format_, stream_id_, position_, start_, receivers_
  protocol::StreamFormat format_;
  uint32_t stream_id_;
  uint64_t position_ = 0;
  std::map<net::SocketAddr, int> receivers_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> joins_{0};
  std::atomic<uint64_t> leaves_{0};
  std::thread thread_;
};

}  // namespace qv::testing
