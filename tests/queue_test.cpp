/*
 * Exercises the queue's shutdown rules and ordering through real sends and receives. Senders can
 * be copied, and the receiving end reports closure once all of them are gone and the queued items
 * are taken. Several tests therefore drop their own sender before expecting the end, since a
 * blocking receive would otherwise keep waiting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "meeting_capture/queue.h"

namespace mc = meeting_capture;
using namespace std::chrono_literals;

TEST(Queue, ClosesOnlyWhenEverySenderIsGoneAndItemsAreDrained) {
  auto [first, receiver] = mc::make_queue<int>();
  auto second = first;
  EXPECT_TRUE(first.send(1));
  EXPECT_TRUE(second.send(2));
  first.reset();
  std::optional<int> item;
  EXPECT_EQ(receiver.receive_for(10ms, item), mc::ReceiveStatus::Item);
  EXPECT_EQ(item, 1);
  second.reset();
  EXPECT_EQ(receiver.receive(), 2);  // queued items survive their senders
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_EQ(receiver.receive_for(10ms, item), mc::ReceiveStatus::Closed);
}

TEST(Queue, TimesOutWhileSendersLive) {
  auto [sender, receiver] = mc::make_queue<int>();
  std::optional<int> item;
  EXPECT_EQ(receiver.receive_for(20ms, item), mc::ReceiveStatus::TimedOut);
  // Moving rather than copying leaves the thread with the sole sender; a copy would keep the queue
  // open and hang the last receive.
  std::thread late([s = std::move(sender)] {
    std::this_thread::sleep_for(30ms);
    s.send(7);
  });
  EXPECT_EQ(receiver.receive(), 7);
  late.join();
  EXPECT_EQ(receiver.receive(), std::nullopt);  // the thread's sender went with it
}

TEST(Queue, SendAfterReceiverIsGoneFails) {
  auto [sender, receiver] = mc::make_queue<std::unique_ptr<int>>();
  EXPECT_TRUE(sender.send(std::make_unique<int>(1)));
  // One item is still queued here, so the receiver goes away with undelivered move-only data.
  receiver.reset();
  EXPECT_FALSE(sender.send(std::make_unique<int>(2)));
  mc::Sender<int> empty;
  EXPECT_FALSE(empty.send(1));
}

TEST(Queue, ManySendersKeepPerSenderOrder) {
  auto [sender, receiver] = mc::make_queue<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, s = sender] {
      for (int i = 0; i < 1000; ++i) s.send({t, i});
    });
  // The threads hold copies; without this reset the loop below would never end.
  sender.reset();
  std::vector<int> next(4, 0);
  int total = 0;
  while (auto item = receiver.receive()) {
    // Threads may interleave, but each one's numbers must arrive as 0, 1, 2, tracked by its own
    // counter.
    EXPECT_EQ(item->second, next[static_cast<std::size_t>(item->first)]++);
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, 4000);
}
