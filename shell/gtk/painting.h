// How the web view draws. Where the display's GL is software only (Mesa's llvmpipe on a desktop
// without a GPU driver, Xvfb), Skia's GPU painter and WebKit's compositor both draw through that
// software GL: every composited frame costs the CPU the whole view, however little of it changed.
// There the web processes paint with Skia's CPU painter and the view is drawn without compositing,
// WebKit repainting only what changed. A user's own choice in the environment is kept.
#pragma once

#include <gdk/gdk.h>

#include <string>
#include <string_view>

namespace ravlin::fw {

// The environment variables WebKitGTK reads: Skia's CPU painter (the web processes), and
// compositing off or on (the view's settings, when they are made).
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
inline constexpr const char* kNoCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";
inline constexpr const char* kCompositingVariable = "WEBKIT_FORCE_COMPOSITING_MODE";

// How the view draws.
struct Painting {
    bool cpu = false;        // Skia's CPU painter
    bool composited = true;  // WebKit's compositing mode
    bool operator==(const Painting&) const = default;
};

// GL_RENDERER of a GLES context on `display`'s EGL display ("llvmpipe (LLVM 15.0.6, 256 bits)"),
// or empty when no context can be made there.
std::string gl_renderer(GdkDisplay* display);

// Whether a GL_RENDERER string names a software rasterizer.
bool is_software_renderer(std::string_view renderer);

// When `renderer` is software, sets kCpuPaintingVariable to "1" unless it is set, and
// kNoCompositingVariable to "1" unless it or kCompositingVariable is set. Called before the first
// view and web process are made: they read the variables. Returns how the view draws.
Painting choose_painting(std::string_view renderer);

}  // namespace ravlin::fw
