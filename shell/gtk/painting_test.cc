// Which GL renderers count as software, and the choice of painter the web processes inherit.
#include "shell/gtk/painting.h"

#include <gtest/gtest.h>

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

// The variable as it was, put back at the end of each case.
class ChoosePaintingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* v = std::getenv(kCpuPaintingVariable)) m_saved = v;
        ::unsetenv(kCpuPaintingVariable);
    }
    void TearDown() override {
        if (m_saved) {
            ::setenv(kCpuPaintingVariable, m_saved->c_str(), 1);
        } else {
            ::unsetenv(kCpuPaintingVariable);
        }
    }
    static std::optional<std::string> value() {
        const char* v = std::getenv(kCpuPaintingVariable);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

  private:
    std::optional<std::string> m_saved;
};

TEST_F(ChoosePaintingTest, SoftwareGlTurnsOnTheCpuPainterAndHardwareGlLeavesItOff) {
    EXPECT_TRUE(choose_painting("llvmpipe (LLVM 15.0.6, 256 bits)"));
    EXPECT_EQ(value(), "1");
    ::unsetenv(kCpuPaintingVariable);
    EXPECT_FALSE(choose_painting("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"));
    EXPECT_EQ(value(), std::nullopt);
    // No GL at all: WebKit finds its own way; nothing is set.
    EXPECT_FALSE(choose_painting(""));
    EXPECT_EQ(value(), std::nullopt);
}

TEST_F(ChoosePaintingTest, TheUsersOwnChoiceIsKept) {
    ::setenv(kCpuPaintingVariable, "0", 1);
    EXPECT_FALSE(choose_painting("llvmpipe (LLVM 15.0.6, 256 bits)"));
    EXPECT_EQ(value(), "0");
    ::setenv(kCpuPaintingVariable, "1", 1);
    EXPECT_TRUE(choose_painting("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"));
    EXPECT_EQ(value(), "1");
}

}  // namespace
}  // namespace ravlin::fw
