// The record serialisers (member order, null versus left out), the
// per-element projections that live with the records they project (the
// audit observations of a command journal, the batch target flags, the
// context source recheck walk, the graph fact identifiers) and the
// comparison of two synchronised workspace policies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "src/governed/batch_controller/replay.h"
#include "src/governed/journal/records.h"
#include "src/records/canonical_bytes.h"
#include "src/terminal/context/context.h"
#include "src/terminal/context/context_graph.h"
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_proposal/selection.h"

namespace tessaline {
namespace {
namespace canonical_bytes_projections_test {

// Names come out in the object's own iteration order, so comparing the result with a vector checks
// the order of the members as well as their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(RecordSerialisers, ProposalSelection) {
  // The third initialiser leaves previous_digest absent, and the written text must still carry it
  // as null. Both expected texts hold the same members: write_json keeps the record's order,
  // proposal_id first, while canonical_bytes_value sorts by name, literal first.
  const terminal_proposal::Selection selection{"p", 2, std::nullopt, "ls -l", 30, 4096};
  const Json written = records::write_json(selection);
  EXPECT_EQ(written.dump(),
            R"({"proposal_id":"p","revision":2,"previous_digest":null,"literal":"ls -l",)"
            R"("timeout_seconds":30,"output_limit_bytes":4096})");
  EXPECT_EQ(records::canonical_bytes_value(written).value(),
            R"({"literal":"ls -l","output_limit_bytes":4096,"previous_digest":null,)"
            R"("proposal_id":"p","revision":2,"timeout_seconds":30})");
}

TEST(RecordSerialisers, ConsentRecords) {
  // z precedes a here and must still do so inside the proof: the serialiser embeds the intent as
  // given, without sorting its members.
  const Json intent = Json::parse(R"({"z":1,"a":[true]})");
  EXPECT_EQ(context_consent::serialize_consent_proof({intent, "sig"}).dump(),
            R"({"intent":{"z":1,"a":[true]},"signature":"sig"})");
  EXPECT_EQ(context_consent::serialize_consent_outcome(
                {"r", 3, "granted", std::nullopt, std::nullopt, true, false})
                .dump(),
            R"({"review_id":"r","generation":3,"state":"granted","consent_id":null,)"
            R"("expires_at":null,"egress_authorized":true,"upstream_verified":false})");
}

// "h1", "h2", ... (appended: GCC 12 warns falsely on "h" + std::string).
std::string hash_text(std::size_t n) {
  std::string text = "h";
  text.append(std::to_string(n));
  return text;
}

// The hashes are plain labels, not digests of the event data, so the result suits projections that
// copy fields and not code that verifies the chain. Three events get sequence 1, 2, 3, at 10, 11,
// 12, hash h1, h2, h3 and previous_hash absent, h1, h2.
terminal_command_journal::State journal(std::size_t events) {
  using namespace terminal_command_journal;
  State state;
  state.schema_version = 1;
  state.binding = {"t", "w", "u", "d", "g", "n", "gd", "rd", "cd", "k", "sig", 10, 20};
  for (std::size_t i = 0; i < events; ++i) {
    Event event;
    event.data.sequence = i + 1;
    event.data.at = 10 + i;
    event.data.phase = i == 0 ? Phase::received : Phase::consume_pending;
    if (i > 0) event.data.previous_hash = hash_text(i);
    event.hash = hash_text(i + 1);
    state.events.push_back(std::move(event));
  }
  return state;
}

TEST(RecordProjections, RunbookCommandObservationsWithoutRunbook) {
  const auto state = journal(3);
  const Json observations =
      terminal_command_journal::build_device_runbook_command_observations(state);
  ASSERT_EQ(observations.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& o = observations[i];
    EXPECT_EQ(keys(o), (std::vector<std::string>{"schema_version", "kind", "binding", "runbook",
                                                 "data", "hash"}));
    EXPECT_EQ(o["schema_version"], 1);
    EXPECT_EQ(o["kind"], "device_runbook_command_observation");
    EXPECT_EQ(o["binding"], observations[0]["binding"]);
    EXPECT_TRUE(o["runbook"].is_null());
    // Comparing with to_json ties the projection to the journal's own event writer; the size of
    // eleven then fixes the member count, absent optionals such as outcome included.
    EXPECT_EQ(o["data"], terminal_command_journal::to_json(state.events[i].data));
    EXPECT_EQ(o["data"].size(), 11u);
    EXPECT_EQ(o["hash"], state.events[i].hash);
  }
  EXPECT_EQ(observations[0]["binding"].size(), 13u);
  EXPECT_TRUE(observations[0]["data"]["previous_hash"].is_null());
  EXPECT_TRUE(observations[0]["data"]["outcome"].is_null());
  EXPECT_EQ(observations[2]["data"]["previous_hash"], "h2");
  // A journal without events has to project to an empty array; a null Json would not compare equal
  // to it.
  EXPECT_EQ(terminal_command_journal::build_device_runbook_command_observations(journal(0)),
            Json::array());
}

TEST(RecordProjections, RunbookCommandObservationsWithRunbook) {
  auto state = journal(2);
  terminal_runbook::RunbookContext context;
  context.schema_version = 1;
  context.kind = "terminal_runbook_dispatch_context";
  context.proposal_id = "p";
  context.source.command_index = 2;
  // The runbook belongs to the journal state and not to one event, so both observations must
  // repeat the whole context, nested source included. It is assigned by copy, which leaves context
  // intact for the expected value.
  state.runbook = context;
  const Json observations =
      terminal_command_journal::build_device_runbook_command_observations(state);
  ASSERT_EQ(observations.size(), 2u);
  const Json expected = terminal_runbook::to_json(context);
  EXPECT_EQ(observations[0]["runbook"], expected);
  EXPECT_EQ(observations[1]["runbook"], expected);
  EXPECT_EQ(keys(expected).front(), "schema_version");
  EXPECT_EQ(observations[1]["runbook"]["source"]["command_index"], 2);
}

TEST(RecordProjections, BatchTargetFlagsByPosition) {
  using terminal_batch_controller::PendingGrantRequest;
  // Targets 1 and 3 hold a grant, 0 and 2 do not. A flag is true where a request is pending and
  // the target at the same index has no grant, so four pending requests give true, false, true,
  // false.
  policy::batch::Snapshot snapshot;
  snapshot.targets.resize(4);
  snapshot.targets[1].grant_id = "g1";
  snapshot.targets[3].grant_id = "g3";
  const PendingGrantRequest request{"r", "d"};
  struct Case {
    const char* name;
    std::vector<std::optional<PendingGrantRequest>> pending;
    std::vector<bool> flags;
  };
  // The result is as long as the pending list, not the target list: an empty list yields no flags
  // although the snapshot has four targets. In the last case index 2 is true, while index 4 holds
  // a request but lies past the last target and stays false.
  const Case cases[] = {
      {"all absent",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {false, false, false, false}},
      {"all present", {request, request, request, request}, {true, false, true, false}},
      {"present without grant only",
       {request, std::nullopt, std::nullopt, request},
       {true, false, false, false}},
      {"none", {}, {}},
      // A per-target entry beyond the snapshot's targets has no state to look at.
      {"longer than the snapshot",
       {std::nullopt, std::nullopt, request, std::nullopt, request},
       {false, false, true, false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_batch_controller::map_batch_controller_entries(c.pending, snapshot), c.flags)
        << c.name;
  }
}

// A stand-in item (a plain number: GCC 12 warns falsely about a string
// inside the variant under the sanitizers).
enum Item { refreshed, gone, yes, no, live };

TEST(RecordProjections, ContextSourceRecheck) {
  using terminal::context::ItemRecheck;
  using terminal::context::NoItem;
  const std::vector<Item> items{refreshed, gone, yes, no};
  std::vector<Item> asked;
  // Answers with one alternative of the variant: an item counts as true, NoItem as false, and a
  // bool as itself. The order of the calls is recorded in asked, held by reference, so it must be
  // cleared between walks.
  auto recheck = [&](const Item& item) -> Result<ItemRecheck<Item>> {
    asked.push_back(item);
    // refreshed is the enumerator with value 0, so the true expected for it has to come from which
    // alternative is held, not from the number inside.
    if (item == refreshed) return ItemRecheck<Item>(std::in_place_index<0>, refreshed);
    if (item == gone) return ItemRecheck<Item>(NoItem{});
    if (item == live) return fail("Live sources require a fresh native terminal reread.");
    return ItemRecheck<Item>(item == yes);
  };
  auto flags = terminal::context::recheck_each_item_source(std::span<const Item>(items), recheck);
  ASSERT_TRUE(flags) << flags.error().message;
  EXPECT_EQ(*flags, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(asked, items);

  asked.clear();
  const std::vector<Item> with_live{yes, live, refreshed};
  auto ended =
      terminal::context::recheck_each_item_source(std::span<const Item>(with_live), recheck);
  // One failed recheck ends the walk with its own error and no partial flags. yes has been asked,
  // live fails, and refreshed after it is not reached, as asked shows.
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Live sources require a fresh native terminal reread.");
  EXPECT_EQ(asked, (std::vector<Item>{yes, live}));

  auto empty = terminal::context::recheck_each_item_source(std::span<const Item>(), recheck);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(RecordProjections, GraphFactIds) {
  const std::vector<Json> facts{Json::parse(R"({"fact_id":"b","plan_id":"x"})"),
                                Json::parse(R"({"plan_id":"y","fact_id":"a"})"),
                                Json::parse(R"({"fact_id":"b-2"})")};
  // Ids follow the order of the facts, b before a, and are not sorted. Where fact_id stands inside
  // its object makes no difference, as the second fact shows.
  EXPECT_EQ(terminal::context_graph::graph_fact_ids(facts),
            (std::vector<std::string>{"b", "a", "b-2"}));
  EXPECT_TRUE(terminal::context_graph::graph_fact_ids({}).empty());
}

// Returns a new, usable policy on each call, so a case can change one side of the comparison
// alone. Both optional digests are set, which the case that writes through bundle_digest relies
// on.
terminal_distribution::SyncedPolicy usable_policy() {
  terminal_distribution::SyncedPolicy p;
  p.roots = {{"root-1", std::string(64, 'a')}};
  p.trust_keys = {{"trust-1", std::string(64, 'b')}, {"trust-2", std::string(64, 'c')}};
  p.outcome.state.scope = {"t", "w"};
  p.outcome.state.trust_version = 2;
  p.outcome.state.trust_digest = std::string(64, 'd');
  p.outcome.state.revision = 7;
  p.outcome.state.bundle_digest = std::string(64, 'e');
  p.outcome.state.revoked_through = 3;
  p.outcome.state.last_server_time = 1000;
  p.outcome.code = "policy_current";
  p.outcome.expires_at = 2000;
  p.outcome.usable_policy = true;
  return p;
}

TEST(RecordProjections, SameSynchronizedPolicy) {
  using terminal_distribution::SyncedPolicy;
  struct Case {
    const char* name;
    void (*change)(SyncedPolicy&);
    bool same;
  };
  // Each row but the first alters one field. Writing E over the first e of bundle_digest must
  // break equality, so digests compare byte by byte and not as case-blind hex.
  const Case cases[] = {
      {"unchanged", [](SyncedPolicy&) {}, true},
      {"not accepted", [](SyncedPolicy& p) { p.outcome.usable_policy = false; }, false},
      {"another root", [](SyncedPolicy& p) { p.roots["root-2"] = std::string(64, 'f'); }, false},
      {"root key value", [](SyncedPolicy& p) { p.roots["root-1"].back() = 'f'; }, false},
      {"trust key dropped", [](SyncedPolicy& p) { p.trust_keys.erase("trust-2"); }, false},
      {"trust_version", [](SyncedPolicy& p) { ++p.outcome.state.trust_version; }, false},
      {"revision", [](SyncedPolicy& p) { ++p.outcome.state.revision; }, false},
      {"revoked_through", [](SyncedPolicy& p) { ++p.outcome.state.revoked_through; }, false},
      {"trust_digest absent", [](SyncedPolicy& p) { p.outcome.state.trust_digest.reset(); }, false},
      {"bundle_digest absent", [](SyncedPolicy& p) { p.outcome.state.bundle_digest.reset(); },
       false},
      {"bundle_digest bytes", [](SyncedPolicy& p) { p.outcome.state.bundle_digest->at(0) = 'E'; },
       false},
      // The high-water mark and the expiry advance with every synchronisation.
      {"last_server_time", [](SyncedPolicy& p) { p.outcome.state.last_server_time += 5; }, true},
      {"expires_at", [](SyncedPolicy& p) { p.outcome.expires_at += 5; }, true},
  };
  const SyncedPolicy first = usable_policy();
  for (const auto& c : cases) {
    // Rebuilt per case, so changes do not pile up. Comparing in both directions then catches a
    // check that looks at one side only, for instance at usable_policy or at an extra root.
    SyncedPolicy second = usable_policy();
    c.change(second);
    EXPECT_EQ(terminal_distribution::same_synchronized_policy(first, second), c.same) << c.name;
    EXPECT_EQ(terminal_distribution::same_synchronized_policy(second, first), c.same) << c.name;
  }

  // Equal contents are not enough: an unusable policy does not match even itself.
  SyncedPolicy neither = usable_policy();
  neither.outcome.usable_policy = false;
  EXPECT_FALSE(terminal_distribution::same_synchronized_policy(neither, neither));
  // Absent digests match when both sides lack them, whereas the table shows that an absent digest
  // does not match a present one.
  SyncedPolicy both_absent = usable_policy();
  both_absent.outcome.state.trust_digest.reset();
  both_absent.outcome.state.bundle_digest.reset();
  EXPECT_TRUE(terminal_distribution::same_synchronized_policy(both_absent, both_absent));
}

}  // namespace canonical_bytes_projections_test
}  // namespace
}  // namespace tessaline
