// Channel messages on their way to one view's page. One script is in
// flight at a time and what arrives meanwhile goes in the next one, so a
// page busy parsing or drawing gets a few large scripts rather than a queue
// of small ones (each evaluation costs the page's thread a share of its
// own, whatever it carries). An answer to the page sends what is held first,
// so channel messages and answers reach it in the order they were made.
//
// Thread-safety: the window's loop thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
  void add(std::uint32_t channel, const std::vector<std::string>& base64_texts);
  // Before an answer: what is held goes now, a script in flight or not.
  void flush();

 private:
  static constexpr std::string_view kHead = "{const d=window.__tessalineChannel;if(d){";
  static constexpr std::string_view kTail = "}}";

  void send_held();
  static void evaluated(GObject* source, GAsyncResult* result, gpointer data);

  WebKitWebView* view_;
  std::string held_;  // the next script without its tail, or empty
  unsigned in_flight_ = 0;
};

}  // namespace tessaline::desktop
