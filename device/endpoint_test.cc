/*
 * Tests the device layer's endpoint functions against a scripted backend. The areas covered are
 * enumeration order and snapshots, default endpoints, how a device name is read from its
 * properties, how mix formats are obtained and cached, how wave formats map to sample types, and
 * the display texts of error values. Fixture tests add devices to `audio`. They do this before
 * calling the layer, because the fixture's ScopedAudioPlatform makes that backend the one the free
 * functions use. Table tests that need a fresh backend per case install their own
 * ScopedAudioPlatform inside the loop.
 */
#include "device/endpoint.h"

#include <gtest/gtest.h>

#include "device/audio_backend.h"
#include "device/platform/scripted/scripted_platform.h"
#include "device/utf16.h"

namespace ravlin::device {
namespace {

using platform::DataFlow;
using platform::PropVariant;
using platform::ScriptedDeviceSetup;
using platform::ScriptedPlatform;
using platform::StatusCode;
using platform::WaveFormat;

// `audio` is declared before `use`, so it is already constructed when the ScopedAudioPlatform
// member is initialised with it.
class EndpointTest : public ::testing::Test {
  protected:
    // Collects the names from a fresh enumeration. An unreadable name is recorded as "<error>" so
    // it still counts. A failed enumeration records a test failure and returns an empty list.
    static std::vector<std::string> names() {
        std::vector<std::string> out;
        auto endpoints = list_endpoints();
        EXPECT_TRUE(endpoints);
        if (!endpoints) return out;
        // next() yields an empty value once the snapshot is exhausted, which ends the loop.
        while (auto endpoint = endpoints->next()) {
            out.push_back(endpoint->name().value_or("<error>"));
        }
        return out;
    }

    // Returns the first enumerated endpoint whose name equals id, so with duplicate names the
    // earlier device wins. The scripted setups use the given id as the name.
    static AudioEndpoint endpoint(const std::string& id) {
        auto endpoints = list_endpoints();
        while (auto e = endpoints->next()) {
            if (e->name() == id) return *e;
        }
        ADD_FAILURE() << "no endpoint " << id;
        return *default_input_endpoint();
    }

    std::shared_ptr<ScriptedPlatform> audio = std::make_shared<ScriptedPlatform>();
    ScopedAudioPlatform use{audio};
};

// With only a render device there is no capture default. Enumeration then yields exactly one
// endpoint, and it supports output only.
TEST_F(EndpointTest, NoCaptureEndpointMeansNoDefaultAndOnlyRenderEndpoints) {
    audio->add_device(ScriptedDeviceSetup::output("Speakers"));
    audio->set_default(DataFlow::kRender, "Speakers");
    EXPECT_FALSE(default_input_endpoint());
    ASSERT_TRUE(default_output_endpoint());
    auto endpoints = list_endpoints();
    ASSERT_TRUE(endpoints);
    auto only = endpoints->next();
    ASSERT_TRUE(only);
    EXPECT_TRUE(supports_output(*only));
    EXPECT_FALSE(supports_input(*only));
    // Asking again after the end keeps giving an empty value; the enumerator does not wrap around.
    EXPECT_FALSE(endpoints->next());
    EXPECT_FALSE(endpoints->next());
}

// Devices come back in the order they were added, and duplicate names both appear.
TEST_F(EndpointTest, EnumerationKeepsTheBackendOrderAndIsASnapshot) {
    audio->add_device(ScriptedDeviceSetup::output("Speakers"));
    audio->add_device(ScriptedDeviceSetup::input("Mic"));
    audio->add_device(
        ScriptedDeviceSetup::input("Mic"));  // same name twice: names are not made unique
    auto endpoints = list_endpoints();
    ASSERT_TRUE(endpoints);
    // This device is added after list_endpoints() was called, so the existing enumerator never
    // sees it. The fresh enumeration in names() does, which gives 4 names.
    audio->add_device(ScriptedDeviceSetup::input("Late"));
    std::vector<std::string> seen;
    while (auto e = endpoints->next()) seen.push_back(*e->name());
    EXPECT_EQ(seen, (std::vector<std::string>{"Speakers", "Mic", "Mic"}));
    EXPECT_EQ(names().size(), 4u);
}

// Failures at either the count step or the enumeration step surface as a BackendError. Its text
// carries the backend's message and the status code in hex.
TEST_F(EndpointTest, EnumerationFailuresAreBackendErrors) {
    audio->add_device(ScriptedDeviceSetup::input("Mic"));
    audio->set_default(DataFlow::kCapture, "Mic");
    audio->fail_count({StatusCode::kFail, "count"});
    auto counted = list_endpoints();
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().to_string(),
              "A backend-specific error has occurred: Unspecified error: count (0x80004005)");
    // Clearing the count failure makes the next call fail at the enumeration step instead.
    audio->fail_count(StatusCode::kOk);
    audio->fail_enumeration({StatusCode::kServiceNotRunning, "Connection refused"});
    auto listed = list_endpoints();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(),
              "A backend-specific error has occurred: The sound server is not running: Connection "
              "refused (0x88890010)");
    // The enumeration failure is still scripted here, and no default input is reported even though
    // Mic was made the capture default above.
    EXPECT_FALSE(default_input_endpoint());
}

