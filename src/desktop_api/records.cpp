/*
 * Converts the bridge and client status records between JSON and C++ values. Reading is driven by
 * tables: each describe_record or describe_tagged overload lists a type's members or variants, and
 * the shared record reader walks them, going from a request into its body and on to the multipart
 * fields. The headers have their own codec because they are kept as an ordered list. Writing is
 * done by hand, with text that is not UTF-8 replaced instead of raising an error. The address
 * helpers at the end pick secure-network addresses out of a JSON list.
 */
#include "src/desktop_api/records.h"

#include <arpa/inet.h>

#include <array>

#include "src/records/record_reader.h"
#include "src/records/secret_codec.h"
#include "src/records/tagged_enum.h"

namespace tessaline::desktop_api {
namespace {

std::unexpected<Error> invalid_type(const Json& value, std::string_view expected) {
  return fail("invalid type: " + describe_json_value(value) + ", expected " +
              std::string(expected));
}

// The default error handler of dump throws on bytes that are not UTF-8; replace writes U+FFFD, so
// a reply body of arbitrary bytes can still be serialised.
void append_json(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    // The JSON library stores non-negative parsed integers as unsigned and negative ones as
    // signed, so 5 arrives here and -5 in the next case. Reading each with its own type keeps the
    // full 64-bit range.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Reached by the library's remaining kinds, binary and discarded.
    default:
      return "value";
  }
}

Result<std::vector<std::uint8_t>> read_byte_array(const Json& value) {
  return records::read_json_value<std::vector<std::uint8_t>>(value);
}

// The tables the shared record readers work from. The bridge records
// ignore members they do not name, their variant bodies included.
template <class R, class... T>
constexpr records::RecordSpec<R, records::FieldSpec<R, T>...> variant_body_ignoring_unknown(
    std::string_view name, records::FieldSpec<R, T>... fields) {
  // The tuple and the name list expand from the same parameter pack, so a field and its name share
  // one index.
  return {name,
          true,
          records::UnknownKeys::ignore,
          std::tuple<records::FieldSpec<R, T>...>(fields...),
          {fields.name...}};
}

// The tag argument carries no data and only selects the overload for a type. The return type is
// deduced, so the definition must stand ahead of any use.
constexpr auto describe_record(records::RecordTag<DesktopMultipartText>) {
  return variant_body_ignoring_unknown<DesktopMultipartText>(
      "DesktopMultipartField::Text", records::field("name", &DesktopMultipartText::name),
      records::field("value", &DesktopMultipartText::value));
}
constexpr auto describe_record(records::RecordTag<DesktopMultipartFile>) {
  return variant_body_ignoring_unknown<DesktopMultipartFile>(
      "DesktopMultipartField::File", records::field("name", &DesktopMultipartFile::name),
      records::field("file_name", &DesktopMultipartFile::file_name),
      records::field("content_type", &DesktopMultipartFile::content_type),
      records::field("bytes", &DesktopMultipartFile::bytes));
}
// Names pair with the std::variant alternatives by position, as nothing else links them: "text"
// with DesktopMultipartText, "file" with DesktopMultipartFile. Reorder both together.
constexpr std::string_view kMultipartFieldVariants[] = {"text", "file"};
constexpr auto describe_tagged(records::TaggedTag<DesktopMultipartField>) {
  return records::tagged_enum<DesktopMultipartField>("DesktopMultipartField", "kind",
                                                     kMultipartFieldVariants);
}

constexpr auto describe_record(records::RecordTag<DesktopBodyText>) {
  return variant_body_ignoring_unknown<DesktopBodyText>(
      "DesktopRequestBody::Text", records::field("value", &DesktopBodyText::value));
}
constexpr auto describe_record(records::RecordTag<DesktopBodyBytes>) {
  return variant_body_ignoring_unknown<DesktopBodyBytes>(
      "DesktopRequestBody::Bytes", records::field("bytes", &DesktopBodyBytes::bytes));
}
constexpr auto describe_record(records::RecordTag<DesktopBodyMultipart>) {
  return variant_body_ignoring_unknown<DesktopBodyMultipart>(
      "DesktopRequestBody::Multipart", records::field("fields", &DesktopBodyMultipart::fields));
}
// The same positional pairing: this order must follow the alternatives of DesktopRequestBody.
constexpr std::string_view kRequestBodyVariants[] = {"text", "bytes", "multipart"};
constexpr auto describe_tagged(records::TaggedTag<DesktopRequestBody>) {
  return records::tagged_enum<DesktopRequestBody>("DesktopRequestBody", "kind",
                                                  kRequestBodyVariants);
}

// The request's header object, read where it stands among the members (a
// faulty header object fails before a later member is looked at) and kept
// in the object's order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Gives the field table a reader and a writer for a list of pairs, which the plain record fields
// do not describe.
struct HeaderListCodec {
  static std::string expecting() { return "a map"; }
  // Requests arrive as parsed values; a text is parsed whole, then read as one.
  static Result<HeaderList> read_text(records::JsonTextReader& reader) {
    const Json value = TRY(records::Codec<Json>::read_text(reader));
    auto headers = read_tree(records::TreeRef(value));
    // The tree walk knows no place in the text, so its message goes through the reader before it
    // is returned.
    if (!headers) return fail(reader.fix_position(reader.unpositioned(headers.error().message)));
    return headers;
  }
  static Result<HeaderList> read_tree(records::TreeRef value) {
    if (value.kind() != records::TreeRef::Kind::object)
      return fail(records::invalid_type_text(value.describe(), expecting()));
    HeaderList headers;
    for (std::size_t m = 0; m < value.size(); ++m) {
      // One value that is not a string, as in {"accept": 1}, fails the whole object; no partial
      // list is returned.
      std::string text = TRY(records::Codec<std::string>::read_tree(value.member_value(m)));
      headers.emplace_back(std::string(value.key(m)), std::move(text));
    }
    return headers;
  }
  static Json write(const HeaderList& headers) {
    Json out = Json::object();
    // Assignment by name means that when a name is repeated in the list, the last value wins.
    for (const auto& [name, text] : headers) out[name] = text;
    return out;
  }
};

// The fields stand in the order of the positional array form, so moving one would change what that
// form means.
constexpr auto describe_record(records::RecordTag<DesktopApiRequest>) {
  return records::record<DesktopApiRequest>(
      "DesktopApiRequest", records::UnknownKeys::ignore,
      records::field("url", &DesktopApiRequest::url),
      records::field("method", &DesktopApiRequest::method),
      records::field_with<HeaderListCodec>("headers", &DesktopApiRequest::headers),
      records::field("body", &DesktopApiRequest::body));
}

Result<DesktopMultipartField> read_multipart_field(const Json& value) {
  return records::read_json_value<DesktopMultipartField>(value);
}

Result<DesktopRequestBody> deserialize_desktop_request_body(const Json& value) {
  return records::read_json_value<DesktopRequestBody>(value);
}

Result<DesktopApiRequest> read_desktop_api_request(const Json& value) {
  // Scalars and null are turned away here so that the failure names the struct: null gives
  // "invalid type: null, expected struct DesktopApiRequest".
  if (!value.is_object() && !value.is_array())
    return invalid_type(value, "struct DesktopApiRequest");
  return records::read_json_value<DesktopApiRequest>(value);
}

// Builds the object piece by piece, which fixes the member order. Names and texts pass through
// append_json for quoting and escaping; the headers come from a std::map, so they are unique and
// sorted. Status 200, header a: b and body x give {"status":200,"headers":{"a":"b"},"body":"x"}.
std::string serialize_desktop_api_response(const DesktopApiResponse& response) {
  std::string out = "{\"status\":" + std::to_string(response.status) + ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : response.headers) {
    if (!first) out.push_back(',');
    first = false;
    append_json(out, Json(name));
    out.push_back(':');
    append_json(out, Json(value));
  }
  out += "},\"body\":";
  append_json(out, Json(response.body));
  out.push_back('}');
  return out;
}

