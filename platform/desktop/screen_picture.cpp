#include "platform/desktop/screen_picture.h"

#include <memory>
#include <utility>

#include "platform/desktop/glib_ownership.h"
#include "platform/desktop/main_loop.h"

namespace tessaline::desktop {

bool write_screen_picture(GtkWidget* view, const std::string& path) {
  GdkWindow* window = gtk_widget_get_window(view);
  if (!window || !gtk_widget_get_mapped(view)) return false;
  GtkAllocation area{};
  gtk_widget_get_allocation(view, &area);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(window, &x, &y);
  // A widget without a window of its own is placed within its parent's.
  if (!gtk_widget_get_has_window(view)) {
    x += area.x;
    y += area.y;
  }
  GObjectRef<GdkPixbuf> picture(
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, area.width, area.height));
  if (!picture.object) return false;
  GErrorPtr error;
  return gdk_pixbuf_save(picture.object, path.c_str(), "png", &error.error, nullptr) == TRUE;
}

void write_screen_picture_after_paint(GtkWidget* view, std::string path,
                                      std::function<void(bool)> written) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(view);
  if (!clock) return written(write_screen_picture(view, path));
  // Freed with its handler: when it has run, or with the clock.
  struct Wait {
    GObjectRef<GtkWidget> view;
    std::string path;
    std::function<void(bool)> written;
    gulong handler = 0;
  };
  auto* wait = new Wait{GObjectRef<GtkWidget>(GTK_WIDGET(g_object_ref(view))), std::move(path),
                        std::move(written)};
  wait->handler = g_signal_connect_data(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* painted, gpointer data) {
        auto* done = static_cast<Wait*>(data);
        auto shown =
            std::make_shared<GObjectRef<GtkWidget>>(GTK_WIDGET(g_object_ref(done->view.object)));
        // The frame's buffers are swapped after this signal: the picture is
        // taken when the loop comes back.
        queue_on_loop([shown, path = std::move(done->path), written = std::move(done->written)] {
          written(write_screen_picture(shown->object, path));
        });
        g_signal_handler_disconnect(painted, done->handler);
      }),
      wait, +[](gpointer data, GClosure*) { delete static_cast<Wait*>(data); }, GConnectFlags{});
  gtk_widget_queue_draw(view);
}

}  // namespace tessaline::desktop
