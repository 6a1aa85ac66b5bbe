/*
 * Turns a built request into the preview a reviewer sees, and writes that preview either as a Json
 * value or as JSON text. A body over the limit leaves only the size it needed. Both output forms
 * go through one member list, write_preview_members, so their names and order of writing cannot
 * drift apart.
 */
#include "src/terminal_provider/wire_preview.h"

#include <string_view>
#include <utility>

#include "common/crypto.h"
#include "src/desktop_api/secret_json.h"

namespace tessaline::terminal_provider {

namespace {

constexpr std::string_view kPrepared = "prepared_locally";
constexpr std::string_view kUnavailable = "unavailable";

// The member writes of the value form, in the calls of the text writer.
struct ValueMembers {
  // A reference to the caller's object, which must outlive this writer. Each write returns the
  // writer itself so that calls chain.
  Json& out;
  ValueMembers& string(std::string_view name, std::string_view value) {
    out[std::string(name)] = value;
    return *this;
  }
  ValueMembers& null(std::string_view name) {
    out[std::string(name)] = nullptr;
    return *this;
  }
  ValueMembers& boolean(std::string_view name, bool value) {
    out[std::string(name)] = value;
    return *this;
  }
  ValueMembers& unsigned_integer(std::string_view name, std::uint64_t value) {
    out[std::string(name)] = value;
    return *this;
  }
};

// Both forms from one member list: `members` is ValueMembers or a
// SecretJsonObject.
template <class Members>
void write_preview_members(const WirePreview& preview, Members& members) {
  if (const auto* prepared = std::get_if<PreparedWirePreview>(&preview)) {
    members.string("state", kPrepared)
        .string("protocol", prepared->protocol)
        .string("request_url", prepared->request_url)
        .string("model_id", prepared->model_id)
        .boolean("stream", prepared->stream)
        .string("body", prepared->body.view())
        .unsigned_integer("body_bytes", prepared->body_bytes)
        .string("body_digest", prepared->body_digest)
        .unsigned_integer("wire_limit_bytes", prepared->wire_limit_bytes);
    return;
  }
  const auto& unavailable = std::get<UnavailableWirePreview>(preview);
  members.string("state", kUnavailable).string("code", records::enum_text(unavailable.code));
  // Only the budget refusal has a size to report. Other codes write null, so the member is present
  // in either case.
  if (unavailable.code == WireUnavailable::wire_budget_exceeded) {
    members.unsigned_integer("required_body_bytes", unavailable.required_body_bytes);
  } else {
    members.null("required_body_bytes");
  }
}

}  // namespace

// Takes the request by value and moves its strings and body into the preview. The limit is
// inclusive: with a limit of 1000, a body of 1000 bytes is prepared, while 1001 gives
// wire_budget_exceeded with 1001 as the required size.
WirePreview preview_wire_request(WireRequest request) {
  const std::uint64_t length = request.body.size();
  if (length > request.wire_limit_bytes)
    return UnavailableWirePreview{WireUnavailable::wire_budget_exceeded, length};
  PreparedWirePreview prepared;
  prepared.protocol = std::move(request.protocol);
  prepared.request_url = std::move(request.request_url);
  prepared.model_id = std::move(request.model_id);
  prepared.stream = request.stream;
  // The digest must be taken before the next line moves the body out of the request.
  prepared.body_digest = crypto::sha256_hex(request.body.view());
  prepared.body = std::move(request.body);
  prepared.body_bytes = length;
  prepared.wire_limit_bytes = request.wire_limit_bytes;
  return prepared;
}

Json serialize_wire_preview_to_value(const WirePreview& preview) {
  Json out = Json::object();
  ValueMembers members{out};
  write_preview_members(preview, members);
  return out;
}

// Appends to `out` and keeps what it already holds. The finished text is a temporary that lives
// until the append has copied it.
void serialize_wire_preview_json(const WirePreview& preview, SecretString& out) {
  desktop_api::SecretJsonObject text;
  write_preview_members(preview, text);
  out.append(text.finish().view());
}

}  // namespace tessaline::terminal_provider
