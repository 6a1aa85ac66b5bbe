#include "platform/desktop/page_outbox.h"

#include <utility>

#include "platform/desktop/glib_ownership.h"

namespace tessaline::desktop {

namespace {

// The page's receiver for every message of one call, each in a try of its
// own. The texts come as the call's arguments, not as script source: the
// page's engine neither scans them nor keeps them as literals of a script.
constexpr const char* kDeliver =
    "const d=window.__tessalineChannel;"
    "if(d)for(let i=0;i<n;++i){try{d(c[i],m[i])}catch(e){console.error(e)}}";

}  // namespace

void PageOutbox::forget_view() {
  view_ = nullptr;
  held_channels_.clear();
  held_channels_.shrink_to_fit();
  held_texts_.clear();
  held_texts_.shrink_to_fit();
}

void PageOutbox::add(std::uint32_t channel, std::vector<std::string>&& base64_texts) {
  if (!view_) return;
  held_channels_.insert(held_channels_.end(), base64_texts.size(), channel);
  for (std::string& text : base64_texts) held_texts_.push_back(std::move(text));
  if (in_flight_ == 0) send_held();
}

void PageOutbox::flush() {
  if (!held_texts_.empty()) send_held();
}

void PageOutbox::send_held() {
  if (!view_ || held_texts_.empty()) return;
  std::vector<std::uint32_t> channels = std::exchange(held_channels_, {});
  std::vector<std::string> texts = std::exchange(held_texts_, {});
  // Arguments may only hold numbers, strings and dictionaries: the lists
  // are dictionaries keyed by position.
  GVariantBuilder ids;
  g_variant_builder_init(&ids, G_VARIANT_TYPE_VARDICT);
  GVariantBuilder messages;
  g_variant_builder_init(&messages, G_VARIANT_TYPE_VARDICT);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string key = std::to_string(i);
    g_variant_builder_add(&ids, "{sv}", key.c_str(), g_variant_new_uint32(channels[i]));
    g_variant_builder_add(&messages, "{sv}", key.c_str(), g_variant_new_string(texts[i].c_str()));
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "n",
                        g_variant_new_uint32(static_cast<guint32>(texts.size())));
  g_variant_builder_add(&arguments, "{sv}", "c", g_variant_builder_end(&ids));
  g_variant_builder_add(&arguments, "{sv}", "m", g_variant_builder_end(&messages));
  const GVariantRef call_arguments(g_variant_builder_end(&arguments));
  ++in_flight_;
  webkit_web_view_call_async_javascript_function(view_, kDeliver, -1, call_arguments.variant,
                                                 nullptr, nullptr, nullptr, &PageOutbox::delivered,
                                                 new std::weak_ptr<PageOutbox>(weak_from_this()));
}

void PageOutbox::delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<PageOutbox>> owner(static_cast<std::weak_ptr<PageOutbox>*>(data));
  GErrorPtr error;
  const GObjectRef<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error.error));
  const std::shared_ptr<PageOutbox> outbox = owner->lock();
  if (!outbox) return;
  if (outbox->in_flight_ > 0) --outbox->in_flight_;
  if (outbox->in_flight_ == 0) outbox->send_held();
}

}  // namespace tessaline::desktop
