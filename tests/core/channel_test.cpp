/*
 * Checks the bounded channel from both ends: a full channel refuses new items instead of
 * overwriting, items come out in send order, and dropping every sender or the receiver ends the
 * connection. Receivers report disconnection only once nothing is left queued. A waiting receive
 * wakes when a sender on another thread sends.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DropsWhenFullAndKeepsOrder) {
  auto [tx, rx] = Channel<int>::make(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  // Capacity 2 is full after two sends, so the third send is refused and its value is lost; the 4
  // sent later comes after 2.
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(4));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, ReceiverSeesDisconnectAfterDrain) {
  auto [tx, rx] = Channel<int>::make(4);
  tx.try_send(7);
  { auto moved = std::move(tx); }
  // The only sender is gone, yet one queued item is still unread, so the receiver does not count
  // as disconnected yet.
  EXPECT_FALSE(rx.disconnected());
  EXPECT_EQ(rx.recv_for(10ms), 7);
  EXPECT_TRUE(rx.disconnected());
  EXPECT_EQ(rx.recv_for(1s), std::nullopt);  // returns at once, no sender left
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = Channel<int>::make(4);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.connected());
  EXPECT_FALSE(tx.try_send(1));
}

TEST(Channel, WakesWaitingReceiver) {
  auto [tx, rx] = Channel<int>::make(4);
  // The capture copies the sender, so two senders exist and the channel stays open while the
  // producer sleeps.
  std::thread producer([tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.try_send(5);
  });
  EXPECT_EQ(rx.recv_for(5s), 5);
  producer.join();
}

}  // namespace
}  // namespace qv
