// Runbook consumption through the command journal, on a dispatch of a real
// grant opened by the test journal service: the whole path, and each
// refusal at the edges of its windows and phases.
#include "src/governed/dispatch/consumption.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "common/base64.h"
#include "common/crypto.h"
#include "src/governed/journal/storage.h"
#include "src/records/canonical_bytes.h"
#include "tests/support/adapter_doubles.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_dispatch {
namespace {
namespace consumption_test {

using terminal_command_journal::Outcome;
using terminal_command_journal::Phase;
using test_support::kRunbookAt;
using test_support::message;

// Takes a runbook dispatch through its journal phases: opening leaves it received, preparing a
// consume request makes it consume_pending, recording the consumption makes it consumed, and
// finishing closes it. The dispatch object holds the state in memory while the same journal lies
// on disk under dir, and the tests look at both. Each step depends on the phase left by the one
// before, so the order of calls matters. Most refusals share the sentence below, so tests also
// check that phase or stored journal stayed as it was.
constexpr const char* kRefusal =
    "Runbook consumption requires the original device proof, exact current grant and durable "
    "native journal.";

struct OpenedDispatch : ::testing::Test {
  test_support::RunbookGrantFixture fixture;
  test_support::TempDir temp;
  // Members are initialised in the order declared: this path needs temp, and the dispatch below
  // needs both the fixture and this path. Moving them would use objects that are not yet built.
  std::filesystem::path dir = temp.path() / "grant";
  RunbookDispatch dispatch = test_support::open_runbook_test_dispatch(fixture, dir);
  test_support::CountingRandom random;

