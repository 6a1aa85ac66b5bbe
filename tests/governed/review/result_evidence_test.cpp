// The result evidence of an earlier step's command over a command review a
// real device key signed: the shape of the evidence, the service's result
// evidence review up to the process receipt check (whose own refusal shows
// that every check before it passed), and the withheld authorizations.
#include "src/governed/review/result_evidence.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/governed/runbook/projections.h"
#include "src/records/canonical_json.h"
#include "tests/governed/review/command_review_fixture.h"
#include "tests/governed/review/evidence_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook_dependencies {
namespace {
namespace result_evidence_test {

using fixture::kObservedAt;
using fixture::kScope;
using test_support::message;

const std::string kRefusal(terminal_runbook::kRunbookSourceRefusal);
// The receipt check answers with this other sentence. The tests use it as a marker: seeing it
// means that the checks before the receipt have passed.
const std::string kSavedRefusal(terminal_runbook::kSavedRunbookAuthorization);

// The service's review of the fixture command; its process receipt is
// empty, so a review that passes its own checks meets the receipt check's
// refusal.
Json evidence_review(const Json& command) {
  // Has exactly seventeen members, which the table of refusals relies on. The proposal id and the
  // digest are copied from the command, so the review must be built from the same command that
  // goes into the evidence.
  return {{"schema_version", 1},
          {"kind", "runbook_result_evidence_review"},
          {"tenant_id", kScope.tenant_id},
          {"workspace_id", kScope.workspace_id},
          {"actor_id", "user-1"},
          {"source", fixture::step_source()},
          {"proposal_id", command["record"]["request"]["diagnostic"]["selection"]["proposal_id"]},
          {"review_digest", command["digest"]},
          {"observed_at", kObservedAt},
          {"grant_packet", Json::object()},
          {"process_receipt", Json::object()},
          {"acceptance", Json::object()},
          {"can_accept", false},
          {"independent_process_witness", false},
          {"procedure_completion_authorized", false},
          {"execution_retry_authorized", false},
          {"dependency_unlock_authorized", false}};
}

Json evidence() {
  const Json command = fixture::command_review();
  // The evidence takes exactly these three members. An empty issuance is enough here because its
  // content does not stop the review before the receipt check.
  return {{"command", command}, {"issuance", Json::object()}, {"review", evidence_review(command)}};
}

std::string accept(const Json& value, std::uint64_t observed_at = kObservedAt) {
  // The devices are an empty object, which is enough as long as the review ends at the receipt
  // check or earlier. The runs that get further use decide() with real devices.
  return message(accept_runbook_result_evidence(value, kScope, "user-1", fixture::step_source(),
                                                fixture::step_context(), Json::object(),
                                                observed_at));
}

TEST(RunbookEvidence, AReviewKeepingItsRulesReachesTheReceiptCheck) {
  EXPECT_EQ(accept(evidence()), kSavedRefusal);
}

TEST(RunbookEvidence, TheReviewMustWithholdEveryAuthority) {
  const auto set = [](const char* member, Json value) {
    // Captures by value, because the closure runs after set() has returned and its parameters are
    // gone.
    return [=](Json& e) { e["review"][member] = value; };
  };
  // A flag must be the value false: null and a missing member are refused like true. The
  // observation time has to match exactly, so one second to either side fails, and the member
  // count is checked in both directions.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> refused = {
      {"can accept", set("can_accept", true)},
      {"an independent witness", set("independent_process_witness", true)},
      {"procedure completion", set("procedure_completion_authorized", true)},
      {"a retry", set("execution_retry_authorized", true)},
      {"a dependency unlock", set("dependency_unlock_authorized", true)},
      {"an unlock of null", set("dependency_unlock_authorized", nullptr)},
      {"observed a second later", set("observed_at", kObservedAt + 1)},
      {"observed a second earlier", set("observed_at", kObservedAt - 1)},
      {"another proposal", set("proposal_id", "1c8f0d2b-3e4a-4b6c-9d7e-8f9a0b1c2d3e")},
      {"another review digest", set("review_digest", std::string(64, '0'))},
      {"another actor", set("actor_id", "user-2")},
      {"another kind", set("kind", "runbook_result_evidence")},
      {"another source",
       set("source", test_support::runbook_source_json(
                         "step-2", fixture::step_source()["source_command_digest"]))},
      {"an eighteenth member", set("extra", false)},
      {"a review without can_accept", [](Json& e) { e["review"].erase("can_accept"); }},
      {"an evidence of four members", [](Json& e) { e["extra"] = nullptr; }},
      {"an evidence without its issuance", [](Json& e) { e.erase("issuance"); }},
  };
  for (const auto& [name, change] : refused) {
    // Starts from fresh evidence, so that a case does not carry over the change of the one before.
    Json changed = evidence();
    change(changed);
    EXPECT_EQ(accept(changed), kRefusal) << name;
  }
  // A number with a fraction has no canonical form: the size check says so.
  Json fraction = evidence();
  // JSON keeps 1.0 as a floating-point number although it equals 1. The canonical form takes
  // integers alone, and the review is measured in that form before its members are compared, so
  // the sentence is the canonical one.
  fraction["review"]["schema_version"] = 1.0;
  EXPECT_EQ(accept(fraction), "Canonical numbers must be safe integers.");
}

TEST(RunbookEvidence, TheIssuanceIsReviewedFirstAndTheReviewIsBounded) {
  // An issuance that happened after the observation is refused before the
  // review is read.
  EXPECT_EQ(accept(evidence(), 1'700'000'299), kRefusal);
  // 98,304 bytes of canonical review are read, one more is not.
  for (const std::size_t size : {98'304u, 98'305u}) {
    Json changed = evidence();
    Json& review = changed["review"];
    // The acceptance is read only after the receipt check, so the bound is
    // the review's own.
    review["acceptance"] = {{"pad", ""}};
    // Measures the review with an empty pad, under a much larger bound so that measuring cannot
    // fail for size. The quotes and the member name are thus already counted, and each added 'x'
    // is one more byte: size - base characters give exactly the wanted size.
    const std::size_t base = terminal_identity::canonical_json_bounded(review, 8'388'608)->size();
    review["acceptance"]["pad"] = std::string(size - base, 'x');
    // At the bound the review goes on to the receipt check; one byte more and the canonical size
    // check answers in its own words.
    EXPECT_EQ(accept(changed), size == 98'304u ? kSavedRefusal : "Canonical value exceeds limit.")
        << size;
  }
}

TEST(RunbookEvidence, WithheldAuthorizationsTable) {
  const Json all_false = {{"independent_process_witness", false},
                          {"procedure_completion_authorized", false},
                          {"execution_retry_authorized", false},
                          {"dependency_unlock_authorized", false}};
  EXPECT_EQ(message(require_withheld_authorizations(all_false)), "ok");
  for (const auto& [name, value] : all_false.items()) {
    // Zero and null are included because a loose truth test would take them for false. The check
    // asks for the boolean itself.
    for (const Json& other : {Json(true), Json(nullptr), Json(0)}) {
      Json changed = all_false;
      changed[name] = other;
      EXPECT_EQ(message(require_withheld_authorizations(changed)), kRefusal) << name << other;
    }
    // Leaving a flag out is not the same as withholding it.
    Json missing = all_false;
    missing.erase(name);
    EXPECT_EQ(message(require_withheld_authorizations(missing)), kRefusal) << name;
  }
}

// The evidence of a command that really ran and its acceptance.
struct AcceptedRun : ::testing::Test {
  fixture::AcceptedEvidence run{fixture::step_source()};

  std::string decide(const Json& value, const Json& devices) const {
    // Observes at the run's own time, which has to be later than the times in its records, and not
    // at the time used by the tests above.
    const Result<bool> accepted = accept_runbook_result_evidence(
        value, kScope, "user-1", fixture::step_source(), fixture::step_context(), devices,
        fixture::kEvidenceObservedAt);
    // Separates three outcomes: an error gives its sentence, while a review without error says
    // whether the run is accepted. The error must be handled first, since there is no value to
    // read then.
    if (!accepted) return accepted.error().message;
    return *accepted ? "accepted" : "not accepted";
  }
  std::string decide(const Json& value) const { return decide(value, run.devices()); }
};

using RunbookEvidenceOfARun = AcceptedRun;

TEST_F(RunbookEvidenceOfARun, TheServicesRecordOfASucceededRunIsAccepted) {
  EXPECT_EQ(decide(run.evidence()), "accepted");
  // A status that is not current is no error, and the key is not looked at.
  for (const char* status : {"stale_source", "unavailable_authority"}) {
    // The record stays that of the succeeded run and just the status around it changes, so "not
    // accepted" comes from the status alone.
    const Json value =
        run.evidence(fixture::AcceptedEvidence::acceptance(run.acceptance_record(), status));
    EXPECT_EQ(decide(value), "not accepted") << status;
    EXPECT_EQ(decide(value, run.devices("revoked")), "not accepted") << status;
  }
  // A current acceptance of a key since revoked is refused.
  EXPECT_EQ(decide(run.evidence(), run.devices("revoked")), kRefusal);
}

TEST_F(RunbookEvidenceOfARun, TheAcceptanceRecordMustStateWhatTheReceiptShows) {
  const std::uint64_t received_at = test_support::kRunbookPreparedAt;
  const auto set = [](const char* member, Json value) {
    return [=](Json& record) { record[member] = value; };
  };
  // The acceptance time may lie from the receipt to the observation, both ends included, and one
  // second outside either end is refused. A delegation id may be given but not be empty, and the
  // reviewer must be someone other than the actor.
  const std::vector<std::tuple<const char*, std::function<void(Json&)>, std::string>> cases = {
      {"accepted when received", set("accepted_at", received_at), "accepted"},
      {"accepted at the observation", set("accepted_at", fixture::kEvidenceObservedAt), "accepted"},
      {"accepted before the receipt", set("accepted_at", received_at - 1), kRefusal},
      {"accepted after the observation", set("accepted_at", fixture::kEvidenceObservedAt + 1),
       kRefusal},
      {"a delegation id", set("delegation_id", "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d"), "accepted"},
      {"an empty delegation id", set("delegation_id", ""), kRefusal},
      {"the actor as reviewer", set("reviewer_id", "user-1"), kRefusal},
      {"reviewer epoch 0", set("reviewer_epoch", 0), kRefusal},
      {"a failed outcome", set("outcome", "failed"), kRefusal},
      {"another observation basis", set("observation_basis", "independent_witness"), kRefusal},
      {"a dependency unlock", set("dependency_unlock_authorized", true), kRefusal},
      {"another receipt digest", set("process_receipt_digest", std::string(64, '0')), kRefusal},
      {"another operation", set("operation_id", "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e"), kRefusal},
      {"a review id in upper case", set("review_id", "7D3A5C9E-1B2F-4A6C-8E0D-2F4B6A8C0E1D"),
       kRefusal},
      {"a twenty-eighth member", set("extra", nullptr), kRefusal},
  };
  for (const auto& [name, change, expected] : cases) {
    Json record = run.acceptance_record();
    change(record);
    // acceptance() seals the changed record again; the accepted cases could not pass otherwise. A
    // refusal is therefore about the member named in the case.
    EXPECT_EQ(decide(run.evidence(fixture::AcceptedEvidence::acceptance(record))), expected)
        << name;
  }
  Json stale = fixture::AcceptedEvidence::acceptance(run.acceptance_record());
  // The reverse case: the record is right and just its digest is wrong.
  stale["digest"] = std::string(64, '0');
  EXPECT_EQ(decide(run.evidence(stale)), kRefusal);
  // The status is compared with its case, so this is an unknown status and an error, unlike the
  // known ones that give "not accepted".
  Json unknown = fixture::AcceptedEvidence::acceptance(run.acceptance_record(), "Current");
  EXPECT_EQ(decide(run.evidence(unknown)), kRefusal);
}

TEST_F(RunbookEvidenceOfARun, TheReceiptAndTheGrantAreVerifiedAgain) {
  Json other_grant = run.evidence();
  // The acceptance is left valid. It does not stand in for the grant packet, whose digest is
  // checked again and refused with the sentence of the receipt check.
  other_grant["review"]["grant_packet"]["digest"] = std::string(64, '0');
  EXPECT_EQ(decide(other_grant), kSavedRefusal);
}

}  // namespace result_evidence_test
}  // namespace
}  // namespace tessaline::terminal_runbook_dependencies