namespace {
// Serves both directions, client_name and read_client. A new client needs an entry here, a larger
// array size and a mention in the failure sentence of read_client, which spells the names out by
// hand.
constexpr std::array<std::pair<Client, std::string_view>, 5> kClients = {
    {{Client::claude, "claude"},
     {Client::codex, "codex"},
     {Client::grok, "grok"},
     {Client::github, "github"},
     {Client::aws, "aws"}}};
}

// The returned view points at a string literal, so it stays valid after the call. A value without
// a table entry gives an empty view.
std::string_view client_name(Client client) {
  for (auto [value, name] : kClients) {
    if (value == client) return name;
  }
  return {};
}

Result<Client> read_client(const Json& value) {
  const Json* name = &value;
  // Declared outside the branch because name may point to it until the end of the function.
  Json key;
  if (value.is_object()) {
    // The externally tagged form {"claude": null}.
    if (value.size() != 1 || !value.begin().value().is_null())
      return invalid_type(value, "enum Client");
    key = value.begin().key();
    name = &key;
  }
  if (!name->is_string()) return invalid_type(*name, "enum Client");
  const std::string text = name->get<std::string>();
  // The comparison is exact, so "Claude" is an unknown variant while "claude" and {"claude": null}
  // give the same client.
  for (auto [client, client_text] : kClients) {
    if (client_text == text) return client;
  }
  return fail("unknown variant `" + text +
              "`, expected one of `claude`, `codex`, `grok`, `github`, `aws`");
}

