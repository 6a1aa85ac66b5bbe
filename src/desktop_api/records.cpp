#include "src/desktop_api/records.h"

#include <arpa/inet.h>

#include <array>

namespace tessaline::desktop_api {
namespace {

std::unexpected<Error> invalid_type(const Json& value, std::string_view expected) {
  return fail("invalid type: " + describe_json_value(value) + ", expected " +
              std::string(expected));
}
std::unexpected<Error> missing(std::string_view field) {
  return fail("missing field `" + std::string(field) + "`");
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> required_string(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value) return missing(name);
  return read_string(*value);
}

Result<std::vector<std::pair<std::string, std::string>>> read_headers(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "a map");
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& [name, text] : value.items()) {
    headers.emplace_back(name, TRY(read_string(text)));
  }
  return headers;
}

// An internally tagged record's tag: "missing field `kind`" without one, an
// unknown-variant error for a name outside `variants`.
Result<std::string> read_tag(const Json& value, std::string_view record,
                             std::initializer_list<std::string_view> variants) {
  if (!value.is_object())
    return invalid_type(value, "internally tagged enum " + std::string(record));
  const Json* tag = member(value, "kind");
  if (!tag) return missing("kind");
  if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
  const std::string name = tag->get<std::string>();
  for (auto variant : variants) {
    if (variant == name) return name;
  }
  std::string expected;
  for (auto variant : variants) {
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(variant) + "`";
  }
  return fail("unknown variant `" + name + "`, expected one of " + expected);
}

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
    default:
      return "value";
  }
}

Result<std::vector<std::uint8_t>> read_byte_array(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& element : value) {
    if (element.is_number_unsigned() || (element.is_number_integer() && element.get<std::int64_t>() >= 0)) {
      const auto number = element.get<std::uint64_t>();
      if (number > 255)
        return fail("invalid value: " + describe_json_value(element) + ", expected u8");
      bytes.push_back(static_cast<std::uint8_t>(number));
    } else if (element.is_number_integer()) {
      return fail("invalid value: " + describe_json_value(element) + ", expected u8");
    } else {
      return invalid_type(element, "u8");
    }
  }
  return bytes;
}

Result<DesktopMultipartField> read_multipart_field(const Json& value) {
  const std::string kind = TRY(read_tag(value, "DesktopMultipartField", {"text", "file"}));
  if (kind == "text") {
    DesktopMultipartText field;
    field.name = TRY(required_string(value, "name"));
    field.value = TRY(required_string(value, "value"));
    return field;
  }
  DesktopMultipartFile field;
  field.name = TRY(required_string(value, "name"));
  field.file_name = TRY(required_string(value, "file_name"));
  const Json* bytes = member(value, "bytes");
  if (!bytes) return missing("bytes");
  field.bytes = TRY(read_byte_array(*bytes));
  if (const Json* content_type = member(value, "content_type");
      content_type && !content_type->is_null()) {
    field.content_type = TRY(read_string(*content_type));
  }
  return field;
}

Result<DesktopRequestBody> deserialize_desktop_request_body(const Json& value) {
  const std::string kind =
      TRY(read_tag(value, "DesktopRequestBody", {"text", "bytes", "multipart"}));
  if (kind == "text") return DesktopBodyText{TRY(required_string(value, "value"))};
  if (kind == "bytes") {
    const Json* bytes = member(value, "bytes");
    if (!bytes) return missing("bytes");
    return DesktopBodyBytes{TRY(read_byte_array(*bytes))};
  }
  const Json* fields = member(value, "fields");
  if (!fields) return missing("fields");
  if (!fields->is_array()) return invalid_type(*fields, "a sequence");
  DesktopBodyMultipart body;
  for (const auto& field : *fields) body.fields.push_back(TRY(read_multipart_field(field)));
  return body;
}

Result<DesktopApiRequest> read_desktop_api_request(const Json& value) {
  DesktopApiRequest request;
  const Json* url = nullptr;
  const Json* method = nullptr;
  const Json* headers = nullptr;
  const Json* body = nullptr;
  if (value.is_object()) {
    url = member(value, "url");
    if (!url) return missing("url");
    method = member(value, "method");
    if (!method) return missing("method");
    headers = member(value, "headers");
    if (!headers) return missing("headers");
    body = member(value, "body");
  } else if (value.is_array()) {
    if (value.size() < 4)
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct DesktopApiRequest with 4 elements");
    if (value.size() > 4)
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected fewer elements in array");
    url = &value[0];
    method = &value[1];
    headers = &value[2];
    body = &value[3];
  } else {
    return invalid_type(value, "struct DesktopApiRequest");
  }
  request.url = TRY(read_string(*url));
  request.method = TRY(read_string(*method));
  request.headers = TRY(read_headers(*headers));
  if (body && !body->is_null()) request.body = TRY(deserialize_desktop_request_body(*body));
  return request;
}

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
constexpr std::array<std::pair<Client, std::string_view>, 5> kClients = {
    {{Client::claude, "claude"},
     {Client::codex, "codex"},
     {Client::grok, "grok"},
     {Client::github, "github"},
     {Client::aws, "aws"}}};
}

std::string_view client_name(Client client) {
  for (auto [value, name] : kClients) {
    if (value == client) return name;
  }
  return {};
}

Result<Client> read_client(const Json& value) {
  const Json* name = &value;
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
  out["tailnet"] = status.tailnet ? Json(*status.tailnet) : Json(nullptr);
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

std::vector<std::string> take_tailscale_addresses(const Json& list) {
  std::vector<std::string> addresses;
  if (!list.is_array()) return addresses;
  for (const auto& entry : list) {
    if (!entry.is_string()) continue;
    const std::string text = entry.get<std::string>();
    std::array<unsigned char, 16> raw{};
    if (inet_pton(AF_INET, text.c_str(), raw.data()) == 1) {
      if (raw[0] == 100 && raw[1] >= 64 && raw[1] <= 127) addresses.push_back(text);
    } else if (inet_pton(AF_INET6, text.c_str(), raw.data()) == 1) {
      if (raw[0] == 0xfd && raw[1] == 0x7a && raw[2] == 0x11 && raw[3] == 0x5c && raw[4] == 0xa1 &&
          raw[5] == 0xe0)
        addresses.push_back(text);
    }
  }
  return addresses;
}

}  // namespace tessaline::desktop_api
