// The record serialisers (member order, null versus left out), the
// per-element projections (the shared ones in src/records and those that
// live with the records they project: the audit observations of a command journal,
// the batch target flags, the context source recheck walk, the graph fact
// identifiers) and the comparison of two synchronised workspace policies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "src/context_consent/records.h"
#include "src/records/canonical_bytes.h"
#include "src/records/projections.h"
#include "src/terminal/bound_diagnosis.h"
#include "src/terminal/context.h"
#include "src/terminal/context_graph.h"
#include "src/terminal_batch_controller/replay.h"
#include "src/terminal_command_journal/records.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_proposal/selection.h"

namespace tessaline {
namespace {

// Builds records by hand, passes them through serialisers, projections and a policy comparison,
// and checks the exact JSON, flags or refusals that come back. Small builders give a valid
// starting record, and the tests then alter one property at a time to find which ones matter.
// Member order is part of what is checked, so key lists are compared as sequences and not as sets.
// Projections from a list keep its order, and those that can refuse give no partial result.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Builds a citation that agrees with itself: the end is the start plus the byte length of the
// quote, and index 0 gets the id "source:1". The projection is 100 bytes long, so the range has to
// end at 100 or before. Tests break one of these relations afterwards.
terminal::BoundCitation citation(std::string quote, std::size_t start, std::size_t index = 0) {
  terminal::BoundCitation c;
  c.quote = std::move(quote);
  c.request_start_byte = start;
  c.request_end_byte = start + c.quote.size();
  c.original.context_id = "ctx";
  c.original.source = {"source:" + std::to_string(index + 1), index, "sd", "spd", "rpd", 100};
  return c;
}

TEST(RecordSerialisers, ProposalSelection) {
  const terminal_proposal::Selection selection{"p", 2, std::nullopt, "ls -l", 30, 4096};
  const Json written = records::write_json(selection);
  // Members come out in the record's own order, and an absent previous_digest is written as null
  // instead of being left out.
  EXPECT_EQ(written.dump(),
            R"({"proposal_id":"p","revision":2,"previous_digest":null,"literal":"ls -l",)"
            R"("timeout_seconds":30,"output_limit_bytes":4096})");
  // The canonical form sorts the members by name, so "literal" moves to the front; the null stays
  // in.
  EXPECT_EQ(records::canonical_bytes_value(written).value(),
            R"({"literal":"ls -l","output_limit_bytes":4096,"previous_digest":null,)"
            R"("proposal_id":"p","revision":2,"timeout_seconds":30})");
}

TEST(RecordSerialisers, BoundDiagnosisCandidate) {
  terminal::BoundDiagnosisCandidate candidate;
  candidate.schema_version = 1;
  candidate.binding = {"https://api", "t", "w", "u", "d", "s", 42};
  candidate.findings.push_back({"summary", {}});
  Json written = terminal::serialize_bound_diagnosis_candidate(candidate);
  // 18 members while both optional ones are unset; setting them below brings the count to 20.
  EXPECT_EQ(written.size(), 18u);
  // Two kinds of absence are kept apart: these two members are left out entirely, while
  // proposal_draft and reported_provider are always present and hold null when unset.
  EXPECT_FALSE(written.contains("copy_only_suggestions"));
  EXPECT_FALSE(written.contains("render_contract"));
  EXPECT_TRUE(written["proposal_draft"].is_null());
  EXPECT_TRUE(written["reported_provider"].is_null());
  EXPECT_EQ(written["findings"][0]["citations"], Json::array());
  // The binding was filled with seven values but only six are written under this name; the number
  // 42 is not among them.
  EXPECT_EQ(keys(written["binding"]),
            (std::vector<std::string>{"origin", "tenant_id", "workspace_id", "owner_id",
                                      "device_id", "session_id"}));
  EXPECT_EQ(keys(written["destination"]),
            (std::vector<std::string>{"profile", "registry_generation", "capability"}));

  // An optional that holds an empty list is not the same as an unset one: it is written as [].
  candidate.copy_only_suggestions = std::vector<terminal::BoundCopySuggestion>{};
  candidate.render_contract = "plain";
  written = terminal::serialize_bound_diagnosis_candidate(candidate);
  EXPECT_EQ(written.size(), 20u);
  EXPECT_EQ(written["copy_only_suggestions"], Json::array());
  const auto order = keys(written);
  // Positions count from 0. Fourteen members come before the optional pair and four after it, so
  // the pair is inserted in the middle and dispatch_authorized stays last.
  EXPECT_EQ(order[14], "copy_only_suggestions");
  EXPECT_EQ(order[15], "render_contract");
  EXPECT_EQ(order[16], "citation_basis");
  EXPECT_EQ(order.back(), "dispatch_authorized");

  const Json cited = terminal::serialize_bound_citation(citation("ab", 3));
  EXPECT_EQ(keys(cited), (std::vector<std::string>{"quote", "request_start_byte",
                                                   "request_end_byte", "original"}));
  // The context id and the nested source fields are written side by side in one flat object of
  // seven members.
  EXPECT_EQ(keys(cited["original"]),
            (std::vector<std::string>{"context_id", "source_id", "item_index", "source_digest",
                                      "saved_projection_digest", "request_projection_digest",
                                      "request_projection_bytes"}));
  EXPECT_EQ(terminal::serialize_bound_draft({"ls", "why", {}})["citations"], Json::array());
}

TEST(RecordSerialisers, ConsentRecords) {
  // "z" stands before "a" on purpose: the intent has to be carried through with its own member
  // order, not sorted.
  const Json intent = Json::parse(R"({"z":1,"a":[true]})");
  EXPECT_EQ(context_consent::serialize_consent_proof({intent, "sig"}).dump(),
            R"({"intent":{"z":1,"a":[true]},"signature":"sig"})");
  EXPECT_EQ(context_consent::serialize_consent_outcome(
                {"r", 3, "granted", std::nullopt, std::nullopt, true, false})
                .dump(),
            R"({"review_id":"r","generation":3,"state":"granted","consent_id":null,)"
            R"("expires_at":null,"egress_authorized":true,"upstream_verified":false})");
}

TEST(RecordProjections, CurrentVotes) {
  // Only the exact status "current" counts, so the capitalised entry is passed over. The stale
  // entry has no vote or digest and does no harm, because those are looked at only for current
  // entries.
  const Json votes = Json::parse(
      R"([{"status":"Current","vote":{"vote_id":"x"},"digest":"d"},)"
      R"({"status":"current","vote":{"vote_id":"v1"},"digest":"d1"},{"status":"stale"}])");
  auto refs = records::current_vote_references(votes);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<records::VoteReference>{{"v1", "d1"}}));
  // A status with a trailing space is just another status: the result is an empty list, not a
  // refusal.
  EXPECT_TRUE(records::current_vote_references(Json::parse(R"([{"status":"current "}])"))->empty());
  // Once an entry is current it has to be complete. An absent vote, a vote_id that is not text or
  // an absent digest each refuse the whole list with the same sentence.
  for (const char* bad : {R"([{"status":"current","digest":"d"}])",
                          R"([{"status":"current","vote":{"vote_id":5},"digest":"d"}])",
                          R"([{"status":"current","vote":{"vote_id":"v"}}])"}) {
    auto refused = records::current_vote_references(Json::parse(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, records::kRefreshRunbookAuthority);
  }
}

TEST(RecordProjections, Dependencies) {
  // The three results cover a null, one without a review and one with a review but a null
  // issuance. The additional member "extra" is there to be dropped.
  const Json entries = Json::parse(
      R"([{"step_id":"s","step_digest":"sd","effective_dependency_completion":true,"extra":1,)"
      R"("results":[null,{"command":{"digest":"c"},"issuance":{"proof":"p"}},)"
      R"({"command":{"digest":"c2"},"review":{"grant_packet":{"digest":"g"},"process_receipt":{"digest":"r"},"acceptance":"a"},"issuance":null}]}])");
  const Json projected = records::dependency_entry_projection(entries);
  // A null result stays in its place, so later results keep their positions. Parts that cannot be
  // found become null members instead of being left out, and issuance is reduced to its proof.
  EXPECT_EQ(
      projected.dump(),
      R"([{"step_id":"s","step_digest":"sd","effective_dependency_completion":true,"results":[null,)"
      R"({"command_digest":"c","grant_digest":null,"receipt_digest":null,"issuance":"p","acceptance":null},)"
      R"({"command_digest":"c2","grant_digest":"g","receipt_digest":"r","issuance":null,"acceptance":"a"}]}])");

  const std::vector<std::string> steps{"a", "b"};
  // The callback may have no answer for a step. Here "b" gets none and is written as false, the
  // same as a step that is known to be unfinished.
  const Json completions = records::dependency_completion_projection(
      steps, [](std::string_view id) -> std::optional<bool> {
        if (id == "a") return true;
        return std::nullopt;
      });
  EXPECT_EQ(
      completions.dump(),
      R"([{"step_id":"a","effective_procedure_completion":true,"terminal_outcome":"not_linked"},)"
      R"({"step_id":"b","effective_procedure_completion":false,"terminal_outcome":"not_linked"}])");
}

TEST(RecordProjections, CitationReferences) {
  // "éé" is two characters of two bytes each.
  const std::vector<terminal::BoundCitation> good{citation("\xc3\xa9\xc3\xa9", 0),
                                                  citation("x", 99, 31)};
  auto projected = records::citation_reference_projection(good, "ctx");
  ASSERT_TRUE(projected) << projected.error().message;
  // Ranges count bytes, not characters: two characters of two bytes each end at 4.
  EXPECT_EQ((*projected)[0]["request_end_byte"], 4);
  EXPECT_EQ((*projected)[1]["source_id"], "source:32");
  EXPECT_EQ((*projected)[0].size(), 9u);
  // The digest is taken over the UTF-8 bytes of the quote and is written as 64 hex digits.
  EXPECT_EQ((*projected)[0]["quote_digest"], crypto::sha256_hex("\xc3\xa9\xc3\xa9"));
  EXPECT_EQ((*projected)[0]["quote_digest"].get<std::string>().size(), 64u);

  // Takes the citation by value, so each case can be altered freely. It answers true only for the
  // one expected sentence; a refusal with another message would fail the test.
  auto refuse = [](terminal::BoundCitation c) {
    const std::vector<terminal::BoundCitation> one{std::move(c)};
    auto result = records::citation_reference_projection(one, "ctx");
    return !result && result.error().message == records::kCitationReferenceInvalid;
  };
  auto wrong_context = citation("x", 0);
  wrong_context.original.context_id = "other";
  EXPECT_TRUE(refuse(wrong_context));
  // Index 32 is one past the highest accepted index, although its id "source:33" agrees with it.
  EXPECT_TRUE(refuse(citation("x", 0, 32)));
  auto zero_source = citation("x", 0);
  // Ids count from 1 while indexes count from 0, so index 0 belongs to "source:1" and the id
  // "source:0" matches no index.
  zero_source.original.source.source_id = "source:0";
  EXPECT_TRUE(refuse(zero_source));
  // An empty quote makes start and end both 5, and a range without bytes is refused even though
  // the lengths agree.
  auto empty_range = citation("", 5);
  EXPECT_TRUE(refuse(empty_range));
  // 99 + 2 = 101, one byte past the 100 bytes of the projection.
  auto past_end = citation("xy", 99);
  EXPECT_TRUE(refuse(past_end));
  auto wrong_length = citation("xy", 0);
  // The range now covers 3 bytes but the quote has 2; the range itself is within bounds, so only
  // the comparison of the two lengths can catch this.
  wrong_length.request_end_byte = 3;
  EXPECT_TRUE(refuse(wrong_length));
}

TEST(RecordProjections, HeaderBlockSize) {
  const std::vector<std::pair<std::string, std::string>> one{{"content-type", "application/json"}};
  // 12 bytes of name and 16 of value plus 4 more for the header, as many as a colon, a space and a
  // line end of two bytes take: 32.
  EXPECT_EQ(records::header_block_size(one), 32u);
  EXPECT_EQ(records::header_block_size({}), 0u);
  // Headers with the same name are counted one by one and not merged: 1 + 1 + 4 = 6 and 1 + 2 + 4
  // = 7.
  const std::vector<std::pair<std::string, std::string>> repeated{{"a", "1"}, {"a", "22"}};
  EXPECT_EQ(records::header_block_size(repeated), 6u + 7u);
}

// "h1", "h2", ... (appended: GCC 12 warns falsely on "h" + std::string).
std::string hash_text(std::size_t n) {
  std::string text = "h";
  text.append(std::to_string(n));
  return text;
}

// Builds a journal whose events form a chain: each event after the first carries the hash of the
// one before. The third event, for example, has sequence 3, time 12, previous hash "h2" and own
// hash "h3".
terminal_command_journal::State journal(std::size_t events) {
  using namespace terminal_command_journal;
  State state;
  state.schema_version = 1;
  state.binding = {"t", "w", "u", "d", "g", "n", "gd", "rd", "cd", "k", "sig", 10, 20};
  for (std::size_t i = 0; i < events; ++i) {
    Event event;
    event.data.sequence = i + 1;
    event.data.at = 10 + i;
    // Only the first event is the received one, and it has no previous hash because nothing comes
    // before it.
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
    // The binding belongs to the journal, not to an event, and is repeated unchanged in each
    // observation.
    EXPECT_EQ(o["binding"], observations[0]["binding"]);
    EXPECT_TRUE(o["runbook"].is_null());
    // The event data is compared with its own serialiser, so the observation must embed it whole,
    // with all 11 members.
    EXPECT_EQ(o["data"], terminal_command_journal::to_json(state.events[i].data));
    EXPECT_EQ(o["data"].size(), 11u);
    EXPECT_EQ(o["hash"], state.events[i].hash);
  }
  EXPECT_EQ(observations[0]["binding"].size(), 13u);
  // Unset members of the event data are written as null, which keeps the member count the same for
  // the first event and the later ones.
  EXPECT_TRUE(observations[0]["data"]["previous_hash"].is_null());
  EXPECT_TRUE(observations[0]["data"]["outcome"].is_null());
  EXPECT_EQ(observations[2]["data"]["previous_hash"], "h2");
  // A journal without events gives an empty array, not null.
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
  // The context is stored on the state and not on an event, which is why both observations below
  // have to show the same one.
  state.runbook = context;
  const Json observations =
      terminal_command_journal::build_device_runbook_command_observations(state);
  ASSERT_EQ(observations.size(), 2u);
  const Json expected = terminal_runbook::to_json(context);
  EXPECT_EQ(observations[0]["runbook"], expected);
  EXPECT_EQ(observations[1]["runbook"], expected);
  EXPECT_EQ(keys(expected).front(), "schema_version");
  // Checks a value set by hand above, so that the comparison with the serialiser's own output does
  // not stand alone.
  EXPECT_EQ(observations[1]["runbook"]["source"]["command_index"], 2);
}

TEST(RecordProjections, BatchTargetFlagsByPosition) {
  using terminal_batch_controller::PendingGrantRequest;
  policy::batch::Snapshot snapshot;
  snapshot.targets.resize(4);
  // Targets 1 and 3 already have a grant, targets 0 and 2 do not; the cases below play pending
  // requests against this pattern.
  snapshot.targets[1].grant_id = "g1";
  snapshot.targets[3].grant_id = "g3";
  const PendingGrantRequest request{"r", "d"};
  struct Case {
    const char* name;
    std::vector<std::optional<PendingGrantRequest>> pending;
    std::vector<bool> flags;
  };
  // A flag is true only where a request is pending and the target has no grant, so four requests
  // give true, false, true, false. The result is as long as the pending list, not the snapshot: an
  // empty list gives no flags, and a fifth entry gets false even with a request.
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
  // Gives one kind of answer per item and notes each call in asked, so the tests can see which
  // items were visited and in what order.
  auto recheck = [&](const Item& item) -> Result<ItemRecheck<Item>> {
    asked.push_back(item);
    // Picks the item alternative by its index, so the choice does not depend on conversions; a
    // plain enum such as Item also converts to bool.
    if (item == refreshed) return ItemRecheck<Item>(std::in_place_index<0>, refreshed);
    if (item == gone) return ItemRecheck<Item>(NoItem{});
    if (item == live) return fail("Live sources require a fresh native terminal reread.");
    return ItemRecheck<Item>(item == yes);
  };
  auto flags = terminal::context::recheck_each_item_source(std::span<const Item>(items), recheck);
  ASSERT_TRUE(flags) << flags.error().message;
  // A returned item counts as true and NoItem as false, while a bool answer is taken as it is.
  EXPECT_EQ(*flags, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(asked, items);

  // The lambda holds asked by reference, so the calls of the first walk have to be cleared before
  // the next one is checked.
  asked.clear();
  const std::vector<Item> with_live{yes, live, refreshed};
  auto ended =
      terminal::context::recheck_each_item_source(std::span<const Item>(with_live), recheck);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Live sources require a fresh native terminal reread.");
  // The first failure ends the walk: the item after live is never asked about, and the flag
  // already found for yes is not returned.
  EXPECT_EQ(asked, (std::vector<Item>{yes, live}));

  auto empty = terminal::context::recheck_each_item_source(std::span<const Item>(), recheck);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(RecordProjections, GraphFactIds) {
  // The ids come back in the order of the facts, not sorted: "b" stays before "a". The position of
  // fact_id within a fact and its other members make no difference.
  const std::vector<Json> facts{Json::parse(R"({"fact_id":"b","plan_id":"x"})"),
                                Json::parse(R"({"plan_id":"y","fact_id":"a"})"),
                                Json::parse(R"({"fact_id":"b-2"})")};
  EXPECT_EQ(terminal::context_graph::graph_fact_ids(facts),
            (std::vector<std::string>{"b", "a", "b-2"}));
  EXPECT_TRUE(terminal::context_graph::graph_fact_ids({}).empty());
}

// Returns a fresh policy that counts as accepted, with one root, two trust keys and both digests
// set. The digests and keys use different letters, so that a mix-up between them would show.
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
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // one edits the copy it is given.
    void (*change)(SyncedPolicy&);
    bool same;
  };
  // Each row changes one thing. The accepted flag, the key sets, the versions and the digests
  // decide whether two policies are the same, down to a single character; the two times at the end
  // do not.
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
    // Starts from a new policy in every round, so the change of one row cannot carry over into the
    // next.
    SyncedPolicy second = usable_policy();
    c.change(second);
    EXPECT_EQ(terminal_distribution::same_synchronized_policy(first, second), c.same) << c.name;
    // The comparison is also run the other way round. With a dropped trust key or an added root
    // one side contains the other, so a check that only looked up the keys of one side would pass
    // in one direction.
    EXPECT_EQ(terminal_distribution::same_synchronized_policy(second, first), c.same) << c.name;
  }

  SyncedPolicy neither = usable_policy();
  neither.outcome.usable_policy = false;
  // A policy that is not usable is not even the same as itself, so two refused outcomes never
  // count as unchanged.
  EXPECT_FALSE(terminal_distribution::same_synchronized_policy(neither, neither));
  SyncedPolicy both_absent = usable_policy();
  both_absent.outcome.state.trust_digest.reset();
  both_absent.outcome.state.bundle_digest.reset();
  // A digest absent on both sides is equal, whereas in the table a digest absent on one side only
  // makes the policies differ.
  EXPECT_TRUE(terminal_distribution::same_synchronized_policy(both_absent, both_absent));
}

}  // namespace
}  // namespace tessaline
