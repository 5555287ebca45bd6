// How the web processes paint. Where the display's GL is software only (Mesa's llvmpipe on a
// desktop without a GPU driver, Xvfb), Skia's GPU painter draws through that software GL and
// costs more CPU and memory than Skia's own CPU painter; the web processes use the CPU painter
// there. A user's own choice in the environment is kept.
#pragma once

#include <gdk/gdk.h>

#include <string>
#include <string_view>

namespace ravlin::fw {

// The environment variable WebKitGTK's web processes read for Skia's CPU painter.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// GL_RENDERER of a GLES context on `display`'s EGL display ("llvmpipe (LLVM 15.0.6, 256 bits)"),
// or empty when no context can be made there.
std::string gl_renderer(GdkDisplay* display);

// Whether a GL_RENDERER string names a software rasterizer.
bool is_software_renderer(std::string_view renderer);

// Sets kCpuPaintingVariable to "1" when `renderer` is software and the variable is unset; the web
// processes started afterwards inherit it. Returns whether they paint on the CPU.
bool choose_painting(std::string_view renderer);

}  // namespace ravlin::fw
