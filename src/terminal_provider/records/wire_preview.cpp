/*
 * Measures a built provider request against its byte budget and writes the resulting preview
 * either as a JSON value or as compact text. One member list serves both forms through two small
 * writers with the same call names, so the forms cannot drift apart in which members they carry.
 * The text writer keeps state from call to call, and its object stays open until the serializer
 * adds the closing brace after the last member.
 */
#include "src/terminal_provider/records/wire_preview.h"

#include <string_view>
#include <utility>

#include "common/crypto.h"

namespace tessaline::terminal_provider {

namespace {

constexpr std::string_view kPrepared = "prepared_locally";
constexpr std::string_view kUnavailable = "unavailable";

// The member writes of the value form, in the calls of the text writer.
struct ValueMembers {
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

// The member writes of the text form, straight into the buffer; `valid`
// turns false at a text that is not UTF-8.
struct TextMembers {
  canonical_text::WipedText& out;
  // Picks the separator: the first member opens the object with a brace and a quote, later ones
  // start with a comma and a quote. Both are two bytes long, hence the fixed length in name().
  bool first = true;
  bool valid = true;
  TextMembers& name(std::string_view member) {
    out.put(first ? "{\"" : ",\"", 2);
    first = false;
    // The name goes out without escaping, so it must be a plain literal that needs none.
    out.put(member);
    out.put("\":", 2);
    return *this;
  }
  TextMembers& string(std::string_view member, std::string_view value) {
    // The append stands left of `&&` so that it runs even after an earlier text failed; once
    // false, `valid` stays false.
    valid = canonical_text::append_string(name(member).out, value) && valid;
    return *this;
  }
  TextMembers& null(std::string_view member) {
    name(member).out.put("null", 4);
    return *this;
  }
  TextMembers& boolean(std::string_view member, bool value) {
    if (value) {
      name(member).out.put("true", 4);
    } else {
      name(member).out.put("false", 5);
    }
    return *this;
  }
  TextMembers& unsigned_integer(std::string_view member, std::uint64_t value) {
    canonical_text::append_unsigned(name(member).out, value);
    return *this;
  }
};

// Both forms from one member list: `members` is ValueMembers or TextMembers.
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
  // The member is present for every code and only its value changes, so a reader finds the same
  // keys each time.
  if (unavailable.code == WireUnavailable::wire_budget_exceeded) {
    members.unsigned_integer("required_body_bytes", unavailable.required_body_bytes);
  } else {
    members.null("required_body_bytes");
  }
}

}  // namespace

WirePreview preview_wire_request(WireRequest request) {
  const std::uint64_t length = request.body.size();
  // A body equal to the budget passes: with a limit of 100, 100 bytes are prepared and 101 are
  // refused with 101 as the required length.
  if (length > request.wire_limit_bytes)
    return UnavailableWirePreview{WireUnavailable::wire_budget_exceeded, length};
  PreparedWirePreview prepared;
  prepared.protocol = std::move(request.protocol);
  prepared.request_url = std::move(request.request_url);
  prepared.model_id = std::move(request.model_id);
  prepared.stream = request.stream;
  // The digest has to be taken before the next line moves the body away.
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

bool serialize_wire_preview_json(const WirePreview& preview, canonical_text::WipedText& out) {
  TextMembers text{out};
  write_preview_members(preview, text);
  out.put('}');
  return text.valid;
}

}  // namespace tessaline::terminal_provider
