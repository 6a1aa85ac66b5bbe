// Owners of the GLib objects the window's code holds for a scope: a
// GObject reference, a GVariant reference, a GError and a g_malloc'd
// string, each released with the owner.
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

// Takes a floating variant's reference (or adds one to a held variant), so
// the variant lives to the owner's end whatever a callee does with it.
struct GVariantRef {
  GVariant* variant = nullptr;
  explicit GVariantRef(GVariant* held) : variant(g_variant_ref_sink(held)) {}
  GVariantRef(const GVariantRef&) = delete;
  GVariantRef& operator=(const GVariantRef&) = delete;
  ~GVariantRef() { g_variant_unref(variant); }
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
