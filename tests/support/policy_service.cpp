/*
 * Builds the records a policy service would issue, filled so that they agree with one another, and
 * signs them along two chains: a root key signs a trust manifest, and the key listed there signs
 * the grants or the policy records. One family of builders is fixed around kNow and the fixture's
 * scope; the other takes the workspace, the revision and the clock from the caller. Builders call
 * each other instead of keeping results, so a digest follows a change in the record it covers.
 * Numbers and ids written out in several builders do not follow, and must be changed together. The
 * last part turns a consent intent into the JSON of a provider preflight, with a receipt from the
 * boundary evaluation.
 */
#include "tests/support/policy_service.h"

#include <algorithm>

#include "terminal-policy/src/policy_receipt.h"

namespace tessaline::test_support {

namespace {

using namespace policy;

// Replaces each zero and leaves the 4 and the 8, which mark the version and the variant: '7' gives
// 77777777-7777-4777-8777-777777777777. The digit must be a hexadecimal one. The same digit in two
// records means the same id, which is how they refer to each other.
std::string uuid(char digit) {
  std::string text = "00000000-0000-4000-8000-000000000000";
  for (char& c : text)
    if (c == '0') c = digit;
  return text;
}

// Hashes nothing. Two records agree on such a digest because both name the same character, as
// bundle() and grant() do with '7'.
std::string digest(char digit) {
  return std::string(64, digit);
}

constexpr std::uint64_t kNow = PolicyService::kNow;

}  // namespace

// Both roots go by the id "root-1", so only their position here tells the grant root from the
// policy root.
GrantTrustContext PolicyService::context() const {
  return {grant_root.trusted_keys("root-1"), policy_root.trusted_keys("root-1"),
          policy_trust().keys, device.public_key_hex()};
}

GrantTrustState PolicyService::held() const {
  return {scope, 0, std::nullopt, 0};
}

// grant() writes this version 3 out again beside the computed digest, so a new version has to be
// entered there too.
TrustManifest PolicyService::grant_trust() const {
  return {"command_grant_trust",
          scope,
          3,
          kNow - 1000,
          kNow - 1000,
          kNow + 86'400,
          grant_key.trusted_keys("grant-1")};
}

// Version 5 appears again in synced_policy(), paired with the digest of this manifest.
TrustManifest PolicyService::policy_trust() const {
  return {"policy_trust",
          scope,
          5,
          kNow - 1000,
          kNow - 1000,
          kNow + 86'400,
          policy_key.trusted_keys("policy-1")};
}

Bundle PolicyService::bundle() const {
  Bundle value;
  value.kind = "policy_bundle";
  value.scope = scope;
  // Revision 7 is also the policy generation of grant(), the policy revision of authority() and
  // the revision in boundary_trust(); the publication id and candidate digest below return in the
  // grant as well.
  value.revision = 7;
  value.publication_id = uuid('7');
  value.candidate_digest = digest('7');
  value.evaluator = "cedar-4.12.0";
  value.schema = "varex-boundary-1";
  value.normalization_version = 1;
  // Cedar denies what no policy permits, so a request whose risk is not "observational" is refused
  // under this text.
  value.policy_source =
      "permit(principal == Principal::\"authenticated\", action == Action::\"evaluate\", "
      "resource == Resource::\"bound\") when { context.risk == \"observational\" };";
  // Issued after the policy trust manifest took effect (kNow - 1000) and expiring before it, so
  // the signing key is in force for the whole life of the bundle.
  value.issued_at = kNow - 500;
  value.activates_at = kNow - 500;
  value.expires_at = kNow + 3600;
  return value;
}

SyncedPolicy PolicyService::synced_policy() const {
  // The digests come from the same builders that supply the manifest and the bundle, while 5 and 7
  // are literals that must equal their version and revision.
  boundary::State state{
      scope, 5,         digest_trust_manifest(policy_trust()), 7, digest_policy_bundle(bundle()),
      0,     kNow - 100};
  return {policy_root.trusted_keys("root-1"), std::move(state), bundle()};
}

command::Grant PolicyService::grant() const {
  command::Grant g;
  g.schema_version = 1;
  g.kind = "terminal_command_grant";
  g.tenant_id = scope.tenant_id;
  g.workspace_id = scope.workspace_id;
  g.grant_id = uuid('1');
  g.request_id = uuid('2');
  g.request_digest = digest('2');
  // The part after the colon is the id of the key that grant_packet() signs with.
  g.issuer_id = "grant:grant-1";
  g.requester_id = "user-1";
  g.device_id = uuid('d');
  g.session_id = uuid('5');
  g.proposal_id = uuid('6');
  g.revision = 1;
  g.review_digest = digest('8');
  g.command_digest = digest('9');
  g.target_binding_id = uuid('b');
  g.accepted_revision_id = uuid('c');
  g.target_generation = 1;
  // These three name the bundle: its publication id, its candidate digest and its revision.
  g.policy_revision_id = uuid('7');
  g.policy_digest = digest('7');
  g.policy_generation = 7;
  g.config_digest = digest('c');
  g.authority_digest = digest('a');
  g.rules_digest = digest('e');
  g.registry_digest = digest('f');
  g.requester_epoch = 1;
  g.device_epoch = 1;
  g.trust_version = 3;
  g.trust_digest = digest_trust_manifest(grant_trust()).value();
  // One approver is required and one approval is listed; raising the number calls for more entries
  // below.
  g.required_approvers = 1;
  g.approvals = {{uuid('3'), digest('3')}};
  g.nonce = uuid('4');
  // The times nest: the grant is issued at kNow - 20, the authority at kNow - 10 and the
  // consumption at kNow - 5, and the dispatch deadline of kNow + 10 falls before the grant expires
  // at kNow + 200.
  g.issued_at = kNow - 20;
  g.expires_at = kNow + 200;
  return g;
}

// Copied from grant(), so the unaltered grant meets it; a mismatch needs a change on one side
// only.
GrantExpectation PolicyService::expectation() const {
  const command::Grant g = grant();
  return {scope,         g.requester_id,  g.device_id,      g.request_id, g.request_digest,
          g.proposal_id, g.review_digest, g.command_digest, g.revision,   std::nullopt};
}

Authority PolicyService::authority() const {
  Authority a;
  a.schema = "varex-boundary-1";
  a.evaluator = "cedar-4.12.0";
  a.normalization_version = 1;
  a.scope = scope;
  a.actor_id = "user-1";
  a.device_id = uuid('d');
  // Membership outlasts the authority itself, so the expiry at kNow + 200 is the one reached
  // first.
  a.membership_expires_at = kNow + 10'000;
  a.device_status = "active";
  a.issued_at = kNow - 10;
  a.expires_at = kNow + 200;
  a.policy_revision = 7;
  a.policy_source = bundle().policy_source;
  // The binding id is the one grant() carries as its target_binding_id.
  a.target = boundary::Target{scope, uuid('b'),   "asset-1", "https://cluster.example.com/",
                              true,  "production"};
  a.adapter = Adapter{"printf-literal-v1", "/usr/bin/printf",
                      digest('1'),         "/",
                      {{"LANG", "C"}},     "",
                      digest('2'),         "none",
                      std::nullopt};
  return a;
}

boundary::Request PolicyService::request() const {
  const Authority a = authority();
  boundary::CommandOperation command;
  // The adapter and the target are taken from the authority, so the request asks for just what was
  // authorized. This relies on authority() setting an adapter and a boundary::Target; std::get
  // throws for another alternative.
  command.adapter = *a.adapter;
  command.argv = {"%s", "hello"};
  command.target = std::get<boundary::Target>(a.target);
  command.standard_input = boundary::ClosedStdin{};
  command.timeout_seconds = 30;
  command.output_limit_bytes = 65'536;
  return {1, command, std::nullopt};
}

std::string PolicyService::consume_request_digest() const {
  return digest('0');
}

// Actor, device and revision repeat those of authority(), and the keys are the ones that verify
// the signature sign_authority() makes.
BoundaryTrust PolicyService::boundary_trust() const {
  return {scope, "user-1", uuid('d'), kNow, 7, policy_trust().keys};
}

// The receipt is the evaluator's own answer, not one written by hand, so an altered authority or
// request may turn it into a denial.
Receipt PolicyService::service_receipt(const Authority& a, const boundary::Request& r) const {
  return evaluate_boundary(boundary_trust(), sign_authority(a), r);
}

command::Consumed PolicyService::consumption() const {
  const command::Grant g = grant();
  command::Consumed c;
  c.schema_version = 1;
  c.kind = "terminal_command_consumed";
  c.tenant_id = g.tenant_id;
  c.workspace_id = g.workspace_id;
  c.grant_id = g.grant_id;
  c.grant_digest = digest_command_grant(g).value();
  c.consumption_id = uuid('e');
  c.request_id = kConsumeRequestId;
  c.request_digest = consume_request_digest();
  c.requester_id = g.requester_id;
  c.device_id = g.device_id;
  c.command_digest = g.command_digest;
  c.authority_digest = g.authority_digest;
  c.issued_at = kNow - 5;
  c.dispatch_deadline = kNow + 10;
  // The receipt is evaluated from the same authority and request builders, so the three parts
  // describe one decision.
  c.policy_authority = sign_authority(authority());
  c.policy_trust = sign_policy_trust(policy_trust());
  c.policy_receipt = service_receipt(authority(), request());
  return c;
}

runbook::Grant PolicyService::runbook_grant() const {
  const command::Grant g = grant();
  runbook::Grant r;
// The field list expands this once per shared field and the type goes unused, so a field added to
// the list is copied here without an edit.
#define TESSALINE_COPY_SHARED_FIELD(type, name) r.name = g.name;
  TESSALINE_GRANT_SHARED_FIELDS(TESSALINE_COPY_SHARED_FIELD)
#undef TESSALINE_COPY_SHARED_FIELD
  r.kind = "terminal_runbook_command_grant";
  r.source = {uuid('a'), 1,           digest('1'), "plan-1",   digest('2'),
              "step-1",  digest('3'), 0,           digest('4')};
  r.source_state_digest = digest('5');
  r.conditions_digest = digest('6');
  return r;
}

RunbookGrantRequest PolicyService::runbook_request() const {
  const runbook::Grant r = runbook_grant();
  // Values are given by position and many are strings, so their order has to follow the
  // declaration of the struct.
  return {expectation(),        r.source,        r.source_state_digest, r.conditions_digest,
          r.authority_digest,   r.session_id,    r.target_binding_id,   r.accepted_revision_id,
          r.policy_revision_id, r.policy_digest, r.config_digest,       r.policy_generation};
}

runbook::Consumed PolicyService::runbook_consumption() const {
  const command::Consumed c = consumption();
  const runbook::Grant r = runbook_grant();
  runbook::Consumed out;
#define TESSALINE_COPY_SHARED_FIELD(type, name) out.name = c.name;
  TESSALINE_CONSUMPTION_SHARED_FIELDS(TESSALINE_COPY_SHARED_FIELD)
#undef TESSALINE_COPY_SHARED_FIELD
  out.kind = "terminal_runbook_command_consumed";
  // Taken from the runbook grant, and set after the copy: the digest in consumption() covers the
  // command grant instead.
  out.grant_digest = digest_runbook_grant(r).value();
  out.proposal_id = r.proposal_id;
  out.review_digest = r.review_digest;
  out.source = r.source;
  out.source_state_digest = r.source_state_digest;
  out.conditions_digest = r.conditions_digest;
  return out;
}

// sign_policy_trust() signs with "root-1"; a manifest under "root-2" has to be signed with the
// second key directly.
policy::TrustedKeys PolicyService::policy_roots() const {
  return {{"root-1", policy_root.public_key_hex()},
          {"root-2", second_policy_root.public_key_hex()}};
}

// The version stays at 1 for any workspace. `now` must be at least 60, since the subtraction is
// unsigned and would wrap; 1000 gives a start of 940 and an expiry of 87400.
policy::TrustManifest PolicyService::grant_trust(const policy::Scope& workspace,
                                                 std::uint64_t now) const {
  return {"command_grant_trust",
          workspace,
          1,
          now - 60,
          now - 60,
          now + 86'400,
          grant_key.trusted_keys("grant-1")};
}

policy::TrustManifest PolicyService::policy_trust(const policy::Scope& workspace,
                                                  std::uint64_t version, std::uint64_t now) const {
  return {"policy_trust",
          workspace,
          version,
          now - 60,
          now - 60,
          now + 86'400,
          {{"policy-1", policy_key.public_key_hex()}}};
}

// The policy text permits without a condition, unlike the fixed bundle, so the policy itself
// refuses nothing and a denial has to come from another check.
policy::Bundle PolicyService::bundle(const policy::Scope& workspace, std::uint64_t revision,
                                     std::uint64_t now) const {
  return {"policy_bundle",
          workspace,
          revision,
          publication_id(revision),
          candidate_digest(),
          "cedar-4.12.0",
          "varex-boundary-1",
          1,
          "permit(principal, action, resource);",
          now - 60,
          now - 60,
          now + 3'600};
}

std::string PolicyService::publication_id(std::uint64_t revision) {
  std::string tail = std::to_string(revision);
  // Pads the revision to the twelve digits of the last group: 42 gives
  // 00000000-0000-4000-8000-000000000042. The min keeps the unsigned subtraction from wrapping for
  // a longer number, which then makes the text longer than a UUID.
  return "00000000-0000-4000-8000-" +
         std::string(12 - std::min<std::size_t>(12, tail.size()), '0') + tail;
}

std::string PolicyService::candidate_digest() {
  return std::string(64, 'a');
}

policy::Sync PolicyService::sync(const policy::Scope& workspace, std::string actor_id,
                                 std::string device_id, std::string nonce,
                                 std::uint64_t trust_version, std::uint64_t revision,
                                 const std::optional<policy::Bundle>& bundle,
                                 std::uint64_t now) const {
  policy::Sync record;
  record.kind = "policy_sync";
  record.scope = workspace;
  record.actor_id = std::move(actor_id);
  record.device_id = std::move(device_id);
  record.nonce = std::move(nonce);
  record.trust_version = trust_version;
  record.revision = revision;
  // Without a bundle the digest keeps its default. Nothing compares `revision` with the revision
  // of the bundle, so the caller keeps them equal.
  if (bundle) record.bundle_digest = policy::digest_policy_bundle(*bundle);
  record.device_status = "active";
  record.policy_status = "current";
  record.issued_at = now;
  record.expires_at = now + 30;
  return record;
}

// The key id has to be one that the policy trust manifest lists, and the domain tag has to be that
// of the record's kind.
policy::Envelope PolicyService::sign_bundle(const policy::Bundle& bundle) const {
  return policy_key.sign_record("policy-1", policy::domain_tag::kPolicyBundle, bundle);
}

policy::Envelope PolicyService::sign_sync(const policy::Sync& sync) const {
  return policy_key.sign_record("policy-1", policy::domain_tag::kPolicySync, sync);
}

Envelope PolicyService::sign_grant_trust(const TrustManifest& manifest) const {
  return grant_root.sign_record("root-1", domain_tag::kGrantTrust, manifest);
}

Envelope PolicyService::sign_policy_trust(const TrustManifest& manifest) const {
  return policy_root.sign_record("root-1", domain_tag::kPolicyTrust, manifest);
}

// Signed with the policy key, not the grant key, although the result travels inside a consumption.
Envelope PolicyService::sign_authority(const Authority& a) const {
  return policy_key.sign_record("policy-1", domain_tag::kPolicyAuthority, a);
}

// Signs whatever grant it is given, so a test can alter a field and still have a valid signature
// over it. A digest that fails falls back here, where value() would throw.
GrantPacket PolicyService::grant_packet(const command::Grant& g) const {
  return {grant_key.sign_record("grant-1", domain_tag::kCommandGrant, g),
          sign_grant_trust(grant_trust()), digest_command_grant(g).value_or("")};
}

GrantPacket PolicyService::runbook_grant_packet(const runbook::Grant& g) const {
  // Tag and digest function change together from the command packet; the signing key and the trust
  // manifest stay the same.
  return {grant_key.sign_record("grant-1", domain_tag::kRunbookGrant, g),
          sign_grant_trust(grant_trust()), digest_runbook_grant(g).value_or("")};
}

ConsumptionPacket PolicyService::consumption_packet(const command::Consumed& c) const {
  return {grant_key.sign_record("grant-1", domain_tag::kCommandConsumed, c),
          sign_grant_trust(grant_trust()), digest_command_consumption(c).value_or(""), false};
}

ConsumptionPacket PolicyService::runbook_consumption_packet(const runbook::Consumed& c) const {
  return {grant_key.sign_record("grant-1", domain_tag::kRunbookConsumed, c),
          sign_grant_trust(grant_trust()), digest_runbook_consumption(c).value_or(""), false};
}

namespace {

// The reference points into `intent` or at the static null, so the intent must outlive it. Looking
// up with find() matters because operator[] on a const object requires the key to exist.
const Json& intent_member(const Json& intent, std::string_view name) {
  static const Json null_value;
  const auto found = intent.find(name);
  return found == intent.end() ? null_value : *found;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

Json PolicyService::consent_record(const Json& intent, std::string_view state,
                                   std::uint64_t recorded_at,
                                   std::optional<std::uint64_t> closed_at) {
  Json record = Json::object();
  record["intent"] = intent;
  record["intent_digest"] = digest_json_value(intent).value_or("");
  // Digested apart from the whole intent, by the same steps as the consent in
  // provider_authority(), so the two values match. An intent with no operation digests JSON null.
  record["operation_digest"] = digest_json_value(intent_member(intent, "operation")).value_or("");
  record["state"] = std::string(state);
  record["recorded_at"] = recorded_at;
  record["closed_at"] = closed_at ? Json(*closed_at) : Json(nullptr);
  record["egress_authorized"] = false;
  record["upstream_verified"] = false;
  return record;
}

// The operation must be an object, since value() throws on any other type. Absent text members and
// ones of another type come out empty, but a `fallback` that is present and not a boolean throws.
boundary::Request PolicyService::provider_request(const Json& intent) {
  const Json& operation = intent_member(intent, "operation");
  boundary::ProviderOperation provider;
  provider.provider_id = text_of(operation.value("provider_id", Json()));
  provider.model_id = text_of(operation.value("model_id", Json()));
  provider.endpoint = text_of(operation.value("endpoint", Json()));
  provider.upstream = text_of(operation.value("upstream", Json()));
  for (const Json& redirect : operation.value("redirects", Json::array()))
    provider.redirects.push_back(text_of(redirect));
  provider.classification = text_of(operation.value("classification", Json()));
  provider.redacted_content_digest = text_of(operation.value("redacted_content_digest", Json()));
  provider.fallback = operation.value("fallback", false);
  return {1, provider, std::nullopt};
}

Authority PolicyService::provider_authority(const ProviderPreflightTerms& terms) const {
  // The bundle is dated by documents_at and the authority by now, so the documents may be older
  // than the authority that quotes them.
  const Bundle served = bundle(terms.scope, terms.revision, terms.documents_at);
  const boundary::ProviderOperation operation =
      std::get<boundary::ProviderOperation>(provider_request(terms.intent).operation);
  Authority a;
  a.schema = served.schema;
  a.evaluator = served.evaluator;
  a.normalization_version = served.normalization_version;
  a.scope = terms.scope;
  a.actor_id = terms.actor_id;
  a.device_id = terms.device_id;
  a.membership_expires_at = terms.now + 3'600;
  a.device_status = "active";
  a.issued_at = terms.now;
  a.expires_at = terms.expires_at;
  a.policy_revision = served.revision;
  a.policy_source = served.policy_source;
  a.target = terms.target;
  // The one rule repeats the provider, model, endpoint and upstream of the request itself, so
  // those always match.
  a.providers = {ProviderRule{operation.provider_id,
                              operation.model_id,
                              operation.endpoint,
                              operation.upstream,
                              {},
                              {"restricted"}}};
  // The intent must hold a numeric expires_at: get() throws on the null that a missing member
  // yields.
  a.consent = Consent{digest_json_value(intent_member(terms.intent, "operation")).value_or(""),
                      text_of(intent_member(terms.intent, "payload_digest")),
                      intent_member(terms.intent, "expires_at").get<std::uint64_t>()};
  return a;
}

Json PolicyService::provider_preflight(const ProviderPreflightTerms& terms,
                                       const std::optional<Authority>& authority) const {
  // A given authority replaces the built one before signing, so the envelope and the receipt both
  // reflect it.
  const Authority signed_authority = authority ? *authority : provider_authority(terms);
  const boundary::Request request = provider_request(terms.intent);
  const Envelope authority_envelope = sign_authority(signed_authority);
  const TrustManifest trust = policy_trust(terms.scope, terms.trust_version, terms.documents_at);
  const BoundaryTrust device_trust{terms.scope, terms.actor_id, terms.device_id,
                                   terms.now,   terms.revision, trust.keys};
  // Evaluates the very envelope that is sent out below, with the keys of the manifest that is sent
  // with it, so a reader of the preflight can repeat the evaluation.
  const Receipt receipt = evaluate_boundary(device_trust, authority_envelope, request);
  Json preflight = Json::object();
  preflight["consent"] = terms.consent;
  preflight["request"] = boundary::serialize_boundary_request(request);
  preflight["authority"] = serialize_envelope(authority_envelope);
  preflight["trust"] = serialize_envelope(sign_policy_trust(trust));
  preflight["receipt"] = serialize_receipt(receipt);
  preflight["configuration"] = Json{{"version", 1}, {"digest", std::string(64, 'c')}};
  preflight["expires_at"] = terms.expires_at;
  preflight["egress_authorized"] = false;
  preflight["upstream_verified"] = false;
  return preflight;
}

// Has the same members as provider_preflight(), with null for those a denial has nothing to put
// in, so a reader finds every key in both.
Json PolicyService::denial_preflight() {
  Json preflight = Json::object();
  preflight["consent"] = nullptr;
  preflight["request"] = nullptr;
  preflight["authority"] = nullptr;
  preflight["trust"] = nullptr;
  Receipt receipt = deny_receipt("default_deny");
  preflight["receipt"] = serialize_receipt(receipt);
  preflight["configuration"] = nullptr;
  preflight["expires_at"] = nullptr;
  preflight["egress_authorized"] = false;
  preflight["upstream_verified"] = false;
  return preflight;
}

}  // namespace tessaline::test_support
