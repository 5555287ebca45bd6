/*
 * Table test of to_stereo over mono, stereo, odd and even wide layouts, a trailing partial frame
 * and zero channels, plus the pairing rule of downmix_to_mono.
 */
#include "audio-capture/processing/channel_layout.h"

#include <gtest/gtest.h>

namespace ravlin::capture {
namespace {

TEST(ChannelLayout, ToStereoFoldsEveryLayout) {
    struct Case {
        std::size_t channels;
        std::vector<float> in;
        std::vector<float> out;
    };
    // The six-channel row holds seven samples. Its one whole frame folds to (0.6 + 0.0 + 0.0) / 3
    // = 0.2 on the left and (0.3 + 0.3 + 0.0) / 3 = 0.2 on the right, and the seventh sample is
    // dropped.
    const Case cases[] = {
        {1, {0.1f, 0.2f}, {0.1f, 0.1f, 0.2f, 0.2f}},
        {2, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}},
        {3, {0.2f, 0.5f, 0.4f}, {0.3f, 0.5f}},
        {4, {0.2f, 0.6f, 0.4f, 0.2f, 1.0f, 1.0f, 1.0f, 1.0f}, {0.3f, 0.4f, 1.0f, 1.0f}},
        {6, {0.6f, 0.3f, 0.0f, 0.3f, 0.0f, 0.0f, 0.6f}, {0.2f, 0.2f}},  // trailing partial frame
        {0, {0.1f}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        auto out = to_stereo(c.in, c.channels);
        ASSERT_EQ(out.size(), c.out.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]);
    }
}

TEST(ChannelLayout, DownmixPairsAndKeepsALoneSample) {
    // Three samples give one averaged pair, and the lone last sample is copied as it is.
    EXPECT_EQ(downmix_to_mono({1.0f, 0.0f, 0.5f}), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(downmix_to_mono({0.2f, 0.4f}), (std::vector<float>{0.3f}));
    EXPECT_TRUE(downmix_to_mono({}).empty());
}

}  // namespace
}  // namespace ravlin::capture
