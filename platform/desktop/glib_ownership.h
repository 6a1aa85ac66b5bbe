// Owners of the GLib objects the window's code holds for a scope: a
// GObject reference, a GError and a g_malloc'd string, each released with
// the owner.
//
// Thread-safety: each owner belongs to one thread at a time.
#pragma once

#include <glib-object.h>

namespace tessaline::desktop {

template <class T>
struct GObjectRef {
  T* object = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* owned) : object(owned) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (object) g_object_unref(object);
  }
};

struct GErrorPtr {
  GError* error = nullptr;
  ~GErrorPtr() {
    if (error) g_error_free(error);
  }
};

struct GCharPtr {
  gchar* text = nullptr;
  ~GCharPtr() { g_free(text); }
};

}  // namespace tessaline::desktop
