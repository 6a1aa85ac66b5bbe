// A command review of an earlier runbook step's command, signed by a real
// device key, as the hosted API would return it: build it, change a member,
// reseal its digests and signature so a change reaches the rule it aims at.
#pragma once

#include <array>
#include <string>

#include "common/crypto.h"
#include "src/governed/runbook/command_request.h"
#include "src/governed/runbook/value_rules.h"
#include "src/review/records.h"
#include "src/terminal_identity/device_key.h"
#include "tests/support/printf_review.h"
#include "tests/support/runbook_source.h"

namespace tessaline::terminal_runbook_dependencies::fixture {

// The same tenant and workspace are written out again in command_review, so a change here has to
// be made there as well.
inline const policy::Scope kScope{"tenant-a", "workspace-1"};
// Lies 100 s after the diagnostic request's issued_at (1'700'000'300) and 120 s after
// conditions_observed_at (1'700'000'280), so moving it changes both ages.
inline constexpr std::uint64_t kObservedAt = 1'700'000'400;
// These exact bytes are hashed in step_source and carried as source_command_json in
// command_review; even an added space gives another source digest. The quoted text must stay equal
// to the literal of the selection.
inline constexpr const char* kStepCommand =
    R"({"command":"/usr/bin/printf '%s' 'VAREX_REVIEW_OK'","source_id":"src-1","note":null})";

// The result is dereferenced unchecked, so a value must have a canonical form of at most 1 MiB.
inline std::string digest(const Json& value) {
  return *terminal_runbook::bounded_canonical_sha256(value, 1'048'576);
}

// The seed is 32 copies of one byte, so equal fills give equal keys in every run, and a different
// fill gives a key other than the default one of reseal.
inline terminal_identity::DeviceKey device_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *terminal_identity::DeviceKey::from_seed(seed);
}

// Ties step-1 to the hash of the raw command text, not of its parsed JSON.
inline Json step_source() {
  return test_support::runbook_source_json("step-1", crypto::sha256_hex(kStepCommand));
}

inline Json step_context() {
  return {{"step_id", "step-1"}, {"source_ids", {"src-1"}}};
}

// The signed request, digests and signature after any change.
inline void reseal(Json& command, const terminal_identity::DeviceKey& key = device_key(7)) {
  Json& record = command["record"];
  Json& diagnostic = record["diagnostic"];
  // Asking first keeps a removed proposal removed: operator[] on a missing member would insert a
  // null. The command_digest then stays as the caller left it.
  if (diagnostic.contains("proposal"))
    diagnostic["command_digest"] = digest(diagnostic["proposal"]);
  // The digest covers the outer runbook request but is stored inside the diagnostic, so it has to
  // be set before the record itself is digested.
  diagnostic["request_digest"] = digest(record["request"]);
  record["device_public_key"] = key.public_key_text();
  record["device_public_key_digest"] = crypto::sha256_hex(key.public_key_text());
  // A request changed so far that it has no signable text keeps its old signature, while the
  // digests are still renewed.
  const Result<std::string> text =
      terminal_runbook::runbook_command_request_record(record["request"]);
  if (text) record["signature"] = *key.sign_text(*text);
  // Comes last because the record holds the key, the signature and both inner digests written
  // above. Members beside the record, such as status, are not covered and can be changed without
  // resealing.
  command["digest"] = digest(record);
}

inline Json command_review() {
  const review::Entry entry = test_support::printf_review_entry();
  // A reference into entry, which therefore has to live until the JSON below is built.
  const review::Record& reviewed = entry.record;
  // Identifiers and limits are copied from the reviewed record so that the request and the
  // diagnostic agree. Revision 1 is the first one, hence the null previous_digest.
  const Json diagnostic_request = {{"schema_version", 1},
                                   {"kind", "printf_proposal_request"},
                                   {"tenant_id", "tenant-a"},
                                   {"workspace_id", "workspace-1"},
                                   {"request_id", reviewed.request_id},
                                   {"device_id", reviewed.proposal.device_id},
                                   {"session_id", reviewed.proposal.session_id},
                                   {"selection",
                                    {{"proposal_id", reviewed.proposal.proposal_id},
                                     {"revision", 1},
                                     {"previous_digest", nullptr},
                                     {"literal", "VAREX_REVIEW_OK"},
                                     {"timeout_seconds", reviewed.proposal.timeout_seconds},
                                     {"output_limit_bytes", reviewed.proposal.output_limit_bytes}}},
                                   {"accepted_revision_id", reviewed.target.accepted_revision_id},
                                   {"target_binding_id", reviewed.target.binding_id},
                                   {"policy_revision_id", reviewed.policy.revision_id},
                                   {"policy_generation", reviewed.policy.generation},
                                   {"policy_digest", reviewed.policy.digest},
                                   {"executable_digest", reviewed.profile.executable_digest},
                                   {"issued_at", 1'700'000'300}};
  // The empty key, signature and digest members only reserve their places; reseal fills them in.
  Json command = {{"record",
                   {{"schema_version", 1},
                    {"kind", "terminal_runbook_command_review"},
                    {"tenant_id", "tenant-a"},
                    {"workspace_id", "workspace-1"},
                    {"request",
                     {{"schema_version", 1},
                      {"kind", "terminal_runbook_command_request"},
                      {"tenant_id", "tenant-a"},
                      {"workspace_id", "workspace-1"},
                      {"source", step_source()},
                      {"source_state_digest", std::string(64, 'e')},
                      {"conditions_digest", std::string(64, 'f')},
                      {"conditions_observed_at", 1'700'000'280},
                      {"diagnostic", diagnostic_request}}},
                    {"requester_id", "user-1"},
                    {"device_public_key", ""},
                    {"signature", ""},
                    {"device_public_key_digest", ""},
                    {"source_command_json", kStepCommand},
                    {"source_ids", {"src-1"}},
                    {"diagnostic", review::write_review_record(reviewed)}}},
                  {"digest", ""},
                  {"status", "prepared"},
                  {"approval_available", false},
                  {"dispatch_authorized", false}};
  // Signs with the default key, fill 7. A test that changes the record afterwards has to call
  // reseal again.
  reseal(command);
  return command;
}

}  // namespace tessaline::terminal_runbook_dependencies::fixture
