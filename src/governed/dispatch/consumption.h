// Runbook consumption through the command journal: the dispatch record the
// runbook broker holds for one runbook step command and the operations that
// take it from its opened journal to a consumption-backed dispatch and to
// its end. Each operation that records something records it durably in the
// journal before its effect can leave the device: the consume request is
// journaled before it is signed, the consumption before the dispatch.
//
// Every refusal is kRunbookConsumptionRefusal whatever rule failed; the
// journal's own failures keep their sentences. Each operation completes or
// changes nothing (but a journal append whose directory flush failed, which
// leaves the file ahead of the record).
//
// Thread-safety: a `RunbookDispatch` belongs to the one task that runs its
// command, like its journal. Blocking: the journal operations write files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/governed/journal/dispatch_journal.h"
#include "src/governed/journal/storage.h"
#include "src/governed/proofs/grant_request_signing.h"
#include "src/records/record_reader.h"
#include "src/terminal_identity/device_key.h"
#include "terminal-policy/src/records/grant.h"
#include "terminal-policy/src/records/request.h"
#include "terminal-policy/src/records/scope.h"
#include "terminal-policy/src/runbook_grant.h"

namespace tessaline::terminal_runbook_dispatch {

inline constexpr std::string_view kRunbookConsumptionRefusal =
    "Runbook consumption requires the original device proof, exact current grant and durable "
    "native journal.";
inline constexpr std::string_view kConsumeRequestKind = "terminal_runbook_consume_request";
inline constexpr std::size_t kMaxConsumeRequestBytes = 32'768;

struct PendingConsumeRequest {
  std::string request_id;
  std::string request_digest;

  friend bool operator==(const PendingConsumeRequest&, const PendingConsumeRequest&) = default;
};

// The dispatch record of one runbook command.
struct RunbookDispatch {
  terminal_command_journal::CommandJournal journal;  // source-bound
  policy::runbook::Grant grant;                      // a copy of the verified grant
  std::string grant_digest;
  std::string device_public_hex;  // 64 lower-case hex digits
  // A consume request recorded and not yet answered by a consumption.
  std::optional<PendingConsumeRequest> pending_consume_request;
  policy::boundary::Request operation_request;  // the authorised policy request
  std::optional<std::string> consumption_id;
  // Meaningful while consumption_id is present.
  std::uint64_t consumption_issued_at = 0;
  std::uint64_t dispatch_deadline = 0;
};

// The consume request of a runbook grant (nine members, in this order).
struct ConsumeRequest {
  std::uint32_t schema_version = 1;
  std::string kind;  // kConsumeRequestKind
  std::string tenant_id;
  std::string workspace_id;
  std::string request_id;  // a new random version-4 UUID
  std::string device_id;
  std::uint64_t issued_at = 0;
  std::string grant_id;
  std::string grant_digest;

  friend bool operator==(const ConsumeRequest&, const ConsumeRequest&) = default;
};

constexpr auto describe_record(records::RecordTag<ConsumeRequest>) {
  using records::field;
  using C = ConsumeRequest;
  return records::record<C>("ConsumeRequest", field("schema_version", &C::schema_version),
                            field("kind", &C::kind), field("tenant_id", &C::tenant_id),
                            field("workspace_id", &C::workspace_id),
                            field("request_id", &C::request_id), field("device_id", &C::device_id),
                            field("issued_at", &C::issued_at), field("grant_id", &C::grant_id),
                            field("grant_digest", &C::grant_digest));
}

// The nine members in order, strings copied, integers unsigned.
Json write_consume_request(const ConsumeRequest& request);
// SHA-256 in lower-case hex of its canonical JSON; nothing when it has none.
std::optional<std::string> canonical_digest_consume_request(const ConsumeRequest& request);

// A consume request recorded in the journal and signed: `body` is
// {request, signature} with the signature in unpadded base64url.
struct SignedConsumeRequest {
  std::string request_id;
  std::string request_digest;
  Json body;
};

// The dispatch record once its dispatch window was checked: what the
// dispatch runs under, and the time of the check (the moment the dispatch
// was prepared).
struct RunbookDispatchToken {
  std::string consumption_id;
  std::uint64_t dispatch_deadline = 0;
  std::uint64_t prepared_at = 0;
};

struct RunbookDispatchOpening {
  const policy::VerifiedRunbookGrant& grant;  // signature-verified
  // The broker's authorization of the command: the request prepared again
  // and bound to the original device-signed one (its issue time and the
  // device key come from here).
  const terminal_runbook_authorization::VerifiedGrantRequest& authorization;
  const policy::boundary::Request& operation_request;  // the authorised policy request
  std::uint64_t now = 0;
  // Knows the journal directory ("runbook-command-grants-v1"/"journals"/
  // journal scope digest/grant id); this platform's opener has none.
  const terminal_command_journal::DispatchJournalOpener& opener =
      terminal_command_journal::system_dispatch_journal_opener();
};

// Opens the source-bound journal of the grant (runbook_dispatch_context)
// once the time is below 2^53 and the authorization answers the grant
// exactly (same_grant_binding); the opener's sentence when it fails.
Result<RunbookDispatch> open_runbook_dispatch(const RunbookDispatchOpening& opening);

struct ConsumeRequestSigning {
  const terminal_identity::DeviceKey& key;
  std::uint64_t now = 0;
  RandomSource& random;  // the request id
};

// Journals a new consume request (consume_pending), then signs it. The
// device key must be the dispatch's, the time inside the grant's window and
// the journal at received with nothing pending.
Result<SignedConsumeRequest> prepare_runbook_consume_request(RunbookDispatch& dispatch,
                                                             const ConsumeRequestSigning& signing);

// The body of a signed request once its request names this scope and this
// grant, whose id must be a canonical UUID.
Result<Json> check_consume_request_body(const SignedConsumeRequest& signed_request,
                                        const policy::Scope& scope, std::string_view grant_id);

// Journals the verified consumption of the pending request (consumed): it
// must answer that request under the authorised policy request, name the
// grant exactly and open its dispatch window at `now` inside the grant's.
Result<void> record_runbook_consumption(RunbookDispatch& dispatch,
                                        const policy::VerifiedRunbookConsumption& consumption,
                                        std::uint64_t now);

// The token of a consumed dispatch whose window holds `now`.
Result<RunbookDispatchToken> check_runbook_dispatch_window(const RunbookDispatch& dispatch,
                                                           std::uint64_t now);

// Journals the finish (the journal refuses anything but "unknown" for a
// command its process cannot vouch for) and clears the pending request and
// the consumption.
Result<void> finish_runbook_dispatch(RunbookDispatch& dispatch,
                                     terminal_command_journal::Outcome outcome,
                                     std::optional<std::int32_t> exit_code,
                                     std::optional<std::string> output_digest, std::uint64_t at);

}  // namespace tessaline::terminal_runbook_dispatch
