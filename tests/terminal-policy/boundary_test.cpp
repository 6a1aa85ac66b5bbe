/*
 * Drives evaluate_boundary from a signed authority envelope and a request to a finished receipt,
 * and checks which refusal code comes out. The fixture takes a valid authority, request and
 * signing key from PolicyService; a test changes one of them, signs again where the signature is
 * not the subject, and reads the result. Several inputs break two rules at once, because the code
 * returned then shows which step runs first. Later tests inspect the context handed to Cedar and
 * put the same policies and contexts to a reference engine, so the expected decisions do not rest
 * on this evaluator alone.
 */
#include "terminal-policy/src/boundary.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/canonical_text.h"
#include "terminal-policy/src/policy_receipt.h"
#include "tests/support/cedar_oracle.h"
#include "tests/support/policy_service.h"

namespace tessaline::policy {
namespace {
namespace boundary_test {

using tessaline::test_support::PolicyService;
constexpr std::uint64_t kNow = PolicyService::kNow;

// GoogleTest builds a new fixture object for each test, so a test may edit trust freely without
// affecting the next one.
class BoundaryEvaluation : public ::testing::Test {
 protected:
  PolicyService service;
  // Must stay below service: members are initialised in declaration order, and this initialiser
  // calls into service.
  BoundaryTrust trust = service.boundary_trust();

