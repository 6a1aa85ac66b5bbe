// A reviewed printf-literal command entry that keeps every rule of the
// profile, for the tests of the profile check and of the runbook issuance
// review: build it, change a member, reseal its digests.
#pragma once

#include <string>
#include <string_view>

#include "common/crypto.h"
#include "src/records/canonical_bytes.h"
#include "src/review/records.h"

namespace tessaline::test_support {

// Builds one review entry whose parts agree: profile, target and policy are filled first, the
// proposal then copies or digests values from them, and the two outer digests are set last. A test
// that changes a member afterwards has to call reseal_review, or the entry carries stale digests.
inline constexpr std::string_view kPrintfExecutableDigest =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The command and review digests after a change.
inline void reseal_review(review::Entry& entry) {
  // The command digest goes into the record before the record itself is digested, so the second
  // digest is taken from the updated record. Both results are dereferenced, so a changed entry
  // must still have a canonical form.
  entry.record.command_digest = *review::canonical_digest_proposal(entry.record.proposal);
  entry.digest = *review::canonical_digest_review_record(entry.record);
}

inline review::Entry printf_review_entry(std::string_view literal = "VAREX_REVIEW_OK") {
  review::Entry entry;
  review::Record& record = entry.record;
  review::Proposal& proposal = record.proposal;
  review::Profile& profile = record.profile;
  profile.adapter_id = "printf-literal-v1";
  profile.executable = "/usr/bin/printf";
  profile.executable_digest = std::string(kPrintfExecutableDigest);
  profile.cwd = "/";
  profile.environment = {{"LC_ALL", "C"}};
  profile.config = {"none", "", crypto::sha256_hex("")};
  profile.standard_input = policy::boundary::ClosedStdin{};
  profile.identity_basis = "device_asserted_digest";
  record.target = {"6a3e5c7f-8d9a-4b1c-8d2e-3f4a5b6c7d8e", "7b4f6d8a-9e0b-4c2d-9e3f-4a5b6c7d8e9f",
                   "edge-cache-01", "https://edge.example.com/"};
  record.policy = {"8c5a7e9b-0f1c-4d3e-8f4a-5b6c7d8e9f0a", 3, std::string(64, '7')};

  proposal.schema_version = 1;
  proposal.kind = "command_proposal";
  proposal.tenant_id = "tenant-a";
  proposal.workspace_id = "workspace-1";
  proposal.proposal_id = "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d";
  proposal.revision = 1;
  proposal.requester_id = "user-1";
  proposal.device_id = "2d9a1e3c-4f5b-4c7d-8e8f-9a0b1c2d3e4f";
  proposal.session_id = "9d6b8f0c-1a2d-4e4f-9a5b-6c7d8e9f0a1b";
  proposal.executable = "/usr/bin/printf";
  // The text is an argument of its own behind %s, so printf writes percent signs and backslashes
  // in it unchanged.
  proposal.argv = {"%s", std::string(literal)};
  proposal.capability = "printf-literal-v1";
  // The text must equal profile.cwd, so a change of directory has to be made in both places.
  proposal.cwd_digest = *records::canonical_digest_text("/");
  // reseal_review does not recompute this digest, so a test that changes profile.environment must
  // set it again to keep the two in step.
  proposal.environment_digest = *records::canonical_digest_string_map(profile.environment);
  proposal.config_digest = crypto::sha256_hex("");
  // These are copies: a later change to record.target or record.policy does not reach the
  // proposal.
  proposal.target_revision_id = record.target.binding_id;
  proposal.targets = {record.target.asset_id};
  proposal.policy_digest = record.policy.digest;
  proposal.timeout_seconds = 30;
  proposal.output_limit_bytes = 4096;
  proposal.risk = "observational";
  proposal.created_at = 1'700'000'300;

  record.schema_version = 1;
  record.kind = "command_review";
  record.tenant_id = "tenant-a";
  record.workspace_id = "workspace-1";
  record.request_id = "ae7c9a1d-2b3e-4f5a-8b6c-7d8e9f0a1b2c";
  record.request_digest = std::string(64, '8');
  entry.status = "proposed";
  reseal_review(entry);
  return entry;
}

}  // namespace tessaline::test_support
