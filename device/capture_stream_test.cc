#include "device/capture_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "device/audio_backend.h"
#include "device/platform/scripted/scripted_platform.h"

namespace ravlin::device {
namespace {

using namespace std::chrono_literals;
using platform::DataFlow;
using platform::ScriptedDeviceSpec;
using platform::ScriptedPlatform;
using platform::ScriptedStream;
using platform::StatusCode;

constexpr auto kWait = 10s;

struct Recorder {
  std::mutex mutex;
  std::vector<std::vector<float>> blocks;
  std::vector<StreamTimestamps> stamps;
  std::vector<StreamRuntimeError> errors;
};

class CaptureStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio->add_device(ScriptedDeviceSpec::input("Mic", 48000, 2));
    audio->add_device(ScriptedDeviceSpec::output("Speakers", 44100, 2));
    audio->set_default(DataFlow::kCapture, "Mic");
    audio->set_default(DataFlow::kRender, "Speakers");
  }

  std::expected<CaptureStream, OpenStreamError> open(const AudioEndpoint& endpoint, StreamParams params,
                                                     SampleType type = SampleType::F32) {
    return open_capture_stream<float>(
        endpoint, params, type,
        [r = recorder](std::span<const float> samples, const StreamTimestamps& stamps) {
          std::lock_guard lock(r->mutex);
          r->blocks.emplace_back(samples.begin(), samples.end());
          r->stamps.push_back(stamps);
        },
        [r = recorder](const StreamRuntimeError& error) {
          std::lock_guard lock(r->mutex);
          r->errors.push_back(error);
        });
  }

  std::shared_ptr<ScriptedPlatform> audio = std::make_shared<ScriptedPlatform>();
  ScopedAudioPlatform use{audio};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(CaptureStreamTest, DeliversPushedPacketsAfterPlay) {
  auto mic = default_input_endpoint();
  ASSERT_TRUE(mic);
  auto stream = open(*mic, {BufferSize::default_size(), 48000, 2});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream->play());
  auto scripted = audio->stream(0);
  ASSERT_TRUE(scripted->wait_started(kWait));
  std::vector<float> packet(960);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<float>(i) / 1000.0f;
  ASSERT_TRUE(scripted->push_samples<float>(packet));
  ASSERT_TRUE(scripted->wait_drained(kWait));
  std::lock_guard lock(recorder->mutex);
  ASSERT_EQ(recorder->blocks.size(), 1u);
  EXPECT_EQ(recorder->blocks[0], packet);
}

}  // namespace
}  // namespace ravlin::device
