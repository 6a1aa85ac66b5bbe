/*
 * Ties a reviewed command entry to one fixed executable profile, then to a target and a grant. The
 * proposal check runs identity, profile and command stages in that order and stops at the first
 * failure. Building the execution profile copies from the entry without repeating those stages,
 * and building the request checks nothing, so a caller relies on the earlier steps having passed.
 * The grant comparison stands apart and reads just the entry and the grant. No state is shared
 * beyond two constants built on first use.
 */
#include "src/governed/runbook/printf_profile.h"

#include <array>
#include <limits>
#include <optional>
#include <variant>

#include "common/crypto.h"
#include "src/governed/runbook/revision.h"
#include "src/records/canonical_bytes.h"
#include "src/records/reader_helpers.h"

namespace tessaline::terminal_runbook_authorization {
namespace {

std::unexpected<Error> changed() {
  return fail(std::string(kProfileChanged));
}

// The condition is evaluated before the call, so an expression that dereferences an optional needs
// its own guard: either an earlier return or an && to its left.
Result<void> require(bool condition) {
  if (!condition) return changed();
  return {};
}

// SHA-256 of empty input: the digest of the profile's absent configuration.
const std::string& empty_digest() {
  static const std::string digest = crypto::sha256_hex("");
  return digest;
}

// Compared as a whole map, so an extra variable fails just as a missing or different one does.
const std::map<std::string, std::string>& printf_environment() {
  static const std::map<std::string, std::string> environment = {{"LC_ALL", "C"}};
  return environment;
}

// An empty match result means the text is no marker.
bool is_review_marker(const std::string& text) {
  return !terminal_runbook::match_review_marker_literal(text).empty();
}

// Links the digests step by step: the expected digest equals the entry's stated one, which equals
// the one recomputed from the record, whose command digest equals the one recomputed from the
// proposal. Changing the record or proposal without the matching digests breaks a link.
Result<void> check_identity(const review::Entry& entry, const policy::Scope& scope,
                            std::string_view requester_id, std::string_view device_id,
                            std::string_view proposal_id, std::uint64_t revision,
                            std::string_view expected_review_digest) {
  const review::Record& record = entry.record;
  const review::Proposal& proposal = record.proposal;
  // Compares the stated digest alone; it says nothing about the record's content until the
  // recomputed digest is matched below. An entry already marked approvable or dispatchable is
  // refused too.
  TRY(require(entry.status == "proposed" && !entry.approval_available &&
              !entry.dispatch_authorized && entry.digest == expected_review_digest));
  // A digest that cannot be formed gets its own sentence, and returning here keeps the dereference
  // below valid.
  const std::optional<std::string> record_digest = review::canonical_digest_review_record(record);
  if (!record_digest) return fail("Invalid review.");
  TRY(require(*record_digest == entry.digest));
  const std::optional<std::string> command_digest = review::canonical_digest_proposal(proposal);
  if (!command_digest) return fail("Invalid command.");
  TRY(require(*command_digest == record.command_digest));
  // Scope is checked on the record here and on the proposal next, so a record of one workspace
  // cannot carry a proposal of another.
  TRY(require(record.schema_version == 1 && record.kind == "command_review" &&
              record.tenant_id == scope.tenant_id && record.workspace_id == scope.workspace_id));
  TRY(require(proposal.schema_version == 1 && proposal.kind == "command_proposal" &&
              proposal.tenant_id == scope.tenant_id &&
              proposal.workspace_id == scope.workspace_id &&
              proposal.requester_id == requester_id && proposal.device_id == device_id &&
              proposal.proposal_id == proposal_id));
  // The range applies to the caller's number as well: 0 or 129 is refused even when the proposal
  // holds the same value.
  TRY(require(revision >= 1 && revision <= 128 && proposal.revision == revision));
  // The views borrow from the entry's strings, so no copy is made and the entry must outlive the
  // check.
  const std::array<std::string_view, 8> uuids = {record.request_id,
                                                 proposal.proposal_id,
                                                 proposal.device_id,
                                                 proposal.session_id,
                                                 proposal.target_revision_id,
                                                 record.target.binding_id,
                                                 record.target.accepted_revision_id,
                                                 record.policy.revision_id};
  TRY(require(records::all_canonical_uuids(uuids)));
  // Checks form alone. Equality of the working directory, environment, configuration and policy
  // digests is settled in check_profile and check_command.
  const std::array<std::string_view, 8> digests = {record.request_digest,
                                                   record.command_digest,
                                                   proposal.cwd_digest,
                                                   proposal.environment_digest,
                                                   proposal.config_digest,
                                                   proposal.policy_digest,
                                                   record.profile.executable_digest,
                                                   record.policy.digest};
  TRY(require(records::all_lowercase_sha256_hex(digests)));
  // The first revision must have no predecessor and revisions 2 to 128 must name one: revision 1
  // with a previous digest fails, and so does revision 2 without.
  if (revision == 1) return require(!record.previous_digest.has_value());
  return require(
      record.previous_digest.has_value() &&
      records::all_lowercase_sha256_hex(std::array<std::string_view, 1>{*record.previous_digest}));
}

// The profile holds plain values and the proposal holds their digests, so the digests are
// recomputed from the former and compared with the latter.
Result<void> check_profile(const review::Entry& entry, std::string_view executable_digest) {
  const review::Profile& profile = entry.record.profile;
  const review::Proposal& proposal = entry.record.proposal;
  TRY(require(profile.adapter_id == kPrintfLiteralProfile &&
              proposal.capability == profile.adapter_id &&
              proposal.executable == kPrintfExecutable && profile.executable == kPrintfExecutable &&
              profile.executable_digest == executable_digest && profile.cwd == "/"));
  TRY(require(profile.environment == printf_environment()));
  const std::optional<std::string> cwd_digest = records::canonical_digest_text(profile.cwd);
  if (!cwd_digest) return fail("Invalid cwd.");
  TRY(require(*cwd_digest == proposal.cwd_digest));
  const std::optional<std::string> environment_digest =
      records::canonical_digest_string_map(profile.environment);
  if (!environment_digest) return fail("Invalid environment.");
  TRY(require(*environment_digest == proposal.environment_digest));
  // With no configuration, both sides must still carry the digest of empty input; a leftover path
  // or another digest fails.
  TRY(require(profile.config.mode == "none" && profile.config.path.empty() &&
              profile.config.digest == empty_digest() && proposal.config_digest == empty_digest()));
  // dispatch_request sends closed input and no credential, so an entry asking for either must be
  // refused here.
  return require(!profile.credential_handle && !proposal.credential_handle &&
                 !proposal.stdin_digest &&
                 std::holds_alternative<policy::boundary::ClosedStdin>(profile.standard_input) &&
                 profile.identity_basis == "device_asserted_digest");
}

// The argument count is tested before the arguments are indexed; reordering that condition could
// read past the end of the list.
Result<void> check_command(const review::Entry& entry) {
  const review::Record& record = entry.record;
  const review::Proposal& proposal = record.proposal;
  // Each literal is compared as its whole byte string.
  TRY(require(proposal.argv.size() == 2 && proposal.argv[0] == "%s" &&
              is_review_marker(proposal.argv[1])));
  // The proposal's target_revision_id is matched with the binding id, not with
  // accepted_revision_id, which is compared with the grant separately.
  TRY(require(proposal.target_revision_id == record.target.binding_id));
  TRY(require(proposal.targets.size() == 1 && proposal.targets[0] == record.target.asset_id));
  TRY(require(proposal.exclusions.empty() && proposal.prerequisite_digests.empty() &&
              !proposal.compensation_digest));
  TRY(require(proposal.policy_digest == record.policy.digest && record.policy.generation != 0));
  TRY(require(proposal.risk == "observational"));
  // Both bounds are inclusive and far below the 32-bit maximum, so an entry that passes here
  // cannot fail the limit conversion in check_command_target_and_limits.
  return require(proposal.timeout_seconds >= 1 && proposal.timeout_seconds <= 300 &&
                 proposal.output_limit_bytes >= 1 && proposal.output_limit_bytes <= 1'048'576);
}

}  // namespace

Result<void> check_printf_literal_proposal(const review::Entry& entry, const policy::Scope& scope,
                                           std::string_view requester_id,
                                           std::string_view device_id, std::string_view proposal_id,
                                           std::uint64_t revision,
                                           std::string_view expected_review_digest,
                                           std::string_view executable_digest) {
  TRY(check_identity(entry, scope, requester_id, device_id, proposal_id, revision,
                     expected_review_digest));
  TRY(check_profile(entry, executable_digest));
  return check_command(entry);
}

// Returns copies, so the result does not depend on the entry's lifetime. The target in it is the
// caller's current one, while the arguments and limits come from the proposal.
Result<ExecutionProfile> check_command_target_and_limits(const review::Entry& entry,
                                                         const policy::boundary::Target& target) {
  const review::Record& record = entry.record;
  const review::Proposal& proposal = record.proposal;
  if (target.scope.tenant_id != proposal.tenant_id ||
      target.scope.workspace_id != proposal.workspace_id || !target.accepted ||
      target.revision_id != record.target.binding_id || target.asset_id != record.target.asset_id ||
      target.endpoint != record.target.endpoint)
    return fail(std::string(kTargetMismatch));
  // Tested before the casts below, which would wrap: 4,294,967,296 would become 0.
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (proposal.timeout_seconds > kMax32) return fail("Invalid command timeout.");
  if (proposal.output_limit_bytes > kMax32) return fail("Invalid command output limit.");
  const review::Profile& profile = record.profile;
  // Initialised by position, so the order must follow the struct's declaration; swapping two of
  // the leading strings would still compile.
  return ExecutionProfile{profile.adapter_id,
                          profile.executable,
                          profile.executable_digest,
                          profile.cwd,
                          profile.environment,
                          profile.config,
                          proposal.argv,
                          target,
                          static_cast<std::uint32_t>(proposal.timeout_seconds),
                          static_cast<std::uint32_t>(proposal.output_limit_bytes)};
}

// Cannot report a failure; the profile's values are passed on as they are.
policy::boundary::Request dispatch_request(const ExecutionProfile& profile) {
  policy::boundary::CommandOperation command;
  // Also positional: the configuration goes in as path, digest, mode, and the final empty value is
  // the absent credential.
  command.adapter =
      policy::Adapter{profile.adapter_id,    profile.executable,  profile.executable_digest,
                      profile.cwd,           profile.environment, profile.config.path,
                      profile.config.digest, profile.config.mode, std::nullopt};
  command.argv = profile.argv;
  command.target = profile.target;
  // Fixed here because the execution profile has no member for standard input.
  command.standard_input = policy::boundary::ClosedStdin{};
  command.timeout_seconds = profile.timeout_seconds;
  command.output_limit_bytes = profile.output_limit_bytes;
  return {1, std::move(command), std::nullopt};
}

// Despite the name, success is returned when the members agree.
Result<void> grant_authority_mismatch_error(const review::Entry& entry,
                                            const policy::command::Grant& grant) {
  const review::Record& record = entry.record;
  // Generation counts separately from the digest: a grant at generation 4 fails against a review
  // at 3 even with equal policy digests.
  if (grant.session_id != record.proposal.session_id ||
      grant.target_binding_id != record.target.binding_id ||
      grant.accepted_revision_id != record.target.accepted_revision_id ||
      grant.policy_revision_id != record.policy.revision_id ||
      grant.policy_digest != record.policy.digest ||
      grant.policy_generation != record.policy.generation ||
      grant.config_digest != record.proposal.config_digest)
    return fail(std::string(kGrantAuthorityMismatch));
  return {};
}

}  // namespace tessaline::terminal_runbook_authorization
