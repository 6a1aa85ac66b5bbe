/*
 * Builds a chain of records in which later ones copy fields or digests from earlier ones, so a
 * test that changes the grant gets a matching set. The constructor derives a signed request and a
 * verified grant from one grant value; the free functions then open a dispatch on it, sign and
 * record its consumption, obtain a token and run the worker, in that order, because each step
 * needs what the one before returned or recorded. The journal directory belongs to the caller.
 * Failed steps are reported through non-fatal gtest expectations, with the error's text.
 */
#include "tests/support/runbook_dispatch_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "common/crypto.h"
#include "common/hex.h"
#include "src/governed/dispatch/dispatch_worker.h"
#include "src/governed/proofs/grant_request_signing.h"
#include "src/records/canonical_bytes.h"
#include "terminal-policy/src/envelope.h"
#include "tests/support/adapter_doubles.h"
#include "tests/support/result_message.h"

namespace tessaline::test_support {
namespace {

namespace dispatch = terminal_runbook_dispatch;

// The seed is fixed (bytes 0x40, 0x41, up to 0x5f), so every fixture holds the same device key and
// two fixtures in one test agree on the device.
terminal_identity::DeviceKey fixture_key() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
  auto key = terminal_identity::DeviceKey::from_seed(seed);
  EXPECT_TRUE(key) << message(key);
  return std::move(*key);
}

// The "%s" format adds no newline, so the command prints exactly the literal. That matches the
// output and the hash that succeeded_report() gives for this operation.
policy::boundary::Request literal_operation() {
  policy::boundary::CommandOperation command;
  command.adapter.id = "printf-literal-v1";
  command.adapter.executable = "/usr/bin/printf";
  command.argv = {"%s", kRunbookLiteral};
  command.timeout_seconds = 5;
  command.output_limit_bytes = 1024;
  return policy::boundary::Request{1, std::move(command), std::nullopt};
}

}  // namespace

// `device_hex` is computed from `key` in the initializer list, so `key` must stay declared before
// it in the struct: members are initialized in declaration order, whatever the order written here.
RunbookGrantFixture::RunbookGrantFixture(std::function<void(policy::runbook::Grant&)> adjust)
    : key(fixture_key()), device_hex(hex_lower(key.public_key())), operation(literal_operation()) {
  const journal::RunbookContext context = journal_runbook_context();
  policy::runbook::Grant grant = journal_runbook_grant();
  grant.kind = "terminal_runbook_command_grant";
  grant.revision = 1;
  // Runs after kind and revision are set, so a test may override those too. A request digest set
  // here does not last: it is replaced below by the digest of the derived request.
  if (adjust) adjust(grant);
  // Replaces the default scope, so a grant moved to another tenant or workspace takes the views
  // and receipts with it.
  scope = {grant.tenant_id, grant.workspace_id};

  grant_request.schema_version = 1;
  grant_request.kind = terminal_runbook::kGrantRequestKind;
  grant_request.tenant_id = grant.tenant_id;
  grant_request.workspace_id = grant.workspace_id;
  grant_request.request_id = grant.request_id;
  grant_request.device_id = grant.device_id;
  // The issue time comes from the journal context, not from the grant, so adjusting the grant does
  // not move it.
  grant_request.issued_at = context.original_issued_at;
  grant_request.proposal_id = grant.proposal_id;
  grant_request.review_digest = grant.review_digest;
  grant_request.authority_digest = grant.authority_digest;
  grant_request.source = grant.source;
  grant_request.source_state_digest = grant.source_state_digest;
  grant_request.conditions_digest = grant.conditions_digest;
  grant_request.requester_id = grant.requester_id;
  grant_request.session_id = grant.session_id;
  grant_request.command_digest = grant.command_digest;
  grant_request.target_binding_id = grant.target_binding_id;
  grant_request.accepted_revision_id = grant.accepted_revision_id;
  grant_request.target_generation = grant.target_generation;
  grant_request.policy_revision_id = grant.policy_revision_id;
  grant_request.policy_digest = grant.policy_digest;
  grant_request.policy_generation = grant.policy_generation;
  grant_request.config_digest = grant.config_digest;
  grant_request.rules_digest = grant.rules_digest;
  grant_request.registry_digest = grant.registry_digest;
  grant_request.required_approvers = grant.required_approvers;
  grant_request.approvals = grant.approvals;
  // The request must be complete before this point: the digest covers all that is written of it,
  // and a field changed later would leave the grant bound to a different request.
  grant.request_digest =
      records::canonical_digest_value(terminal_runbook::write_grant_request(grant_request))
          .value_or("");
  auto proof = terminal_runbook_authorization::sign_native_runbook_request(grant_request, key);
  EXPECT_TRUE(proof) << message(proof);
  original_proof = proof ? *proof : Json();

  // Copied once the request digest is in place, since the grant's own digest and the envelope's
  // payload below both cover that field.
  verified.grant = grant;
  verified.digest = policy::digest_runbook_grant(grant).value_or("");
  // The payload is the grant's real canonical bytes, but the signature texts here and in the trust
  // part are filler of 128 equal characters; nothing here signs the packet.
  verified.packet.envelope = {"grant-key-1", policy::canonical_record_bytes(grant).value_or(""),
                              std::string(128, 'e')};
  verified.packet.trust = {"trust-key-1", "{}", std::string(128, 'f')};
  verified.packet.digest = verified.digest;
  verified.roots_value = device_hex;
  authorization = {grant_request, grant.request_digest, device_hex};
}

