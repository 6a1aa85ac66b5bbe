// The wire preview: the exact provider request shown to the user before
// anything is sent ("prepared_locally": protocol, URL, model, stream flag,
// the body with its byte length and digest, and the byte budget it had to
// fit), or why no request could be prepared ("unavailable" with its code;
// `required_body_bytes` is the length of a body over its budget and null
// for every other code).
//
// Written as a JSON value (command results) and as compact text appended to
// a wiping buffer (the request review); the body is plaintext context, so
// the text form never passes through an ordinary string. "state" comes
// first, then the variant's members in their fixed order.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/canonical_text.h"
#include "common/json.h"
#include "common/secret.h"
#include "src/records/enum_vocab.h"

namespace tessaline::terminal_provider {

enum class WireUnavailable {
  json_capability_unavailable,
  router_endpoint_pin_required,
  wire_budget_exceeded
};
constexpr auto describe_enum(records::EnumTag<WireUnavailable>) {
  return records::vocabulary<WireUnavailable>(
      "WireUnavailable",
      {"json_capability_unavailable", "router_endpoint_pin_required", "wire_budget_exceeded"});
}

struct PreparedWirePreview {
  std::string protocol;
  std::string request_url;
  std::string model_id;
  bool stream = false;
  SecretString body;
  std::uint64_t body_bytes = 0;  // of `body`, in bytes
  std::string body_digest;       // lower-case hex SHA-256 of `body`
  std::uint64_t wire_limit_bytes = 0;
};

struct UnavailableWirePreview {
  WireUnavailable code = WireUnavailable::json_capability_unavailable;
  // The body's length for wire_budget_exceeded; not written for the others.
  std::uint64_t required_body_bytes = 0;
};

using WirePreview = std::variant<PreparedWirePreview, UnavailableWirePreview>;

// A request body built for a provider, before it is measured.
struct WireRequest {
  std::string protocol;
  std::string request_url;
  std::string model_id;
  bool stream = false;
  SecretString body;
  std::uint64_t wire_limit_bytes = 0;
};

// "prepared_locally" when the body's length in bytes is at most the budget,
// with that length and the body's digest; otherwise "wire_budget_exceeded"
// with the length (the body is wiped with the request).
WirePreview preview_wire_request(WireRequest request);

Json serialize_wire_preview_to_value(const WirePreview& preview);
// Appends the compact text to `out`; false when a text is not UTF-8 (the
// output then holds a partial text).
bool serialize_wire_preview_json(const WirePreview& preview, canonical_text::WipedText& out);

}  // namespace tessaline::terminal_provider
