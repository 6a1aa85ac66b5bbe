/*
 * Parses the text once and lets a short-circuit chain decide, so the parsed fields are read only
 * after parsing succeeded.
 */
#include "common/context_network.h"

#include "common/url.h"

namespace tessaline::terminal::context_network {

bool is_exact_https_endpoint(std::string_view text) {
  const Result<url::Url> parsed = url::parse(text);
  return parsed && parsed->scheme == "https" && parsed->username.empty() &&
         parsed->password.empty() && !parsed->query && !parsed->fragment && parsed->href() == text;
}

}  // namespace tessaline::terminal::context_network
