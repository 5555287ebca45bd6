/*
 * Table-driven tests for choose_microphone. Each Case builds FakeDevices from a list of endpoints
 * in enumeration order, may mark one as the default input, and may make listing fail. The test
 * then checks either the chosen endpoint's name, together with its support for input, or the exact
 * failure text. The rows cover the wish, the default and the first-input fallbacks, outputs and
 * unreadable inputs that share the wished name, and listing failures with and without a wish or
 * default.
 */
#include "audio-capture/capture/microphone_choice.h"

#include <gtest/gtest.h>

#include "audio-capture/capture/testing/fake_devices.h"

namespace ravlin::capture {
namespace {

using testing::FakeDevices;
using testing::FakeEndpoint;

// Description of one fake endpoint: input false makes it an output, and name_fails makes its
// name() return a BackendError instead of the name.
struct Endpoint {
    std::string name;
    bool input = true;
    bool name_fails = false;
};

// One row of the table: default_input is an index into endpoints, and when fails is true, expected
// holds the error text rather than an endpoint name.
struct Case {
    const char* label;
    std::vector<Endpoint> endpoints;  // in enumeration order
    std::optional<std::size_t> default_input;
    std::optional<std::string> wanted;
    bool list_fails = false;
    std::string expected;  // the chosen endpoint's name, or the failure text
    bool fails = false;
};

class MicrophoneChoiceTest : public ::testing::TestWithParam<Case> {};

TEST_P(MicrophoneChoiceTest, PicksTheWishedThenTheDefaultThenTheFirstInput) {
    const Case& c = GetParam();
    FakeDevices devices;
    for (const auto& e : c.endpoints) {
        // Every fake endpoint reports 48 kHz mono, so the format never decides the choice.
        auto endpoint = std::make_shared<FakeEndpoint>(e.name, e.input, EndpointFormat{48000, 1});
        if (e.name_fails) endpoint->name_error = device::BackendError{"no name"};
        devices.endpoints.push_back(endpoint);
    }
    // The default is the same shared object as the listed entry at that index, not a separate
    // endpoint with an equal name.
    if (c.default_input) devices.default_input = devices.endpoints[*c.default_input];
    // Only listing fails here; default_input stays set, which the row
    // "ListFailsButTheDefaultIsThere" depends on.
    if (c.list_fails) devices.list_error = device::BackendError{"server down"};

    auto chosen = choose_microphone(devices, c.wanted);
    if (c.fails) {
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error(), c.expected);
    } else {
        // Streams the error text into the failure message, so a wrong rejection shows its reason.
        ASSERT_TRUE(chosen) << chosen.error();
        // value_or("?") keeps the comparison defined even if the chosen endpoint's name cannot be
        // read.
        EXPECT_EQ((*chosen)->name().value_or("?"), c.expected);
        EXPECT_TRUE((*chosen)->supports_input());
    }
}

// kOut is the only output of the three; kBuiltIn and kUsb keep the defaults: an input with a
// readable name.
const Endpoint kOut{"Speakers", false};
const Endpoint kBuiltIn{"Built-in"};
const Endpoint kUsb{"USB Mic"};

// Case fields are given by position: label, endpoints, default index, wish, list_fails, expected,
// then fails, which stays false when omitted. In the first row the default index 2 is kBuiltIn, so
// without a wish "Built-in" wins over the earlier "USB Mic". The lambda turns each label into the
// test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicrophoneChoiceTest,
    ::testing::Values(
        Case{"DefaultWithoutAWish", {kOut, kUsb, kBuiltIn}, 2, std::nullopt, false, "Built-in"},
        Case{"FirstInputWithoutADefault",
             {kOut, kUsb, kBuiltIn},
             {},
             std::nullopt,
             false,
             "USB Mic"},
        Case{"WishedByName", {kOut, kBuiltIn, kUsb}, 1, "USB Mic", false, "USB Mic"},
        // An output of the same name, or an input whose name cannot be read, is never the wish.
        Case{"WishSkipsOutputsAndUnnamed",
             {{"USB Mic", false}, {"USB Mic", true, true}, kBuiltIn},
             2,
             "USB Mic",
             false,
             "Built-in"},
        Case{"UnknownWishFallsBackToTheDefault", {kUsb, kBuiltIn}, 1, "Gone", false, "Built-in"},
        Case{"UnknownWishWithoutDefaultTakesTheFirst", {kOut, kUsb}, {}, "Gone", false, "USB Mic"},
        Case{"NoInputAtAll",
             {kOut},
             {},
             std::nullopt,
             false,
             "No microphone device available",
             true},
        Case{"ListFailsWithAWish",
             {kUsb},
             0,
             "USB Mic",
             true,
             "Failed to enumerate input devices: A backend-specific error has occurred: server "
             "down",
             true},
        // Without a wish the default needs no list.
        Case{"ListFailsButTheDefaultIsThere", {kUsb}, 0, std::nullopt, true, "USB Mic"},
        Case{"ListFailsWithoutADefault",
             {kUsb},
             {},
             std::nullopt,
             true,
             "No microphone device available",
             true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ravlin::capture
