// The frozen batch records: the device's signed `BatchRequest` around the
// reviewed `batch::Plan`, the maker's service's frozen review of that
// request (`FrozenRecord`), the hosted API's entry for a frozen batch
// (`FrozenEntry`) and the batch route's one-member reply that carries it
// (`Response`), with the writers and the canonical bytes and digests that
// the request signature, the frozen batch check and the batch journal are
// taken over.
//
// Readers check JSON types and integer widths only: the object form with
// every member required and undeclared names refused, or the array form of
// the members in declaration order; each nested record (`entry`, `record`,
// `request`, `plan`) in either form, whatever the form around it. Batch
// execution checks the values. Writers emit every member in declaration
// order, never null; `plan` goes through the policy library's writer, so
// both libraries give one request the same bytes.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/batch/selection.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/records/batch.h"

namespace tessaline::terminal_batch {

inline constexpr std::string_view kBatchRequestKind = "terminal_batch_request";
inline constexpr std::string_view kFrozenRecordKind = "terminal_batch_review";

struct BatchRequest {
  std::uint32_t schema_version = 0;  // 1
  std::string kind;                  // kBatchRequestKind
  std::string request_id;
  std::uint64_t issued_at = 0;  // Unix seconds
  policy::batch::Plan plan;

  friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};

constexpr auto describe_record(records::RecordTag<BatchRequest>) {
  using records::field;
  using R = BatchRequest;
  return records::record<R>(
      "BatchRequest", field("schema_version", &R::schema_version), field("kind", &R::kind),
      field("request_id", &R::request_id), field("issued_at", &R::issued_at),
      records::field_with<records::WrittenByPolicy<policy::batch::Plan>>("plan", &R::plan));
}

// The request exactly as the device signed it, frozen by the service.
struct FrozenRecord {
  std::uint32_t schema_version = 0;  // 1
  std::string kind;                  // kFrozenRecordKind
  std::string tenant_id;
  std::string workspace_id;
  BatchRequest request;
  std::string request_digest;  // canonical digest of `request`
  std::string signature;       // base64url, unpadded
  std::string plan_digest;     // digest_batch_plan of the request's plan
  std::uint64_t created_at = 0;

  friend bool operator==(const FrozenRecord&, const FrozenRecord&) = default;
};

constexpr auto describe_record(records::RecordTag<FrozenRecord>) {
  using records::field;
  using R = FrozenRecord;
  return records::record<R>(
      "FrozenRecord", field("schema_version", &R::schema_version), field("kind", &R::kind),
      field("tenant_id", &R::tenant_id), field("workspace_id", &R::workspace_id),
      field("request", &R::request), field("request_digest", &R::request_digest),
      field("signature", &R::signature), field("plan_digest", &R::plan_digest),
      field("created_at", &R::created_at));
}

// The hosted API's entry of a frozen batch; no flag has a default.
struct FrozenEntry {
  FrozenRecord record;
  std::string digest;  // canonical digest of `record`
  std::string status;
  bool approval_available = false;
  bool dispatch_authorized = false;

  friend bool operator==(const FrozenEntry&, const FrozenEntry&) = default;
};

constexpr auto describe_record(records::RecordTag<FrozenEntry>) {
  using records::field;
  using E = FrozenEntry;
  return records::record<E>("FrozenEntry", field("record", &E::record), field("digest", &E::digest),
                            field("status", &E::status),
                            field("approval_available", &E::approval_available),
                            field("dispatch_authorized", &E::dispatch_authorized));
}

// The batch route's reply.
struct Response {
  FrozenEntry entry;

  friend bool operator==(const Response&, const Response&) = default;
};

constexpr auto describe_record(records::RecordTag<Response>) {
  return records::record<Response>("Response", records::field("entry", &Response::entry));
}

// Either form, from a parsed value. Callers put their own sentence in place
// of a failure ("Frozen batch response invalid." for the batch route).
Result<BatchRequest> read_batch_request_value(const Json& value);
Result<FrozenRecord> read_frozen_record_value(const Json& value);
Result<FrozenEntry> read_frozen_entry_value(const Json& value);
Result<Response> read_batch_response(const Json& value);

// The five and the nine members in declaration order; never fail.
Json serialize_batch_request(const BatchRequest& request);
Json serialize_frozen_record(const FrozenRecord& record);

inline Json to_json(const BatchRequest& request) {
  return serialize_batch_request(request);
}
inline Json to_json(const FrozenRecord& record) {
  return serialize_frozen_record(record);
}

// Canonical bytes (the body of the request's signing text) and digests;
// nothing for a record with no canonical form, such as one whose
// `issued_at` or `created_at` is beyond the safe integers.
std::optional<std::string> canonical_bytes_batch_request(const BatchRequest& request);
std::optional<std::string> canonical_digest_batch_request(const BatchRequest& request);
std::optional<std::string> canonical_bytes_frozen_record(const FrozenRecord& record);
std::optional<std::string> canonical_digest_frozen_record(const FrozenRecord& record);

}  // namespace tessaline::terminal_batch
