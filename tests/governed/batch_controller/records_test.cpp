// Batch journal records: the written and canonical forms of the actions,
// the event data with its hash, the binding and the journal state, the
// nested grant, consumption and report records as the policy library
// writes them, and the written form read back.
#include "src/governed/batch_controller/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_batch_controller {
namespace {
namespace records_test {

namespace batch = policy::batch;

// Pins the journal's JSON by comparing whole dumped strings, so the order of members counts as
// much as their values. Three builders fill bindings with short made-up texts, and read_back turns
// written JSON into an Action again. Most cases go full circle: build a value, write it, compare
// the text, read it, compare the value. The canonical bytes are checked beside the written form
// because the event hash is taken over those sorted bytes. The last test joins the parts: two
// chained events in a State, written, canonicalised and parsed again.
policy::GrantBinding grant_binding() {
  policy::GrantBinding b;
  b.tenant_id = "t";
  b.workspace_id = "w";
  b.requester_id = "u";
  b.device_id = "d";
  b.session_id = "s";
  b.grant_id = "g";
  b.grant_digest = "gd";
  b.proposal_id = "p";
  b.revision = 1;
  b.review_digest = "rd";
  b.command_digest = "cd";
  b.binding_id = "b";
  b.accepted_revision_id = "ar";
  b.target_generation = 2;
  b.expires_at = 300;
  return b;
}

// Sets batch, which grant_binding leaves unset, so between them the two builders cover the object
// and the null form of that member.
policy::ConsumptionBinding consumption_binding() {
  policy::ConsumptionBinding b;
  // The values are matched by position, so a reordered member in BatchContext would shift these
  // strings without a compile error. The inner pair is the single approval that comes out later as
  // vote_id "v" and digest "vd".
  b.batch = policy::BatchContext{"batch", "rd", "pd", "t0", "ad", 1, {{"v", "vd"}}, 300};
  b.tenant_id = "t";
  b.workspace_id = "w";
  b.requester_id = "u";
  b.device_id = "d";
  b.grant_id = "g";
  b.grant_digest = "gd";
  b.command_digest = "cd";
  b.consumption_id = "c";
  b.digest = "cxd";
  b.dispatch_deadline = 215;
  return b;
}

// The digests and the signature are plain short texts that match no content. The state test still
// expects this binding to read back, so reading there is a matter of form, not of verifying the
// record.
Binding journal_binding() {
  Binding b;
  b.record.schema_version = 1;
  b.record.kind = terminal_batch::kFrozenRecordKind;
  b.record.tenant_id = "t";
  b.record.workspace_id = "w";
  b.record.request.schema_version = 1;
  b.record.request.kind = terminal_batch::kBatchRequestKind;
  b.record.request.request_id = "r";
  b.record.request.issued_at = 100;
  b.record.request.plan.kind = "terminal_batch_plan";
  b.record.request_digest = "qd";
  b.record.signature = "sig";
  b.record.plan_digest = "pd";
  b.record.created_at = 110;
  b.review_digest = "rd";
  b.original_public_digest = "od";
  return b;
}

// The written form read back by the tables.
Action read_back(const Json& value) {
  // A failed read is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value. The default Action returned then lets the caller's loop go on to its other cases.
  auto read = records::read_json_value<Action>(value);
  EXPECT_TRUE(read) << (read ? std::string() : read.error().message);
  return read ? *read : Action{};
}

TEST(BatchJournalRecords, FieldlessActionsAreTheKindAlone) {
  const std::vector<std::pair<Action, const char*>> cases = {
      {action::Created{}, R"({"kind":"created"})"}, {action::Observe{}, R"({"kind":"observe"})"},
      {action::Pause{}, R"({"kind":"pause"})"},     {action::Resume{}, R"({"kind":"resume"})"},
      {action::Cancel{}, R"({"kind":"cancel"})"},
  };
  for (const auto& [value, expected] : cases) {
    const Json written = serialize_batch_journal_action(value);
    EXPECT_EQ(written.dump(), expected);
    // Equality covers which alternative is held, so the kind text alone must lead back to the
    // right empty type.
    EXPECT_TRUE(read_back(written) == value) << expected;
  }
}

// Each case holds two texts of one value. Started is written as kind, index, grant_id, process_id
// and sorted to grant_id, index, kind, process_id. In BeginGrant the sort also swaps the last two,
// as request_digest comes before request_id.
TEST(BatchJournalRecords, ActionsWriteTheTagFirstAndSortCanonically) {
  struct Case {
    Action value;
    const char* written;
    const char* canonical;
  };
  // The two empty optionals must appear as null in the text; a writer that dropped them would fail
  // the Finish case.
  batch::TargetReport report{"asset-1", "g", batch::Outcome::spawn_failed, std::nullopt,
                             std::nullopt};
  // The process id 4294967295 is the largest 32-bit unsigned value. Passing through a signed
  // 32-bit type would turn it into -1 in the text.
  const Case cases[] = {
      {action::Started{2, "g", 4294967295U},
       R"({"kind":"started","index":2,"grant_id":"g","process_id":4294967295})",
       R"({"grant_id":"g","index":2,"kind":"started","process_id":4294967295})"},
      {action::BeginGrant{0, "r", "rd"},
       R"({"kind":"begin_grant","index":0,"request_id":"r","request_digest":"rd"})",
       R"({"index":0,"kind":"begin_grant","request_digest":"rd","request_id":"r"})"},
      {action::Boundary{1, "g"}, R"({"kind":"boundary","index":1,"grant_id":"g"})",
       R"({"grant_id":"g","index":1,"kind":"boundary"})"},
      {action::AuthorityDenied{3}, R"({"kind":"authority_denied","index":3})",
       R"({"index":3,"kind":"authority_denied"})"},
      {action::Uncertain{4}, R"({"kind":"uncertain","index":4})",
       R"({"index":4,"kind":"uncertain"})"},
      // The report names the target; there is no index.
      {action::Finish{report},
       R"({"kind":"finish","report":{"target_id":"asset-1","grant_id":"g",)"
       R"("outcome":"spawn_failed","exit_code":null,"output_digest":null}})",
       R"({"kind":"finish","report":{"exit_code":null,"grant_id":"g",)"
       R"("outcome":"spawn_failed","output_digest":null,"target_id":"asset-1"}})"},
  };
  for (const Case& c : cases) {
    const Json written = serialize_batch_journal_action(c.value);
    EXPECT_EQ(written.dump(), c.written);
    EXPECT_EQ(policy::canonical_value_bytes(written), c.canonical);
    EXPECT_TRUE(read_back(written) == c.value) << c.written;
  }
}

TEST(BatchJournalRecords, ClaimAndConsumedCarryTheirBindingsAsThePolicyLibraryWritesThem) {
  const Json claim = serialize_batch_journal_action(action::Claim{1, "r", "rd", grant_binding()});
  // Five members are the kind and the four values handed to Claim. Stopping here keeps the lookups
  // below from running on a wrong shape.
  ASSERT_EQ(claim.size(), 5u);
  EXPECT_EQ(claim.at("binding"), policy::to_json(grant_binding()));
  EXPECT_TRUE(claim.at("binding").at("batch").is_null());
  // The field accepted_revision_id would sort ahead of batch, so finding batch first shows that
  // the written form keeps its own order and is not already sorted.
  EXPECT_EQ(claim.at("binding").begin().key(), "batch");

  const Json consumed = serialize_batch_journal_action(action::Consumed{1, consumption_binding()});
  EXPECT_TRUE(consumed.dump().starts_with(R"({"kind":"consumed","index":1,"binding":{"batch":{)"))
      << consumed.dump();
  EXPECT_EQ(consumed.at("binding"), policy::to_json(consumption_binding()));
  EXPECT_EQ(consumed.at("binding").at("batch").at("approvals").dump(),
            R"([{"vote_id":"v","digest":"vd"}])");

  // The main library's own tables of the three records write the same.
  EXPECT_EQ(records::write_json(grant_binding()), policy::to_json(grant_binding()));
  EXPECT_EQ(records::write_json(consumption_binding()), policy::to_json(consumption_binding()));
  // The loop casts each number from 0 up to unknown, so it relies on the outcomes being contiguous
  // with unknown last. An outcome added after unknown would go untested. The exit code -1 covers a
  // negative number.
  for (int o = 0; o <= static_cast<int>(batch::Outcome::unknown); ++o) {
    const batch::TargetReport report{"t", "g", static_cast<batch::Outcome>(o), -1, "od"};
    EXPECT_EQ(records::write_json(report), batch::to_json(report));
  }
  // Rewriting the value that was read must give the same JSON, which covers the nested bindings
  // without comparing them field by field.
  for (const Json& value : {claim, consumed})
    EXPECT_EQ(serialize_batch_journal_action(read_back(value)), value);
}

TEST(BatchJournalRecords, FirstEventWritesPreviousHashNullAndIsHashedCanonically) {
  const EventData first{1, std::nullopt, 120, action::Created{}, std::string(64, 'a')};
  const Json written = serialize_batch_journal_event_data(first);
  EXPECT_EQ(written.dump(), R"({"sequence":1,"previous_hash":null,"at":120,)"
                            R"("action":{"kind":"created"},"snapshot_digest":")" +
                                std::string(64, 'a') + R"("})");
  // In the sorted bytes action moves to the front and sequence behind previous_hash. The hash is
  // the SHA-256 of exactly this text in hex, so a change to the sorting would change the hash of
  // each such event.
  const std::string bytes = policy::canonical_value_bytes(written).value();
  EXPECT_EQ(bytes, R"({"action":{"kind":"created"},"at":120,"previous_hash":null,"sequence":1,)"
                   R"("snapshot_digest":")" +
                       std::string(64, 'a') + R"("})");
  EXPECT_EQ(canonical_digest_batch_event(first), crypto::sha256_hex(bytes));

  // The second event carries the first one's hash as its previous_hash, which is the link that a
  // replay follows.
  const EventData second{2, canonical_digest_batch_event(first).value(), 121, action::Observe{},
                         std::string(64, 'b')};
  EXPECT_EQ(serialize_batch_journal_event_data(second).at("previous_hash"),
            *canonical_digest_batch_event(first));
  // A clock beyond the safe integers has no canonical form, so no hash.
  EventData unsafe = second;
  // This is 2^53, the first integer past the safe limit of 2^53 - 1.
  unsafe.at = 9'007'199'254'740'992ULL;
  EXPECT_FALSE(canonical_digest_batch_event(unsafe));
}

