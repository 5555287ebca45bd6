// The event bridge: the mapping of every capture event, the JSON form, and the order and end of a
// page channel fed by three producers.
#include "app/commands/event_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "app/commands/testing/command_harness.h"

namespace ravlin::commands {
namespace {

using capture::CaptureEvent;

// One row of the mapping table: a capture event and the exact JSON expected, or no event at all.
struct MappingCase {
    CaptureEvent event;
    const char* json;  // nullptr: nothing is sent
};

TEST(EventBridge, MapsEveryCaptureEvent) {
    // The NaN covers the non-finite case: the level must be written as null, not as a number.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const MappingCase cases[] = {
        {capture::AudioLevel{0.25f, 0.0f}, R"({"type":"AudioLevel","mic":0.25,"system":0.0})"},
        {capture::AudioLevel{0.1f, nan}, R"({"type":"AudioLevel","mic":0.1,"system":null})"},
        {capture::ChunkReady{3, 150.0f},
         R"({"type":"ChunkReady","index":3,"duration_secs":150.0})"},
        {capture::ChunkEncoded{R"(C:\rec\"a".mp3)", 4096, 7'200'000, 3},
         R"({"type":"ChunkEncoded","index":3,"path":"C:\\rec\\\"a\".mp3","size_bytes":4096})"},
        {capture::ChunkLost{48000, 7, capture::ChunkLostReason::ChunkDropped},
         R"j({"type":"Error","message":"Audio chunk 7 was lost (ChunkDropped)"})j"},
        {capture::ChunkLost{1, 2, capture::ChunkLostReason::EncodeFailed},
         R"j({"type":"Error","message":"Audio chunk 2 was lost (EncodeFailed)"})j"},
        {capture::TimelineMark{capture::TimelineKind::Paused, 1, 2, 3}, nullptr},
        {capture::StateChanged{capture::CaptureState::Idle},
         R"({"type":"StateChanged","state":"idle"})"},
        {capture::StateChanged{capture::CaptureState::Recording},
         R"({"type":"StateChanged","state":"recording"})"},
        {capture::StateChanged{capture::CaptureState::Paused},
         R"({"type":"StateChanged","state":"paused"})"},
        {capture::StateChanged{capture::CaptureState::Stopping},
         R"({"type":"StateChanged","state":"stopping"})"},
        {capture::SystemAudioUnavailable{"no_data"},
         R"({"type":"SystemAudioUnavailable","reason":"no_data"})"},
        {capture::SystemAudioSilent{"silent_data"},
         R"({"type":"SystemAudioSilent","reason":"silent_data"})"},
        {capture::Error{"Encoding queue full, chunk dropped\n"},
         R"({"type":"Error","message":"Encoding queue full, chunk dropped\n"})"},
        {capture::SourceLost{capture::CaptureSource::Microphone, "Mic stream error: gone"},
         R"({"type":"SourceLost","source":"microphone","message":"Mic stream error: gone"})"},
        {capture::SourceBack{capture::CaptureSource::SystemAudio},
         R"({"type":"SourceBack","source":"system_audio"})"},
        {capture::TimelineMark{capture::TimelineKind::SourceLost, 1, 2, 3}, nullptr},
    };
    // Rows with no JSON must map to nothing. The others must map and serialise byte for byte,
    // which pins the key order, the float formatting, the escaping of the path's backslashes and
    // quotes and of the message's newline, and the lowercase state and source names.
    for (const auto& c : cases) {
        auto mapped = to_recorder_event(c.event);
        if (c.json == nullptr) {
            EXPECT_FALSE(mapped.has_value());
            continue;
        }
        ASSERT_TRUE(mapped.has_value()) << c.json;
        EXPECT_EQ(recorder_event_to_json(*mapped), c.json);
    }
    // The declared upload variants have their wire form too.
    EXPECT_EQ(recorder_event_to_json(recorder::Uploading{"s"}),
              R"({"type":"Uploading","session_id":"s"})");
    EXPECT_EQ(recorder_event_to_json(recorder::Uploaded{"s"}),
              R"({"type":"Uploaded","session_id":"s"})");
    EXPECT_EQ(recorder_event_to_json(recorder::UploadFailed{"s", "e"}),
              R"({"type":"UploadFailed","session_id":"s","error":"e"})");
    EXPECT_EQ(recorder_event_to_json(recorder::SessionCompleted{"s", "n"}),
              R"({"type":"SessionCompleted","session_id":"s","note_id":"n"})");
}

