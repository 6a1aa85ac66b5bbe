/*
 * Turns a service's JSON array into short display texts. Both public listings hand list_items a
 * function that makes a text from one element or skips it, and list_items applies the window and
 * the cleaning. Malformed elements therefore shorten the list and never fail it.
 */
#include "src/service_connections/items.h"

#include <algorithm>
#include <optional>

#include "common/utf8.h"

namespace tessaline::service_connections {
namespace {

// The pointer refers into `element`, so it is valid only as long as the parsed reply is.
const Json* text_member(const Json& element, std::string_view member) {
  if (!element.is_object()) return nullptr;
  auto found = element.find(member);
  return found != element.end() && found->is_string() ? &*found : nullptr;
}

template <class Make>
std::vector<std::string> list_items(const Json& array, Make make) {
  std::vector<std::string> items;
  if (!array.is_array()) return items;
  // The window counts elements, not results: of 60 elements with 10 unnamed among the first 50, 40
  // items come back and the last 10 elements are never looked at.
  const std::size_t window = std::min(array.size(), kListingWindow);
  for (std::size_t i = 0; i < window; ++i) {
    if (std::optional<std::string> text = make(array[i]))
      items.push_back(clean_service_item(*text));
  }
  return items;
}

}  // namespace

std::string clean_service_item(std::string_view text) {
  std::string out;
  std::size_t characters = 0;
  std::size_t index = 0;
  while (index < text.size() && characters < kServiceItemCharacters) {
    std::uint32_t cp = 0;
    const std::size_t decoded = decode_utf8(text, index, cp);
    // Parsed JSON texts are well-formed; a stray byte would be dropped.
    const std::size_t length = decoded == 0 ? 1 : decoded;
    // Dropped characters do not count towards the limit. "a", a line feed and "é" give two
    // characters in three bytes, so 160 characters can take up to 640 bytes.
    const bool control = decoded == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      out.append(text.substr(index, length));
      ++characters;
    }
    index += length;
  }
  return out;
}

std::vector<std::string> list_text_items(const Json& array, std::string_view member) {
  return list_items(array, [&](const Json& element) -> std::optional<std::string> {
    const Json* text = text_member(element, member);
    if (!text) return std::nullopt;
    return text->get<std::string>();
  });
}

std::vector<std::string> list_named_items(const Json& array, std::string_view name,
                                          std::string_view identifier) {
  return list_items(array, [&](const Json& element) -> std::optional<std::string> {
    const Json* text = text_member(element, name);
    if (!text) return std::nullopt;
    // The limit applies to the joined text: a name of 157 characters plus this three-character
    // separator already fills 160, leaving no room for the identifier.
    std::string item = text->get<std::string>() + " \u00B7 ";
    // A non-null text shows that the element is an object, so looking up the identifier needs no
    // further type check.
    auto id = element.find(identifier);
    if (id == element.end()) {
      item += "null";
    } else if (id->is_string()) {
      item += id->get<std::string>();
    } else {
      item += id->dump();
    }
    return item;
  });
}

}  // namespace tessaline::service_connections
