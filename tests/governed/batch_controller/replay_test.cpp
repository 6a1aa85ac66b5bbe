// The batch journal's replay and transition rules: a journal the writer
// stored replays to the writer's own state, and every break of the chain,
// the clock, the capacity or a rule is refused with its sentence.
#include "src/governed/batch_controller/replay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "src/governed/batch_controller/controller.h"
#include "src/records/canonical_bytes.h"
#include "tests/support/batch_journal.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_batch_controller {
namespace {
namespace replay_test {

using test_support::message;
namespace ptest = policy::testing;

// Tests the rules along two paths: the store test writes a run directory and reads it back, while
// the others hand journals built in memory to replay_batch_journal. JournalBuilder serves the
// second path. It keeps a journal together with the BatchReplay that the accepted actions lead to,
// and appends an event even if the rules refuse it, so that the replay under test has to find the
// fault. Results are compared as exact sentences, with "ok" for success. Grants, consumptions and
// reports are made from the builder's current state, so the order of steps in a case matters.
constexpr std::uint64_t kCreated = 1'000;

// Chains events by hand, each with the snapshot its action leads to (the
// unchanged one when the rules refuse it), so a replay meets exactly the
// fault a case puts in.
class JournalBuilder {
 public:
  // The binding is given kCreated whatever the value of at, while the state and the first event
  // take at. Passing kCreated - 1 therefore yields a first event at 999 under a binding created at
  // 1000.
  explicit JournalBuilder(const policy::batch::Plan& plan, std::uint64_t at = kCreated)
      : journal{1, test_support::batch_binding(plan, kCreated), {}} {
    replay.state =
        policy::create_batch_state(plan, test_support::kBatchJournalReviewDigest, at).value();
    // A replay put together by hand needs one pending slot per target. This comes before the first
    // add, because add copies the replay and the later transition checks run on that copy.
    replay.pending.resize(plan.targets.size());
    add(action::Created{}, at);
  }

  // Appends one event with correct sequence, link, snapshot digest and hash, whether or not the
  // rules accept its action. Returning the builder lets steps be chained, also on a temporary
  // within one statement.
  JournalBuilder& add(Action action, std::uint64_t at) {
    // The check runs on a copy, so whatever a refused action may have altered in it is dropped and
    // replay keeps the last accepted state.
    BatchReplay next = replay;
    // Created skips the check because the constructor has already made the state; replay is then
    // merely assigned an equal copy. The check must also come before the action is moved into the
    // event below.
    if (std::holds_alternative<action::Created>(action) || check_batch_transition(next, action, at))
      replay = next;
    Event event;
    // Sequences start at 1: with no events yet the size is 0, and the first event leaves
    // previous_hash empty.
    event.data.sequence = journal.events.size() + 1;
    if (!journal.events.empty()) event.data.previous_hash = journal.events.back().hash;
    event.data.at = at;
    event.data.action = std::move(action);
    // Taken from replay after the transition, so it describes the state that the action leads to.
    event.data.snapshot_digest =
        records::canonical_digest_of(policy::snapshot_batch_state(replay.state)).value();
    // Comes last because the hash covers all of data, the snapshot digest included.
    event.hash = canonical_digest_batch_event(event.data).value();
    journal.events.push_back(std::move(event));
    return *this;
  }

  // Gives the last event its hash again after a test changed its data.
  JournalBuilder& rehash() {
    // Renews the last event alone. Changing an earlier one would leave its successor pointing at
    // the old hash, so tests that edit front() do so while it is the only event.
    Event& last = journal.events.back();
    last.hash = canonical_digest_batch_event(last.data).value();
    return *this;
  }

