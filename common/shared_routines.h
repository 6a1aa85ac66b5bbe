// Small routines of the personal assistant that other parts of the program
// share: the wiping hand-over of a secret text, the fixed sentences of a
// failed context write and of an unusable desktop API address, and the
// owner-scope array that binds an encrypted local file to its owner.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessaline::personal_ai {

// A copy of the secret in a buffer of exactly its length; the old buffer is
// overwritten with zeros (its used part, then its whole capacity) before it
// is released.
std::string take_secret_text(std::string&& secret);

// "Context persistence failed; an incomplete file may remain.", whatever
// the input/output error was (the error is dropped).
template <class IoError>
std::string context_persistence_failure(IoError&& /*dropped*/) {
  return "Context persistence failed; an incomplete file may remain.";
}

// "The desktop API URL is invalid."
std::string invalid_desktop_api_url();

// The compact JSON array of the tag and the six texts in this order: each a
// JSON string literal with quotation mark and backslash escaped, \b \t \n \f
// \r for those controls and \u00xx for the other characters below U+0020,
// everything else as its UTF-8 bytes.
std::string write_identity_scope_array(std::string_view tag, std::string_view origin,
                                       std::string_view owner_id, std::string_view tenant_id,
                                       std::string_view workspace_id, std::string_view device_id,
                                       std::string_view record_id);

}  // namespace tessaline::personal_ai