  Result<SignedConsumeRequest> prepare(std::uint64_t now) {
    return prepare_runbook_consume_request(dispatch, {fixture.key, now, random});
  }
  // The newest event gives the current phase. Opening has already written the first one, so back()
  // has an element to return.
  Phase last_phase() const { return dispatch.journal.state.events.back().data.phase; }
  // Reads the journal from disk again instead of using the copy in dispatch, so equal text before
  // and after a call shows that the call changed nothing stored. A failed load yields its error
  // text.
  std::string stored() const {
    auto state = terminal_command_journal::load_command_journal(dir);
    return state ? terminal_command_journal::to_json(*state).dump() : message(state);
  }
};

using RunbookConsumptionFlow = OpenedDispatch;

TEST_F(RunbookConsumptionFlow, OpensReceivedWithNothingPending) {
  EXPECT_EQ(dispatch.journal.state.events.size(), 1u);
  EXPECT_EQ(last_phase(), Phase::received);
  EXPECT_EQ(dispatch.grant_digest, fixture.verified.digest);
  EXPECT_EQ(dispatch.device_public_hex, fixture.device_hex);
  EXPECT_FALSE(dispatch.pending_consume_request);
  EXPECT_FALSE(dispatch.consumption_id);
  EXPECT_EQ(dispatch.operation_request, fixture.operation);
  // The journal keeps the time of the device's grant request, which is separate from the time of
  // the grant.
  EXPECT_EQ(dispatch.journal.state.runbook->original_issued_at, fixture.grant_request.issued_at);
}

TEST_F(RunbookConsumptionFlow, OpeningRefusals) {
  // This platform's journal service, once the checks passed.
  test_support::TempDir other;
  EXPECT_EQ(message(open_runbook_dispatch(
                {fixture.verified, fixture.authorization, fixture.operation, kRunbookAt})),
            "The finite diagnostic dispatch journal is unavailable on this platform.");
  // Here an opener that works is supplied, so the refusals below come from the checks on the
  // input. The directory must still be missing at the end, which shows that they come before any
  // journal is created.
  const test_support::DirectoryJournalOpener opener(other.path() / "grant", kRunbookAt);
  // The time is 2^53, and it is the one thing wrong with this call.
  EXPECT_EQ(message(open_runbook_dispatch({fixture.verified, fixture.authorization,
                                           fixture.operation, 9'007'199'254'740'992ULL, opener})),
            kRefusal);
  // The grant belongs to the fixture's device, so an authorization naming another public key does
  // not fit it.
  auto foreign = fixture.authorization;
  foreign.device_public_hex = std::string(64, 'a');
  EXPECT_EQ(message(open_runbook_dispatch(
                {fixture.verified, foreign, fixture.operation, kRunbookAt, opener})),
            kRefusal);
  auto late = fixture.authorization;
  // A grant cannot answer a request made after it: one second later than the grant's issue is
  // already refused.
  late.request.issued_at = fixture.verified.grant.issued_at + 1;
  EXPECT_EQ(message(open_runbook_dispatch(
                {fixture.verified, late, fixture.operation, kRunbookAt, opener})),
            kRefusal);
  EXPECT_FALSE(std::filesystem::exists(other.path() / "grant"));
}

TEST_F(RunbookConsumptionFlow, TheConsumeRequestIsJournaledThenSigned) {
  auto signed_request = prepare(kRunbookAt);  // at the grant's issue: proceeds
  ASSERT_TRUE(signed_request) << message(signed_request);
  const Json& request = signed_request->body["request"];
  std::vector<std::string> names;
  // Collecting the names in a vector makes their order part of the comparison.
  for (const auto& [name, value] : request.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"schema_version", "kind", "tenant_id", "workspace_id",
                                             "request_id", "device_id", "issued_at", "grant_id",
                                             "grant_digest"}));
  EXPECT_EQ(request["kind"], "terminal_runbook_consume_request");
  EXPECT_EQ(request["grant_digest"], fixture.verified.digest);
  EXPECT_EQ(request["issued_at"], kRunbookAt);
  // The canonical bytes are rebuilt from the returned body, so digest and signature are checked
  // against what would be sent and not against values kept inside the call.
  const std::string canonical = records::canonical_bytes_value(request).value();
  EXPECT_EQ(signed_request->request_digest, crypto::sha256_hex(canonical));

  // The signature covers this prefix line plus the canonical bytes, while the digest covers the
  // canonical bytes alone. Changing either text breaks verification.
  const std::string text = "varex-native-runbook-request-v1\n" + canonical;
  const auto signature = base64url_decode(signed_request->body["signature"].get<std::string>());
  // The length must be settled before the fixed-size span below is built, since a span of 64 over
  // a shorter buffer would be undefined behaviour.
  ASSERT_TRUE(signature && signature->size() == 64);
  EXPECT_TRUE(crypto::ed25519_verify_strict(
      fixture.key.public_key(), std::span<const std::uint8_t, 64>(signature->data(), 64),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));

  EXPECT_EQ(last_phase(), Phase::consume_pending);
  // The same digest has to appear in the last event, in the pending request in memory and in the
  // stored file, because the consumption is later matched against it.
  EXPECT_EQ(dispatch.journal.state.events.back().data.request_digest,
            signed_request->request_digest);
  EXPECT_EQ(dispatch.pending_consume_request,
            (PendingConsumeRequest{signed_request->request_id, signed_request->request_digest}));
  EXPECT_NE(stored().find(signed_request->request_digest), std::string::npos);

  // A second request on the same record writes nothing.
  const std::string before = stored();
  // One second later is a valid time for a first request, so the phase causes this refusal and not
  // the clock.
  EXPECT_EQ(message(prepare(kRunbookAt + 1)), kRefusal);
  EXPECT_EQ(stored(), before);
}

TEST_F(RunbookConsumptionFlow, PrepareRefusalsWriteNothing) {
  const std::string before = stored();
  // The window includes the grant's issue and excludes its expiry: expires_at itself is too late,
  // and one second before kRunbookAt is too early.
  EXPECT_EQ(message(prepare(fixture.verified.grant.expires_at)), kRefusal);
  EXPECT_EQ(message(prepare(kRunbookAt - 1)), kRefusal);
  test_support::RunbookGrantFixture other;
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives a valid key that is the same on every run, but it is not the device the
  // grant was made for.
  seed.fill(3);
  auto foreign = terminal_identity::DeviceKey::from_seed(seed);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(message(prepare_runbook_consume_request(dispatch, {*foreign, kRunbookAt, random})),
            kRefusal);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(last_phase(), Phase::received);
}

TEST_F(RunbookConsumptionFlow, TheBodyMustNameThisScopeAndGrant) {
  auto signed_request = prepare(kRunbookAt + 1);
  ASSERT_TRUE(signed_request);
  const std::string& grant_id = fixture.verified.grant.grant_id;
  // On success the check hands back the body unchanged.
  auto body = check_consume_request_body(*signed_request, fixture.scope, grant_id);
  ASSERT_TRUE(body) << message(body);
  EXPECT_EQ(*body, signed_request->body);

  // A grant id in upper case, even where body and caller agree.
  const std::string upper = "AAAAAAAA-2222-4222-8222-222222222222";
  SignedConsumeRequest upper_body = *signed_request;
  upper_body.body["request"]["grant_id"] = upper;
  EXPECT_EQ(message(check_consume_request_body(upper_body, fixture.scope, upper)), kRefusal);
  // This id is well formed and differs from the grant's in its last digit, so the comparison
  // refuses it and not the format.
  EXPECT_EQ(message(check_consume_request_body(*signed_request, fixture.scope,
                                               "22222222-2222-4222-8222-222222222223")),
            kRefusal);
  EXPECT_EQ(
      message(check_consume_request_body(*signed_request, {"tenant-b", "workspace.1"}, grant_id)),
      kRefusal);
  // An empty tenant fails as a scope before anything is compared, hence the different sentence.
  EXPECT_EQ(message(check_consume_request_body(*signed_request, {"", "workspace.1"}, grant_id)),
            "Invalid terminal scope.");
}

TEST_F(RunbookConsumptionFlow, TheConsumptionMustAnswerThePendingRequest) {
  auto signed_request = prepare(kRunbookAt + 1);
  ASSERT_TRUE(signed_request);
  // Built from the signed request, so it carries the matching digest and is valid until a row
  // below changes it.
  const auto consumption = test_support::runbook_consumption(fixture, *signed_request);
  struct Case {
    const char* name;
    std::function<void(policy::VerifiedRunbookConsumption&)> change;
  };
  // Each row breaks one tie between consumption, grant, pending request and clock. The request
  // digest appears twice, inside consumed and beside it, and both have to match. In the last row
  // the issue time is kRunbookAt + 3 while recording happens at + 2.
  const std::vector<Case> cases = {
      {"deadline after the grant's expiry",
       [&](auto& c) { c.consumed.dispatch_deadline = fixture.verified.grant.expires_at + 1; }},
      {"issued before the grant",
       [&](auto& c) { c.consumed.issued_at = fixture.verified.grant.issued_at - 1; }},
      {"another request", [](auto& c) { c.consumed.request_digest = std::string(64, '0'); }},
      {"another policy request", [](auto& c) { c.request_digest = std::string(64, '0'); }},
      {"another grant digest", [](auto& c) { c.consumed.grant_digest = std::string(64, '0'); }},
      {"another step", [](auto& c) { c.consumed.source.command_index = 1; }},
      {"issued after now", [](auto& c) { c.consumed.issued_at = kRunbookAt + 3; }},
  };
  for (const Case& c : cases) {
    // The consumption is copied for each row but the dispatch is shared, so the loop relies on a
    // refusal leaving the pending request in place.
    auto changed = consumption;
    c.change(changed);
    EXPECT_EQ(message(record_runbook_consumption(dispatch, changed, kRunbookAt + 2)), kRefusal)
        << c.name;
    EXPECT_EQ(last_phase(), Phase::consume_pending) << c.name;
  }
  // An unchanged consumption is still too late at the deadline itself.
  EXPECT_EQ(
      message(record_runbook_consumption(dispatch, consumption, test_support::kRunbookDeadline)),
      kRefusal);
  // The same consumption succeeds now, which shows that the refusals before it did not use up the
  // pending request.
  ASSERT_EQ(message(record_runbook_consumption(dispatch, consumption, kRunbookAt + 2)), "ok");
  EXPECT_EQ(last_phase(), Phase::consumed);
  EXPECT_FALSE(dispatch.pending_consume_request);
  EXPECT_EQ(dispatch.consumption_id, test_support::kJournalConsumptionId);
  EXPECT_EQ(dispatch.dispatch_deadline, test_support::kRunbookDeadline);
  // Nothing pending any more: a second recording is refused.
  EXPECT_EQ(message(record_runbook_consumption(dispatch, consumption, kRunbookAt + 2)), kRefusal);
}

TEST_F(RunbookConsumptionFlow, TheDispatchWindow) {
  // Before a consumption is recorded there is no window, so even a time within the grant is
  // refused.
  EXPECT_EQ(message(check_runbook_dispatch_window(dispatch, kRunbookAt)), kRefusal);
  test_support::consume_runbook_test_dispatch(fixture, dispatch);
  // The deadline is excluded, and a time that is too early is refused as well. The last usable
  // second is the deadline minus one, which the token then carries as prepared_at.
  EXPECT_EQ(message(check_runbook_dispatch_window(dispatch, test_support::kRunbookDeadline)),
            kRefusal);
  EXPECT_EQ(message(check_runbook_dispatch_window(dispatch, kRunbookAt + 1)), kRefusal);
  auto token = check_runbook_dispatch_window(dispatch, test_support::kRunbookDeadline - 1);
  ASSERT_TRUE(token) << message(token);
  EXPECT_EQ(token->consumption_id, test_support::kJournalConsumptionId);
  EXPECT_EQ(token->dispatch_deadline, test_support::kRunbookDeadline);
  EXPECT_EQ(token->prepared_at, test_support::kRunbookDeadline - 1);
}

TEST_F(RunbookConsumptionFlow, ARecordOpenedAgainAtConsumePendingCanOnlyFinishUnknown) {
  ASSERT_TRUE(prepare(kRunbookAt + 1));
  // After a restart: the journal as stored, with no request of this process.
  auto state = terminal_command_journal::load_command_journal(dir);
  ASSERT_TRUE(state) << message(state);
  // The copy keeps the grant and operation, while journal and pending request are replaced to
  // match what a new process would have.
  RunbookDispatch reopened = dispatch;
  reopened.journal = {dir, *state, false};
  reopened.pending_consume_request.reset();
  EXPECT_EQ(
      message(prepare_runbook_consume_request(reopened, {fixture.key, kRunbookAt + 2, random})),
      kRefusal);
  // After a restart nobody here knows whether the request took effect, so a definite outcome with
  // an exit code is not accepted. Unknown without an exit code is.
  EXPECT_EQ(
      message(finish_runbook_dispatch(reopened, Outcome::failed, 1, std::nullopt, kRunbookAt + 2)),
      "A recovered uncertain command can only be marked unknown.");
  EXPECT_EQ(message(finish_runbook_dispatch(reopened, Outcome::unknown, std::nullopt, std::nullopt,
                                            kRunbookAt + 2)),
            "ok");
  EXPECT_EQ(reopened.journal.state.events.back().data.phase, Phase::finished);
  // Finishing does not invent a consumption: the id stays empty.
  EXPECT_FALSE(reopened.consumption_id);
  EXPECT_EQ(message(finish_runbook_dispatch(reopened, Outcome::unknown, std::nullopt, std::nullopt,
                                            9'007'199'254'740'992ULL)),
            kRefusal);
}

TEST(RunbookConsumptionRecords, ConsumeRequestWriterAndDigest) {
  // The short placeholder values pass because the writer only lays out members and does not check
  // ids.
  const ConsumeRequest request{1,   "terminal_runbook_consume_request", "t", "w", "r", "d", 42, "g",
                               "gd"};
  const Json value = write_consume_request(request);
  EXPECT_EQ(value.dump(),
            R"({"schema_version":1,"kind":"terminal_runbook_consume_request","tenant_id":"t",)"
            R"("workspace_id":"w","request_id":"r","device_id":"d","issued_at":42,)"
            R"("grant_id":"g","grant_digest":"gd"})");
  // The digest is taken over canonical bytes, not over the dumped text above, and leaves out the
  // prefix that signing adds.
  EXPECT_EQ(canonical_digest_consume_request(request),
            crypto::sha256_hex(records::canonical_bytes_value(value).value()));
}

}  // namespace consumption_test
}  // namespace
}  // namespace tessaline::terminal_runbook_dispatch
