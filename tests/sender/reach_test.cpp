// Holding back receivers whose next hop does not resolve: the map's flags as the run reads them, and
// the rule the control thread applies to the system's neighbour states.

#include <gtest/gtest.h>

#include <algorithm>

#include "sender/reach.h"

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using net::NeighbourState;

net::SocketAddr addr(uint8_t last) { return {net::IpAddr::v4(10, 0, 0, last), 5000}; }

TEST(ListenerMapHold, HeldReceiversAreLeftOutAndCountedButForOneProbe) {
  ListenerMap map;
  auto m = map.lock();
  const auto t0 = Clock::now();
  for (uint8_t i = 1; i <= 3; ++i) m.join(addr(i), t0);
  m.hold(addr(2), true);
  m.hold(addr(3), true);
  m.request_probe(addr(3));
  EXPECT_TRUE(m.probe_pending(addr(3)));

  std::vector<net::SocketAddr> list;
  EXPECT_EQ(m.copy_send_list(list), 1u);  // addr(2) held
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<net::SocketAddr>{addr(1), addr(3)}));
  EXPECT_FALSE(m.probe_pending(addr(3)));

  EXPECT_EQ(m.copy_send_list(list), 2u);  // the probe went once
  EXPECT_EQ(list, (std::vector<net::SocketAddr>{addr(1)}));

  m.hold(addr(2), false);
  EXPECT_EQ(m.copy_send_list(list), 1u);
  EXPECT_EQ(list.size(), 2u);
  // A receiver that left and joins again starts unheld.
  m.leave(addr(3));
  m.join(addr(3), t0);
  EXPECT_EQ(m.copy_send_list(list), 0u);
}

// One receiver on its own link, driven through the neighbour states with a clock of the test's.
struct Driven {
  Reach reach;
  Clock::time_point now = Clock::time_point{} + 100s;
  bool pending = false;  // the run has not yet sent the probe asked for

  Driven() { reach.hop = net::NextHop{2, net::IpAddr::v4(10, 0, 0, 9)}; }
  // The state as a lookup at this moment finds it, then the rule.
  Reach::Decision at(NeighbourState s, std::chrono::milliseconds later = 0ms) {
    now += later;
    reach.set_state(s, now);
    auto d = reach.decide(now, pending);
    if (d.probe) pending = true;
    return d;
  }
  void probe_sent() { pending = false; }
};

TEST(Reach, OnlyUnresolvedNextHopsAreHeld) {
  struct Case {
    NeighbourState state;
    bool held;
    bool probe;
  };
  // Resolving: the system is asking already; a probe would only wait beside the datagram that asks.
  for (const auto& c : std::vector<Case>{{NeighbourState::Resolved, false, false},
                                         {NeighbourState::Resolving, true, false},
                                         {NeighbourState::Failed, true, true},
                                         {NeighbourState::Absent, true, true}}) {
    Driven r;
    const auto d = r.at(c.state);
    EXPECT_EQ(d.held, c.held) << static_cast<int>(c.state);
    EXPECT_EQ(d.probe, c.probe) << static_cast<int>(c.state);
  }
  // Datagrams that need no neighbour are never held.
  Driven local;
  local.reach.hop.reset();
  EXPECT_FALSE(local.at(NeighbourState::Failed).held);
}

TEST(Reach, ProbesOnceAPassWhileTheAddressFails) {
  Driven r;
  EXPECT_TRUE(r.at(NeighbourState::Failed).probe);
  EXPECT_FALSE(r.at(NeighbourState::Failed, 2s).probe);  // the last one has not gone out yet
  r.probe_sent();
  EXPECT_FALSE(r.at(NeighbourState::Resolving, 100ms).probe);
  EXPECT_FALSE(r.at(NeighbourState::Resolving, 2900ms).probe);
  EXPECT_TRUE(r.at(NeighbourState::Failed, 100ms).probe);  // the system gave up: ask again
  r.probe_sent();
  EXPECT_FALSE(r.at(NeighbourState::Failed, 100ms).probe);  // but not sooner than a second apart
  EXPECT_TRUE(r.at(NeighbourState::Failed, 900ms).probe);
  r.probe_sent();
  // It answers: its audio flows again.
  EXPECT_FALSE(r.at(NeighbourState::Resolved, 100ms).held);
}

TEST(Reach, ANextHopThatAProbeLeavesWithoutEntryIsNotTheOneUsed) {
  // A probe toward a next hop without an entry makes one at once; when none appears, the system
  // sends through something else, and holding the receiver would starve it for good.
  Driven r;
  EXPECT_TRUE(r.at(NeighbourState::Absent).probe);
  EXPECT_TRUE(r.at(NeighbourState::Absent, 100ms).held);  // the probe is not out yet
  r.probe_sent();
  EXPECT_TRUE(r.at(NeighbourState::Absent, 1ms).held);  // seen taken now, not yet looked up after
  EXPECT_FALSE(r.at(NeighbourState::Absent, 100ms).held);
  EXPECT_FALSE(r.at(NeighbourState::Absent, 1s).held);

  // An entry that the system dropped while it stood failed is still held: the probe that went out
  // then was not asked for an absent one.
  Driven gone;
  EXPECT_TRUE(gone.at(NeighbourState::Failed).probe);
  gone.probe_sent();
  EXPECT_TRUE(gone.at(NeighbourState::Absent, 1ms).held);
  EXPECT_TRUE(gone.at(NeighbourState::Absent, 100ms).held);
  EXPECT_TRUE(gone.at(NeighbourState::Absent, 1s).probe);
}

}  // namespace
}  // namespace qv::sender
