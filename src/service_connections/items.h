// The items a service listing shows the user: one text per resource, made
// from one element of the service's JSON array, with every control
// character removed and cut to 160 characters. Only the first 50 elements
// are looked at; an element without a text name is skipped but counted.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tessaline::service_connections {

inline constexpr std::size_t kListingWindow = 50;
inline constexpr std::size_t kServiceItemCharacters = 160;

// The text without U+0000 to U+001F and U+007F to U+009F, then its first
// 160 characters (not bytes).
std::string clean_service_item(std::string_view text);

// Member `member` of each of the first 50 elements that holds a text; an
// empty list for a value that is not an array.
std::vector<std::string> list_text_items(const Json& array, std::string_view member);

// name " · " identifier of each of the first 50 elements whose `name`
// member is a text; an identifier that is not a text is written as compact
// JSON (a missing one as null).
std::vector<std::string> list_named_items(const Json& array, std::string_view name,
                                          std::string_view identifier);

}  // namespace tessaline::service_connections
