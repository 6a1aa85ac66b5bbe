// The X server's picture of a widget's area, what a person sees there,
// written as a PNG file. The web view's own snapshot is not that: it paints
// a WebGL canvas again from a drawing buffer that a presented frame may
// have cleared.
//
// Thread-safety: the window's loop thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace tessaline::desktop {

// The picture of `view` now; false when it is not shown or the file cannot
// be written.
bool write_screen_picture(GtkWidget* view, const std::string& path);

// Writes the picture once the window has painted a frame after the call,
// so that the view's latest presented frame is on the screen, then tells
// `written` whether it was written.
void write_screen_picture_after_paint(GtkWidget* view, std::string path,
                                      std::function<void(bool)> written);

}  // namespace tessaline::desktop
