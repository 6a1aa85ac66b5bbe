// Channel messages on their way to one view's page. One call of the page's
// receiver is in flight at a time and what arrives meanwhile goes in the
// next one, so a page busy parsing or drawing gets a few large calls rather
// than a queue of small ones (each costs the page's thread a share of its
// own, whatever it carries). The messages travel as the call's arguments,
// not as script source: a script's text is scanned, its string literals
// hashed and kept with the script, which for a flood of output cost the page
// hundreds of megabytes. An answer to the page sends what is held first, so
// channel messages and answers reach it in the order they were made.
//
// Thread-safety: the window's loop thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::desktop {

class PageOutbox : public std::enable_shared_from_this<PageOutbox> {
 public:
  explicit PageOutbox(WebKitWebView* view) : view_(view) {}
  PageOutbox(const PageOutbox&) = delete;
  PageOutbox& operator=(const PageOutbox&) = delete;

  // The view is destroyed: nothing more is sent, what is held is dropped.
  void forget_view();
  // Each message in a try of its own: a receiver that throws on one still
  // gets the rest, as when each was a script of its own.
  void add(std::uint32_t channel, std::vector<std::string>&& base64_texts);
  // Before an answer: what is held goes now, a call in flight or not.
  void flush();

 private:
  void send_held();
  static void delivered(GObject* source, GAsyncResult* result, gpointer data);

  WebKitWebView* view_;
  // The next call's messages and the channel of each, in the order sent.
  std::vector<std::uint32_t> held_channels_;
  std::vector<std::string> held_texts_;
  unsigned in_flight_ = 0;
};

}  // namespace tessaline::desktop
