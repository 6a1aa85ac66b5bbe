// The application shell's protocol for the stored front end: one request
// address in, one response out. Paths fall back to the page of the
// client-side router, pages are served under the content-security policy
// with their script hashes and with fresh nonces for the nonce markers the
// pages carry.
//
// serve_front_end reads only immutable tables; it is safe from any thread as
// long as the random source is (the system one is).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "src/lib/stored_frontend.h"

namespace tessaline::lib {

// Placeholders a page carries as the nonce attribute of its script and
// style elements; each is replaced by its own fresh number when served.
inline constexpr std::string_view kScriptNonceMarker = "__TESSALINE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNonceMarker = "__TESSALINE_STYLE_NONCE__";

// The origin under which the shells serve the stored front end; the only
// origin allowed to read its responses.
inline constexpr std::string_view kFrontEndOrigin = "tessaline://localhost";

struct ProtocolResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  // The first header of that name (exact case), or empty.
  std::string_view header(std::string_view name) const;
};

// The table key a request address names: cut at the first "?" or "#", one
// trailing "/" dropped, percent-decoded, empty as "index.html", rooted at
// "/" with empty and "." components dropped.
std::string request_key(std::string_view request_path);

// The content type of a stored file, from its extension and, for files
// without a known one, from whether the bytes read as text.
std::string_view content_type(std::string_view key, std::span<const std::uint8_t> body);

// Answers one request. `request_path` is the part of the address after the
// origin (query and fragment allowed); `policy` is the configured policy
// text that pages are served under.
ProtocolResponse serve_front_end(const StoredFrontEnd& assets, std::string_view request_path,
                                 std::string_view policy, RandomSource& random = system_random());

}  // namespace tessaline::lib
