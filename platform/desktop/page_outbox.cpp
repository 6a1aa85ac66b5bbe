#include "platform/desktop/page_outbox.h"

#include <utility>

namespace tessaline::desktop {

void PageOutbox::forget_view() {
  view_ = nullptr;
  held_.clear();
  held_.shrink_to_fit();
}

void PageOutbox::add(std::uint32_t channel, const std::vector<std::string>& base64_texts) {
  if (!view_) return;
  const std::string call = "try{d(" + std::to_string(channel) + ",\"";
  constexpr std::string_view kEnd = "\")}catch(e){console.error(e)}";
  std::size_t length = held_.empty() ? kHead.size() + kTail.size() : held_.size() + kTail.size();
  for (const std::string& text : base64_texts) length += call.size() + text.size() + kEnd.size();
  held_.reserve(length);
  if (held_.empty()) held_ += kHead;
  for (const std::string& text : base64_texts) {
    held_ += call;
    held_ += text;
    held_ += kEnd;
  }
  if (in_flight_ == 0) send_held();
}

void PageOutbox::flush() {
  if (!held_.empty()) send_held();
}

void PageOutbox::send_held() {
  if (!view_ || held_.empty()) return;
  std::string script = std::exchange(held_, std::string());
  script += kTail;
  ++in_flight_;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, &PageOutbox::evaluated,
                                      new std::weak_ptr<PageOutbox>(weak_from_this()));
}

void PageOutbox::evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<PageOutbox>> owner(static_cast<std::weak_ptr<PageOutbox>*>(data));
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  const std::shared_ptr<PageOutbox> outbox = owner->lock();
  if (!outbox) return;
  if (outbox->in_flight_ > 0) --outbox->in_flight_;
  if (outbox->in_flight_ == 0) outbox->send_held();
}

}  // namespace tessaline::desktop
