// Whether an endpoint taken from a signed or reviewed record is already
// written in its one canonical form, so that later copies of the address
// can be compared byte for byte: an absolute https URL without user
// information, query or fragment, exactly as the WHATWG parser
// (common/url.h) writes it back. The identifier half of this rule, the
// canonical UUID text, is uuid::is_canonical_uuid.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace tessaline::terminal::context_network {

// False for a text that does not parse, is not https, carries a user name,
// a password, a query or a fragment (empty ones included), or whose
// serialisation differs from it in any byte.
bool is_exact_https_endpoint(std::string_view text);

}  // namespace tessaline::terminal::context_network
