// Which GL renderers count as software, and how the web view and its processes draw on each.
#include "shell/gtk/painting.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace ravlin::fw {
namespace {

TEST(PaintingTest, SoftwareRenderersAreKnownByName) {
    struct Case {
        const char* renderer;
        bool software;
    };
    // The cases cover mixed case, vendor text around the rasterizer name, and hardware strings
    // mentioning LLVM or Mesa, so only the listed names count as software.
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
        // The renderer is printed in quotes so an empty one is still visible in a failure message.
        EXPECT_EQ(is_software_renderer(c.renderer), c.software) << '"' << c.renderer << '"';
    }
}

// The variables as they were, put back at the end of each case.
class ChoosePaintingTest : public ::testing::Test {
  protected:
    // The three variables choose_painting reads or writes; set() lists them in this order.
    static constexpr std::array<const char*, 3> kVariables{
        kCpuPaintingVariable, kNoCompositingVariable, kCompositingVariable};
    void SetUp() override {
        // Saved before clear() so TearDown can restore the environment the test run started with.
        for (std::size_t i = 0; i < kVariables.size(); ++i) {
            if (const char* v = std::getenv(kVariables[i])) m_saved[i] = v;
        }
        clear();
    }
    void TearDown() override {
        for (std::size_t i = 0; i < kVariables.size(); ++i) {
            // A variable that was unset at the start is unset again, not left with a case's value.
            if (m_saved[i]) {
                ::setenv(kVariables[i], m_saved[i]->c_str(), 1);
            } else {
                ::unsetenv(kVariables[i]);
            }
        }
    }
    static void clear() {
        for (const char* name : kVariables) ::unsetenv(name);
    }
    // The variables as "NAME=value" entries, the unset ones left out.
    static std::vector<std::string> set() {
        std::vector<std::string> entries;
        // Walks kVariables in order, so each case's after list must follow it: CPU painting, no
        // compositing, forced compositing.
        for (const char* name : kVariables) {
            if (const char* v = std::getenv(name)) entries.push_back(std::string(name) + "=" + v);
        }
        return entries;
    }

  private:
    // One slot per entry of kVariables, empty when that variable was unset.
    std::array<std::optional<std::string>, 3> m_saved;
};

TEST_F(ChoosePaintingTest, SoftwareGlPaintsOnTheCpuWithoutCompositingAndTheUsersChoiceIsKept) {
    constexpr std::string_view kSoftware = "llvmpipe (LLVM 15.0.6, 256 bits)";
    constexpr std::string_view kHardware = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
    // Each case sets before, runs choose_painting, and then expects the environment to equal after
    // and the result to equal painting.
    struct Case {
        std::string_view renderer;
        std::vector<std::string> before;  // the user's environment
        std::vector<std::string> after;   // what the web view and web processes read
        Painting painting;
    };
    // Prefixes completed with a value; cpu + "1", for example, is
    // WEBKIT_SKIA_ENABLE_CPU_RENDERING=1.
    const std::string cpu = std::string(kCpuPaintingVariable) + "=";
    const std::string off = std::string(kNoCompositingVariable) + "=";
    const std::string on = std::string(kCompositingVariable) + "=";
    // A user's 0 on the CPU variable is kept while compositing is still turned off. Any value of
    // the force variable stops the no-compositing variable from being set. Hardware renderers
    // never change the environment.
    const Case cases[] = {
        {kSoftware, {}, {cpu + "1", off + "1"}, {.cpu = true, .composited = false}},
        {kHardware, {}, {}, {}},
        // No GL at all: WebKit finds its own way.
        {"", {}, {}, {}},
        {kSoftware, {cpu + "0"}, {cpu + "0", off + "1"}, {.cpu = false, .composited = false}},
        {kSoftware, {off + "0"}, {cpu + "1", off + "0"}, {.cpu = true, .composited = true}},
        {kSoftware, {on + "1"}, {cpu + "1", on + "1"}, {.cpu = true, .composited = true}},
        {kSoftware, {on + "0"}, {cpu + "1", on + "0"}, {.cpu = true, .composited = true}},
        {kHardware, {cpu + "1"}, {cpu + "1"}, {.cpu = true, .composited = true}},
        {kHardware, {off + "1"}, {off + "1"}, {.cpu = false, .composited = false}},
    };
    for (const auto& c : cases) {
        // Every case starts with the three variables unset, because the previous case's
        // choose_painting may have set some.
        clear();
        for (const auto& entry : c.before) {
            // Entries are split at the first '=', so only the name is cut off.
            const auto equals = entry.find('=');
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        const auto painting = choose_painting(c.renderer);
        const auto label = std::string(c.renderer) + " with " + testing::PrintToString(c.before);
        EXPECT_EQ(painting.cpu, c.painting.cpu) << label;
        EXPECT_EQ(painting.composited, c.painting.composited) << label;
        EXPECT_EQ(set(), c.after) << label;
    }
}

}  // namespace
}  // namespace ravlin::fw
