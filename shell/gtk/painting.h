// How the web view draws. Where the display's GL is software only (Mesa's llvmpipe on a desktop
// without a GPU driver, Xvfb), every frame WebKit composites through that GL costs milliseconds of
// CPU, however little of it changed; drawn without compositing, WebKit repaints only the changed
// part. A compositing mode chosen in the user's environment is kept.
#pragma once

#include <gdk/gdk.h>

#include <string>
#include <string_view>

namespace ravlin::fw {

// GL_RENDERER of a GLES context on `display`'s EGL display ("llvmpipe (LLVM 15.0.6, 256 bits)"),
// or empty when no context can be made there.
std::string gl_renderer(GdkDisplay* display);

// Whether a GL_RENDERER string names a software rasterizer.
bool is_software_renderer(std::string_view renderer);

// Whether the view draws without compositing: `renderer` is software and the environment sets
// neither WEBKIT_DISABLE_COMPOSITING_MODE nor WEBKIT_FORCE_COMPOSITING_MODE (WebKit reads those).
bool draw_without_compositing(std::string_view renderer);

}  // namespace ravlin::fw
