/*
 * Replays scripted pushes and takes on a JitterBuffer with a bound of 12 samples and a delay of 80
 * ms. Samples are numbered by run, and the loop counts how many of each source were pushed and
 * consumed. Each take must therefore return exactly the next microphone run and the next system
 * run, with dropped system samples counted as consumed.
 */
#include "audio-capture/processing/jitter_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravlin::capture {
namespace {

// Microphone sample k is 1000 + k, system sample k is -(1000 + k): a take shows which samples it
// paired.
std::vector<float> run(std::size_t first, std::size_t count, float sign) {
    std::vector<float> out(count);
    // For example, run(4, 3, -1.0f) gives -1004, -1005, -1006.
    for (std::size_t i = 0; i < count; ++i) out[i] = sign * float(1000 + first + i);
    return out;
}

struct Op {
    enum Kind { Mic, System, Take } kind;
    std::size_t samples = 0;  // Mic, System: pushed; Take: microphone samples due
    uint64_t at_ms = 0;
    std::size_t with_system = 0;   // Take: of them with a system sample
    uint64_t last_arrived_ms = 0;  // Take
    bool gone = false;             // Take: the system stream has ended
    std::size_t dropped = 0;       // System: the oldest dropped
};

Op mic(std::size_t samples, uint64_t at_ms) { return {Op::Mic, samples, at_ms}; }
Op sys(std::size_t samples, uint64_t at_ms, std::size_t dropped = 0) {
    return {Op::System, samples, at_ms, 0, 0, false, dropped};
}
Op take(uint64_t at_ms, std::size_t samples, std::size_t with_system = 0,
        uint64_t last_arrived_ms = 0, bool gone = false) {
    return {Op::Take, samples, at_ms, with_system, last_arrived_ms, gone};
}

struct Row {
    const char* name;
    std::vector<Op> ops;
};

// In the row on where the delay counts from, take(75) pairs 6 of 8 microphone samples. The seventh
// lies in the push at 70 ms, later than the system's 60 ms, so take(149) is 1 ms short and
// take(150) releases the last 2 with last_arrived_ms 70.
TEST(JitterBuffer, PairsEachMicrophoneSampleWithItsSystemSampleOrSilenceAfterTheDelay) {
    // In the silence row, mic(10, 100) meets 4 system samples, so take(100) pairs 4. The other 6
    // wait from 100 ms: take(179) is 79 ms later and gives nothing, while take(180) reaches 80 ms
    // and releases them without system samples.
    const std::vector<Row> rows = {
        {"system ahead waits for the microphone",
         {sys(10, 0), mic(6, 0), take(0, 6, 6, 0), mic(6, 5), take(5, 4, 4, 5)}},
        // The second take was a hole before: the system's last packet was still on its way.
        {"a microphone burst waits for the system's next packet",
         {sys(4, 0), mic(10, 0), take(0, 4, 4, 0), sys(8, 3), take(3, 6, 6, 0), mic(2, 4),
          take(4, 2, 2, 4)}},
        // A microphone that renders ahead: its samples wait as long as system audio comes.
        {"the microphone waits while system audio keeps coming",
         {mic(10, 0), sys(2, 50), take(50, 2, 2, 0), sys(2, 120), take(120, 2, 2, 0), take(199, 0),
          take(200, 6, 0, 0)}},
        {"silence once system audio has delivered nothing for the delay",
         {sys(4, 90), mic(10, 100), take(100, 4, 4, 100), take(179, 0), take(180, 6, 0, 100)}},
        {"the delay counts from the first sample without a system sample",
         {sys(2, 0), mic(4, 0), sys(4, 60), mic(4, 70), take(75, 6, 6, 70), take(149, 0),
          take(150, 2, 0, 70)}},
        {"no waiting once the system stream has ended",
         {sys(2, 0), mic(6, 0), take(0, 6, 2, 0, true)}},
        {"the oldest system samples go beyond the bound",
         {sys(8, 0), sys(8, 0, 4), mic(4, 0), take(0, 4, 4, 0)}},
        {"the oldest microphone samples go beyond the bound, with silence",
         {mic(10, 0), mic(6, 1), take(1, 4, 0, 0), sys(12, 2), take(2, 12, 12, 1)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JitterBuffer buffer(12, 80);
        std::size_t mic_pushed = 0;
        std::size_t system_pushed = 0;
        std::size_t mic_taken = 0;
        std::size_t system_taken = 0;
        for (std::size_t i = 0; i < row.ops.size(); ++i) {
            const Op& op = row.ops[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (op.kind) {
                case Op::Mic:
                    buffer.push_mic(run(mic_pushed, op.samples, 1.0f), op.at_ms);
                    mic_pushed += op.samples;
                    break;
                case Op::System:
                    EXPECT_EQ(buffer.push_system(run(system_pushed, op.samples, -1.0f), op.at_ms),
                              op.dropped);
                    system_pushed += op.samples;
                    // Dropped system samples are never taken, so the expected system run skips
                    // past them: after sys(8, 0, 4) the next take starts at system sample 4.
                    system_taken += op.dropped;
                    break;
                case Op::Take: {
                    const auto due = buffer.take(op.at_ms, op.gone);
                    EXPECT_EQ(due.mic, run(mic_taken, op.samples, 1.0f));
                    EXPECT_EQ(due.system, run(system_taken, op.with_system, -1.0f));
                    // An empty take has no arrival to report, so last_arrived_ms is only checked
                    // when samples came out.
                    if (op.samples > 0) EXPECT_EQ(due.last_arrived_ms, op.last_arrived_ms);
                    mic_taken += op.samples;
                    system_taken += op.with_system;
                    break;
                }
            }
        }
    }
}

TEST(JitterBuffer, TellsWhatWaitsAndClears) {
    JitterBuffer buffer(100, 80);
    buffer.push_system(std::vector<float>(10, 0.5f), 0);
    EXPECT_EQ(buffer.system().size(), 10u);
    EXPECT_EQ(buffer.system_ahead(), 10u);
    buffer.push_mic(std::vector<float>(4, 0.1f), 0);
    // system_ahead is the system count minus the waiting microphone count: 10 - 4 = 6.
    EXPECT_EQ(buffer.system_ahead(), 6u);
    EXPECT_EQ(buffer.mic_waiting(), 4u);
    buffer.clear();
    EXPECT_TRUE(buffer.system().empty());
    EXPECT_EQ(buffer.mic_waiting(), 0u);
    // After clear, even a take with system_gone releases nothing.
    EXPECT_TRUE(buffer.take(1000, true).mic.empty());
}

}  // namespace
}  // namespace ravlin::capture
