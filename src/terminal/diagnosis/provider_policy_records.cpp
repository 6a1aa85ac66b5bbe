/*
 * Converts policy records to and from JSON through the shared record reader and writer, which
 * follow the field lists declared beside the types, and builds the outcome shown for a policy
 * decision.
 */
#include "src/terminal/diagnosis/provider_policy_records.h"

#include "src/records/tagged_enum.h"

namespace tessaline::context_provider_policy {

Result<RemoteTargetSnapshot> read_remote_target_snapshot_value(const Json& value) {
  return records::read_json_value<RemoteTargetSnapshot>(value);
}

Result<LocalTargetSnapshot> read_local_target_snapshot_value(const Json& value) {
  return records::read_json_value<LocalTargetSnapshot>(value);
}

Result<Preflight> read_preflight(const Json& value) {
  return records::read_json_value<Preflight>(value);
}

Json serialize_target_binding(const TargetBinding& binding) {
  return records::write_json(binding);
}

Json serialize_local_binding(const LocalBinding& binding) {
  return records::write_json(binding);
}

Json serialize_target_snapshot(const TargetSnapshot& snapshot) {
  return records::write_json(snapshot);
}

Json serialize_policy_outcome(const PolicyOutcome& outcome) {
  return records::write_json(outcome);
}

// Leaves both authority flags at their false defaults, whatever the decision.
PolicyOutcome make_policy_outcome(std::string_view review_id, std::uint64_t generation,
                                  const Json& consent, PolicyDecision decision,
                                  std::optional<std::uint64_t> expires_at) {
  PolicyOutcome outcome;
  outcome.review_id = std::string(review_id);
  outcome.generation = generation;
  if (consent.is_object()) {
    const auto found = consent.find("consent_id");
    // A missing or non-text id leaves consent_id empty instead of failing; get_ref would throw on
    // another kind.
    if (found != consent.end() && found->is_string())
      outcome.consent_id = found->get_ref<const std::string&>();
  }
  outcome.state = decision == PolicyDecision::allow ? "allow" : "deny";
  // A denial passed an expiry of 1060 still ends up with none, and an allowance passed none keeps
  // it null.
  if (decision == PolicyDecision::allow) outcome.expires_at = expires_at;
  return outcome;
}

}  // namespace tessaline::context_provider_policy