  State journal;
  BatchReplay replay;
};

policy::batch::Plan plan_of_three() {
  return ptest::batch_plan({0, 1, 2});
}

std::string replayed(const State& journal) {
  return message(replay_batch_journal(journal));
}

TEST(BatchJournalStore, WrittenJournalReplaysAndOneChangedByteIsRefused) {
  test_support::TempDir dir;
  const std::filesystem::path run = dir.path() / "runs" / "batch";
  BatchController controller =
      begin_batch_journal(run, test_support::batch_binding(plan_of_three(), kCreated), kCreated)
          .value();
  ASSERT_TRUE(append_batch_journal_action(controller, action::Pause{}, kCreated + 1));
  ASSERT_TRUE(append_batch_journal_action(controller, action::Resume{}, kCreated + 2));
  ASSERT_TRUE(append_batch_journal_action(controller, action::Cancel{}, kCreated + 3));
  EXPECT_EQ(controller.journal.events.size(), 7u);

  const BatchController loaded = read_batch_journal(run, controller.binding).value();
  // A journal opened by reading is not for appending, though its events and replayed state equal
  // the writer's.
  EXPECT_FALSE(loaded.writable);
  EXPECT_EQ(loaded.journal, controller.journal);
  EXPECT_EQ(loaded.replay, controller.replay);
  // The final Cancel, given while no target had been started, ends in the stopped phase.
  EXPECT_EQ(policy::snapshot_batch_state(loaded.replay.state).phase, policy::batch::Phase::stopped);

  // Another run's binding is not this journal's.
  auto other = controller.binding;
  other.review_digest = std::string(64, 'a');
  EXPECT_EQ(message(read_batch_journal(run, other)), "Batch journal binding invalid.");

  std::string text;
  {
    // Binary mode on reading and writing keeps the file's other bytes as they were, so the edit is
    // the only difference.
    std::ifstream in(run / "current.json", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // One byte of the third event's time, its hash left as it was.
  const std::size_t at = text.find("\"at\":1002");
  ASSERT_NE(at, std::string::npos);
  // Offset 8 is the last digit of the match, so 1002 becomes 1001. The text stays valid JSON of
  // the same length and the time is still not before the Pause at 1001, which leaves the stale
  // hash to give the edit away.
  text[at + 8] = '1';
  {
    std::ofstream out(run / "current.json", std::ios::binary | std::ios::trunc);
    out << text;
  }
  EXPECT_EQ(message(read_batch_journal(run, controller.binding)),
            "Batch journal continuity invalid.");
}

TEST(BatchJournalStore, ShapeClockAndChainRefusals) {
  const policy::batch::Plan plan = plan_of_three();
  {
    JournalBuilder full(plan);
    // Created is already event 1, so the 1023 additions make exactly 1024, the most a journal may
    // hold. The next one makes 1025 and is refused.
    for (int i = 1; i < 1024; ++i) full.add(action::Observe{}, kCreated);
    EXPECT_EQ(replayed(full.journal), "ok");
    full.add(action::Observe{}, kCreated);
    EXPECT_EQ(replayed(full.journal), "Batch journal schema or capacity invalid.");
  }
  JournalBuilder none(plan);
  none.journal.events.clear();
  EXPECT_EQ(replayed(none.journal), "Batch journal schema or capacity invalid.");
  JournalBuilder schema(plan);
  schema.journal.schema_version = 2;
  EXPECT_EQ(replayed(schema.journal), "Batch journal schema or capacity invalid.");

  EXPECT_EQ(replayed(JournalBuilder(plan, kCreated).journal), "ok");  // at == created_at
  // The creation time is an inclusive lower bound: a first event at 1000 passes and one at 999
  // does not.
  EXPECT_EQ(replayed(JournalBuilder(plan, kCreated - 1).journal),
            "Batch journal initialization invalid.");
  JournalBuilder observed_first(plan);
  observed_first.journal.events.front().data.action = action::Observe{};
  observed_first.rehash();
  EXPECT_EQ(replayed(observed_first.journal), "Batch journal initialization invalid.");

  // Equal times are allowed from one event to the next; the clock may stand still but not go back,
  // as 1005 followed by 1004 shows.
  EXPECT_EQ(replayed(JournalBuilder(plan).add(action::Observe{}, kCreated).journal), "ok");
  EXPECT_EQ(replayed(JournalBuilder(plan)
                         .add(action::Observe{}, kCreated + 5)
                         .add(action::Observe{}, kCreated + 4)
                         .journal),
            "Batch journal continuity invalid.");
  JournalBuilder chained_first(plan);
  // The first event must carry no previous hash at all. With its own hash renewed, this link is
  // the only thing wrong.
  chained_first.journal.events.front().data.previous_hash = std::string(64, '0');
  chained_first.rehash();
  EXPECT_EQ(replayed(chained_first.journal), "Batch journal continuity invalid.");
  JournalBuilder renumbered(plan);
  // The reference returned by add is the builder itself, so this edits the stored event: sequence
  // 3 where 2 is due. The hash is renewed afterwards so that the number alone breaks the chain.
  renumbered.add(action::Observe{}, kCreated).journal.events.back().data.sequence = 3;
  renumbered.rehash();
  EXPECT_EQ(replayed(renumbered.journal), "Batch journal continuity invalid.");

  // The action changed and the hash renewed, the snapshot digest not.
  JournalBuilder changed(plan);
  // The snapshot digest was taken after Observe, but the replay now applies Pause and reaches a
  // different state. The renewed hash lets the event pass the continuity check first.
  changed.add(action::Observe{}, kCreated + 1).journal.events.back().data.action = action::Pause{};
  changed.rehash();
  EXPECT_EQ(replayed(changed.journal), "Batch journal snapshot differs from its transitions.");
  EXPECT_EQ(replayed(JournalBuilder(plan).add(action::Created{}, kCreated).journal),
            "Duplicate batch journal initialization.");
}

TEST(BatchJournalStore, TransitionRules) {
  const policy::batch::Plan plan = ptest::batch_plan({0, 1, 1, 2});
  const std::string digest(64, '9');
  // Differs from digest in the last character only, so a comparison that stopped early would miss
  // it.
  const std::string other_digest = std::string(63, '9') + "8";
  // The sentence is the refusal expected from replaying what steps built; an empty one means the
  // journal must replay as "ok".
  struct Case {
    const char* name;
    std::function<void(JournalBuilder&)> steps;
    std::string_view sentence;
  };
  // Target index and request number are separate, so a case can pair a target with a request id
  // that belongs to another one.
  const auto begin = [&](std::uint64_t index, int request) {
    return action::BeginGrant{index, ptest::numbered_uuid(0xc, request), digest};
  };
  // The request id follows the index, so it matches only a begin whose two numbers are equal. The
  // grant is made from the builder's state at the moment of the call, which is why the begin must
  // have been added by then.
  const auto claim_of = [&](JournalBuilder& b, std::uint64_t index, std::string request_digest) {
    return action::Claim{index, ptest::numbered_uuid(0xc, static_cast<unsigned>(index)),
                         std::move(request_digest), ptest::grant_for(b.replay.state, index, 1'010)};
  };
  const auto granted = [&](JournalBuilder& b) {
    // The chained form relies on C++17 evaluating the first add before the arguments of the
    // second, so claim_of sees the state after the begin. The "claim" case runs this helper alone
    // and expects "ok", which shows that the refusals in cases built on it come from later steps.
    b.add(begin(0, 0), 1'010).add(claim_of(b, 0, digest), 1'010);
  };
  const auto started = [&](JournalBuilder& b) {
    granted(b);
    // Copied out because each accepted add replaces the whole replay.
    const std::string grant_id = *b.replay.state.targets[0].grant_id;
    b.add(action::Consumed{0, ptest::consumption_for(b.replay.state, 0, 1'010)}, 1'010)
        .add(action::Boundary{0, grant_id}, 1'010)
        .add(action::Started{0, grant_id, 77}, 1'010);
  };
  const Case cases[] = {
      {"begin for the second target", [&](JournalBuilder& b) { b.add(begin(1, 1), 1'010); },
       "Batch grant request cannot be repeated or retargeted."},
      {"begin twice", [&](JournalBuilder& b) { b.add(begin(0, 0), 1'010).add(begin(0, 1), 1'010); },
       "Batch grant request cannot be repeated or retargeted."},
      {"begin with a bad request id",
       [&](JournalBuilder& b) {
         b.add(action::BeginGrant{0, "not-a-uuid", digest}, 1'010);
       },
       "Batch grant request cannot be repeated or retargeted."},
      {"claim with another digest",
       [&](JournalBuilder& b) {
         b.add(begin(0, 0), 1'010).add(claim_of(b, 0, other_digest), 1'010);
       },
       "Batch grant does not match its durable original request."},
      {"claim", granted, ""},
      {"consumed twice",
       [&](JournalBuilder& b) {
         granted(b);
         const auto consumed =
             action::Consumed{0, ptest::consumption_for(b.replay.state, 0, 1'010)};
         // Both events carry the same consumption, built once beforehand, so even an exact repeat
         // is refused.
         b.add(consumed, 1'010).add(consumed, 1'010);
       },
       "A batch consumption cannot be repeated."},
      {"boundary twice",
       [&](JournalBuilder& b) {
         started(b);
         b.add(action::Boundary{0, *b.replay.state.targets[0].grant_id}, 1'010);
       },
       "A batch dispatch boundary cannot be repeated."},
      {"started with process id 0",
       [&](JournalBuilder& b) {
         granted(b);
         b.add(action::Started{0, *b.replay.state.targets[0].grant_id, 0}, 1'010);
       },
       "Batch process observation cannot be repeated or invented."},
      {"unknown outcome with an exit code",
       [&](JournalBuilder& b) {
         started(b);
         // An unknown outcome must not claim an exit code, and 0 counts as one.
         b.add(action::Finish{{"target-0", *b.replay.state.targets[0].grant_id,
                               policy::batch::Outcome::unknown, 0, std::nullopt}},
               1'011);
       },
       "Batch outcome cannot be replaced or inferred."},
      {"second identical finish",
       [&](JournalBuilder& b) {
         started(b);
         const auto report = action::Finish{ptest::success_for(b.replay.state, 0)};
         b.add(report, 1'011).add(report, 1'011);
       },
       "Batch outcome cannot be replaced or inferred."},
      {"finish of no target",
       [&](JournalBuilder& b) {
         // Finish has no index, so its target is found by the id in the report. No target is
         // called "target-9", hence the identity sentence and not the one about outcomes.
         b.add(action::Finish{{"target-9", "g", policy::batch::Outcome::failed, 1, std::nullopt}},
               1'011);
       },
       "Batch report identity invalid."},
      {"resume a running batch", [&](JournalBuilder& b) { b.add(action::Resume{}, 1'010); },
       "Batch journal transition denied."},
      {"uncertain, then a claim",
       [&](JournalBuilder& b) {
         // The claim matches its begin in id and digest, so the Uncertain between them is what
         // rules it out.
         b.add(begin(0, 0), 1'010)
             .add(action::Uncertain{0}, 1'010)
             .add(claim_of(b, 0, digest), 1'011);
       },
       "Batch journal transition denied."},
  };
  for (const Case& c : cases) {
    JournalBuilder builder(plan);
    c.steps(builder);
    EXPECT_EQ(replayed(builder.journal), c.sentence.empty() ? "ok" : std::string(c.sentence))
        << c.name;
  }
  // A clock the state cannot take (a journal cannot even hold it).
  JournalBuilder late(plan);
  // Calls the check directly, because add would fail on the hash: an event at 2^53 has no
  // canonical form to digest.
  EXPECT_EQ(message(check_batch_transition(late.replay, begin(0, 0), 9'007'199'254'740'992)),
            "Batch clock invalid.");

  // A second begin may not reuse another target's request id either.
  JournalBuilder reused(ptest::batch_plan({0, 1, 1, 2}));
  // Carries target 0 through to its finish so that target 1 may begin. Without that, the refusal
  // below could come from the turn order, as in the first case of the table.
  granted(reused);
  reused.add(action::Consumed{0, ptest::consumption_for(reused.replay.state, 0, 1'010)}, 1'010)
      .add(action::Boundary{0, *reused.replay.state.targets[0].grant_id}, 1'010)
      .add(action::Started{0, *reused.replay.state.targets[0].grant_id, 7}, 1'010)
      .add(action::Finish{ptest::success_for(reused.replay.state, 0)}, 1'011);
  ASSERT_EQ(replayed(reused.journal), "ok");
  // Target 1 with request number 0, the id that target 0 has already used.
  reused.add(begin(1, 0), 1'012);
  EXPECT_EQ(replayed(reused.journal), "Batch grant request cannot be repeated or retargeted.");
}

}  // namespace replay_test
}  // namespace
}  // namespace tessaline::terminal_batch_controller
