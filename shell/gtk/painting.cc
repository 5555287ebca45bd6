/*
 * Reads the display's GL renderer through EGL and, when it is a software rasterizer, sets
 * WebKitGTK's painting variables without overriding any the user set. gl_renderer makes a
 * throwaway 1x1 pbuffer and a GLES 2 context, reads GL_RENDERER and tears both down, returning
 * empty on any failure. choose_painting checks that string with is_software_renderer, adjusts the
 * environment and reports the result read back from it.
 */
#include "shell/gtk/painting.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace ravlin::fw {
namespace {

// X11 and, where built in, Wayland displays map to EGL platform displays; a null display or any
// other backend gives EGL_NO_DISPLAY.
EGLDisplay egl_display_of(GdkDisplay* display) {
    if (display == nullptr) return EGL_NO_DISPLAY;
    if (GDK_IS_X11_DISPLAY(display)) {
        return eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display),
                                     nullptr);
    }
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        return eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR,
                                     gdk_wayland_display_get_wl_display(display), nullptr);
    }
#endif
    return EGL_NO_DISPLAY;
}

}  // namespace

std::string gl_renderer(GdkDisplay* display) {
    // The display is left initialised: a toolkit may share it, and terminating would end theirs.
    EGLDisplay egl = egl_display_of(display);
    // Each early failure returns an empty string, which choose_painting treats as not software.
    if (egl == EGL_NO_DISPLAY || eglInitialize(egl, nullptr, nullptr) != EGL_TRUE) return {};
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return {};
    const std::array<EGLint, 5> config_attributes{
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // One config is enough; configs < 1 means none supports a pbuffer with GLES 2.
    if (eglChooseConfig(egl, config_attributes.data(), &config, 1, &configs) != EGL_TRUE ||
        configs < 1) {
        return {};
    }
    // A 1x1 surface is only there so the context can be made current to read the string.
    const std::array<EGLint, 5> surface_attributes{EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(egl, config, surface_attributes.data());
    const std::array<EGLint, 3> context_attributes{EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_attributes.data());
    std::string renderer;
    // A failed surface or context skips the query but still falls through to the clean-up below.
    if (surface != EGL_NO_SURFACE && context != EGL_NO_CONTEXT &&
        eglMakeCurrent(egl, surface, surface, context) == EGL_TRUE) {
        if (const auto* name = glGetString(GL_RENDERER)) {
            renderer = reinterpret_cast<const char*>(name);
        }
        // Unbound before destruction so nothing stays current on this thread.
        eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (context != EGL_NO_CONTEXT) eglDestroyContext(egl, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
    eglReleaseThread();
    return renderer;
}

bool is_software_renderer(std::string_view renderer) {
    // Matching ignores case by lower-casing a copy; "LLVMPIPE", for example, becomes "llvmpipe".
    std::string lower(renderer);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Mesa's rasterizers (llvmpipe, softpipe, swrast) and Google's SwiftShader.
    constexpr std::array<std::string_view, 5> kSoftware{"llvmpipe", "softpipe", "swrast",
                                                        "software rasterizer", "swiftshader"};
    // This is a substring match. "Mesa DRI swrast" matches "swrast", while an AMD string
    // containing "LLVM 15.0.6" matches nothing, since no entry is plain "llvm".
    return std::ranges::any_of(
        kSoftware, [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

Painting choose_painting(std::string_view renderer) {
    // WebKit's own reading of each variable: set and not "0"; compositing off wins.
    const auto on = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && std::string_view(value) != "0";
    };
    if (is_software_renderer(renderer)) {
        ::setenv(kCpuPaintingVariable, "1", 0);
        // A user's WEBKIT_FORCE_COMPOSITING_MODE, whatever its value, also stops compositing from
        // being turned off.
        if (std::getenv(kCompositingVariable) == nullptr) ::setenv(kNoCompositingVariable, "1", 0);
    }
    // The result reads the variables back, so a user's own settings count too. A hardware renderer
    // with WEBKIT_DISABLE_COMPOSITING_MODE=1, for example, gives composited false.
    return {.cpu = on(kCpuPaintingVariable), .composited = !on(kNoCompositingVariable)};
}

}  // namespace ravlin::fw
