// Owners of GObject references held as members (locals use g_autoptr and g_autofree).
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

}  // namespace ravlin::fw
