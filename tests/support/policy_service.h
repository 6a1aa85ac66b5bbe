// A stand-in for the maker's service: its keys (command signing root, grant
// key, policy roots, policy key) and the device's; a consistent set of the
// records it would send for one printf command in one workspace: grant and
// policy trust documents, the policy bundle and the device's synchronised
// state, the command grant, the policy authority, the boundary request, the
// consumption with the service's receipt, and the runbook forms of grant
// and consumption; and the policy distribution documents of any workspace
// at any time, as the hosted API peer serves them. Tests change a record
// and sign it again with the sign_* helpers. For a consented provider
// request it also answers the policy preflight the hosted API sends: the
// consent record, the provider authority for the request's target (signed
// with "policy-1" under the authority tag), the trust document and the
// service's own receipt. Single-thread use; const use
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "terminal-policy/src/boundary.h"
#include "terminal-policy/src/command_grant.h"
#include "terminal-policy/src/consumption.h"
#include "terminal-policy/src/runbook_grant.h"
#include "tests/support/policy_signer.h"

namespace tessaline::test_support {

// What the service's provider preflight is made for: the requester, the
// signed consent intent and the server's consent record, the target the
// authority names, the distribution's trust version and revision with the
// time their documents were issued, the service's clock and the expiry.
struct ProviderPreflightTerms {
  policy::Scope scope;
  std::string actor_id;
  std::string device_id;
  Json intent;
  Json consent;
  policy::AuthorityTarget target;
  std::uint64_t trust_version = 1;
  std::uint64_t revision = 1;
  std::uint64_t documents_at = 0;
  std::uint64_t now = 0;
  std::uint64_t expires_at = 0;
};

class PolicyService {
 public:
  static constexpr std::uint64_t kNow = 1'700'000'100;
  // The two request identities the device sent: the consume request.
  static constexpr std::string_view kConsumeRequestId = "c0000000-0000-4000-8000-000000000001";

  TestSigner grant_root{"service-command-root"};
  TestSigner grant_key{"service-grant-key"};
  // The policy root "root-1" signs trust documents that name the policy key
  // "policy-1", which signs bundles, sync records and authorities. The test
  // and development trees trust "root-1" and "root-2"
  // (tests/support/policy_signer_roots.json holds their public keys, so the
  // labels stay).
  TestSigner policy_root{"policy-root"};
  TestSigner second_policy_root{"policy-root-2"};
  TestSigner policy_key{"policy-signing-key"};
  TestSigner device{"service-device-key"};
  policy::Scope scope{"tenant-1", "workspace-1"};

  policy::GrantTrustContext context() const;
  policy::GrantTrustState held() const;  // nothing accepted yet

  policy::TrustManifest grant_trust() const;
  policy::TrustManifest policy_trust() const;
  policy::Bundle bundle() const;
  // The device's synchronised policy for bundle() under policy_trust().
  policy::SyncedPolicy synced_policy() const;

  policy::command::Grant grant() const;
  policy::GrantExpectation expectation() const;
  policy::Authority authority() const;
  policy::boundary::Request request() const;
  std::string consume_request_digest() const;
  // The consumption with the service's own receipt for request() under
  // authority() (the service evaluates the same input the device does).
  policy::command::Consumed consumption() const;

  policy::runbook::Grant runbook_grant() const;
  policy::RunbookGrantRequest runbook_request() const;
  policy::runbook::Consumed runbook_consumption() const;

  policy::Envelope sign_grant_trust(const policy::TrustManifest& manifest) const;
  policy::Envelope sign_policy_trust(const policy::TrustManifest& manifest) const;
  policy::Envelope sign_authority(const policy::Authority& authority) const;
  policy::GrantPacket grant_packet(const policy::command::Grant& grant) const;
  policy::GrantPacket runbook_grant_packet(const policy::runbook::Grant& grant) const;
  policy::ConsumptionPacket consumption_packet(const policy::command::Consumed& consumed) const;
  policy::ConsumptionPacket runbook_consumption_packet(
      const policy::runbook::Consumed& consumed) const;

  // Policy distribution of any workspace. Both policy roots under their ids.
  policy::TrustedKeys policy_roots() const;
  // Documents valid at `now`: the trust documents for a day, the bundle for
  // an hour, the sync record for 30 seconds from `now`. The grant trust
  // document (version 1) names one key, "grant-1".
  policy::TrustManifest grant_trust(const policy::Scope& workspace, std::uint64_t now) const;
  policy::TrustManifest policy_trust(const policy::Scope& workspace, std::uint64_t version,
                                     std::uint64_t now) const;
  policy::Bundle bundle(const policy::Scope& workspace, std::uint64_t revision,
                        std::uint64_t now) const;
  // The publication id and candidate digest of such a bundle: what the
  // workspace's published policy names.
  static std::string publication_id(std::uint64_t revision);
  static std::string candidate_digest();
  policy::Sync sync(const policy::Scope& workspace, std::string actor_id, std::string device_id,
                    std::string nonce, std::uint64_t trust_version, std::uint64_t revision,
                    const std::optional<policy::Bundle>& bundle, std::uint64_t now) const;
  policy::Envelope sign_bundle(const policy::Bundle& bundle) const;
  policy::Envelope sign_sync(const policy::Sync& sync) const;

  // What the device's own evaluation of `authority` and `request` gives.
  policy::Receipt service_receipt(const policy::Authority& authority,
                                  const policy::boundary::Request& request) const;
  policy::BoundaryTrust boundary_trust() const;

  // The server's consent record of a signed intent: its digests, the state,
  // when it was recorded and closed, and both authority flags false.
  static Json consent_record(const Json& intent, std::string_view state, std::uint64_t recorded_at,
                             std::optional<std::uint64_t> closed_at = std::nullopt);
  // The provider authority of an allowing preflight: one rule for exactly
  // the consented operation (classification "restricted"), the consent
  // binding, the served bundle's policy, issued at `now`.
  policy::Authority provider_authority(const ProviderPreflightTerms& terms) const;
  // The request the preflight was made for.
  static policy::boundary::Request provider_request(const Json& intent);
  // An allowing preflight of nine members under `authority` (the terms' own
  // when none is given), with the receipt the service's evaluation gives.
  Json provider_preflight(const ProviderPreflightTerms& terms,
                          const std::optional<policy::Authority>& authority = std::nullopt) const;
  // A denial: no consent, request, authority, trust, configuration or expiry.
  static Json denial_preflight();
};

}  // namespace tessaline::test_support
