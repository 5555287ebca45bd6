/*
 * Tests list_audio_devices and to_json. The fixture installs a ScriptedPlatform for each test
 * through ScopedAudioPlatform, so the device layer enumerates the scripted devices. The tests
 * check flow ordering and default marking, duplicate and unreadable names, the two error kinds
 * with their texts, and the compact JSON form with escaping.
 */
#include "audio-capture/capture/platform/device_list.h"

#include <gtest/gtest.h>

#include "device/audio_backend.h"
#include "device/platform/scripted/scripted_platform.h"

namespace ravlin::capture {
namespace {

using device::platform::DataFlow;
using device::platform::ScriptedDeviceSetup;
using device::platform::ScriptedPlatform;
using device::platform::StatusCode;

class DeviceListTest : public ::testing::Test {
  protected:
    // Declared before m_use, so it is already built when m_use is initialised from it; swapping
    // the two members would hand m_use an empty pointer.
    std::shared_ptr<ScriptedPlatform> m_audio = std::make_shared<ScriptedPlatform>();
    device::ScopedAudioPlatform m_use{m_audio};
};

TEST_F(DeviceListTest, InputsThenOutputsWithDefaults) {
    // Enumeration interleaves the data flows; the list puts every input first.
    m_audio->add_device(ScriptedDeviceSetup::output("Headset", 44100, 2));
    // Setup order is output, input, output, input, yet the expected list has Microphone and Webcam
    // first, each flow keeping its own enumeration order.
    m_audio->add_device(ScriptedDeviceSetup::input("Microphone", 48000, 1));
    m_audio->add_device(ScriptedDeviceSetup::output("HDMI", 48000, 8));
    m_audio->add_device(ScriptedDeviceSetup::input("Webcam", 16000, 1));
    m_audio->set_default(DataFlow::kCapture, "Microphone");
    m_audio->set_default(DataFlow::kRender, "Headset");
    auto devices = list_audio_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error().display();
    const std::vector<AudioDeviceInfo> expected = {
        {"Microphone", "Microphone", DeviceType::Input, true, 48000, 1},
        {"Webcam", "Webcam", DeviceType::Input, false, 16000, 1},
        {"Headset", "Headset", DeviceType::Output, true, 44100, 2},
        {"HDMI", "HDMI", DeviceType::Output, false, 48000, 8},
    };
    EXPECT_EQ(*devices, expected);
}

TEST_F(DeviceListTest, SameNamesAndUnreadableNames) {
    m_audio->add_device(ScriptedDeviceSetup::input("Mic"));
    auto twin = ScriptedDeviceSetup::input("Mic");
    // Same name as the first "Mic" but a distinct scripted id; the list cannot tell them apart,
    // because id copies the name.
    twin.id = "second mic";
    m_audio->add_device(twin);
    m_audio->add_device(ScriptedDeviceSetup::input("Broken"));
    m_audio->update_device("Broken", [](ScriptedDeviceSetup& setup) {
        // A failing property read makes "Broken" unnamed, so it is left out instead of failing the
        // list; this is why two entries remain.
        setup.property_read_status = StatusCode::kFail;
    });
    m_audio->set_default(DataFlow::kCapture, "Mic");
    auto devices = list_audio_devices();
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 2u);  // no output default: none is marked, none listed
    // Both "Mic" entries are marked default, because marking compares names, not identity.
    EXPECT_TRUE((*devices)[0].is_default);
    EXPECT_TRUE((*devices)[1].is_default);
}

TEST_F(DeviceListTest, FailuresGiveNoPartialList) {
    m_audio->add_device(ScriptedDeviceSetup::input("Mic"));
    m_audio->add_device(ScriptedDeviceSetup::output("Speakers"));
    m_audio->update_device("Speakers", [](ScriptedDeviceSetup& setup) {
        // The Mic input is listed before Speakers fails, yet the result carries only the
        // DeviceConfig error.
        setup.mix_format_status = StatusCode::kDeviceInvalidated;
    });
    auto failed = list_audio_devices();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), CaptureError::Kind::DeviceConfig);
    EXPECT_EQ(failed.error().display(),
              "Device configuration error: The requested device is no longer available. For "
              "example, it has been unplugged.");

    // Here the enumeration itself fails, giving DeviceEnumeration; only the prefix is checked,
    // because the backend's own text follows it.
    m_audio->fail_enumeration(StatusCode::kServiceNotRunning);
    auto unlisted = list_audio_devices();
    ASSERT_FALSE(unlisted.has_value());
    EXPECT_EQ(unlisted.error().kind(), CaptureError::Kind::DeviceEnumeration);
    EXPECT_TRUE(unlisted.error().display().starts_with(
        "Failed to enumerate audio devices: A backend-specific error has occurred: "));
}

// dump() is compact and keeps insertion order, which is the key order to_json writes.
TEST(DeviceListJson, CompactFormInKeyOrder) {
    const AudioDeviceInfo mic{"Microphone", "Microphone", DeviceType::Input, true, 48000, 2};
    EXPECT_EQ(
        to_json(mic).dump(),
        R"({"id":"Microphone","name":"Microphone","device_type":"input","is_default":true,"sample_rate":48000,"channels":2})");
    const AudioDeviceInfo out{
        "Sortie \"HDMI\"", "Sortie \"HDMI\"", DeviceType::Output, false, 44100, 6};
    EXPECT_EQ(
        to_json(out).dump(),
        R"({"id":"Sortie \"HDMI\"","name":"Sortie \"HDMI\"","device_type":"output","is_default":false,"sample_rate":44100,"channels":6})");
}

}  // namespace
}  // namespace ravlin::capture
