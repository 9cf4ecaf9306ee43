// The batched fan-out of one datagram to every joined receiver: destinations the system refuses
// (port 0, an IPv6 address on the IPv4 socket) are counted as failed wherever they stand in the
// list, and every good receiver still gets the datagram exactly once, also across chunk borders.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net.h"
#include "sender_support.h"

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using namespace sender_test;

const net::IpAddr kLoopback = net::IpAddr::v4(127, 0, 0, 1);

struct FanoutCase {
  std::string name;
  std::string plan;  // per destination: a digit = that receiver, 'z' = port 0, 'I' = an IPv6 address
  size_t capacity;
  size_t failed;
};

TEST(SenderFanout, FailingDestinationsDoNotStopTheOthers) {
  const std::vector<FanoutCase> cases = {
      {"all good", "01234", 8, 0},
      {"failure in the middle", "0z1", 8, 1},
      {"failure first", "z01", 8, 1},
      {"failure last", "01z", 8, 1},
      {"only failures", "zIz", 8, 3},
      {"nobody", "", 8, 0},
      {"chunks of two across failures", "0zz12I34", 2, 3},
      {"failure at a chunk border", "01z23", 2, 1},
  };
  auto sender = net::UdpSocket::open_v4();
  ASSERT_TRUE(sender);
  const std::vector<uint8_t> datagram = {'q', 'v', 1, 2, 3, 4, 5, 6, 7};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TestReceiver> receivers;
    for (int i = 0; i < 5; ++i) receivers.emplace_back(net::SocketAddr{kLoopback, 1});
    std::vector<net::SocketAddr> to;
    std::vector<int> expected(receivers.size(), 0);
    for (char p : c.plan) {
      if (p == 'z') {
        to.push_back({kLoopback, 0});
      } else if (p == 'I') {
        to.push_back({*net::IpAddr::parse("::1"), 5000});
      } else {
        const auto i = static_cast<size_t>(p - '0');
        ASSERT_TRUE(receivers[i].ok());
        to.push_back(receivers[i].local());
        ++expected[i];
      }
    }

    net::SendBatch batch(c.capacity);
    EXPECT_EQ(batch.send(*sender, datagram, to), c.failed);
    for (size_t i = 0; i < receivers.size(); ++i) {
      for (int n = 0; n < expected[i]; ++n) {
        auto got = receivers[i].receive(500ms);
        ASSERT_TRUE(got) << "receiver " << i << " got nothing";
        EXPECT_EQ(*got, datagram);
      }
      receivers[i].set_nonblocking();
      EXPECT_FALSE(receivers[i].receive(20ms)) << "receiver " << i << " got a second datagram";
    }
  }
}

}  // namespace
}  // namespace qv::sender
