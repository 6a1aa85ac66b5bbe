// The compensation of a runbook step command: the review's own checks of
// the hosted snapshot (up to the issuance check of the compensated command,
// which a probe command too large for it makes visible), the compensated
// preparation turned back into the plain one, the built request bound to
// the compensation, and the whole compensation request over the step
// fixture.
#include "src/governed/review/compensation_review.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/secret_json.h"
#include "src/governed/runbook/command_request.h"
#include "src/governed/runbook/projections.h"
#include "src/records/canonical_json.h"
#include "tests/governed/runbook/step_fixture.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_source.h"

namespace tessaline::terminal_runbook_compensations {
namespace {
namespace compensation_review_test {

using test_support::digest_of;
using test_support::kRunbookActor;
using test_support::kRunbookScope;
using test_support::kStepObservedAt;
using test_support::message;

// Many different checks answer with this one sentence, so a refusal does not tell which of them
// spoke. The tables below therefore start from input that passes and change one thing per row.
const std::string kRefusal(terminal_runbook::kRunbookSourceRefusal);
// In the snapshot tests this text works as the pass mark: it shows that the checks before the
// compensated command were all met.
const std::string kTooLarge = "Canonical value exceeds limit.";
// Ten seconds after the observation, well inside the 120 s window that the tests probe at its
// edges.
constexpr std::uint64_t kNow = kStepObservedAt + 10;
const std::string kStateDigest(64, '6');
const std::string kSourceConditionsDigest(64, '7');

// The compensating command belongs to step-2 while reference() names step-1; the two must differ,
// since a command may not compensate itself.
Json compensation_source() {
  return test_support::runbook_source_json("step-2");
}

// The tests compare this reference member by member, and its proposal_id is reused to show that a
// new request may not take over the proposal of the compensated command.
Json reference() {
  return {{"source", test_support::runbook_source_json("step-1")},
          {"proposal_id", "1c8f0d2b-3e4a-4b6c-9d7e-8f9a0b1c2d3e"},
          {"review_digest", std::string(64, '1')},
          {"device_id", "2d9a1e3c-4f5b-4c7d-8e8f-9a0b1c2d3e4f"},
          {"grant_id", "3e0b2f4d-5a6c-4d8e-9f9a-0b1c2d3e4f5a"},
          {"grant_digest", std::string(64, '2')},
          {"receipt_digest", std::string(64, '3')},
          {"proof_digest", std::string(64, '4')},
          {"operation_id", "4f1c3a5e-6b7d-4e9f-8a0b-1c2d3e4f5a6b"},
          {"consumption_id", "5a2d4b6f-7c8e-4f0a-9b1c-2d3e4f5a6b7c"},
          {"outcome", "succeeded"}};
}

// A snapshot whose compensated command is larger than the issuance review
// reads: a snapshot that passes every check before it ends with the
// canonical writer's sentence instead of the conditions sentence.
Json probe_snapshot() {
  // Seventeen members, with four under original; the tests add an eighteenth and a fifth to show
  // that extra members are refused. The 70,000 byte pad is what trips the later size limit, while
  // the whole response still stays below 196,608 bytes.
  return {{"schema_version", 1},
          {"kind", "terminal_runbook_compensation_review"},
          {"tenant_id", kRunbookScope.tenant_id},
          {"workspace_id", kRunbookScope.workspace_id},
          {"actor_id", kRunbookActor},
          {"source", compensation_source()},
          {"source_state_digest", kStateDigest},
          {"source_conditions_digest", kSourceConditionsDigest},
          {"compensation", reference()},
          {"original",
           {{"command", {{"pad", std::string(70'000, 'x')}}},
            {"issuance", Json::object()},
            {"grant_packet", Json::object()},
            {"process_receipt", Json::object()}}},
          {"observed_at", kStepObservedAt},
          {"observation_only", true},
          {"independent_process_witness", false},
          {"execution_retry_authorized", false},
          {"dependency_unlock_authorized", false},
          {"dispatch_authorized", false},
          {"rollback_claimed", false}};
}

// Changes to a snapshot go in before this call. A change made afterwards leaves a digest that no
// longer matches, and the refusal would come from that instead of from the rule under test.
Json sealed(const Json& snapshot) {
  return {{"snapshot", snapshot}, {"digest", digest_of(snapshot, 196'608)}};
}

// Returns the error sentence of the review. The source and the source conditions digest are fixed
// on the caller's side, so a row makes them disagree by changing the snapshot.
std::string review(const Json& compensation, std::uint64_t now = kNow,
                   const policy::Scope& scope = kRunbookScope,
                   std::string_view actor = kRunbookActor,
                   std::string_view state_digest = kStateDigest) {
  const Json source = compensation_source();
  // No devices are supplied; the probe ends at the size limit without needing one.
  const Json devices = Json::object();
  return message(review_runbook_compensation({.compensation = compensation,
                                              .scope = scope,
                                              .actor_id = actor,
                                              .source = source,
                                              .source_state_digest = state_digest,
                                              .source_conditions_digest = kSourceConditionsDigest,
                                              .devices = devices,
                                              .now = now}));
}

TEST(RunbookCompensation, TheSnapshotIsCheckedBeforeTheCompensatedCommand) {
  EXPECT_EQ(review(sealed(probe_snapshot())), kTooLarge);
  // An age of exactly 120 s still passes; the first row of the table shows that 121 s does not.
  EXPECT_EQ(review(sealed(probe_snapshot()), kStepObservedAt + 120), kTooLarge);
  // Sets one top-level member, adding it if absent, and seals afterwards, so the digest is right
  // and only that member can cause the refusal.
  const auto with = [](const char* member, Json value) {
    Json snapshot = probe_snapshot();
    snapshot[member] = std::move(value);
    return sealed(snapshot);
  };
  Json without_rollback = probe_snapshot();
  without_rollback.erase("rollback_claimed");
  // The original command names step-2, the very source that is being compensated for, which makes
  // the command a compensation of itself.
  Json same_command = probe_snapshot();
  same_command["original"]["command"] = {
      {"record", {{"request", {{"source", compensation_source()}}}}}};
  // Here the snapshot stays valid and only the digest beside it is wrong.
  Json stale_digest = sealed(probe_snapshot());
  stale_digest["digest"] = std::string(64, '0');
  // Each row holds a name, the response and the time of the review; only the first two rows move
  // the time.
  const std::vector<std::tuple<const char*, Json, std::uint64_t>> refused = {
      {"observed 121 s before now", sealed(probe_snapshot()), kStepObservedAt + 121},
      {"observed after now", sealed(probe_snapshot()), kStepObservedAt - 1},
      {"an eighteenth member", with("extra", false), kNow},
      {"no rollback_claimed", sealed(without_rollback), kNow},
      {"rollback claimed", with("rollback_claimed", true), kNow},
      {"dispatch authorized", with("dispatch_authorized", true), kNow},
      {"an independent witness", with("independent_process_witness", true), kNow},
      {"not observation only", with("observation_only", false), kNow},
      {"another actor", with("actor_id", "user-2"), kNow},
      {"another source", with("source", test_support::runbook_source_json("step-3")), kNow},
      {"other source conditions", with("source_conditions_digest", std::string(64, '8')), kNow},
      {"a digest of another snapshot", stale_digest, kNow},
      {"an original of five members",
       [] {
         // The helper above reaches top-level members only, so this nested one is added by hand
         // before sealing.
         Json snapshot = probe_snapshot();
         snapshot["original"]["extra"] = nullptr;
         return sealed(snapshot);
       }(),
       kNow},
      {"a compensation of its own command", sealed(same_command), kNow},
  };
  for (const auto& [name, compensation, now] : refused)
    EXPECT_EQ(review(compensation, now), kRefusal) << name;
  // A number with a fraction never reaches the checks: the review has no
  // canonical form.
  EXPECT_EQ(review(with("schema_version", 1.0)), "Canonical numbers must be safe integers.");
}

// Each call spoils one argument and leaves the sealed response valid. A bad scope has a sentence
// of its own; the actor, the digest and the time share the common refusal.
TEST(RunbookCompensation, TheInputsAndTheSizeAreCheckedFirst) {
  const Json compensation = sealed(probe_snapshot());
  EXPECT_EQ(review(compensation, kNow, {"tenant a", "workspace-1"}), "Invalid terminal scope.");
  EXPECT_EQ(review(compensation, kNow, kRunbookScope, "user/1"), kRefusal);
  // The digest has the right length but uppercase hex digits.
  EXPECT_EQ(review(compensation, kNow, kRunbookScope, kRunbookActor, std::string(64, 'E')),
            kRefusal);
  // This is 2^53, one more than 9,007,199,254,740,991, the largest safe integer.
  EXPECT_EQ(review(compensation, 9'007'199'254'740'992ULL), kRefusal);
  // 196,608 bytes of canonical JSON are read; one more is not.
  for (const std::size_t size : {196'608u, 196'609u}) {
    Json snapshot = probe_snapshot();
    Json response = sealed(snapshot);
    // Measured with a limit of 8 MiB, far above the one under test, so that the oversized response
    // can be measured too.
    const std::size_t base = terminal_identity::canonical_json_bounded(response, 8'388'608)->size();
    // Points into snapshot, not into response, which holds its own copy; that is why response is
    // built anew after the padding.
    std::string& pad = snapshot["original"]["command"]["pad"].get_ref<std::string&>();
    // Each x takes one byte in canonical JSON, so size - base more of them land exactly on size.
    // The subtraction is unsigned and needs a base no larger than size.
    pad.append(size - base, 'x');
    // The zero digest is as long as the real one, so the size is unaffected. It is wrong on
    // purpose: with a matching digest the response of 196,608 bytes would pass on to the command
    // check and end in the too large sentence as well, and the two sizes would look alike.
    response = {{"snapshot", snapshot}, {"digest", std::string(64, '0')}};
    ASSERT_EQ(terminal_identity::canonical_json_bounded(response, 8'388'608)->size(), size);
    EXPECT_EQ(review(response), size == 196'608 ? kRefusal : kTooLarge) << size;
  }
}

// The members are given by position, and the first three are all digests, so a swap would still
// compile. The first is the conditions digest of the compensation, all nines, the second that of
// the source, all sevens.
CompensationReview accepted_review() {
  return {std::string(64, '9'), kSourceConditionsDigest, kStateDigest, compensation_source(),
          reference(),          kStepObservedAt};
}

// Fourteen members: the thirteen of a plain preparation and the compensation. Its
// conditions_digest is the one of the compensation, equal to the first member of
// accepted_review().
Json compensated_preparation() {
  return {{"schema_version", 2},
          {"tenant_id", kRunbookScope.tenant_id},
          {"workspace_id", kRunbookScope.workspace_id},
          {"actor_id", kRunbookActor},
          {"source", compensation_source()},
          {"source_ids", {"src-1"}},
          {"source_command_json", test_support::kStepCommand},
          {"literal", "VAREX_REVIEW_OK"},
          {"source_state_digest", kStateDigest},
          {"conditions_digest", std::string(64, '9')},
          {"observed_at", kStepObservedAt},
          {"approval_available", false},
          {"dispatch_authorized", false},
          {"compensation", reference()}};
}

// Going back to the plain form drops one of fourteen members, lowers schema_version from 2 to 1
// and replaces the digest of nines by the source's own digest of sevens.
TEST(RunbookCompensation, TheCompensatedPreparationBecomesThePlainOne) {
  const Result<Json> plain = serialize_runbook_compensation(
      accepted_review(), compensated_preparation(), compensation_source(), kNow);
  ASSERT_TRUE(plain) << message(plain);
  EXPECT_EQ(plain->size(), 13u);
  EXPECT_FALSE(plain->contains("compensation"));
  EXPECT_EQ((*plain)["schema_version"], 1);
  EXPECT_EQ((*plain)["conditions_digest"], kSourceConditionsDigest);

  // A preparation has no digest around it, so unlike a snapshot it needs no sealing after a
  // change.
  const auto prep = [](const char* member, Json value) {
    Json p = compensated_preparation();
    p[member] = std::move(value);
    return p;
  };
  // Filled from the last member to the first. Since this is accepted, the reference has to be
  // compared by names and values and not by the order of its members.
  Json reordered_reference = Json::object();
  const Json ref = reference();
  for (auto it = ref.rbegin(); it != ref.rend(); ++it) reordered_reference[it.key()] = it.value();
  // The last column is the expected message, where "ok" stands for success; the accepted rows mark
  // the edge of the window and the freedom of member order.
  const std::vector<std::tuple<const char*, Json, std::uint64_t, std::string>> cases = {
      {"observed exactly 120 s before", compensated_preparation(), kStepObservedAt + 120, "ok"},
      {"the reference in another member order", prep("compensation", reordered_reference), kNow,
       "ok"},
      {"observed 121 s before", compensated_preparation(), kStepObservedAt + 121, kRefusal},
      {"before the observation", compensated_preparation(), kStepObservedAt - 1, kRefusal},
      {"schema_version 1", prep("schema_version", 1), kNow, kRefusal},
      {"the source conditions digest", prep("conditions_digest", kSourceConditionsDigest), kNow,
       kRefusal},
      {"a fifteenth member", prep("extra", 1), kNow, kRefusal},
      {"another reference outcome",
       prep("compensation",
            [] {
              // Still a well-formed reference, but no longer the one the accepted review holds,
              // which says "succeeded".
              Json r = reference();
              r["outcome"] = "failed";
              return r;
            }()),
       kNow, kRefusal},
  };
  for (const auto& [name, preparation, now, expected] : cases)
    EXPECT_EQ(message(serialize_runbook_compensation(accepted_review(), preparation,
                                                     compensation_source(), now)),
              expected)
        << name;
}

TEST(RunbookCompensation, TheBuiltRequestIsBoundOnlyWhenEveryCheckPasses) {
  // A plain version 1 request that carries the source's conditions digest and a proposal_id
  // different from the one in reference().
  const Json built = {
      {"schema_version", 1},
      {"kind", "terminal_runbook_command_request"},
      {"tenant_id", kRunbookScope.tenant_id},
      {"workspace_id", kRunbookScope.workspace_id},
      {"source", compensation_source()},
      {"source_state_digest", kStateDigest},
      {"conditions_digest", kSourceConditionsDigest},
      {"conditions_observed_at", kStepObservedAt},
      {"diagnostic", {{"selection", {{"proposal_id", "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d"}}}}}};
  // Binding edits the request in place, so it works on a copy and built stays plain for the rows
  // below.
  Json request = built;
  ASSERT_EQ(message(build_runbook_compensation_source(accepted_review(), request, kNow)), "ok");
  EXPECT_EQ(request["schema_version"], 2);
  EXPECT_EQ(request["conditions_digest"], std::string(64, '9'));
  EXPECT_EQ(request["compensation"], reference());
  // The compensation is appended behind the existing members; the check relies on Json keeping
  // insertion order.
  EXPECT_EQ(std::prev(request.end()).key(), "compensation");

  // A change gets the time by reference too, so the last row can age the review and leave the
  // request alone.
  const std::vector<std::pair<const char*, std::function<void(Json&, std::uint64_t&)>>> refused = {
      {"the compensated command's proposal",
       [](Json& r, std::uint64_t&) {
         // Takes the proposal of the command being compensated, whereas a compensation needs a
         // proposal of its own.
         r["diagnostic"]["selection"]["proposal_id"] = reference()["proposal_id"];
       }},
      {"already version 2", [](Json& r, std::uint64_t&) { r["schema_version"] = 2; }},
      {"another source conditions digest",
       [](Json& r, std::uint64_t&) { r["conditions_digest"] = std::string(64, '0'); }},
      {"a review 121 s old", [](Json&, std::uint64_t& now) { now = kStepObservedAt + 121; }},
  };
  for (const auto& [name, change] : refused) {
    Json changed = built;
    std::uint64_t now = kNow;
    change(changed, now);
    // Taken after the change and before the call, so the comparison below proves that a refused
    // request is left as it was, with no version or digest half rewritten.
    const Json before = changed;
    EXPECT_EQ(message(build_runbook_compensation_source(accepted_review(), changed, now)), kRefusal)
        << name;
    EXPECT_EQ(changed, before) << name;
  }
}

TEST(RunbookCompensation, TheCompensationRequestIsVersionTwoAndSignedSo) {
  const Json entry = test_support::step_revision();
  const Json source = test_support::step_source(entry);
  const Json snapshot = test_support::step_conditions_snapshot(entry);
  const Json conditions = test_support::conditions_response(snapshot);
  // Computed from the entry and the snapshot instead of a fixed pattern, because this test goes
  // through the whole request builder, which also gets the conditions themselves.
  const std::string source_conditions =
      test_support::procedure_conditions_digest(entry, snapshot, "step-1");
  CompensationReview accepted{
      std::string(64, '9'), source_conditions, test_support::source_state_digest(entry), source,
      reference(),          kStepObservedAt};
  // Starts as a plain preparation with the compensation's digest of nines; the next two lines turn
  // it into the version 2 form.
  Json preparation = test_support::step_preparation(entry, source, std::string(64, '9'));
  preparation["schema_version"] = 2;
  preparation["compensation"] = reference();
  const terminal_runbook::Selection selection = test_support::step_selection(source);
  const Json target = test_support::step_session_target();
  const Json policies = test_support::step_policies();
  // Only the review and the preparation vary between calls, so a refusal below comes from how
  // those two fit together.
  const auto build = [&](const CompensationReview* with, const Json& prep) {
    return build_runbook_command_request(
        {.scope = kRunbookScope,
         .actor_id = kRunbookActor,
         .device_id = test_support::kStepDevice,
         .session_id = test_support::kStepSession,
         .selection = selection,
         .revision_entry = entry,
         .preparation = prep,
         .conditions = conditions,
         .session_target = target,
         .policies = policies,
         .executable_digest = test_support::kPrintfExecutableDigest,
         .now = kNow,
         .dependency_review = nullptr,
         .random = system_random()},
        with);
  };
  const Result<Json> request = build(&accepted, preparation);
  ASSERT_TRUE(request) << message(request);
  EXPECT_EQ((*request)["schema_version"], 2);
  EXPECT_EQ((*request)["conditions_digest"], std::string(64, '9'));
  // This is the text a device signs. Its first line names version 2, so a signature over it cannot
  // also stand for a version 1 text.
  const Result<std::string> text = terminal_runbook::runbook_command_request_record(*request);
  ASSERT_TRUE(text) << message(text);
  EXPECT_TRUE(text->starts_with("varex-runbook-command-request-v2\n"));

  // Without a review the compensated preparation is no plain one.
  EXPECT_EQ(message(build(nullptr, preparation)), kRefusal);
  // With the source's own conditions digest and no compensation this one is accepted without a
  // review, but refused once a review is passed. Review and compensated preparation have to come
  // together.
  const Json plain = test_support::step_preparation(entry, source, source_conditions);
  EXPECT_EQ(message(build(nullptr, plain)), "ok");
  EXPECT_EQ(message(build(&accepted, plain)), kRefusal);
}

TEST(RunbookCompensation, WipingAValueZeroesAndEmptiesEveryText) {
  // The first text is long enough to need heap storage, the second short enough for the string's
  // internal buffer in common libraries, so both kinds of storage are wiped, at two depths.
  Json value = {{"a", {"first text that outgrows the small buffer", {{"b", "second"}}}}, {"c", 1}};
  // These references stay usable only because wiping keeps the array and object nodes in place.
  std::string& first = value["a"][0].get_ref<std::string&>();
  std::string& second = value["a"][1]["b"].get_ref<std::string&>();
  const char* first_bytes = first.data();
  // Noted before the wipe, since the check covers the whole capacity and not just the length of
  // the text; bytes behind the end could hold older content.
  const std::size_t first_capacity = first.capacity();
  const char* second_bytes = second.data();
  const std::size_t second_capacity = second.capacity();
  wipe_json_value(value);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  // An unchanged address shows that the buffer was neither released nor replaced, so the loops
  // below read the storage that held the text.
  EXPECT_EQ(first.data(), first_bytes);
  for (std::size_t i = 0; i < first_capacity; ++i) EXPECT_EQ(first_bytes[i], '\0') << i;
  for (std::size_t i = 0; i < second_capacity; ++i) EXPECT_EQ(second_bytes[i], '\0') << i;
  // Numbers, member names and the nesting survive; only the contents of string values go.
  EXPECT_EQ(value["c"], 1);
  EXPECT_TRUE(value.contains("a") && value["a"][1].contains("b"));
}

}  // namespace compensation_review_test
}  // namespace
}  // namespace tessaline::terminal_runbook_compensations
