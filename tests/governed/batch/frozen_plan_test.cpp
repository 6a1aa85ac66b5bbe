// The frozen plan's success gate and the batch request signing text, from
// the JSON object built at preparation and from the stored record.
#include "src/governed/batch/frozen_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/crypto.h"
#include "common/uuid.h"
#include "src/governed/runbook/printf_profile.h"
#include "src/records/canonical_bytes.h"
#include "tests/review/review_values.h"
#include "tests/support/batch_plan.h"
#include "tests/support/printf_review.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_batch {
namespace {
namespace frozen_plan_test {

namespace batch = policy::batch;

using test_support::numbered_uuid;

// Checks how a batch request is frozen from reviewed proposals: the output digest each target must
// reach, the accepted source, the session targets, the stages, and the text that is finally
// signed. The first tests call these steps one at a time on small hand-written JSON. The last two
// run build_frozen_batch_request() over whole inputs from printf_inputs(), once to a finished plan
// and then through a table of refusals. Each refusal case starts from valid values and damages
// them, so the sentence returned shows which check stopped it.
std::string uuid(int n) {
  return numbered_uuid(n);
}

// Id and time are fixed, so the signing text is the same on each call and can be compared between
// the object and the record.
BatchRequest sample_request() {
  return {1, std::string(kBatchRequestKind), uuid(0xe), 1'700'000'000,
          test_support::three_target_plan(2)};
}

// The request object as preparation inserts its members.
Json prepared_object(const BatchRequest& request) {
  // Members go in with schema_version first, while the canonical text starts with issued_at. The
  // signing test therefore proves sorting and not just copying.
  Json object = Json::object();
  object["schema_version"] = request.schema_version;
  object["kind"] = request.kind;
  object["request_id"] = request.request_id;
  object["issued_at"] = request.issued_at;
  object["plan"] = batch::to_json(request.plan);
  return object;
}

TEST(FrozenBatchPlan, SuccessGateOfALiteral) {
  // The literal is counted and hashed without a line end: VAREX_REVIEW_OK is 15 bytes, so output
  // with a trailing line feed would have 16 and another digest. Standard error must be empty and
  // the capture complete.
  const Json gate = diagnostic_success_gate("VAREX_REVIEW_OK");
  EXPECT_EQ(gate.dump(), std::string(R"({"stdout_digest":")") +
                             crypto::sha256_hex("VAREX_REVIEW_OK") + R"(","stderr_digest":")" +
                             crypto::sha256_hex("") +
                             R"(","stdout_bytes":15,"stderr_bytes":0,"incomplete":false})");
  EXPECT_EQ(crypto::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto digest = diagnostic_success_gate_digest("VAREX_REVIEW_OK");
  ASSERT_TRUE(digest);
  // The digest covers the gate's canonical bytes, not the dump compared above, so the order in
  // which the gate inserts its members has no effect on it.
  EXPECT_EQ(*digest, crypto::sha256_hex(*records::canonical_bytes_value(gate)));
  // The same literal gives every target the same expected output digest;
  // each literal its own.
  EXPECT_EQ(diagnostic_success_gate_digest("VAREX_REVIEW_OK"), digest);
  EXPECT_NE(diagnostic_success_gate_digest("Varex Works"), digest);
  EXPECT_EQ(diagnostic_success_gate("Varex Works")["stdout_bytes"], 11);
}

TEST(FrozenBatchPlan, SigningTextIsTagLineFeedAndSortedCanonicalJson) {
  // One request takes both routes, as the object built at preparation and as the stored record.
  // They must agree to the byte, or a signature made over one would not verify over the other.
  const BatchRequest request = sample_request();
  const auto from_object = batch_request_signing_text(prepared_object(request));
  const auto from_record = frozen_batch_signing_text(request);
  ASSERT_TRUE(from_object);
  ASSERT_TRUE(from_record);
  EXPECT_EQ(*from_object, *from_record);
  // The tag is 31 characters and the line feed makes 32. Being longer than that guarantees a body
  // for the substr() calls that follow.
  ASSERT_GT(from_object->size(), 32u);
  EXPECT_EQ(from_object->substr(0, 32), "varex-terminal-batch-request-v1\n");
  const std::string body = from_object->substr(32);
  EXPECT_EQ(body, *canonical_bytes_batch_request(request));
  // Top-level keys in bytewise order.
  std::vector<std::size_t> at;
  for (const char* key :
       {"\"issued_at\":", "\"kind\":", "\"plan\":", "\"request_id\":", "\"schema_version\":1}"})
    at.push_back(body.find(key));
  // Position 1 is directly behind the opening brace, so issued_at is the very first key.
  EXPECT_EQ(at[0], 1u);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << i;
  // The searched text is 19 characters long. Finding it 19 from the end shows that schema_version
  // closes the object, which the ascending positions alone would not show.
  EXPECT_EQ(body.rfind("\"schema_version\":1}"), body.size() - 19);
}

TEST(FrozenBatchPlan, SigningTextRefusesValuesWithoutCanonicalForm) {
  BatchRequest request = sample_request();
  // Integers stop at 2^53 - 1, the largest value up to which a double holds each integer exactly.
  // The last check of this test accepts that value, so the limit is pinned from both sides.
  request.issued_at = 9'007'199'254'740'992;  // 2^53
  // The record and the object route refuse the same value with different sentences, which tells a
  // caller which route failed.
  EXPECT_EQ(frozen_batch_signing_text(request).error().message, kInvalidFrozenBatchEncoding);
  EXPECT_EQ(batch_request_signing_text(prepared_object(request)).error().message,
            kInvalidBatchEncoding);
  Json object = prepared_object(sample_request());
  // A fraction has no canonical form here either, even nested inside the plan and small in value.
  object["plan"]["concurrency"] = 1.5;
  EXPECT_EQ(batch_request_signing_text(object).error().message, kInvalidBatchEncoding);
  request.issued_at = 9'007'199'254'740'991;
  EXPECT_TRUE(frozen_batch_signing_text(request));
}

// The hand-written sources and session targets below repeat this scope and revision id; changing
// either constant alone makes the valid cases fail.
const policy::Scope kScope{"t", "w"};
const std::string kRevisionId = "00000000-0000-4000-8000-00000000aaaa";

// Builds a source that reads_accepted_source() takes, with assets a0, a1 and so on: for i = 12,
// one 'a' is inserted before "12" to give a12. The member named other stands for content the
// reader must ignore.
Json accepted_source(std::size_t facts) {
  Json list = Json::array();
  for (std::size_t i = 0; i < facts; ++i)
    list.push_back({{"tenant_id", "t"},
                    {"workspace_id", "w"},
                    {"asset_id", std::to_string(i).insert(0, 1, 'a')}});
  return {
      {"revision",
       {{"tenant_id", "t"}, {"workspace_id", "w"}, {"revision_id", kRevisionId}, {"facts", list}}},
      {"other", 1}};
}

// Folds success and refusal into one string, so a table row needs a single expected text for both.
std::string source_refusal(const Json& source, std::vector<std::string> exclusions = {}) {
  const auto read = read_accepted_source(kScope, source, exclusions);
  return read ? std::string("accepted") : read.error().message;
}

TEST(FrozenBatchPlan, AcceptedSourceRefusalsInOrder) {
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* name;
    // May be null, for a row whose only change is its exclusions; the loop tests it before
    // calling.
    Edit edit;
    std::vector<std::string> exclusions;
    std::string outcome;
  };
  // The limit is 1,024 facts, and excluding a1023 in that row shows that the last one is really
  // read. An empty list is accepted while an absent one is refused. The revision id must be lower
  // case, and a single bad fact, here the second of three, refuses the whole source.
  const Case cases[] = {
      {"1,024 facts", [](Json& s) { s = accepted_source(1'024); }, {"a1023"}, "accepted"},
      {"1,025 facts",
       [](Json& s) { s = accepted_source(1'025); },
       {},
       "Accepted facts unavailable."},
      {"no facts member",
       [](Json& s) { s["revision"].erase("facts"); },
       {},
       "Accepted facts unavailable."},
      {"other workspace",
       [](Json& s) { s["revision"]["workspace_id"] = "x"; },
       {},
       "A current accepted source revision is required."},
      {"revision id upper case",
       [](Json& s) { s["revision"]["revision_id"] = "00000000-0000-4000-8000-00000000AAAA"; },
       {},
       "A current accepted source revision is required."},
      {"no revision",
       [](Json& s) { s.erase("revision"); },
       {},
       "A current accepted source revision is required."},
      {"fact of another tenant",
       [](Json& s) { s["revision"]["facts"][1]["tenant_id"] = "x"; },
       {},
       "Accepted source scope changed."},
      {"fact asset not an identifier",
       [](Json& s) { s["revision"]["facts"][1]["asset_id"] = "a b"; },
       {},
       "Accepted source scope changed."},
      {"exclusion outside the facts",
       nullptr,
       {"a0", "elsewhere"},
       "An excluded asset is not in the accepted source."},
      {"empty facts, no exclusions",
       [](Json& s) { s["revision"]["facts"] = Json::array(); },
       {},
       "accepted"},
  };
  for (const Case& c : cases) {
    // Edits change the source in place, so each row gets a fresh one with assets a0 to a2.
    Json source = accepted_source(3);
    if (c.edit) c.edit(source);
    EXPECT_EQ(source_refusal(source, c.exclusions), c.outcome) << c.name;
  }
  const auto read = read_accepted_source(kScope, accepted_source(3), std::vector<std::string>{});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision_id, kRevisionId);
  EXPECT_EQ(read->assets, (std::set<std::string, std::less<>>{"a0", "a1", "a2"}));
}

// Moves the shared sample record onto this file's revision and asset a1, then reads it through the
// record reader. The digest is 64 letters e and not computed from the record, so it suits only
// checks that do not recompute it.
review::Entry reviewed_entry() {
  Json record = review::sample::record_value();
  record["target"]["accepted_revision_id"] = kRevisionId;
  record["target"]["asset_id"] = "a1";
  Json entry = {{"record", record},
                {"digest", std::string(64, 'e')},
                {"status", "reviewed"},
                {"approval_available", false},
                {"dispatch_authorized", false}};
  return records::read_json_value<review::Entry>(entry).value();
}

// Holds two halves that are read separately: check_session_target() compares binding with the
// review and the context, and read_session_accepted_target() reads target. The ids must equal
// those in the sample record, and the extra member must not disturb either reader.
Json session_target() {
  return {{"status", "current"},
          {"binding",
           {{"tenant_id", "t"},
            {"workspace_id", "w"},
            {"owner_id", "u"},
            {"device_id", "d"},
            {"session_id", "s"},
            {"binding_id", "b"},
            {"accepted_revision_id", kRevisionId},
            {"asset_id", "a1"},
            {"endpoint", "ssh://h"},
            {"generation", 4}}},
          {"target",
           {{"scope", {{"tenant_id", "t"}, {"workspace_id", "w"}}},
            {"revision_id", kRevisionId},
            {"asset_id", "a1"},
            {"endpoint", "ssh://h"},
            {"accepted", true},
            {"classification", "internal"}}},
          {"ignored", true}};
}

TEST(FrozenBatchPlan, SessionTargetMustStillBeTheReviewedOne) {
  const review::Entry entry = reviewed_entry();
  // The context carries what is common to the whole batch: scope, requester u, device d, the
  // accepted assets, and the timeout and policy taken from the first review.
  const FrozenPlanContext context{kScope, "u", "d",
                                  read_accepted_source(kScope, accepted_source(3), {}).value(),
                                  batch_review_terms(entry).value()};
  const auto generation = check_session_target(context, entry, session_target());
  ASSERT_TRUE(generation) << generation.error().message;
  // On success the check hands back the binding's generation, which later goes into the plan as
  // target_generation.
  EXPECT_EQ(*generation, 4u);

  using Edit = std::function<void(Json&)>;
  // Each row changes or removes one thing. A generation must be a whole JSON number from 1 to 2^53
  // - 1, so 0, -4, 4.5, 2^53 and the text "4" are all refused, with the same sentence as a stale
  // or foreign binding.
  const std::pair<const char*, Edit> refused[] = {
      {"status stale", [](Json& s) { s["status"] = "stale"; }},
      {"another owner", [](Json& s) { s["binding"]["owner_id"] = "v"; }},
      {"another session", [](Json& s) { s["binding"]["session_id"] = "s2"; }},
      {"another accepted revision",
       [](Json& s) { s["binding"]["accepted_revision_id"] = std::string(36, '0'); }},
      {"asset not accepted", [](Json& s) { s["binding"]["asset_id"] = "a9"; }},
      {"another endpoint", [](Json& s) { s["binding"]["endpoint"] = "ssh://other"; }},
      {"generation 0", [](Json& s) { s["binding"]["generation"] = 0; }},
      {"generation negative", [](Json& s) { s["binding"]["generation"] = -4; }},
      {"generation fractional", [](Json& s) { s["binding"]["generation"] = 4.5; }},
      {"generation 2^53", [](Json& s) { s["binding"]["generation"] = 9'007'199'254'740'992ull; }},
      {"generation a text", [](Json& s) { s["binding"]["generation"] = "4"; }},
      {"no binding", [](Json& s) { s.erase("binding"); }},
  };
  for (const auto& [name, edit] : refused) {
    // A new copy per row keeps an earlier edit from causing a later refusal.
    Json target = session_target();
    edit(target);
    const auto checked = check_session_target(context, entry, target);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message, kSourceOrBindingChanged) << name;
  }
  // The largest generation still accepted, one below the refused 2^53.
  Json largest = session_target();
  largest["binding"]["generation"] = 9'007'199'254'740'991ull;
  EXPECT_TRUE(check_session_target(context, entry, largest));

  // Reviews that do not share the first review's timeout or policy.
  review::Entry other = entry;
  // The context still holds the terms of entry, so a review with another timeout fails although
  // its session target is current.
  other.record.proposal.timeout_seconds = 29;
  EXPECT_EQ(check_session_target(context, other, session_target()).error().message,
            kSourceOrBindingChanged);
  // Puts the timeout back, so that the policy is the only difference left.
  other = entry;
  other.record.policy.generation = 4;
  EXPECT_EQ(check_session_target(context, other, session_target()).error().message,
            kSourceOrBindingChanged);
  // A generation that is out of range is not compared at all: the policy reference itself is
  // invalid and gets its own sentence. The value 4 above was valid but different, hence the other
  // refusal.
  other.record.policy.generation = 9'007'199'254'740'992ull;
  EXPECT_EQ(check_session_target(context, other, session_target()).error().message,
            "Invalid policy reference.");
  // Reading the terms refuses such a policy too, so it could not become the batch's common terms
  // through a first review.
  EXPECT_EQ(batch_review_terms(other).error().message, "Invalid policy reference.");
}

TEST(FrozenBatchPlan, AcceptedTargetStagesAndPlanTarget) {
  const auto target = read_session_accepted_target(session_target());
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->asset_id, "a1");
  Json broken = session_target();
  // The accepted flag has to be present; its absence is an unreadable target, not a false one.
  broken["target"].erase("accepted");
  EXPECT_EQ(read_session_accepted_target(broken).error().message, "Invalid accepted target.");

  // Three with small batch 1: one per stage; four with small batch 2: 0, 1, 1, 2.
  EXPECT_EQ((std::vector<int>{batch_target_stage(0, 1), batch_target_stage(1, 1),
                              batch_target_stage(2, 1)}),
            (std::vector<int>{0, 1, 2}));
  // Index 0 is alone in stage 0, indices 1 up to the small batch size form stage 1, and everything
  // later is stage 2. With size 2, index 2 is still inside (2 <= 2) and index 3 is the first of
  // the remainder.
  EXPECT_EQ((std::vector<int>{batch_target_stage(0, 2), batch_target_stage(1, 2),
                              batch_target_stage(2, 2), batch_target_stage(3, 2)}),
            (std::vector<int>{0, 1, 1, 2}));

  const review::Entry entry = reviewed_entry();
  // Generation, output digest and stage are the caller's; the rest is copied from the entry. The
  // letter g is no hex digit, so passing it through shows that the digest is not validated at this
  // step.
  const batch::Target built = frozen_batch_target(entry, 4, std::string(64, 'g'), 1);
  // The asset id serves as target_id as well. The comparison is on the dumped text, so the order
  // of the members counts too.
  std::string expected = R"({"target_id":"a1","asset_id":"a1","session_id":"s","binding_id":"b",)";
  expected.append(R"("accepted_revision_id":")").append(kRevisionId);
  expected.append(R"(","target_generation":4,"proposal_id":"p","revision":2,"review_digest":")");
  expected.append(64, 'e').append(R"(","command_digest":"cmd","expected_output_digest":")");
  expected.append(64, 'g').append(R"(","stage":1})");
  EXPECT_EQ(batch::to_json(built).dump(), expected);
}

// Reviews of the printf-literal profile on targets of their own, their
// current session targets and the accepted source that holds their assets.
const policy::Scope kPrintfScope{"tenant-a", "workspace-1"};

review::Entry printf_entry(int i) {
  review::Entry entry = test_support::printf_review_entry();
  review::Proposal& proposal = entry.record.proposal;
  review::ReviewTarget& target = entry.record.target;
  // Ids come from separate blocks, so no two reviews or kinds of id collide: review 2 gets 0x402
  // for the proposal, 0x102 for the session and 0x202 for the binding.
  proposal.proposal_id = numbered_uuid(0x400 + i);
  proposal.session_id = numbered_uuid(0x100 + i);
  target.asset_id = "asset-" + std::to_string(i);
  target.binding_id = numbered_uuid(0x200 + i);
  // The proposal names its target by binding id and asset, so both must follow the target's new
  // values.
  proposal.target_revision_id = target.binding_id;
  proposal.targets = {target.asset_id};
  // Has to come last: sealing covers the fields set above, and a later edit would leave the entry
  // out of step with its digest.
  test_support::reseal_review(entry);
  return entry;
}

// Ids are taken from the entry, so the pair agrees for any review, including one edited after
// printf_entry(). Here the target's revision_id is the binding id, unlike in session_target(),
// where it is the accepted revision.
Json printf_session_target(const review::Entry& entry) {
  const review::ReviewTarget& target = entry.record.target;
  return {{"status", "current"},
          {"binding",
           {{"tenant_id", "tenant-a"},
            {"workspace_id", "workspace-1"},
            {"owner_id", "user-1"},
            {"device_id", entry.record.proposal.device_id},
            {"session_id", entry.record.proposal.session_id},
            {"binding_id", target.binding_id},
            {"accepted_revision_id", target.accepted_revision_id},
            {"asset_id", target.asset_id},
            {"endpoint", target.endpoint},
            {"generation", 3}}},
          {"target",
           {{"scope", {{"tenant_id", "tenant-a"}, {"workspace_id", "workspace-1"}}},
            {"revision_id", target.binding_id},
            {"asset_id", target.asset_id},
            {"endpoint", target.endpoint},
            {"accepted", true},
            {"classification", "internal"}}}};
}

// Assembles inputs that the builder accepts when the sizes are in range. selection.proposals,
// entries and session_targets run in parallel: index i in each belongs to the same review, and a
// test that changes one list has to change the others. count must be at least 1, because the
// accepted revision is read from the first entry.
FrozenBatchInputs printf_inputs(int count, std::size_t small_batch_size) {
  FrozenBatchInputs inputs;
  inputs.scope = kPrintfScope;
  inputs.requester_id = "user-1";
  inputs.selection.schema_version = 1;
  inputs.selection.batch_id = numbered_uuid(0xb);
  inputs.selection.small_batch_size = small_batch_size;
  inputs.selection.concurrency = 2;
  inputs.selection.stage_timeout_seconds = 60;
  inputs.selection.exclusions = {"spare"};
  Json facts = Json::array();
  for (int i = 0; i < count; ++i) {
    review::Entry entry = printf_entry(i);
    // The reference and the session target are read from the entry before it is moved into the
    // list at the end of the loop.
    inputs.selection.proposals.push_back(
        {entry.record.proposal.proposal_id, entry.record.proposal.revision, entry.digest});
    inputs.session_targets.push_back(printf_session_target(entry));
    facts.push_back({{"tenant_id", "tenant-a"},
                     {"workspace_id", "workspace-1"},
                     {"asset_id", "asset-" + std::to_string(i)}});
    inputs.device_id = entry.record.proposal.device_id;
    inputs.entries.push_back(std::move(entry));
  }
  // One accepted asset more than there are reviews: with count 4 the source has five facts, and
  // the spare one is covered by the exclusion. An exclusion has to be in the source but not among
  // the selected assets.
  facts.push_back(
      {{"tenant_id", "tenant-a"}, {"workspace_id", "workspace-1"}, {"asset_id", "spare"}});
  inputs.accepted_source = {
      {"revision",
       {{"tenant_id", "tenant-a"},
        {"workspace_id", "workspace-1"},
        {"revision_id", inputs.entries.front().record.target.accepted_revision_id},
        {"facts", facts}}}};
  inputs.executable_digest = std::string(test_support::kPrintfExecutableDigest);
  inputs.issued_at = 1'700'000'000;
  return inputs;
}

TEST(FrozenBatchPlan, RequestFromFourReviewsInThreeStages) {
  // Four reviews with a small batch of 2 give one, two and one target in the three stages.
  const FrozenBatchInputs inputs = printf_inputs(4, 2);
  const auto request = build_frozen_batch_request(inputs);
  ASSERT_TRUE(request) << request.error().message;
  std::vector<std::string> order;
  for (const auto& [key, value] : request->items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"schema_version", "kind", "request_id", "issued_at",
                                             "plan"}));
  EXPECT_TRUE(uuid::is_canonical_uuid((*request)["request_id"].get<std::string>()));
  EXPECT_EQ((*request)["kind"], "terminal_batch_request");
  EXPECT_EQ((*request)["issued_at"], 1'700'000'000);
  // Reading the plan back through the record reader shows that what the builder wrote is a valid
  // stored plan.
  const auto plan = records::read_json_value<batch::Plan>((*request)["plan"]);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->requester_id, "user-1");
  // The 30 seconds come from the reviews' common timeout, not from the 60 of the stage timeout in
  // the selection.
  EXPECT_EQ(plan->target_timeout_seconds, 30u);
  EXPECT_EQ(plan->exclusions, std::vector<std::string>{"spare"});
  EXPECT_FALSE(plan->automatic_retry);
  std::vector<int> stages;
  for (const batch::Target& target : plan->targets) {
    stages.push_back(target.stage);
    EXPECT_EQ(target.target_generation, 3u);
    // The expected digest follows from the literal the reviewed command prints, so all four
    // targets share it.
    EXPECT_EQ(target.expected_output_digest, diagnostic_success_gate_digest("VAREX_REVIEW_OK"));
  }
  EXPECT_EQ(stages, (std::vector<int>{0, 1, 1, 2}));
  // Targets keep the order of the selection, so index 2 carries the digest of the third review.
  EXPECT_EQ(plan->targets[2].review_digest, inputs.entries[2].digest);
  // Two requests of one selection differ only in their request id.
  const auto again = build_frozen_batch_request(inputs);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["request_id"], (*request)["request_id"]);
  EXPECT_EQ((*again)["plan"], (*request)["plan"]);
  // The built object can be signed as it stands, with no conversion in between.
  EXPECT_TRUE(batch_request_signing_text(*request));
}

TEST(FrozenBatchPlan, RequestRefusalsInOrder) {
  using Edit = std::function<void(FrozenBatchInputs&)>;
  // Changes a timeout the legitimate way: edit, seal again, then update the reference in the
  // selection. Without the last two steps the review would no longer match its reference, and the
  // row would meet that refusal instead of the timeout's.
  const auto retime = [](FrozenBatchInputs& in, std::size_t i, std::uint32_t seconds) {
    in.entries[i].record.proposal.timeout_seconds = seconds;
    test_support::reseal_review(in.entries[i]);
    in.selection.proposals[i].review_digest = in.entries[i].digest;
  };
  const std::string kBounds(kFrozenBatchOutOfBounds);
  struct Case {
    const char* name;
    Edit edit;
    std::string sentence;
  };
  // Rows follow the builder's checks from the selection's shape to the finished plan. Excluding
  // asset-3 passes the source check, because the asset is accepted, and fails only on the plan's
  // bounds because it is also selected.
  const Case cases[] = {
      {"three with a small batch of two",
       [](FrozenBatchInputs& in) {
         // A canary and a small batch of two use up all three reviews and leave no remainder. All
         // three lists shrink together, so the count is the only fault.
         in.selection.proposals.pop_back();
         in.entries.pop_back();
         in.session_targets.pop_back();
       },
       "Select three to sixty-four distinct reviewed proposals with a canary, small batch and "
       "remainder."},
      {"scope", [](FrozenBatchInputs& in) { in.scope.tenant_id = "a b"; },
       "Invalid terminal scope."},
      {"requester", [](FrozenBatchInputs& in) { in.requester_id = ""; },
       "Batch identity or complete source set unavailable."},
      {"clock", [](FrozenBatchInputs& in) { in.issued_at = 9'007'199'254'740'992ull; },
       "Batch identity or complete source set unavailable."},
      {"one session target short", [](FrozenBatchInputs& in) { in.session_targets.pop_back(); },
       "Batch identity or complete source set unavailable."},
      {"exclusion outside the source",
       [](FrozenBatchInputs& in) { in.selection.exclusions = {"elsewhere"}; },
       "An excluded asset is not in the accepted source."},
      {"exclusion of a selected asset",
       [](FrozenBatchInputs& in) { in.selection.exclusions = {"asset-3"}; }, kBounds},
      {"review of another requester", [](FrozenBatchInputs& in) { in.requester_id = "user-2"; },
       std::string(terminal_runbook_authorization::kProfileChanged)},
      {"reference to another revision of the review",
       [](FrozenBatchInputs& in) {
         // Well formed, but not the digest of the entry at index 1, so the selection no longer
         // names the review supplied.
         in.selection.proposals[1].review_digest = std::string(64, 'a');
       },
       std::string(terminal_runbook_authorization::kProfileChanged)},
      {"different timeouts", [&](FrozenBatchInputs& in) { retime(in, 2, 20); },
       std::string(kSourceOrBindingChanged)},
      {"stale session target",
       [](FrozenBatchInputs& in) { in.session_targets[1]["status"] = "stale"; },
       std::string(kSourceOrBindingChanged)},
      {"accepted target unreadable",
       [](FrozenBatchInputs& in) { in.session_targets[1]["target"].erase("accepted"); },
       "Invalid accepted target."},
      {"accepted target of another revision",
       [](FrozenBatchInputs& in) {
         // A valid id that is not this review's binding: the target can be read, so the refusal
         // comes from the comparison and not from the reader.
         in.session_targets[1]["target"]["revision_id"] = numbered_uuid(9);
       },
       std::string(terminal_runbook_authorization::kTargetMismatch)},
      {"common timeout 31",
       [&](FrozenBatchInputs& in) {
         // All four change together, since a single one would already fail as a differing timeout.
         // The stage timeout is still 60, so 31 breaks a limit on the target timeout itself.
         for (std::size_t i = 0; i < 4; ++i) retime(in, i, 31);
       },
       kBounds},
      {"common timeout above the stage timeout",
       [&](FrozenBatchInputs& in) { in.selection.stage_timeout_seconds = 20; }, kBounds},
      {"two reviews on one asset",
       [](FrozenBatchInputs& in) {
         {
           const std::size_t i = 2;
           // Starts from review 1 and takes over the ids of review 2 (0x402, 0x102, 0x202), so the
           // asset is what it still shares with the entry at index 1.
           review::Entry twin = printf_entry(1);
           twin.record.proposal.proposal_id = numbered_uuid(0x402);
           twin.record.proposal.session_id = numbered_uuid(0x102);
           twin.record.target.binding_id = numbered_uuid(0x202);
           twin.record.proposal.target_revision_id = twin.record.target.binding_id;
           // Sealed before its digest goes into the selection; the opposite order would store the
           // digest of the unedited review.
           test_support::reseal_review(twin);
           in.selection.proposals[i] = {twin.record.proposal.proposal_id, 1, twin.digest};
           in.session_targets[i] = printf_session_target(twin);
           // Moved last, after the reference and the session target have been read from it.
           in.entries[i] = std::move(twin);
         }
       },
       kBounds},
  };
  for (const Case& c : cases) {
    // Each row damages its own copy of the valid four-review inputs. Unlike the source table, each
    // row here has an edit, so it is called without a null test.
    FrozenBatchInputs inputs = printf_inputs(4, 2);
    c.edit(inputs);
    EXPECT_EQ(test_support::message(build_frozen_batch_request(inputs)), c.sentence) << c.name;
  }
}

}  // namespace frozen_plan_test
}  // namespace
}  // namespace tessaline::terminal_batch
