// Media types and text decoding for hosted-API replies, after the WHATWG
// MIME Sniffing ("parse a MIME type") and Encoding ("decode") standards:
// encoding labels, byte-order-mark sniffing, malformed sequences as U+FFFD.
//
// UTF-8, UTF-16LE/BE, windows-1252 (which also serves the iso-8859-1 and
// us-ascii labels) and x-user-defined are decoded here exactly as the
// standard says; the other legacy encodings go through the C library's
// iconv converters, whose tables can differ from the standard's indexes in
// rare code points.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::desktop_api {

struct MediaType {
  std::string type;                                             // lower case
  std::string subtype;                                          // lower case
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower case

  const std::string* parameter(std::string_view name) const;
};

std::optional<MediaType> parse_media_type(std::string_view text);

// The standard's name of the encoding a label names, or nothing.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Decodes bytes as the named encoding (a name from encoding_for_label); a
// leading byte-order mark overrides it and is removed. Never fails.
std::string decode_text(std::string_view bytes, std::string_view encoding);

// The charset of a Content-Type value, as decode_text's encoding: "UTF-8"
// when the value is absent, not visible ASCII, not a media type, has no
// charset or names an unknown label.
std::string_view charset_of_content_type(const std::string* content_type);

}  // namespace tessaline::desktop_api