// A failing item does not end iteration: item 0 is skipped and B is still returned.
TEST_F(EndpointTest, AnUnreadableCollectionItemIsSkipped) {
    audio->add_device(ScriptedDeviceSetup::input("A"));
    audio->add_device(ScriptedDeviceSetup::input("B"));
    audio->fail_item(0, StatusCode::kFail);
    EXPECT_EQ(names(), (std::vector<std::string>{"B"}));
}

// Builds a property value from raw code units with no terminator added. This lets cases supply
// unterminated, oddly typed or malformed text.
PropVariant units(std::vector<char16_t> raw, std::uint16_t vt = platform::kVtLpwstr) {
    PropVariant value;
    value.vt = vt;
    value.text = std::move(raw);
    return value;
}

// A nullopt description or friendly name leaves that property unset on the device.
struct NameCase {
    const char* what{};
    std::optional<PropVariant> description;
    std::optional<PropVariant> friendly;
    std::optional<std::string> expected;  // none: BackendError "failed to retrieve device name"
};

// Checks the order in which a name is resolved: the description property first, then the friendly
// name. A value counts only if it is text-typed and has a zero within the first 32,768 units.
// Decoding stops at the first zero, and a lone surrogate becomes a replacement character. When
// neither property qualifies, the result is the generic BackendError.
TEST_F(EndpointTest, NameFromDescriptionElseFriendlyName) {
    // 40,000 units with no zero anywhere.
    const std::vector<char16_t> unterminated(40'000, u'a');
    // 32,767 units plus the zero as unit 32,768, which is the last position accepted; the name is
    // 32,767 'b'.
    std::vector<char16_t> long_terminated(32'767, u'b');
    long_terminated.push_back(u'\0');
    // The zero lands at unit 32,769, one past the limit. With no friendly name set, that case must
    // fail.
    std::vector<char16_t> too_late(32'768, u'c');
    too_late.push_back(u'\0');
    const NameCase cases[] = {
        {"description wins over a longer friendly name", platform::text_property(u"Mic"),
         platform::text_property(u"Microphone (USB Audio Device)"), "Mic"},
        {"friendly name when the description is missing", std::nullopt,
         platform::text_property(u"Friendly"), "Friendly"},
        {"wrong type counts as absent", units({u'X', 0}, platform::kVtBlob),
         platform::text_property(u"Friendly"), "Friendly"},
        {"unterminated counts as absent", units(unterminated), platform::text_property(u"Friendly"),
         "Friendly"},
        {"zero at unit 32,768 is within the limit", units(long_terminated), std::nullopt,
         std::string(32'767, 'b')},
        {"zero after unit 32,768 counts as absent", units(too_late), std::nullopt, std::nullopt},
        {"text stops at the first zero", units({u'A', u'B', 0, u'C', 0}), std::nullopt, "AB"},
        {"lone surrogates become U+FFFD", units({u'a', 0xD800, u'b', 0xDC00, 0}), std::nullopt,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"surrogate pair", units({0xD83C, 0xDFB2, 0}), std::nullopt, "\xF0\x9F\x8E\xB2"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"neither readable", units({}, platform::kVtUi4), units({u'x'}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh backend, so the single device "id" is always the first endpoint.
        ScopedAudioPlatform local(std::make_shared<ScriptedPlatform>());
        // audio_platform() now returns the local backend, which is cast back so it can be
        // scripted.
        auto scripted = std::static_pointer_cast<ScriptedPlatform>(audio_platform());
        ScriptedDeviceSetup setup = ScriptedDeviceSetup::input("id");
        setup.description = c.description;
        setup.friendly_name = c.friendly;
        scripted->add_device(setup);
        auto endpoints = list_endpoints();
        ASSERT_TRUE(endpoints);
        // next() is dereferenced unchecked because every case adds exactly one device.
        auto name = endpoints->next()->name();
        if (c.expected) {
            ASSERT_TRUE(name) << name.error();
            EXPECT_EQ(*name, *c.expected);
        } else {
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error().description, "failed to retrieve device name");
        }
    }
}

// A failure to open the property store gives a prefixed description. A failure to read a property
// collapses into the generic "failed to retrieve device name".
TEST_F(EndpointTest, PropertyStoreFailuresAreErrorValues) {
    ScriptedDeviceSetup setup = ScriptedDeviceSetup::input("Mic");
    setup.property_store_status = StatusCode::kFail;
    audio->add_device(setup);
    auto name = list_endpoints()->next()->name();
    ASSERT_FALSE(name);
    EXPECT_TRUE(name.error().description.starts_with("could not open property store: "))
        << name.error();
    // update_device changes the existing device, and the next enumeration reads the changed setup.
    audio->update_device("Mic", [](ScriptedDeviceSetup& s) {
        s.property_store_status = StatusCode::kOk;
        s.property_read_status = StatusCode::kFail;
    });
    EXPECT_EQ(list_endpoints()->next()->name().error().description,
              "failed to retrieve device name");
}

// An unreadable data flow means the endpoint supports neither direction. Its mix format fails as
// Backend, not as StreamTypeUnsupported.
TEST_F(EndpointTest, UnreadableDataFlowSupportsNeither) {
    ScriptedDeviceSetup setup = ScriptedDeviceSetup::input("Mic");
    setup.data_flow_status = StatusCode::kFail;
    audio->add_device(setup);
    auto mic = list_endpoints()->next();
    EXPECT_FALSE(supports_input(*mic));
    EXPECT_FALSE(supports_output(*mic));
    EXPECT_EQ(input_mix_format(*mic).error().kind, MixFormatError::Kind::Backend);
}

// A mix format asked for the wrong direction is rejected before any activation, as the zero
// activation counts show. The correct direction then returns the device's channels and rate.
TEST_F(EndpointTest, MixFormatOfTheWrongDataFlowActivatesNothing) {
    audio->add_device(ScriptedDeviceSetup::input("Mic", 44100, 1));
    audio->add_device(ScriptedDeviceSetup::output("Speakers", 48000, 2));
    const AudioEndpoint mic = endpoint("Mic");
    const AudioEndpoint speakers = endpoint("Speakers");
    EXPECT_EQ(output_mix_format(mic).error(), MixFormatError::stream_type_unsupported());
    EXPECT_EQ(input_mix_format(speakers).error(), MixFormatError::stream_type_unsupported());
    EXPECT_EQ(audio->activations("Mic"), 0);
    EXPECT_EQ(audio->activations("Speakers"), 0);
    EXPECT_EQ(input_mix_format(mic), (DeviceFormat{1, 44100, SampleType::F32}));
    EXPECT_EQ(output_mix_format(speakers), (DeviceFormat{2, 48000, SampleType::F32}));
}

// Copies of an endpoint share one activated client. Two format reads cost a single activation, and
// once take_client hands the client out, the next query activates again.
TEST_F(EndpointTest, MixFormatReusesTheActivatedClientUntilAStreamTakesIt) {
    audio->add_device(ScriptedDeviceSetup::input("Mic"));
    const AudioEndpoint mic = endpoint("Mic");
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is under test
    const AudioEndpoint copy = mic;
    ASSERT_TRUE(input_mix_format(mic));
    ASSERT_TRUE(input_mix_format(copy));
    EXPECT_EQ(audio->activations("Mic"), 1);
    EXPECT_EQ(audio->mix_format_reads("Mic"), 2);
    std::shared_ptr<platform::AudioClient> taken;
    // Taking the client through the copy also removes it from the original, which is why the
    // activation count reaches 2 on the next read.
    ASSERT_TRUE(copy.take_client(taken).succeeded());
    ASSERT_TRUE(input_mix_format(mic));
    EXPECT_EQ(audio->activations("Mic"), 2);
}

// kDeviceInUse maps differently by step: it is Backend when activation fails but DeviceGone when
// get_mix_format fails. kDeviceInvalidated is DeviceGone at both steps.
TEST_F(EndpointTest, MixFormatFailuresMapToTheirVariants) {
    struct Case {
        const char* what;
        std::function<void(ScriptedDeviceSetup&)> script;
        MixFormatError::Kind expected;
    } cases[] = {
        {"activation: invalidated",
         [](auto& s) { s.activate_status = StatusCode::kDeviceInvalidated; },
         MixFormatError::Kind::DeviceGone},
        {"activation: in use", [](auto& s) { s.activate_status = StatusCode::kDeviceInUse; },
         MixFormatError::Kind::Backend},
        {"activation: other", [](auto& s) { s.activate_status = StatusCode::kOutOfMemory; },
         MixFormatError::Kind::Backend},
        {"format: invalidated",
         [](auto& s) { s.mix_format_status = StatusCode::kDeviceInvalidated; },
         MixFormatError::Kind::DeviceGone},
        {"format: in use", [](auto& s) { s.mix_format_status = StatusCode::kDeviceInUse; },
         MixFormatError::Kind::DeviceGone},
        {"format: server gone",
         [](auto& s) { s.mix_format_status = StatusCode::kServiceNotRunning; },
         MixFormatError::Kind::Backend},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto scripted = std::make_shared<ScriptedPlatform>();
        ScopedAudioPlatform local(scripted);
        ScriptedDeviceSetup setup = ScriptedDeviceSetup::input("Mic");
        c.script(setup);
        scripted->add_device(setup);
        auto result = input_mix_format(*list_endpoints()->next());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.expected);
    }
}

// After removal, the old handle reports device_gone, the capture default disappears and
// enumeration is empty.
TEST_F(EndpointTest, RemovedDeviceIsGoneForItsOldHandle) {
    audio->add_device(ScriptedDeviceSetup::input("Mic"));
    audio->set_default(DataFlow::kCapture, "Mic");
    const AudioEndpoint mic = endpoint("Mic");
    audio->remove_device("Mic");
    EXPECT_EQ(input_mix_format(mic).error(), MixFormatError::device_gone());
    EXPECT_FALSE(default_input_endpoint());
    EXPECT_TRUE(names().empty());
}

// Builds a stereo 48 kHz format with block_align equal to 2 times the bytes per sample, rounded
// up. For example, 12 bits gives (12+7)/8 = 2 bytes and block_align 4, and 24 bits gives 6. The
// extensible fields are set only for the extensible tag, and cb_size lets a case declare a
// too-short extension header.
WaveFormat wave(std::uint16_t tag, std::uint16_t bits,
                std::optional<platform::Guid> sub = std::nullopt,
                std::uint16_t cb_size = platform::kExtensibleSize) {
    WaveFormat f;
    f.format_tag = tag;
    f.channels = 2;
    f.samples_per_sec = 48000;
    f.bits_per_sample = bits;
    f.block_align = static_cast<std::uint16_t>(2 * ((bits + 7) / 8));
    if (tag == platform::kWaveFormatExtensible) {
        f.cb_size = cb_size;
        f.valid_bits_per_sample = bits;
        f.sub_format = sub.value_or(platform::kSubtypePcm);
    }
    return f;
}

// Plain PCM converts only at 8 and 16 bits, and plain float only at 32. Extensible PCM converts at
// 8, 16, 24, 32 and 64 bits, and extensible float only at 32. Every other tag, width or subformat
// converts to nothing.
TEST(WaveConversion, SupportedTableAndEverythingElseUnsupported) {
    using platform::kSubtypeIeeeFloat;
    using platform::kSubtypePcm;
    using platform::kWaveFormatExtensible;
    using platform::kWaveFormatIeeeFloat;
    using platform::kWaveFormatPcm;
    // A subformat that matches neither the PCM nor the float subtype.
    constexpr platform::Guid kOther{
        0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    const struct {
        WaveFormat format;
        std::optional<SampleType> expected;
    } cases[] = {
        {wave(kWaveFormatPcm, 8), SampleType::U8},
        {wave(kWaveFormatPcm, 16), SampleType::I16},
        {wave(kWaveFormatIeeeFloat, 32), SampleType::F32},
        {wave(kWaveFormatExtensible, 8, kSubtypePcm), SampleType::U8},
        {wave(kWaveFormatExtensible, 16, kSubtypePcm), SampleType::I16},
        {wave(kWaveFormatExtensible, 24, kSubtypePcm), SampleType::I24},
        {wave(kWaveFormatExtensible, 32, kSubtypePcm), SampleType::I32},
        {wave(kWaveFormatExtensible, 64, kSubtypePcm), SampleType::I64},
        {wave(kWaveFormatExtensible, 32, kSubtypeIeeeFloat), SampleType::F32},
        {wave(kWaveFormatPcm, 24), std::nullopt},
        {wave(kWaveFormatPcm, 32), std::nullopt},
        {wave(kWaveFormatPcm, 64), std::nullopt},
        {wave(kWaveFormatIeeeFloat, 64), std::nullopt},
        {wave(kWaveFormatExtensible, 64, kSubtypeIeeeFloat), std::nullopt},
        {wave(kWaveFormatExtensible, 12, kSubtypePcm), std::nullopt},
        {wave(kWaveFormatExtensible, 16, kOther), std::nullopt},
        {wave(kWaveFormatExtensible, 32, kSubtypeIeeeFloat, 0), std::nullopt},  // header too short
        {wave(6, 8), std::nullopt},                                             // A-law
        {wave(0, 16), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "tag " << c.format.format_tag << " bits " << c.format.bits_per_sample);
        const auto converted = device_format_from_wave(c.format);
        if (c.expected) {
            ASSERT_TRUE(converted);
            EXPECT_EQ(*converted, (DeviceFormat{2, 48000, *c.expected}));
        } else {
            EXPECT_FALSE(converted);
        }
    }
    // A zero channel count or zero rate is rejected even when the sample type would convert.
    WaveFormat no_channels = wave(kWaveFormatIeeeFloat, 32);
    no_channels.channels = 0;
    EXPECT_FALSE(device_format_from_wave(no_channels));
    WaveFormat no_rate = wave(kWaveFormatIeeeFloat, 32);
    no_rate.samples_per_sec = 0;
    EXPECT_FALSE(device_format_from_wave(no_rate));
}

// A mix format with no SampleType equivalent becomes StreamTypeUnsupported rather than a Backend
// error.
TEST_F(EndpointTest, UnsupportedMixFormatIsStreamTypeUnsupported) {
    ScriptedDeviceSetup setup = ScriptedDeviceSetup::input("Mic");
    setup.mix_format = wave(platform::kWaveFormatPcm, 32);
    audio->add_device(setup);
    EXPECT_EQ(input_mix_format(*list_endpoints()->next()).error(),
              MixFormatError::stream_type_unsupported());
}

// Each enumerator's underlying value must equal its index here, so the table also pins the enum
// order. The 24-bit types occupy 4 bytes.
TEST(SampleTypes, SizesAndNames) {
    const struct {
        SampleType type;
        std::size_t size;
        const char* name;
    } cases[] = {
        {SampleType::I8, 1, "I8"},         {SampleType::I16, 2, "I16"},
        {SampleType::I24, 4, "I24"},       {SampleType::I32, 4, "I32"},
        {SampleType::I64, 8, "I64"},       {SampleType::U8, 1, "U8"},
        {SampleType::U16, 2, "U16"},       {SampleType::U24, 4, "U24"},
        {SampleType::U32, 4, "U32"},       {SampleType::U64, 8, "U64"},
        {SampleType::F32, 4, "F32"},       {SampleType::F64, 8, "F64"},
        {SampleType::DsdU8, 1, "DsdU8"},   {SampleType::DsdU16, 2, "DsdU16"},
        {SampleType::DsdU32, 4, "DsdU32"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(cases[i].type), i);
        EXPECT_EQ(sample_size(cases[i].type), cases[i].size);
        EXPECT_EQ(to_string(cases[i].type), cases[i].name);
    }
}

// Every DeviceGone variant shares one sentence, while StreamControlError has its own lower-case
// text.
TEST(ErrorTexts, DisplayTexts) {
    const std::string gone =
        "The requested device is no longer available. For example, it has been unplugged.";
    EXPECT_EQ(BackendError{"x"}.to_string(), "A backend-specific error has occurred: x");
    EXPECT_EQ(MixFormatError::device_gone().to_string(), gone);
    EXPECT_EQ(MixFormatError::stream_type_unsupported().to_string(),
              "The requested stream type is not supported by the device.");
    EXPECT_EQ(MixFormatError::backend("y").to_string(), "A backend-specific error has occurred: y");
    EXPECT_EQ(OpenStreamError::device_gone().to_string(), gone);
    EXPECT_EQ(OpenStreamError::format_unsupported().to_string(),
              "The requested stream configuration is not supported by the device.");
    EXPECT_EQ(OpenStreamError::backend("z").to_string(),
              "A backend-specific error has occurred: z");
    EXPECT_EQ(StreamControlError{}.to_string(),
              "the device associated with the stream is no longer available");
    EXPECT_EQ(StreamRuntimeError::device_gone().to_string(), gone);
    EXPECT_EQ(StreamRuntimeError::backend("w").to_string(),
              "A backend-specific error has occurred: w");
}

// Each ill-formed part becomes one or more U+FFFD units. A truncated sequence gives one, the
// overlong pair gives two and the encoded surrogate gives three. Well-formed text survives a round
// trip through both conversions.
TEST(Utf8ToUtf16, IllFormedInputBecomesReplacementCharacters) {
    EXPECT_EQ(utf8_to_utf16("abc"), u"abc");
    EXPECT_EQ(utf8_to_utf16("\xC3\xA9\xF0\x9F\x8E\xB2"), u"\u00E9\U0001F3B2");
    EXPECT_EQ(utf8_to_utf16("a\xFF"
                            "b"),
              u"a\uFFFDb");
    EXPECT_EQ(utf8_to_utf16("\xE2\x82"), u"\uFFFD");                  // truncated
    EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), u"\uFFFD\uFFFD");            // overlong
    EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16("Ravlin \xE2\x80\x94 mic")), "Ravlin \xE2\x80\x94 mic");
}

}  // namespace
}  // namespace ravlin::device
