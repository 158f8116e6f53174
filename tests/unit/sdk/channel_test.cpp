/*
 * Tests the channel from make_channel, which returns a copyable Sender and a Receiver sharing one
 * queue. The tests cover delivery in order, the end of the stream once every Sender is destroyed,
 * and send failing once the Receiver is gone, which also releases the values still queued. The
 * last test drains four sending threads through a blocking recv.
 */
#include "sdk/channel.hpp"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sdk::TryRecvError;

TEST(Channel, DeliversInOrderAndEndsWhenTheLastSenderIsGone) {
  auto [tx, rx] = sdk::make_channel<int>();
  {
    sdk::Sender<int> copy = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(copy.send(2));
  }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  ASSERT_TRUE(tx.send(3));
  { auto gone = std::move(tx); }
  // What was queued before the end is still delivered.
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreDropped) {
  auto [tx, rx] = sdk::make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(value));
  // A count of 2 shows the queue holds its own copy. It drops to 1 when the receiver goes, so
  // queued values are destroyed with it.
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(value));
}

TEST(Channel, BlockingReceiveWakesForEverySender) {
  auto [tx, rx] = sdk::make_channel<int>();
  constexpr int PER_THREAD = 1000;
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of tx. Once the original is dropped, recv returns nullopt only after
    // all four copies are destroyed.
    senders.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < PER_THREAD; ++i) {
        if (!tx.send(t * PER_THREAD + i)) return;
      }
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> last(4, -1);
  int received = 0;
  while (auto v = rx.recv()) {
    // Values are t * 1000 + i, so dividing by PER_THREAD gives the sender: 2537 came from thread
    // 2.
    int thread = *v / PER_THREAD;
    EXPECT_GT(*v, last[thread]);  // each sender's values stay in order
    last[thread] = *v;
    ++received;
  }
  EXPECT_EQ(received, 4 * PER_THREAD);
}

}  // namespace
