/*
 * Tests the bounded queue on one thread for its closing rules, and across threads for blocking and
 * for losing or repeating no item.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// Closing refuses new items but keeps the two already queued, which still come out in order.
TEST(BoundedQueue, DrainsAfterClose) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.Send(1));
  EXPECT_TRUE(q.Send(2));
  q.Close();
  EXPECT_FALSE(q.Send(3));
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(BoundedQueue, SenderWaitsForRoom) {
  BoundedQueue<int> q(1);
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      q.Send(i);
      sent = i + 1;
    }
    q.Close();
  });
  // With room for one item the producer cannot get more than two ahead.
  while (sent < 1) std::this_thread::yield();
  // Gives the producer time to run on if Send failed to block; nothing has been received yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(sent.load(), 2);
  std::vector<int> got;
  while (auto v = q.Receive()) got.push_back(*v);
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(BoundedQueue, ManyProducersManyConsumers) {
  BoundedQueue<int> q(4);
  std::atomic<long> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Receive()) sum += *v;
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= 1000; ++i) q.Send(i);
    });
  }
  for (auto& t : producers) t.join();
  // Closing must wait for the producers, as a Send after it drops its item, and must precede
  // joining the consumers, which would otherwise wait forever. Each producer adds 1 + ... + 1000 =
  // 500500.
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sum.load(), 4L * 500500);
}

}  // namespace
}  // namespace vorn
