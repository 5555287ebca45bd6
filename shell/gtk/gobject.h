// Owners of GObject references and GLib main-loop objects held as members (locals use g_autoptr
// and g_autofree). GLib and GObject only: usable outside the GTK folder.
#pragma once

#include <glib-object.h>

#include <memory>

namespace ravlin::fw {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// One reference of a GObject, released with g_object_unref.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct MainContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct MainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

}  // namespace ravlin::fw
