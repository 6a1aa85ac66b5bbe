// The records that cross the IPC boundary for the hosted-API bridge and the
// client status commands: DesktopApiRequest with its body and multipart
// fields, DesktopApiResponse, the Client argument, ClientStatus and
// SecureNetworkStatus with its peers.
//
// Reader failures are described in the JSON reader's words ("missing field
// `url`", "invalid type: ..., expected ..."), which the command wraps in the
// shell's invalid-argument sentence.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/desktop_api/origin_policy.h"

namespace tessaline::desktop_api {

struct DesktopMultipartText {
  std::string name;
  std::string value;
};
struct DesktopMultipartFile {
  std::string name;
  std::string file_name;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> content_type;
};
using DesktopMultipartField = std::variant<DesktopMultipartText, DesktopMultipartFile>;

// A text body may be a password sign-in: it lives in a wiping buffer.
struct DesktopBodyText {
  SecretString value;
};
struct DesktopBodyBytes {
  std::vector<std::uint8_t> bytes;
};
struct DesktopBodyMultipart {
  std::vector<DesktopMultipartField> fields;
};
using DesktopRequestBody = std::variant<DesktopBodyText, DesktopBodyBytes, DesktopBodyMultipart>;

struct DesktopApiRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // in the object's order
  std::optional<DesktopRequestBody> body;
};

struct DesktopApiResponse {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
};

// Object form, or the positional array [url, method, headers, body].
Result<DesktopApiRequest> read_desktop_api_request(const Json& value);
Result<DesktopRequestBody> deserialize_desktop_request_body(const Json& value);
Result<DesktopMultipartField> read_multipart_field(const Json& value);

// The member of a file field that a name stands for; any other name is
// `ignored` (its value skipped), never an error.
enum class MultipartFileFieldKey { name, file_name, content_type, bytes, ignored };
MultipartFileFieldKey visit_multipart_file_field_key(std::string_view member);
Result<std::vector<std::uint8_t>> read_byte_array(const Json& value);

// Compact {"status":..,"headers":{..},"body":".."}.
std::string serialize_desktop_api_response(const DesktopApiResponse& response);

// The locally installed clients that "desktop_client_status" and
// "desktop_client_open" name.
enum class Client { claude, codex, grok, github, aws };
Result<Client> read_client(const Json& value);
std::string_view client_name(Client client);

struct ClientStatus {
  bool installed = false;
  std::string state;
};
std::string serialize_client_status(const ClientStatus& status);

struct Peer {
  std::string id;
  std::string name;
  std::vector<std::string> ips;
  bool online = false;
};
struct SecureNetworkStatus {
  bool installed = false;
  std::string state;
  std::optional<std::string> tailnet;
  std::vector<Peer> peers;
};
// Compact JSON. Text that is not UTF-8 is written as U+FFFD rather than
// failing; a status read from the client never holds any, since its
// document was parsed as UTF-8.
std::string serialize_secure_network_status(const SecureNetworkStatus& status);

// 100.64.0.0/10 or fd7a:115c:a1e0::/48, in dotted-decimal or standard IPv6
// text (no zone); a text holding a NUL byte is none, whatever comes before
// the NUL.
bool is_tailscale_address(std::string_view text);

// The device's secure-network addresses: strings holding an IPv4 address in
// 100.64.0.0/10 or an IPv6 address in fd7a:115c:a1e0::/48, in list order,
// each as written. The status reader keeps the first 4 of them.
std::vector<std::string> take_tailscale_addresses(const Json& list);

// The JSON reader's description of a value's type ("string \"x\"", "integer
// `5`", "map", "sequence", ...), shared by the readers above.
std::string describe_json_value(const Json& value);

}  // namespace tessaline::desktop_api