  // Signs whatever authority it is given, so an altered authority still carries a matching
  // signature and the result comes from the checks on its contents.
  Receipt evaluate(const Authority& authority, const boundary::Request& request) const {
    return evaluate_boundary(trust, service.sign_authority(authority), request);
  }
  // Applies one change to an otherwise valid authority before signing and returns only the code.
  // Leaving the authority unchanged gives "allowed", so a different code can be put down to the
  // change.
  std::string code(const std::function<void(Authority&)>& change) const {
    Authority authority = service.authority();
    change(authority);
    return evaluate(authority, service.request()).code;
  }
  // Takes an envelope that is already signed, which lets a test damage the payload, key id or
  // signature after signing. The other two helpers cannot do that because they sign last.
  std::string code_of(const Envelope& envelope) const {
    return evaluate_boundary(trust, envelope, service.request()).code;
  }
  // The values are positional, so they follow the declaration order of LocalTarget. The actor and
  // the device agree with the authority; LocalTargetRules shows that another actor is refused.
  LocalTarget local_target() const {
    return {2,
            "local_shell",
            service.scope,
            "bb000000-0000-4000-8000-000000000000",
            1,
            "user-1",
            service.authority().device_id,
            "cc000000-0000-4000-8000-000000000000",
            "development"};
  }
};

// Runs the same request under two policies and compares the full outcome, including what
// reconcile_policy_receipt makes of a receipt paired with itself.
TEST_F(BoundaryEvaluation, AllowingPolicyAllowsAndForbidDenies) {
  const Receipt allowed = evaluate(service.authority(), service.request());
  EXPECT_EQ(allowed.application_decision, "Allow");
  EXPECT_EQ(allowed.code, "allowed");
  EXPECT_EQ(allowed.risk, "observational");
  EXPECT_EQ(allowed.evaluator, "cedar-4.12.0");
  EXPECT_EQ(allowed.schema, "varex-boundary-1");
  ASSERT_TRUE(allowed.cedar);
  EXPECT_EQ(*allowed.cedar, (CedarResult{"Allow", {"policy0"}, {}}));
  EXPECT_TRUE(allowed.obligations.empty());
  EXPECT_FALSE(allowed.fallback_authorized);
  // Rebuilds the digested input by hand: authority, operation and schema version. The request's
  // prior_digest is not part of it, so a request can quote the digest of an earlier receipt and
  // still produce the same digest.
  Json input = Json::object();
  input["authority"] = serialize_authority(service.authority());
  input["operation"] = boundary::serialize_operation(service.request().operation);
  input["schema_version"] = 1;
  EXPECT_EQ(allowed.input_digest, digest_json_value(input));
  EXPECT_EQ(reconcile_policy_receipt(allowed, allowed), allowed);

  Authority forbidding = service.authority();
  // The appended rule is second in the text and is therefore named policy1. In Cedar a matching
  // forbid overrides every permit, so the reasons below list policy1 and leave out policy0,
  // although that one matches too.
  forbidding.policy_source +=
      "\nforbid(principal, action, resource) when { context.argv.contains(\"hello\") };";
  const Receipt denied = evaluate(forbidding, service.request());
  EXPECT_EQ(denied.application_decision, "Deny");
  // An explicit forbid gets the same code as a request that no policy permits; only the Cedar
  // reasons tell the two apart.
  EXPECT_EQ(denied.code, "default_deny");
  EXPECT_EQ(denied.risk, "observational");
  EXPECT_EQ(*denied.cedar, (CedarResult{"Deny", {"policy1"}, {}}));
  // Two equal receipts are not enough for reconciliation to succeed. A pair of identical denials
  // gets this code, while the pair of identical allows above came back unchanged.
  EXPECT_EQ(reconcile_policy_receipt(denied, denied).code, "runtime_disagreement_or_denial");
}

TEST_F(BoundaryEvaluation, CedarErrorsAreADiagnostic) {
  Authority authority = service.authority();
  // A command context has no consent_bound member, so the second permit fails during evaluation.
  // Cedar skips the failing policy and the first permit still yields Allow, but the receipt turns
  // into Deny because the error list is not empty.
  authority.policy_source =
      "permit(principal, action, resource);\n"
      "permit(principal, action, resource) when { context.consent_bound };";
  const Receipt receipt = evaluate(authority, service.request());
  EXPECT_EQ(receipt.application_decision, "Deny");
  EXPECT_EQ(receipt.code, "cedar_diagnostic");
  ASSERT_TRUE(receipt.cedar);
  EXPECT_EQ(receipt.cedar->decision, "Allow");
  EXPECT_EQ(receipt.cedar->errors.size(), 1u);
  // The unclosed condition does not parse, so evaluation never starts and the single folded error
  // takes the place of per-policy messages.
  authority.policy_source = "permit(principal, action, resource) when {";
  EXPECT_EQ(evaluate(authority, service.request()).cedar->errors,
            std::vector<std::string>{"invalid_cedar_input"});
}

// Walks the envelope checks in order: payload size, key, signature, then the form and contents of
// the payload. Each step is reached only by passing the earlier ones.
TEST_F(BoundaryEvaluation, EnvelopeSteps) {
  const Envelope good = service.sign_authority(service.authority());
  Envelope oversized = good;
  // One byte over 48 KiB (49,152). The key id is wrong as well, so "invalid_authority" proves that
  // the size is checked before the key is looked up.
  oversized.payload.assign(49'153, ' ');
  oversized.key_id = "unknown";
  EXPECT_EQ(code_of(oversized), "invalid_authority");
  // Now exactly 49,152 bytes, which passes the size check, so the unknown key id decides the code.
  oversized.payload.pop_back();
  EXPECT_EQ(code_of(oversized), "untrusted_authority");

  const TrustedKeys keys = trust.keys;
  trust.keys.clear();
  EXPECT_EQ(code_of(good), "untrusted_authority");
  // The key entry exists and has 64 characters, but 'z' is not a hex digit. A key that cannot be
  // decoded is reported in the same way as a missing one.
  trust.keys = {{"policy-1", std::string(64, 'z')}};
  Envelope short_signature = good;
  // 126 hex digits decode to only 63 bytes. This envelope is tried first with the bad key and then
  // with the good one, to show which fault is reported first.
  short_signature.signature.resize(126);
  EXPECT_EQ(code_of(short_signature), "untrusted_authority");  // the key is settled first
  // Restores the working keys; without this every envelope below would stop at the key step.
  trust.keys = keys;
  EXPECT_EQ(code_of(short_signature), "invalid_signature");
  Envelope long_signature = good;
  long_signature.signature += "00";
  EXPECT_EQ(code_of(long_signature), "invalid_signature");
  Envelope non_hex = good;
  non_hex.signature[0] = 'g';
  EXPECT_EQ(code_of(non_hex), "invalid_signature");
  // Upper-case hex decodes to the same bytes, so the signature still verifies. This differs from
  // the session id of a local target, where upper case is refused.
  Envelope upper = good;
  for (char& c : upper.signature)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(code_of(upper), "allowed");
  // Same key and same payload, signed under the tag for policy bundles. The tag is part of what is
  // verified, so a signature made for one kind of record cannot serve for another.
  Envelope other_tag = service.policy_key.sign("policy-1", domain_tag::kPolicyBundle, good.payload);
  EXPECT_EQ(code_of(other_tag), "invalid_signature");

  // Readable but not canonical: a space after a colon, members reordered.
  std::string spaced = good.payload;
  // The text is altered before signing, so the signature is valid and only the comparison with the
  // canonical form can refuse it.
  spaced.insert(spaced.find(':') + 1, " ");
  EXPECT_EQ(code_of(service.policy_key.sign("policy-1", domain_tag::kPolicyAuthority, spaced)),
            "incompatible_authority");
  // dump() keeps the members in the order in which the serializer wrote them, which is not the
  // canonical order.
  EXPECT_EQ(code_of(service.policy_key.sign("policy-1", domain_tag::kPolicyAuthority,
                                            serialize_authority(service.authority()).dump())),
            "incompatible_authority");
  // An empty object has no spacing or order to get wrong; it fails because the required members
  // are absent, hence a different code from the two cases above.
  EXPECT_EQ(code_of(service.policy_key.sign("policy-1", domain_tag::kPolicyAuthority, "{}")),
            "invalid_authority");
  // 2^53 is one more than the largest integer accepted here, 9,007,199,254,740,991.
  EXPECT_EQ(code([](Authority& a) { a.membership_expires_at = 9'007'199'254'740'992; }),
            "invalid_authority");
}

// Covers the checks on an authority whose envelope is good, with values on both sides of a limit
// where the limit matters.
TEST_F(BoundaryEvaluation, AuthorityChecks) {
  // Time limits are half-open: issued_at equal to kNow is accepted, while expires_at or
  // membership_expires_at equal to kNow is already stale. A policy source of 16,384 bytes passes,
  // and one more space makes it invalid.
  const std::vector<std::tuple<const char*, std::function<void(Authority&)>, const char*>> cases = {
      {"schema", [](Authority& a) { a.schema = "varex-boundary-2"; }, "incompatible_authority"},
      {"swapped", [](Authority& a) { std::swap(a.schema, a.evaluator); }, "incompatible_authority"},
      {"normalization", [](Authority& a) { a.normalization_version = 2; },
       "incompatible_authority"},
      {"workspace", [](Authority& a) { a.scope.workspace_id = "w2"; }, "scope_mismatch"},
      {"actor", [](Authority& a) { a.actor_id = "user-2"; }, "scope_mismatch"},
      {"target scope",
       [](Authority& a) { std::get<boundary::Target>(a.target).scope.tenant_id = "t2"; },
       "scope_mismatch"},
      {"quarantined", [](Authority& a) { a.device_status = "quarantined"; }, "stale_authority"},
      {"membership now", [](Authority& a) { a.membership_expires_at = kNow; }, "stale_authority"},
      {"issued now", [](Authority& a) { a.issued_at = kNow; }, "allowed"},
      {"issued later", [](Authority& a) { a.issued_at = kNow + 1; }, "stale_authority"},
      {"expires now", [](Authority& a) { a.expires_at = kNow; }, "stale_authority"},
      {"300 s",
       [](Authority& a) {
         // The lifetime is 100 + 200 = 300 seconds, the longest that is accepted.
         a.issued_at = kNow - 100;
         a.expires_at = kNow + 200;
       },
       "allowed"},
      {"301 s",
       [](Authority& a) {
         // 101 + 200 = 301 seconds. The current time still lies inside the window, so only the
         // limit on total lifetime can refuse it.
         a.issued_at = kNow - 101;
         a.expires_at = kNow + 200;
       },
       "stale_authority"},
      {"revision 0", [](Authority& a) { a.policy_revision = 0; }, "stale_authority"},
      {"below minimum", [](Authority& a) { a.policy_revision = 6; }, "stale_authority"},
      {"not accepted", [](Authority& a) { std::get<boundary::Target>(a.target).accepted = false; },
       "stale_authority"},
      {"source 16384", [](Authority& a) { a.policy_source.resize(16'384, ' '); }, "allowed"},
      {"source 16385", [](Authority& a) { a.policy_source.resize(16'385, ' '); },
       "invalid_authority"},
      {"17 providers", [](Authority& a) { a.providers.resize(17); }, "invalid_authority"},
  };
  for (const auto& [name, change, expected] : cases) EXPECT_EQ(code(change), expected) << name;
  // In the table, revision 0 could have failed merely for being below the minimum. With the
  // minimum at 0 it is still stale, so zero is refused by a rule of its own.
  trust.minimum_policy_revision = 0;
  EXPECT_EQ(code([](Authority& a) { a.policy_revision = 0; }), "stale_authority");
}

TEST_F(BoundaryEvaluation, LocalTargetRules) {
  // Replaces the authority's whole target with a local one, then lets the caller spoil a single
  // field of it before signing.
  const auto with_local = [&](const std::function<void(LocalTarget&)>& change) {
    return code([&](Authority& a) {
      LocalTarget target = local_target();
      change(target);
      a.target = target;
    });
  };
  // A valid local target passes the authority checks; the command adapter
  // then refuses it.
  EXPECT_EQ(with_local([](LocalTarget&) {}), "unsupported_capability");
  // Each entry breaks one field of a valid local target. The generation must lie from 1 to 2^53 -
  // 1, so both 0 and 2^53 are refused.
  const std::vector<std::pair<const char*, std::function<void(LocalTarget&)>>> invalid = {
      {"schema", [](LocalTarget& t) { t.schema_version = 1; }},
      {"kind", [](LocalTarget& t) { t.kind = "remote"; }},
      {"classification", [](LocalTarget& t) { t.classification = "production"; }},
      {"actor", [](LocalTarget& t) { t.actor_id = "user-2"; }},
      {"upper session", [](LocalTarget& t) { t.session_id[0] = 'C'; }},
      {"generation 0", [](LocalTarget& t) { t.generation = 0; }},
      {"generation 2^53", [](LocalTarget& t) { t.generation = 9'007'199'254'740'992; }},
  };
  for (const auto& [name, change] : invalid)
    EXPECT_EQ(with_local(change), "invalid_authority") << name;
}

// Follows a request through the steps after the authority is accepted. What the receipt holds
// depends on how far the request got: first only a code, then an input digest, and for provider
// requests also obligations.
TEST_F(BoundaryEvaluation, RequestStepsAndReceiptShapes) {
  boundary::Request request = service.request();
  request.schema_version = 2;
  Receipt receipt = evaluate(service.authority(), request);
  // Comparing the whole receipt shows that it holds nothing drawn from the request: deny_receipt
  // is given only the code, so no input digest can be in it.
  EXPECT_EQ(receipt, deny_receipt("incompatible_request"));

  request = service.request();
  // The space makes this an invalid environment name. The request is refused before a digest is
  // recorded.
  std::get<boundary::CommandOperation>(request.operation).adapter.environment["A B"] = "C";
  EXPECT_EQ(evaluate(service.authority(), request), deny_receipt("invalid_input"));

  const Receipt allowed = evaluate(service.authority(), service.request());
  request = service.request();
  // Quoting the digest of the current input changes nothing, so the receipt equals the one made
  // without a prior digest.
  request.prior_digest = allowed.input_digest;
  EXPECT_EQ(evaluate(service.authority(), request), allowed);
  // Well formed but not the digest of this input. The stale receipt still reports the newly
  // computed digest, while risk stays "unknown" and Cedar is not run.
  request.prior_digest = std::string(64, '0');
  receipt = evaluate(service.authority(), request);
  EXPECT_EQ(receipt.code, "stale_decision");
  EXPECT_EQ(receipt.input_digest, allowed.input_digest);
  EXPECT_EQ(receipt.risk, "unknown");
  EXPECT_FALSE(receipt.cedar);

  request = service.request();
  // The command adapter refuses the additional argument after the digest has been computed but
  // before the risk is classified, so the digest is set and the risk is not.
  std::get<boundary::CommandOperation>(request.operation).argv.push_back("extra");
  receipt = evaluate(service.authority(), request);
  EXPECT_EQ(receipt.code, "unsupported_capability");
  EXPECT_TRUE(receipt.input_digest);
  EXPECT_EQ(receipt.risk, "unknown");
  EXPECT_TRUE(receipt.obligations.empty());

  // A provider request the egress check refuses keeps the obligations.
  request.operation =
      boundary::ProviderOperation{"p", "m",      "https://a.example.com/", "https://a.example.com/",
                                  {},  "public", std::string(64, 'd'),     false};
  receipt = evaluate(service.authority(), request);
  EXPECT_EQ(receipt.code, "egress_denied");
  EXPECT_EQ(receipt.risk, "unknown");
  EXPECT_EQ(receipt.obligations,
            (std::vector<std::string>{"explicit_consent", "final_redaction", "no_fallback"}));
  // The egress refusal comes before Cedar, so there is no decision to report even though the
  // obligations are filled in.
  EXPECT_FALSE(receipt.cedar);
  EXPECT_FALSE(receipt.fallback_authorized);
}

// Returns the names in iteration order. The checks on member order below depend on Json keeping
// insertion order instead of sorting.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Pins the exact member names and their order, since policies refer to these names and a renamed
// member would turn a condition into an evaluation error.
TEST_F(BoundaryEvaluation, CedarContexts) {
  const Authority authority = service.authority();
  // Risk and input digest are supplied by the caller, not worked out here; the provider calls
  // below pass plain "x" as the digest.
  const Json command = boundary_cedar_context(authority, service.request().operation,
                                              "observational", std::string(64, 'a'));
  EXPECT_EQ(command.size(), 24u);
  EXPECT_EQ(keys_of(command), (std::vector<std::string>{"tenant",
                                                        "workspace",
                                                        "actor",
                                                        "device",
                                                        "kind",
                                                        "risk",
                                                        "input_digest",
                                                        "target",
                                                        "target_endpoint",
                                                        "target_revision",
                                                        "classification",
                                                        "capability",
                                                        "executable",
                                                        "executable_digest",
                                                        "argv",
                                                        "environment",
                                                        "cwd",
                                                        "config_path",
                                                        "config_digest",
                                                        "credential_handle",
                                                        "endpoint",
                                                        "stdin_mode",
                                                        "timeout_seconds",
                                                        "output_limit_bytes"}));
  // Has to be a string: a null member would make the whole context invalid Cedar input.
  EXPECT_EQ(command["credential_handle"], "");
  EXPECT_EQ(command["environment"], (Json{{"LANG", "C"}}));

  const boundary::Operation provider =
      boundary::ProviderOperation{"p", "m",      "https://a.example.com/", "https://b.example.com/",
                                  {},  "public", std::string(64, 'd'),     false};
  const Json remote = boundary_cedar_context(authority, provider, "egress", "x");
  EXPECT_EQ(remote.size(), 19u);
  // Index 10 is where the command context holds the target's classification. The provider
  // operation's value takes over that slot and is not appended as a second entry.
  EXPECT_EQ(keys_of(remote)[10], "classification");
  EXPECT_EQ(remote["classification"], "public");  // the operation's, in the target's place
  EXPECT_EQ(remote["consent_bound"], true);
  EXPECT_EQ(remote["fallback"], false);
  Authority local = authority;
  local.target = local_target();
  const Json on_device = boundary_cedar_context(local, provider, "egress", "x");
  EXPECT_EQ(on_device.size(), 20u);
  EXPECT_EQ(on_device["target_kind"], "local_shell");
  EXPECT_EQ(on_device["local_generation"], 1);
  // The local target says "development", yet the provider operation's "public" wins here too.
  EXPECT_EQ(on_device["classification"], "public");
}

// Builds an authority in which the provider rule, the consent and the policy all fit one provider
// operation; this is the path on which egress is allowed.
TEST_F(BoundaryEvaluation, ProviderRequestAllowedUnderConsent) {
  boundary::ProviderOperation provider{
      "provider-1", "model-1",  "https://api.example.com/v1", "https://api.example.com/v1",
      {},           "internal", std::string(64, 'd'),         false};
  Authority authority = service.authority();
  authority.adapter.reset();
  // The rule repeats the operation's provider, model, endpoint and upstream, and lists "internal"
  // as a classification it accepts.
  authority.providers = {{provider.provider_id,
                          provider.model_id,
                          provider.endpoint,
                          provider.upstream,
                          {},
                          {"internal"}}};
  // Consent is tied to the digest of this exact operation and to its content digest, and lasts 60
  // seconds past kNow. Any edit to provider has to happen before this line, or the consent would
  // describe a different operation.
  authority.consent = Consent{digest_operation(boundary::Operation{provider}).value(),
                              provider.redacted_content_digest, kNow + 60};
  // Reads three members of the provider context, so an allow also shows that they reach Cedar with
  // these values.
  authority.policy_source =
      "permit(principal, action, resource) when { context.risk == \"egress\" && "
      "context.consent_bound && context.classification == \"internal\" };";
  const Receipt receipt = evaluate(authority, {1, provider, std::nullopt});
  EXPECT_EQ(receipt.code, "allowed");
  EXPECT_EQ(receipt.risk, "egress");
  EXPECT_EQ(receipt.obligations,
            (std::vector<std::string>{"explicit_consent", "final_redaction", "no_fallback"}));
}

// The Cedar decisions of the fixtures above, asked of the reference engine.
TEST_F(BoundaryEvaluation, FixtureDecisionsAgreeWithTheReferenceEngine) {
  const Authority authority = service.authority();
  const Json command = boundary_cedar_context(authority, service.request().operation,
                                              "observational", std::string(64, 'a'));
  const boundary::Operation provider = boundary::ProviderOperation{
      "provider-1", "model-1",  "https://api.example.com/v1", "https://api.example.com/v1",
      {},           "internal", std::string(64, 'd'),         false};
  const Json egress = boundary_cedar_context(authority, provider, "egress", std::string(64, 'b'));
  // The policy texts repeat those used in the tests above and have to be changed together with
  // them, or the reference would confirm decisions that those tests no longer make.
  const std::vector<tessaline::test_support::CedarCase> cases = {
      {"allow", authority.policy_source, command},
      {"forbid",
       authority.policy_source +
           "\nforbid(principal, action, resource) when { context.argv.contains(\"hello\") };",
       command},
      {"error",
       "permit(principal, action, resource);\n"
       "permit(principal, action, resource) when { context.consent_bound };",
       command},
      {"provider",
       "permit(principal, action, resource) when { context.risk == \"egress\" && "
       "context.consent_bound && context.classification == \"internal\" };",
       egress},
  };
  const auto mismatches = tessaline::test_support::compare_with_reference(cases);
  // No result at all is a failure, so a comparison that could not be carried out is not mistaken
  // for full agreement.
  ASSERT_TRUE(mismatches);
  // index is the position in cases, which gives the failure message the name of the case.
  for (const auto& mismatch : *mismatches)
    ADD_FAILURE() << cases[mismatch.index].name << ": ours " << mismatch.ours << ", reference "
                  << mismatch.reference;
}

}  // namespace boundary_test
}  // namespace
}  // namespace tessaline::policy