std::string serialize_client_status(const ClientStatus& status) {
  Json out = Json::object();
  out["installed"] = status.installed;
  out["state"] = status.state;
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string serialize_secure_network_status(const SecureNetworkStatus& status) {
  Json out = Json::object();
  out["installed"] = status.installed;
  out["state"] = status.state;
  // An absent tailnet is written as null, so the member is present either way.
  out["tailnet"] = status.tailnet ? Json(*status.tailnet) : Json(nullptr);
  // Set before the loop so that a status without peers still carries an empty array.
  out["peers"] = Json::array();
  for (const auto& peer : status.peers) {
    Json entry = Json::object();
    entry["id"] = peer.id;
    entry["name"] = peer.name;
    entry["ips"] = peer.ips;
    entry["online"] = peer.online;
    out["peers"].push_back(std::move(entry));
  }
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_tailscale_address(std::string_view text) {
  // The address parser reads up to the first NUL: "100.64.0.1\0 evil"
  // would pass as its head.
  if (text.find('\0') != std::string_view::npos) return false;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string terminated(text);
  std::array<unsigned char, 16> raw{};
  if (inet_pton(AF_INET, terminated.c_str(), raw.data()) == 1)
    return raw[0] == 100 && raw[1] >= 64 && raw[1] <= 127;
  if (inet_pton(AF_INET6, terminated.c_str(), raw.data()) == 1)
    return raw[0] == 0xfd && raw[1] == 0x7a && raw[2] == 0x11 && raw[3] == 0x5c && raw[4] == 0xa1 &&
           raw[5] == 0xe0;
  return false;
}

// Never fails: a value that is not an array gives an empty list, and entries of another type or
// range are skipped. Duplicates are kept.
std::vector<std::string> take_tailscale_addresses(const Json& list) {
  std::vector<std::string> addresses;
  if (!list.is_array()) return addresses;
  for (const auto& entry : list) {
    if (entry.is_string() && is_tailscale_address(entry.get_ref<const std::string&>()))
      addresses.push_back(entry.get<std::string>());
  }
  return addresses;
}

// Names match exactly, letter case included, so "Name" is ignored.
MultipartFileFieldKey visit_multipart_file_field_key(std::string_view member) {
  if (member == "name") return MultipartFileFieldKey::name;
  if (member == "file_name") return MultipartFileFieldKey::file_name;
  if (member == "content_type") return MultipartFileFieldKey::content_type;
  if (member == "bytes") return MultipartFileFieldKey::bytes;
  return MultipartFileFieldKey::ignored;
}

}  // namespace tessaline::desktop_api
