/*
 * Tests SampleRing, the single-producer single-consumer sample ring. One test traces exact counts
 * through partial pushes, whole-frame trimming and wrap-around on a 10-sample ring. The other runs
 * a producer thread against the consumer and checks that every sample arrives once and in order.
 */
#include "audio-capture/capture/sample_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ravlin::capture {
namespace {

TEST(SampleRing, TakesWhatFitsInWholeFramesAndWraps) {
    auto [producer, consumer] = SampleRing::create(10);
    const std::vector<float> block = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(producer.push(block), 7u);
    // With 7 of 10 held, 3 slots are free, and frame 2 trims that to 2, so only {1, 2} are taken.
    EXPECT_EQ(producer.push(block, 2), 2u);  // room for 3, whole stereo frames only
    std::vector<float> out(4);
    // Leaves 5, 6, 7, 1, 2 in the ring, with 5 slots free.
    EXPECT_EQ(consumer.pop(out), 4u);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
    // The write position is 9 of 10, so 1 is stored in the last slot and 2 to 5 at the front.
    EXPECT_EQ(producer.push(block), 5u);  // wraps around the end
    std::vector<float> rest(20);
    // 10 samples are held, an even count, so all of them come out in stereo frames.
    EXPECT_EQ(consumer.pop(rest, 2), 10u);
    EXPECT_EQ(std::vector<float>(rest.begin(), rest.begin() + 10),
              (std::vector<float>{5, 6, 7, 1, 2, 1, 2, 3, 4, 5}));
    EXPECT_EQ(consumer.pop(rest), 0u);
}

// One stream thread pushing, the capture thread popping: nothing lost or reordered except what
// the producer was told did not fit.
TEST(SampleRing, ProducerAndConsumerThreads) {
    auto [producer, consumer] = SampleRing::create(384000);
    constexpr std::size_t kTotal = 2'000'000;
    // The lambda captures its own copy of the producer handle, so the thread pushes into the same
    // ring the consumer reads.
    std::thread stream([p = producer]() mutable {
        std::vector<float> block(960);
        std::size_t next = 0;
        while (next < kTotal) {
            for (std::size_t i = 0; i < block.size(); ++i) {
                // Values cycle modulo 4096, which floats hold exactly, so each sample's position
                // can be checked.
                block[i] = static_cast<float>((next + i) % 4096);
            }
            const std::size_t taken =
                p.push(std::span(block).first(std::min(block.size(), kTotal - next)), 2);
            // Only what was taken advances next, so a refused tail is made again on the next pass
            // and nothing is skipped.
            next += taken;
            if (taken == 0) std::this_thread::yield();
        }
    });
    std::vector<float> out(48000);
    std::size_t seen = 0;
    while (seen < kTotal) {
        const std::size_t n = consumer.pop(out, 2);
        for (std::size_t i = 0; i < n; ++i) {
            // Any loss or reordering shows up as a mismatch against the running count seen + i.
            ASSERT_EQ(out[i], static_cast<float>((seen + i) % 4096));
        }
        seen += n;
        if (n == 0) std::this_thread::yield();
    }
    stream.join();
}

}  // namespace
}  // namespace ravlin::capture