terminal_runbook_broker::RunbookGrantView RunbookGrantFixture::grant_view() const {
  return {verified.packet, verified.grant};
}

Json RunbookGrantFixture::grant_packet_value() const {
  return policy::to_json(verified.packet);
}

// The actor is the grant's requester, and the proof is the one signed in the constructor, so the
// view follows an adjusted grant.
Json RunbookGrantFixture::grant_request_view() const {
  Json view = Json::object();
  view["schema_version"] = 1;
  view["kind"] = "terminal_runbook_grant_request_view";
  view["tenant_id"] = scope.tenant_id;
  view["workspace_id"] = scope.workspace_id;
  view["actor_id"] = verified.grant.requester_id;
  view["grant_id"] = verified.grant.grant_id;
  view["grant_digest"] = verified.digest;
  view["proof"] = original_proof;
  view["dispatch_authorized"] = false;
  return view;
}

terminal_command_broker::CommandWorkerReport RunbookGrantFixture::succeeded_report() const {
  return {journal::Outcome::succeeded, "succeeded", 0, crypto::sha256_hex(kRunbookLiteral),
          kRunbookLiteral};
}

policy::VerifiedRunbookConsumption runbook_consumption(
    const RunbookGrantFixture& fixture, const dispatch::SignedConsumeRequest& signed_request) {
  const policy::runbook::Grant& g = fixture.verified.grant;
  policy::VerifiedRunbookConsumption out;
  policy::runbook::Consumed& c = out.consumed;
  c.schema_version = 1;
  c.kind = std::string(policy::kRunbookConsumedKind);
  c.tenant_id = g.tenant_id;
  c.workspace_id = g.workspace_id;
  c.grant_id = g.grant_id;
  c.grant_digest = fixture.verified.digest;
  c.consumption_id = kJournalConsumptionId;
  // These two name the signed consume request, not the earlier grant request whose id and digest
  // the grant itself carries.
  c.request_id = signed_request.request_id;
  c.request_digest = signed_request.request_digest;
  c.requester_id = g.requester_id;
  c.device_id = g.device_id;
  c.command_digest = g.command_digest;
  c.authority_digest = g.authority_digest;
  c.issued_at = kRunbookAt + 2;
  // Ten seconds after the issue above: issued at t+2, deadline at t+12. The window check at t+3
  // falls between them.
  c.dispatch_deadline = kRunbookDeadline;
  c.proposal_id = g.proposal_id;
  c.review_digest = g.review_digest;
  c.source = g.source;
  c.source_state_digest = g.source_state_digest;
  c.conditions_digest = g.conditions_digest;
  out.receipt.evaluator = "cedar-4.12.0";
  out.receipt.application_decision = "Allow";
  out.receipt.risk = "observational";
  // Unlike the request digest inside `consumed`, this one covers the operation to be run.
  out.request_digest = policy::digest_boundary_request(fixture.operation).value_or("");
  return out;
}

dispatch::RunbookDispatch open_runbook_test_dispatch(const RunbookGrantFixture& fixture,
                                                     const std::filesystem::path& directory) {
  const DirectoryJournalOpener opener(directory, kRunbookAt);
  auto opened = dispatch::open_runbook_dispatch(
      {fixture.verified, fixture.authorization, fixture.operation, kRunbookAt, opener});
  EXPECT_TRUE(opened) << message(opened);
  return std::move(*opened);
}

