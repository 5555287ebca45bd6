/*
 * Tests the channel types: unbounded and bounded channels whose senders can be copied, counted and
 * dropped, and whose one receiver drains what is queued before it reports the end. recv gives an
 * optional value, where nullopt means the end. try_recv and recv_for give an expected that carries
 * RecvError::Empty or RecvError::Disconnected. On a bounded channel, send blocks for room, while
 * try_send hands the value back together with the reason it was refused. One test checks, with
 * many producer threads, that no value is lost or duplicated and that each producer's order is
 * kept.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ravlin {
namespace {

using namespace std::chrono_literals;

// Items queued before the last sender leaves are still delivered in order; only after they are
// gone do all three receive forms report the end.
TEST(UnboundedChannel, DeliversInOrderThenEndsWhenLastSenderGoes) {
    auto [tx, rx] = unbounded_channel<int>();
    {
        // The copy raises the sender count, so when it leaves its scope the channel stays open
        // because tx remains.
        Sender<int> copy = tx;
        EXPECT_TRUE(tx.send(1));
        EXPECT_TRUE(copy.send(2));
    }
    EXPECT_TRUE(tx.send(3));
    { auto moved = std::move(tx); }  // the last sender leaves with items still queued
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.recv_for(1ms).value(), 3);
    // recv signals the end with nullopt, while try_recv and recv_for signal it with
    // RecvError::Disconnected.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Disconnected);
}

// Empty means senders remain and nothing is queued; a sender whose receiver has gone reports that
// it is no longer connected, and its send returns false.
TEST(UnboundedChannel, EmptyWhileSendersRemainAndSendFailsWithoutReceiver) {
    auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    // A zero timeout acts as a poll: it returns Empty at once instead of waiting.
    EXPECT_EQ(rx.recv_for(0ms).error(), RecvError::Empty);
    EXPECT_TRUE(tx.is_connected());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.is_connected());
    // The payload is a move-only unique_ptr, so a refused send must not need a copy of it.
    EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

TEST(UnboundedChannel, CopyAssignmentCountsSenders) {
    auto [a, rx] = unbounded_channel<int>();
    auto [b, other_rx] = unbounded_channel<int>();
    // Copy assignment drops b's count on the second channel, where b was the only sender, and adds
    // one to the first; so other_rx sees Disconnected at once.
    b = a;  // b leaves the second channel, joins the first
    EXPECT_EQ(other_rx.try_recv().error(), RecvError::Disconnected);
    { auto drop = std::move(a); }
    // With a gone, b still holds the first channel open, so the result is Empty and not
    // Disconnected.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_TRUE(b.send(7));
    { auto drop = std::move(b); }
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BoundedChannel, TrySendHandsTheValueBackWithTheReason) {
    auto [tx, rx] = bounded_channel<std::string>(2);
    EXPECT_TRUE(tx.try_send("a").has_value());
    EXPECT_TRUE(tx.try_send("b").has_value());
    auto full = tx.try_send("c");
    // ASSERT rather than EXPECT, because calling error() on a success would be invalid.
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().reason, TrySendReason::Full);
    EXPECT_EQ(full.error().value, "c");
    EXPECT_EQ(to_string(full.error().reason), "full");
    EXPECT_EQ(rx.recv(), "a");
    // The recv above freed one of the two slots, so the same value is accepted now.
    EXPECT_TRUE(tx.try_send("c").has_value());
    { auto gone = std::move(rx); }
    auto disconnected = tx.try_send("d");
    ASSERT_FALSE(disconnected);
    EXPECT_EQ(disconnected.error().reason, TrySendReason::Disconnected);
    EXPECT_EQ(disconnected.error().value, "d");
    EXPECT_EQ(to_string(TrySendReason::Disconnected), "disconnected");
    // A blocking send that fails returns the value itself as its error.
    EXPECT_EQ(tx.send("e").error(), "e");
}

TEST(BoundedChannel, BlockingSendWaitsForRoomAndFailsWhenReceiverLeaves) {
    // Capacity 1, filled at once, so the producer's first send may block until recv makes room.
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    // The init-capture copies tx, so the channel has two senders, and the thread's send can block
    // on the full queue.
    std::thread producer([tx = tx] {
        // Keeps the queue full; once the receiver is gone the blocked send must wake and fail.
        for (int i = 2;; ++i) {
            auto sent = tx.send(i);
            if (!sent) {
                // The refused value handed back is the one just attempted, whichever number the
                // loop had reached.
                EXPECT_EQ(sent.error(), i);
                return;
            }
        }
    });
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
    { auto gone = std::move(rx); }
    producer.join();
}

// Runs once unbounded (capacity 0 picks it here) and once bounded with 4 slots, which forces
// producers to block often.
TEST(Channels, ManyProducersLoseNothingKeepTheirOwnOrderAndEndExactlyOnce) {
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    for (std::size_t capacity : {std::size_t{0}, std::size_t{4}}) {
        std::set<int> seen;
        // Producer p sends p*kEach+i, so v / kEach recovers it: 4005 / 2000 = 2, which is producer
        // 2 sending item 5.
        std::vector<int> last(kProducers, -1);  // each producer's last value received
        const auto take = [&](int v) {
            // insert fails on a duplicate.
            EXPECT_TRUE(seen.insert(v).second);
            // Each producer's values must arrive strictly increasing, though producers interleave
            // freely.
            EXPECT_GT(v, last[v / kEach]) << "producer " << v / kEach << " out of order";
            last[v / kEach] = v;
        };
        std::vector<std::thread> producers;
        if (capacity == 0) {
            auto [tx, rx] = unbounded_channel<int>();
            for (int p = 0; p < kProducers; ++p) {
                // Each thread holds its own tx copy, so recv ends only after every thread's lambda
                // is gone; ASSERT inside the lambda returns from the lambda alone.
                producers.emplace_back([p, tx] {
                    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
                });
            }
            { auto drop = std::move(tx); }
            while (auto v = rx.recv()) take(*v);
        } else {
            auto [tx, rx] = bounded_channel<int>(capacity);
            for (int p = 0; p < kProducers; ++p) {
                producers.emplace_back([p, tx] {
                    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
                });
            }
            { auto drop = std::move(tx); }
            while (auto v = rx.recv()) take(*v);
        }
        // Joined after the drain: the drain already waited for every sender copy to be released.
        for (auto& t : producers) t.join();
        // Together with the uniqueness check, 4 * 2000 = 8000 entries means every value arrived
        // exactly once.
        EXPECT_EQ(seen.size(), std::size_t{kProducers} * kEach) << "capacity " << capacity;
    }
}

// A bounded channel of capacity 0 still queues one item without a waiting receiver; only the
// second try_send is Full.
TEST(BoundedChannel, ZeroCapacityHoldsOne) {
    auto [tx, rx] = bounded_channel<int>(0);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_EQ(tx.try_send(2).error().reason, TrySendReason::Full);
}

}  // namespace
}  // namespace ravlin