TEST(BatchJournalRecords, StateAndBindingWrittenInOrderAndReadBack) {
  State state;
  state.schema_version = 1;
  state.binding = journal_binding();
  const EventData first{1, std::nullopt, 120, action::Created{}, "s1"};
  state.events.push_back({first, canonical_digest_batch_event(first).value()});
  // Takes the hash from the stored first event, so the first must be pushed before the second is
  // built.
  const EventData second{2, state.events[0].hash, 125, action::Pause{}, "s2"};
  state.events.push_back({second, canonical_digest_batch_event(second).value()});

  const Json written = serialize_batch_journal_state(state);
  std::vector<std::string> names;
  for (const auto& [key, value] : written.items()) names.push_back(key);
  EXPECT_EQ(names, (std::vector<std::string>{"schema_version", "binding", "events"}));
  EXPECT_EQ(written.at("binding").dump(),
            R"({"record":)" + terminal_batch::serialize_frozen_record(state.binding.record).dump() +
                R"(,"review_digest":"rd","original_public_digest":"od"})");
  EXPECT_EQ(written.at("events")[1].dump(),
            R"({"data":{"sequence":2,"previous_hash":")" + state.events[0].hash +
                R"(","at":125,"action":{"kind":"pause"},"snapshot_digest":"s2"},"hash":")" +
                state.events[1].hash + R"("})");

  const std::string bytes = canonical_bytes_batch_journal_state(state).value();
  // Sorting puts binding first and schema_version last, the reverse of the written order, and
  // original_public_digest ahead of record inside the binding.
  EXPECT_TRUE(bytes.starts_with(R"({"binding":{"original_public_digest":"od","record":{)"));
  // The tail closes the last event's hash string, its object and the events array before
  // schema_version.
  EXPECT_TRUE(bytes.ends_with(R"("}],"schema_version":1})")) << bytes.substr(bytes.size() - 40);
  EXPECT_EQ(bytes, policy::canonical_value_bytes(written));

  // Reads the sorted bytes, not the written text, so the reader has to accept members in an order
  // other than the writer's.
  const auto read = records::read_json_text<State>(bytes);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, state);
}

}  // namespace records_test
}  // namespace
}  // namespace tessaline::terminal_batch_controller