dispatch::RunbookDispatchToken consume_runbook_test_dispatch(const RunbookGrantFixture& fixture,
                                                             dispatch::RunbookDispatch& opened) {
  // A new generator with the default seed on each call, so repeated calls draw the same byte
  // sequence.
  CountingRandom random;
  auto signed_request =
      dispatch::prepare_runbook_consume_request(opened, {fixture.key, kRunbookAt + 1, random});
  EXPECT_TRUE(signed_request) << message(signed_request);
  // Comparing the message with "ok" puts the error's sentence into the test output when recording
  // is refused.
  EXPECT_EQ(message(dispatch::record_runbook_consumption(
                opened, runbook_consumption(fixture, *signed_request), kRunbookAt + 2)),
            "ok");
  auto token = dispatch::check_runbook_dispatch_window(opened, kRunbookPreparedAt);
  EXPECT_TRUE(token) << message(token);
  // On a refused window the expectation has already failed the test; the default token lets the
  // caller carry on without reading an empty result.
  return token ? *token : dispatch::RunbookDispatchToken{};
}

RunbookRun run_runbook_test_dispatch(const RunbookGrantFixture& fixture,
                                     const std::filesystem::path& directory) {
  // The dispatch is placed in the result first because the next steps take it by reference and
  // work on that same object, which the caller then receives.
  RunbookRun run{open_runbook_test_dispatch(fixture, directory), {}, {}};
  run.token = consume_runbook_test_dispatch(fixture, run.dispatch);
  const JournalingRunbookAdapter adapter(fixture.succeeded_report(), kRunbookPreparedAt);
  const KeepingProcessProofRetention retention;
  // The clock stands still, so every reading the worker takes from it is t+3.
  const SettableClock clock(kRunbookPreparedAt);
  auto account = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto outcome = dispatch::consume_runbook_dispatch(
      run.dispatch, run.token,
      {fixture.key, kRunbookOperationId, std::make_shared<std::atomic<bool>>(false), account, 7,
       clock, adapter, retention});
  EXPECT_TRUE(outcome) << message(outcome);
  // After a failed run the outcome stays default-constructed, with no journal or proof from the
  // worker in it.
  if (outcome) run.outcome = std::move(*outcome);
  return run;
}

// Needs a run that succeeded: the journal is read out of the process proof, which the worker's
// outcome supplies.
terminal_runbook_process_history::RetainedProcessRecord RunbookRun::record() const {
  return {outcome.process_proof["outcome"]["journal"], dispatch.grant_digest,
          outcome.process_proof};
}

Json process_outcome_receipt(const RunbookGrantFixture& fixture, const RunbookRun& run,
                             std::uint64_t received_at) {
  const Json& report = run.outcome.report;
  Json receipt = Json::object();
  receipt["schema_version"] = 1;
  receipt["kind"] = "device_runbook_process_outcome_receipt";
  receipt["tenant_id"] = fixture.scope.tenant_id;
  receipt["workspace_id"] = fixture.scope.workspace_id;
  receipt["requester_id"] = fixture.verified.grant.requester_id;
  receipt["device_id"] = fixture.verified.grant.device_id;
  receipt["grant_id"] = fixture.verified.grant.grant_id;
  receipt["grant_digest"] = fixture.verified.digest;
  // Both ids are taken from the worker's report, so the receipt names what the run itself
  // reported.
  receipt["consumption_id"] = report["consumption_id"];
  receipt["operation_id"] = report["operation_id"];
  receipt["proof_digest"] = records::canonical_digest_value(run.outcome.process_proof).value_or("");
  receipt["proof"] = run.outcome.process_proof;
  receipt["device_public_key"] = fixture.key.public_key_text();
  receipt["received_at"] = received_at;
  receipt["independent_process_witness"] = false;
  receipt["execution_retry_authorized"] = false;
  receipt["dependency_unlock_authorized"] = false;
  Json packet = Json::object();
  packet["receipt"] = std::move(receipt);
  // Comes last, as the digest covers the finished receipt.
  redigest_receipt(packet);
  return packet;
}

// Call this after editing a receipt, for example its `received_at`, when the test wants the
// altered packet to stay consistent; leave it out to get a digest that no longer matches. The old
// digest lies outside `receipt` and does not enter the new one, so repeated calls give the same
// result.
void redigest_receipt(Json& packet) {
  packet["digest"] = records::canonical_digest_value(packet["receipt"]).value_or("");
}

}  // namespace tessaline::test_support
