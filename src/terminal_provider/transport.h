// The diagnosis protocol's request side: the stored contract of each
// protocol (system prompt and response schema), the request body built from
// a selection and the reviewed payload, the wire preview made from it, the
// rebuild that must give the kept preview's bytes again before anything is
// sent, and the headers of a personal assistant's provider requests.
//
// The body is written once, compactly, members in a fixed order and the
// schema's members in their stored order, so that two builds from the same
// inputs give the same bytes: the consent step compares them byte for byte.
// Bodies hold the payload (plaintext context) and stay in wiping buffers.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/http_client.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/terminal_provider/records/records.h"
#include "src/terminal_provider/records/wire_preview.h"

namespace tessaline::terminal_provider {

inline constexpr std::uint64_t kMaxWireBudget = 1'048'576;

// One protocol's contract, as stored.
struct ProtocolContract {
  std::uint8_t schema_version = 0;
  std::string protocol;
  std::string system_prompt;
  Json response_schema;
};
constexpr auto describe_record(records::RecordTag<ProtocolContract>) {
  using records::field;
  using C = ProtocolContract;
  return records::record<C>("ProtocolContract", field("schema_version", &C::schema_version),
                            field("protocol", &C::protocol),
                            field("system_prompt", &C::system_prompt),
                            field("response_schema", &C::response_schema));
}

// The stored (pretty-printed) contract text of a protocol.
std::string_view protocol_contract_text(bool live);

enum class BodyRefusal { invalid_input, capability, payload, router_pin, contract, write, budget };

struct RequestBodyRefusal {
  BodyRefusal code = BodyRefusal::invalid_input;
  std::uint64_t body_bytes = 0;  // for budget
};

struct DiagnosisRequestBody {
  std::string request_url;
  SecretString body;
  std::string body_digest;  // lower-case hex SHA-256 of `body`
};

struct RequestBodyInput {
  bool live = false;
  const SelectedProfile& selection;
  std::string_view payload;
  bool stream = false;
  std::uint64_t wire_budget = 0;
};

[[nodiscard]] std::expected<DiagnosisRequestBody, RequestBodyRefusal> build_diagnosis_request_body(
    const RequestBodyInput& input);

// The preview of the request a review would send, or the sentence "Local
// provider request preparation invalid. Recheck the context and
// selection." for inputs no review may hold.
[[nodiscard]] Result<WirePreview> prepare_provider_wire_request(bool live,
                                                                const SelectedProfile& selection,
                                                                std::string_view payload,
                                                                std::uint64_t wire_budget);

// What the send path sends.
struct ProviderWireRequest {
  std::string request_url;
  SecretString body;
  std::string body_digest;
  std::string kind;
  std::string provider_id;
  std::string model_id;
  bool stream = false;
};

// The request rebuilt from the selection and the payload; any difference
// from the kept preview gives "Original provider request or credential is
// invalid.".
[[nodiscard]] Result<ProviderWireRequest> rebuild_reviewed_wire_request(
    const SelectedProfile& selection, std::string_view payload, const WirePreview& kept);

struct ProviderHeader {
  std::string name;
  SecretString value;
  bool sensitive = false;
};

// The headers of a personal assistant's request to its provider: the three
// fixed ones, then its key ("x-api-key" and "anthropic-version" for
// Anthropic, a bearer Authorization for the others). Only Ollama and LM
// Studio go without a key.
[[nodiscard]] Result<std::vector<ProviderHeader>> build_provider_request_headers(
    records::Provider provider, const SecretString* api_key);

// The Authorization header of a diagnosis request to a keyed provider:
// "Bearer " and the key, marked sensitive; "Original provider request or
// credential is invalid." for a key outside the key alphabet and length.
[[nodiscard]] Result<ProviderHeader> provider_bearer_authorization(const SecretString& api_key);

// Whether a provider's response head may be read as a diagnosis answer:
// status 200, exactly one Content-Type of the requested mode's media type,
// no Content-Encoding but "identity", and an announced length within the
// mode's wire bound. A refusal is the fixed sentence of its cause, so that
// no provider text reaches the user.
[[nodiscard]] Result<void> map_provider_http_failure(const http_client::ResponseHead& head,
                                                     bool stream);

}  // namespace tessaline::terminal_provider
