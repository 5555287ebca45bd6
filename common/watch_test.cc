/*
 * Exercises the watch channel: per-receiver tracking of unseen values, a close made from another
 * thread, and a send refused once no receiver is left.
 */
#include "common/watch.h"

#include <gtest/gtest.h>

#include <thread>

namespace ravlin {
namespace {

using namespace std::chrono_literals;

TEST(WatchChannel, ReceiversSeeChangesAndTheClose) {
    auto [tx, rx] = watch_channel(false);
    EXPECT_EQ(rx.wait_changed_for(0ms), WatchWait::TimedOut);
    EXPECT_TRUE(tx.send(true));
    WatchReceiver<bool> copy = rx;  // a copy has seen what the original has seen
    EXPECT_EQ(copy.wait_changed_for(0ms), WatchWait::Changed);
    EXPECT_TRUE(rx.borrow_and_update());
    EXPECT_EQ(rx.wait_changed_for(0ms), WatchWait::TimedOut);

    // The sender is moved into the thread, so the close happens there while rx blocks waiting; rx
    // can still read the last value afterwards.
    std::thread closer([sender = std::move(tx)]() mutable { sender.close(); });
    EXPECT_EQ(rx.wait_changed_for(60s), WatchWait::Closed);
    closer.join();
    EXPECT_TRUE(rx.is_closed());
    EXPECT_TRUE(rx.borrow());
}

TEST(WatchChannel, SendWithoutReceiversIsDiscarded) {
    auto [tx, rx] = watch_channel(0);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace ravlin
