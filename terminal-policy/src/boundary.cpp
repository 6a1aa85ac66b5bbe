/*
 * Decides one request on the device. evaluate_boundary verifies the authority envelope, holds the
 * authority against the caller's expectations, digests authority and operation together,
 * classifies the command or checks the provider egress, and runs the authority's Cedar policy
 * last. A stage that refuses ends the call with its own code, so the order of the stages settles
 * which code a request with several faults gets. From the digest on, a single receipt that starts
 * as a denial is filled in step by step, and only a Cedar Allow without errors turns it into an
 * Allow.
 */
#include "terminal-policy/src/boundary.h"

#include <optional>
#include <string_view>

#include "common/uuid.h"
#include "terminal-policy/src/adapters.h"
#include "terminal-policy/src/cedar_evaluation.h"
#include "terminal-policy/src/command_grant.h"
#include "terminal-policy/src/policy_receipt.h"
#include "terminal-policy/src/policy_trust.h"

namespace tessaline::policy {

namespace {

constexpr std::string_view kLocalShellKind = "local_shell";
constexpr std::array<std::string_view, 3> kProviderObligations = {"explicit_consent",
                                                                  "final_redaction", "no_fallback"};

// The authority envelope's verification with the boundary's own codes. The
// key is looked at before the signature's length here (the shared verifier
// gates the length first), so it is settled before the shared steps run.
Result<Authority> verified_authority(const BoundaryTrust& trust, const Envelope& envelope) {
  // The size is tested before the key lookup, so an oversized payload reports invalid_authority
  // even when its key is unknown.
  if (envelope.payload.size() > kMaxEnvelopePayloadBytes) return reason_code("invalid_authority");
  const auto key = trust.keys.find(envelope.key_id);
  if (key == trust.keys.end() || !is_usable_public_key(key->second))
    return reason_code("untrusted_authority");
  // The shared verifier's codes are folded into the boundary's own: a bad signature and a
  // noncanonical payload keep distinct codes, and any other failure becomes invalid_authority.
  const Result<Authority> authority =
      verify_policy_envelope<Authority>(trust.keys, envelope, domain_tag::kPolicyAuthority);
  if (authority) return authority;
  const std::string& code = authority.error().message;
  if (code == kInvalidSignature) return reason_code("invalid_signature");
  if (code == kNoncanonicalPayload) return reason_code("incompatible_authority");
  return reason_code("invalid_authority");
}

// Returns a reference into the target, so it must not outlive the authority that holds it.
const Scope& target_scope(const AuthorityTarget& target) {
  return std::holds_alternative<boundary::Target>(target) ? std::get<boundary::Target>(target).scope
                                                          : std::get<LocalTarget>(target).scope;
}

// The authority's own rules against the caller's expectations; the code of
// the first broken rule.
std::optional<std::string_view> authority_refusal(const BoundaryTrust& trust,
                                                  const Authority& authority) {
  if (authority.schema != kBoundarySchema || authority.evaluator != kPolicyEvaluator ||
      authority.normalization_version != 1)
    return "incompatible_authority";
  // The target carries a scope of its own; once this test passes, the caller's, the authority's
  // and the target's scopes are all equal.
  if (authority.scope != trust.scope || authority.actor_id != trust.actor_id ||
      authority.device_id != trust.device_id || target_scope(authority.target) != authority.scope)
    return "scope_mismatch";
  // The subtraction is unsigned, so an expiry before the issue time gives 0 instead of wrapping to
  // a huge value. Such an authority is still refused below: either issued_at lies after now, or
  // expires_at does not.
  const std::uint64_t window =
      authority.expires_at < authority.issued_at ? 0 : authority.expires_at - authority.issued_at;
  // Both expiries are exclusive, so an authority is stale in the very second it expires. With now
  // at 1000 and issued_at at 900, an expires_at of 1200 gives a window of 300 and passes, while
  // 1201 is refused. Revision 0 is refused even when the caller's minimum is 0.
  if (authority.device_status != "active" || authority.membership_expires_at <= trust.now ||
      authority.issued_at > trust.now || authority.expires_at <= trust.now ||
      window > kMaxAuthorityWindowSeconds || authority.policy_revision == 0 ||
      authority.policy_revision < trust.minimum_policy_revision)
    return "stale_authority";
  if (const auto* remote = std::get_if<boundary::Target>(&authority.target)) {
    if (!remote->accepted) return "stale_authority";
  } else {
    const LocalTarget& local = std::get<LocalTarget>(authority.target);
    // A local target has to name the same actor and device as the authority around it. As the
    // device ids are equal, the UUID test on the local one also binds the authority's own
    // device_id, a form that is not tested here for a remote target.
    if (local.schema_version != 2 || local.kind != kLocalShellKind ||
        local.classification != "development" || local.actor_id != authority.actor_id ||
        local.device_id != authority.device_id || !uuid::is_canonical_uuid(local.binding_id) ||
        !uuid::is_canonical_uuid(local.device_id) || !uuid::is_canonical_uuid(local.session_id) ||
        local.generation < 1 || local.generation > kMaxSafeInteger)
      return "invalid_authority";
  }
  // Both limits are inclusive: 16 providers pass and 17 are refused.
  if (authority.policy_source.size() > kMaxPolicySourceBytes ||
      authority.providers.size() > kMaxAuthorityProviders)
    return "invalid_authority";
  return std::nullopt;
}

// Adds or replaces a member; a replaced member keeps its place.
void put(Json& context, std::string_view key, Json value) {
  context[std::string(key)] = std::move(value);
}

}  // namespace

// Builds the attributes that the policy text can test. Names depend on the target and operation
// shapes, so renaming or dropping one changes what existing policies match. The authority is
// expected to have passed its checks already; nothing is validated here.
Json boundary_cedar_context(const Authority& authority, const boundary::Operation& operation,
                            std::string_view risk, std::string_view input_digest) {
  const auto* command = std::get_if<boundary::CommandOperation>(&operation);
  Json context = Json::object();
  put(context, "tenant", authority.scope.tenant_id);
  put(context, "workspace", authority.scope.workspace_id);
  put(context, "actor", authority.actor_id);
  put(context, "device", authority.device_id);
  put(context, "kind", command ? "command" : "provider");
  put(context, "risk", risk);
  put(context, "input_digest", input_digest);
  // The two target shapes share target_revision and classification, the local one putting its
  // binding_id under target_revision. The other names belong to one shape and are absent for the
  // other, not empty, so a policy has to test for them with `has` before reading them.
  if (const auto* local = std::get_if<LocalTarget>(&authority.target)) {
    put(context, "target_kind", kLocalShellKind);
    put(context, "local_session", local->session_id);
    put(context, "local_generation", local->generation);
    put(context, "target_revision", local->binding_id);
    put(context, "classification", local->classification);
  } else {
    const boundary::Target& remote = std::get<boundary::Target>(authority.target);
    put(context, "target", remote.asset_id);
    put(context, "target_endpoint", remote.endpoint);
    put(context, "target_revision", remote.revision_id);
    put(context, "classification", remote.classification);
  }
  if (command) {
    const Adapter& adapter = command->adapter;
    put(context, "capability", adapter.id);
    put(context, "executable", adapter.executable);
    put(context, "executable_digest", adapter.executable_digest);
    put(context, "argv", command->argv);
    Json environment = Json::object();
    for (const auto& [name, value] : adapter.environment) environment[name] = value;
    put(context, "environment", std::move(environment));
    put(context, "cwd", adapter.cwd);
    put(context, "config_path", adapter.config_path);
    put(context, "config_digest", adapter.config_digest);
    // A missing handle becomes empty text, so the attribute is present for every command.
    put(context, "credential_handle", adapter.credential_handle.value_or(""));
    // This endpoint is the command's own, while target_endpoint above is taken from the
    // authority's target.
    put(context, "endpoint", command->target.endpoint);
    // A fixed text, not read from the operation.
    put(context, "stdin_mode", "closed");
    put(context, "timeout_seconds", command->timeout_seconds);
    put(context, "output_limit_bytes", command->output_limit_bytes);
  } else {
    const boundary::ProviderOperation& provider = std::get<boundary::ProviderOperation>(operation);
    put(context, "provider_id", provider.provider_id);
    put(context, "model_id", provider.model_id);
    put(context, "endpoint", provider.endpoint);
    put(context, "upstream", provider.upstream);
    put(context, "redirects", provider.redirects);
    // Replaces the classification set from the target above, so for a provider request the policy
    // sees the operation's value and not the target's.
    put(context, "classification", provider.classification);
    put(context, "redacted_content_digest", provider.redacted_content_digest);
    // This value and the fallback value below are constants for every provider request; neither is
    // read from the operation.
    put(context, "consent_bound", true);
    put(context, "fallback", false);
  }
  return context;
}

Receipt evaluate_boundary(const BoundaryTrust& trust, const Envelope& envelope,
                          const boundary::Request& request) {
  const Result<Authority> authority = verified_authority(trust, envelope);
  if (!authority) return deny_receipt(authority.error().message);
  if (const auto refusal = authority_refusal(trust, *authority)) return deny_receipt(*refusal);
  if (request.schema_version != 1) return deny_receipt("incompatible_request");

  // The digest covers the verified authority and the operation. The request's prior_digest stays
  // out of it, so the digest from an earlier evaluation can be compared with the one computed now.
  Json input = Json::object();
  input["authority"] = serialize_authority(*authority);
  input["operation"] = boundary::serialize_operation(request.operation);
  input["schema_version"] = 1;
  const std::optional<std::string> input_digest = digest_json_value(input);
  if (!input_digest) return deny_receipt("invalid_input");

  // Starts as a denial, and this code survives to the end when Cedar denies without reporting
  // errors.
  Receipt receipt = deny_receipt("default_deny");
  receipt.input_digest = *input_digest;
  // A caller that passes a prior digest pins the decision to the same input; without one the test
  // is skipped. The receipt still carries the new digest.
  if (request.prior_digest && *request.prior_digest != *input_digest) {
    receipt.code = "stale_decision";
    return receipt;
  }
  std::string_view risk;
  if (std::holds_alternative<boundary::CommandOperation>(request.operation)) {
    const Result<std::string_view> capability =
        classify_command_capability(*authority, request.operation);
    if (!capability) {
      receipt.code = capability.error().message;
      return receipt;
    }
    // Copies only the view out of a Result that ends with this block, so the text behind it has to
    // live on until the receipt and the context are filled.
    risk = *capability;
  } else {
    // Assigned before the egress check so that a refused provider request also lists its
    // obligations.
    receipt.obligations.assign(kProviderObligations.begin(), kProviderObligations.end());
    const Result<void> egress = check_provider_egress(*authority, request.operation, trust.now);
    if (!egress) {
      receipt.code = egress.error().message;
      return receipt;
    }
    risk = "egress";
  }
  receipt.risk = risk;

  CedarResult cedar = evaluate_cedar_boundary(
      authority->policy_source,
      boundary_cedar_context(*authority, request.operation, risk, *input_digest));
  // Errors outweigh the decision: an Allow that comes with any error stays a denial under
  // cedar_diagnostic. A Deny without errors keeps default_deny.
  if (cedar.decision == "Allow" && cedar.errors.empty()) {
    receipt.application_decision = "Allow";
    receipt.code = "allowed";
  } else if (!cedar.errors.empty()) {
    receipt.code = "cedar_diagnostic";
  }
  // Moved only after the tests above have read the decision and errors; the receipt keeps the
  // Cedar result for denials too.
  receipt.cedar = std::move(cedar);
  return receipt;
}

}  // namespace tessaline::policy