// Three threads share one unbounded channel through copies of its sender. The bridge must keep
// each producer's own order, drop the timeline marks and send the end notice only after the last
// event.
TEST(EventBridge, ThreeProducersKeepTheirOrderAndTheEndComesLast) {
    constexpr int kPerProducer = 2000;
    auto sink = std::make_shared<testing::RecordingSink>();
    auto [tx, rx] = unbounded_channel<CaptureEvent>();
    std::thread bridge([rx = std::move(rx), sink]() mutable {
        event_bridge(std::move(rx), std::make_unique<PageChannel>(sink, 5));
    });
    std::vector<std::thread> producers;
    producers.reserve(3);
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([p, sender = tx] {
            for (int i = 0; i < kPerProducer; ++i) {
                sender.send(capture::Error{std::to_string(p) + ":" + std::to_string(i)});
                // A mark is sent at every i divisible by 10, which is 200 per producer; the bridge
                // must drop each one without a packet.
                if (i % 10 == 0) sender.send(capture::TimelineMark{});
            }
        });
    }
    { auto released = std::move(tx); }
    // The test's own sender is already released, so once these joins return every sender is gone,
    // and the bridge ends on Disconnected after draining.
    for (auto& t : producers) t.join();
    ASSERT_TRUE(sink->wait_end(5));
    bridge.join();

    const auto packets = sink->packets(5);
    // 2000 errors from each of 3 producers make 6000 packets, plus one end notice; any mark that
    // got through would raise the count.
    ASSERT_EQ(packets.size(), 3u * kPerProducer + 1);
    int next[3] = {0, 0, 0};
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
        auto packet = json::parse(packets[i]);
        ASSERT_TRUE(packet);
        // Packets are numbered from 0 in send order, so packet i must carry index i.
        EXPECT_EQ((*packet)["index"], i);
        const std::string message = (*packet)["message"]["message"].get<std::string>();
        // Messages are "p:i": the first character is the producer, and the rest must count up 0,
        // 1, 2 for that producer, whatever the interleaving.
        const int producer = message[0] - '0';
        EXPECT_EQ(message.substr(2), std::to_string(next[producer]++));
    }
    // The end notice takes the next index, 6000.
    EXPECT_EQ(packets.back(), R"({"index":6000,"end":true})");
    // Nothing after the end notice.
    EXPECT_EQ(sink->packets(5).size(), packets.size());
}

// With a sink that refuses every packet, the bridge must still go through all 100 events and end.
// The 101 is the 100 offered packets plus the end notice.
TEST(EventBridge, AFailedSendNeitherEndsTheBridgeNorHoldsTheProducer) {
    auto sink = std::make_shared<testing::RecordingSink>();
    sink->set_accept(false);
    auto [tx, rx] = unbounded_channel<CaptureEvent>();
    std::thread bridge([rx = std::move(rx), sink]() mutable {
        event_bridge(std::move(rx), std::make_unique<PageChannel>(sink, 1));
    });
    for (int i = 0; i < 100; ++i) tx.send(capture::AudioLevel{0.5f, 0.5f});
    { auto released = std::move(tx); }
    ASSERT_TRUE(sink->wait_end(1));
    bridge.join();
    EXPECT_EQ(sink->packets(1).size(), 101u);
}

// stop answers true from the start while tx is still alive, so nothing ends the channel. The two
// queued events must still come out, as packets 0 and 1, before the end notice at index 2.
TEST(EventBridge, AShutdownSendsWhatIsQueuedBeforeTheEnd) {
    auto sink = std::make_shared<testing::RecordingSink>();
    auto [tx, rx] = unbounded_channel<CaptureEvent>();
    // The capture's last words, queued when the runtime shuts down; its sender is still alive.
    tx.send(capture::Error{"Microphone stream ended"});
    tx.send(capture::StateChanged{capture::CaptureState::Idle});
    event_bridge(std::move(rx), std::make_unique<PageChannel>(sink, 4), [] { return true; });
    ASSERT_TRUE(sink->wait_end(4));
    EXPECT_EQ(sink->packets(4),
              (std::vector<std::string>{
                  R"({"index":0,"message":{"type":"Error","message":"Microphone stream ended"}})",
                  R"({"index":1,"message":{"type":"StateChanged","state":"idle"}})",
                  R"({"index":2,"end":true})"}));
}

}  // namespace
}  // namespace ravlin::commands
