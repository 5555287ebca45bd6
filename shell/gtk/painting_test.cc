// Which GL renderers count as software, and when the view draws without compositing.
#include "shell/gtk/painting.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace ravlin::fw {
namespace {

TEST(PaintingTest, SoftwareRenderersAreKnownByName) {
    struct Case {
        const char* renderer;
        bool software;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa DRI swrast", true},
        {"Google SwiftShader", true},
        {"LLVMPIPE", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
        {"NVIDIA GeForce GTX 1060/PCIe/SSE2", false},
        {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_software_renderer(c.renderer), c.software) << '"' << c.renderer << '"';
    }
}

// The environment's compositing choices, cleared for each case and put back after it.
class CompositingChoiceTest : public ::testing::Test {
  protected:
    static constexpr std::array<const char*, 2> kVariables{"WEBKIT_DISABLE_COMPOSITING_MODE",
                                                           "WEBKIT_FORCE_COMPOSITING_MODE"};
    void SetUp() override {
        for (std::size_t i = 0; i < kVariables.size(); ++i) {
            if (const char* v = std::getenv(kVariables[i])) m_saved[i] = v;
            ::unsetenv(kVariables[i]);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < kVariables.size(); ++i) {
            if (m_saved[i]) {
                ::setenv(kVariables[i], m_saved[i]->c_str(), 1);
            } else {
                ::unsetenv(kVariables[i]);
            }
        }
    }

  private:
    std::array<std::optional<std::string>, 2> m_saved;
};

TEST_F(CompositingChoiceTest, SoftwareGlDrawsWithoutCompositingUnlessTheEnvironmentChose) {
    constexpr std::string_view kSoftware = "llvmpipe (LLVM 15.0.6, 256 bits)";
    constexpr std::string_view kHardware = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
    EXPECT_TRUE(draw_without_compositing(kSoftware));
    EXPECT_FALSE(draw_without_compositing(kHardware));
    EXPECT_FALSE(draw_without_compositing(""));  // no GL at all: WebKit finds its own way
    for (const char* chosen : kVariables) {
        ::setenv(chosen, "1", 1);
        EXPECT_FALSE(draw_without_compositing(kSoftware)) << chosen;
        ::unsetenv(chosen);
    }
}

}  // namespace
}  // namespace ravlin::fw
