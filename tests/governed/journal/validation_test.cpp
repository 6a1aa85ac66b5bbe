// Journal validation: each binding rule, the schema and event count, the
// chain (sequence, previous hash, time order, hash), the phase transitions,
// each phase's content, members outside their phase and the dispatch
// deadline, each case changing one thing of a sound journal.
#include "src/governed/journal/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/journal_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_command_journal {
namespace {
namespace validation_test {

using test_support::boundary_data;
using test_support::chain_journal;
using test_support::consume_pending_data;
using test_support::consumed_data;
using test_support::finished_data;
using test_support::journal_binding;
using test_support::journal_runbook_context;
using test_support::kJournalExpiresAt;
using test_support::kJournalIssuedAt;
using test_support::message;
using test_support::received_data;
using test_support::started_data;

// Times below are offsets from the grant's issue, so t - 1 lies before the grant and t + 300 at
// the end of the longest lifetime accepted here.
constexpr std::uint64_t t = kJournalIssuedAt;
constexpr const char* kBindingInvalid = "Command journal binding invalid.";
constexpr const char* kJournalInvalid = "Command journal invalid.";
constexpr const char* kContinuity = "Command journal continuity invalid.";
constexpr const char* kTransition = "Command journal transition invalid.";
constexpr const char* kOutcomeInvalid = "Command outcome invalid.";
constexpr const char* kReceiptInvalid = "Command consumption receipt invalid.";
constexpr const char* kMetadata = "Unexpected command journal metadata.";

// Builds a journal without a runbook part. The chaining comes after the events are settled, so the
// links fit whatever content the caller put in.
State plain(std::vector<EventData> events) {
  return chain_journal(journal_binding(), std::nullopt, std::move(events));
}

// Cuts the sound life to its first count events before chaining, so up_to(3) ends with the
// consumed event. A count above six would not fail but append empty events, since resize also
// grows a vector.
State up_to(std::size_t count) {
  auto life = test_support::six_event_life();
  life.resize(count);
  return plain(std::move(life));
}

// The change is made before chaining, so the journal is built from the changed binding with one
// sound received event, and a stale link cannot answer in place of the binding rule.
State with_binding(const std::function<void(Binding&)>& change) {
  Binding binding = journal_binding();
  change(binding);
  return chain_journal(binding, std::nullopt, {received_data()});
}

// The journal is a function, so each case builds its own when it runs. The expected text is the
// exact sentence of the refusal, or "ok" for an accepted journal.
struct Case {
  const char* name;
  std::function<State()> journal;
  const char* expected;
};

// EXPECT and not ASSERT: a failing case is reported by its name and the cases after it still run.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(message(validate_command_journal(c.journal())), c.expected) << c.name;
  }
}

TEST(CommandJournalValidation, BindingRules) {
  // Overwrites the character at index 10 and keeps the length, so the lower-case rule is what the
  // text breaks. The text must be longer than ten characters.
  const auto upper = [](std::string text) {
    text[10] = 'A';
    return text;
  };
  // The lifetime cases meet both ends: t + 300 passes, t + 301 is too long, and an expiry equal to
  // the issue is refused because the grant would last no time at all.
  expect_cases({
      {"sound", [] { return with_binding([](Binding&) {}); }, "ok"},
      {"lifetime 300", [] { return with_binding([](Binding& b) { b.expires_at = t + 300; }); },
       "ok"},
      {"lifetime 301", [] { return with_binding([](Binding& b) { b.expires_at = t + 301; }); },
       kBindingInvalid},
      {"expires at issue", [] { return with_binding([](Binding& b) { b.expires_at = t; }); },
       kBindingInvalid},
      {"empty tenant", [] { return with_binding([](Binding& b) { b.tenant_id.clear(); }); },
       kBindingInvalid},
      {"space in requester",
       [] { return with_binding([](Binding& b) { b.requester_id = "user 7"; }); }, kBindingInvalid},
      {"long key id",
       [] { return with_binding([](Binding& b) { b.issuer_key_id = std::string(129, 'k'); }); },
       kBindingInvalid},
      {"upper-case grant id",
       [] {
         // The last digit is valid hexadecimal and the UUID is well formed; its upper-case
         // spelling is enough for the refusal.
         return with_binding(
             [](Binding& b) { b.grant_id = "22222222-2222-4222-8222-22222222222A"; });
       },
       kBindingInvalid},
      {"nonce without hyphens",
       [] {
         // These are 32 digits, as many as a UUID has, but the hyphens are part of the required
         // form.
         return with_binding([](Binding& b) { b.nonce = "33333333333343338333333333333333"; });
       },
       kBindingInvalid},
      {"upper-case digest",
       [&] { return with_binding([&](Binding& b) { b.review_digest = upper(b.review_digest); }); },
       kBindingInvalid},
      {"upper-case signature",
       [&] {
         // The signature keeps its length and gets one upper-case letter, which the binding
         // refuses just as it does in a digest.
         return with_binding([&](Binding& b) { b.grant_signature = upper(b.grant_signature); });
       },
       kBindingInvalid},
      {"short signature",
       [] { return with_binding([](Binding& b) { b.grant_signature.pop_back(); }); },
       kBindingInvalid},
  });
  // Calls the binding check directly, while the cases above reach it through the check of the
  // whole journal.
  EXPECT_EQ(message(validate_journal_binding(journal_binding())), "ok");
}

TEST(CommandJournalValidation, SchemaAndEventCount) {
  expect_cases({
      {"no events", [] { return plain({}); }, kJournalInvalid},
      {"seven events",
       [] {
         // Adds a second finish at t + 6. The journal sentence answers and not the transition one,
         // so the count is judged before the phases are walked.
         auto life = test_support::six_event_life();
         life.push_back(finished_data(t + 6, Outcome::failed));
         return plain(life);
       },
       kJournalInvalid},
      {"schema 2",
       [] {
         // The version is changed after chaining and no event is hashed again; the answer is still
         // the journal sentence and not the continuity one.
         State s = up_to(1);
         s.schema_version = 2;
         return s;
       },
       kJournalInvalid},
      {"whole life", [] { return up_to(6); }, "ok"},
  });
}

TEST(CommandJournalValidation, ChainAndTimeOrder) {
  expect_cases({
      {"received at issue", [] { return plain({received_data(t)}); }, "ok"},
      {"received before issue", [] { return plain({received_data(t - 1)}); }, kContinuity},
      {"same time twice",
       [] {
         // Time may stand still but not go back: t + 5 after t + 5 passes, while t + 4 after t + 5
         // in the next case is refused.
         return plain({received_data(t + 5), consume_pending_data(t + 5)});
       },
       "ok"},
      {"earlier time later",
       [] {
         return plain({received_data(t + 5), consume_pending_data(t + 4)});
       },
       kContinuity},
      {"sequence skipped",
       [] {
         // The second event gets the number 3 and is then hashed again to fit. Without that step
         // the stale hash would give the same sentence, and the sequence rule would go untested.
         State s = up_to(2);
         s.events[1].data.sequence = 3;
         test_support::rehash_event(s, 1);
         return s;
       },
       kContinuity},
      {"first with a previous hash",
       [] {
         // Nothing comes before the first event, so even a well-formed previous hash is refused
         // there. Hashing again leaves this as the one fault.
         State s = up_to(1);
         s.events[0].data.previous_hash = test_support::journal_digest('0');
         test_support::rehash_event(s, 0);
         return s;
       },
       kContinuity},
      {"a null turned into a value, not hashed again",
       [] {
         // The hash covers empty members too, so filling one in after the hashing breaks the
         // event.
         State s = up_to(3);
         s.events[1].data.output_digest = test_support::journal_digest('0');
         return s;
       },
       kContinuity},
      {"hashed again, the next link left",
       [] {
         // After the new hash the second event is sound by itself, but the third still holds the
         // hash the second had before. A change in the middle therefore shows at the next link.
         State s = up_to(3);
         s.events[1].data.at = t + 2;
         test_support::rehash_event(s, 1);
         return s;
       },
       kContinuity},
      {"hash in upper case",
       [] {
         State s = up_to(1);
         // The same hash value in other letters is refused, so the spelling counts and not just
         // the bytes it stands for. The cast is there because toupper returns an int.
         for (char& c : s.events[0].hash) c = static_cast<char>(std::toupper(c));
         return s;
       },
       kContinuity},
  });
}

TEST(CommandJournalValidation, TimesPastTheSafeRange) {
  // The largest safe integer is 2^53 - 1, so an event at 2^53 is one past it. The binding lasts
  // 200 seconds, from 2^53 - 100 to 2^53 + 100, which keeps the lifetime rule of 300 from
  // answering first.
  constexpr std::uint64_t k2To53 = 9'007'199'254'740'992;
  Binding late = journal_binding();
  late.issued_at = k2To53 - 100;
  late.expires_at = k2To53 + 100;
  const State plain_journal = chain_journal(late, std::nullopt, {received_data(k2To53)});
  EXPECT_EQ(message(validate_command_journal(plain_journal)),
            "Canonical numbers must be safe integers.");

  // The runbook part bounds the expiry below 2^53 itself, so the time rule
  // is reached with a sound binding and a late event.
  const State runbook = chain_journal(journal_binding(), journal_runbook_context(),
                                      {received_data(t), consume_pending_data(k2To53)});
  // The same event time that gave the number sentence without a runbook part gives the continuity
  // sentence here.
  EXPECT_EQ(message(validate_command_journal(runbook)), kContinuity);
}

// The full path is received, consume_pending, consumed, dispatched, started, finished. Times and
// hashes are sound in these cases, so a refusal comes from the step taken or, where the step
// itself is possible, from the outcome.
TEST(CommandJournalValidation, PhaseTransitions) {
  expect_cases({
      {"received first only",
       [] {
         // Equal times are allowed, so it is the repeated phase that is refused.
         return plain({received_data(t), received_data(t)});
       },
       kTransition},
      {"first not received", [] { return plain({consume_pending_data(t)}); }, kTransition},
      {"received then finished",
       [] {
         // Even an unknown outcome cannot end a journal that has just been received.
         return plain({received_data(t), finished_data(t, Outcome::unknown)});
       },
       kTransition},
      {"consume_pending then failed",
       [] {
         // While the consumption is pending nobody can tell how it ended, so a finish as failed is
         // refused, and the next case shows that a finish as unknown is accepted.
         return plain(
             {received_data(t), consume_pending_data(t), finished_data(t, Outcome::failed)});
       },
       kTransition},
      {"consume_pending then unknown",
       [] {
         return plain(
             {received_data(t), consume_pending_data(t), finished_data(t, Outcome::unknown)});
       },
       "ok"},
      {"consumed then unknown with exit 0",
       [] {
         // The outcome sentence answers and not the transition one: a consumed journal may finish
         // as unknown, but an exit code of 0 contradicts an unknown outcome.
         return plain({received_data(t), consume_pending_data(t + 1), consumed_data(t + 2, t + 12),
                       finished_data(t + 3, Outcome::unknown, 0)});
       },
       kOutcomeInvalid},
      {"consumed then started",
       [] {
         // Time t + 3 is well before the deadline of t + 12, so the refusal is for the skipped
         // dispatch.
         return plain({received_data(t), consume_pending_data(t + 1), consumed_data(t + 2, t + 12),
                       started_data(t + 3)});
       },
       kTransition},
      {"dispatched then succeeded without a start",
       [] {
         // The first four events leave the journal at dispatched. A success needs a started event
         // behind it, and the exit code 0 does not make up for that.
         auto life = test_support::six_event_life();
         life.resize(4);
         life.push_back(finished_data(t + 5, Outcome::succeeded, 0));
         return plain(life);
       },
       kOutcomeInvalid},
      {"started then succeeded with exit 1",
       [] {
         auto life = test_support::six_event_life();
         life[5].exit_code = 1;
         return plain(life);
       },
       kOutcomeInvalid},
      {"started then failed without an exit code",
       [] {
         // A failure may come without an exit code, whereas the case above shows a success refused
         // for carrying 1.
         auto life = test_support::six_event_life();
         life[5] = finished_data(t + 5, Outcome::failed);
         return plain(life);
       },
       "ok"},
  });
}

TEST(CommandJournalValidation, PhaseContent) {
  // Changes one event and cuts the life right after it, so with_event(2, ...) leaves three events.
  // No later event can answer instead of the changed one, and chaining after the change keeps the
  // hashes sound.
  const auto with_event = [](std::size_t index, const std::function<void(EventData&)>& change) {
    auto life = test_support::six_event_life();
    change(life[index]);
    life.resize(index + 1);
    return plain(life);
  };
  // Time windows exclude their end. A consume request at the grant's expiry is refused, and with
  // the deadline at t + 12 a dispatch at t + 12 is too late while one at t + 11 passes.
  expect_cases({
      {"consume request without digest",
       [&] { return with_event(1, [](EventData& d) { d.request_digest.reset(); }); },
       "Command consumption request invalid."},
      {"consume request id not canonical",
       [&] {
         // Braces leave the digits of the id as they were; the refusal is for the spelling.
         return with_event(1, [](EventData& d) { d.request_id = "{" + *d.request_id + "}"; });
       },
       "Command consumption request invalid."},
      {"consume request at the grant's expiry",
       [&] { return with_event(1, [](EventData& d) { d.at = kJournalExpiresAt; }); },
       "Expired command consumption request."},
      {"consumed without a receipt",
       [&] { return with_event(2, [](EventData& d) { d.consumption.reset(); }); },
       "Command consumption receipt missing."},
      {"receipt for another request",
       [&] {
         // The digest is well formed but not the one requested, so a receipt for one request
         // cannot stand for another.
         return with_event(2, [](EventData& d) {
           d.consumption->request_digest = test_support::journal_digest('e');
         });
       },
       kReceiptInvalid},
      {"deadline 15 seconds on",
       [&] {
         // The window is counted from the time of the consumption event itself: 15 seconds pass,
         // 16 are refused below, and so is a deadline equal to that time.
         return with_event(2, [](EventData& d) { d.consumption->dispatch_deadline = d.at + 15; });
       },
       "ok"},
      {"deadline 16 seconds on",
       [&] {
         return with_event(2, [](EventData& d) { d.consumption->dispatch_deadline = d.at + 16; });
       },
       kReceiptInvalid},
      {"deadline at the consumption",
       [&] { return with_event(2, [](EventData& d) { d.consumption->dispatch_deadline = d.at; }); },
       kReceiptInvalid},
      {"deadline past the grant's expiry",
       [&] {
         // The window runs from expiry - 5 to expiry + 1, which is 6 seconds and well inside the
         // 15 allowed, so it is the grant's expiry that refuses the receipt.
         return with_event(2, [](EventData& d) {
           d.at = kJournalExpiresAt - 5;
           d.consumption->dispatch_deadline = kJournalExpiresAt + 1;
         });
       },
       kReceiptInvalid},
      {"dispatch at the deadline",
       [&] { return with_event(3, [](EventData& d) { d.at = t + 12; }); },
       "Command dispatch authority expired."},
      {"dispatch just before the deadline",
       [&] { return with_event(3, [](EventData& d) { d.at = t + 11; }); }, "ok"},
      {"process id 0", [&] { return with_event(4, [](EventData& d) { d.process_id = 0; }); },
       "Command process identity invalid."},
      {"finished without an outcome",
       [&] { return with_event(5, [](EventData& d) { d.outcome.reset(); }); },
       "Command outcome missing."},
      {"output digest in upper case",
       [&] { return with_event(5, [](EventData& d) { d.output_digest = std::string(64, 'A'); }); },
       kOutcomeInvalid},
      {"received with a request id",
       [&] {
         // The id is valid in itself but has no place in this phase. The dispatch case below sets
         // an exit code of 0, which shows that a zero counts as present.
         return with_event(0, [](EventData& d) { d.request_id = test_support::kJournalRequestId; });
       },
       kMetadata},
      {"finished with a process id",
       [&] { return with_event(5, [](EventData& d) { d.process_id = 7; }); }, kMetadata},
      {"dispatch with an exit code",
       [&] { return with_event(3, [](EventData& d) { d.exit_code = 0; }); }, kMetadata},
  });
}

TEST(CommandJournalValidation, RunbookPartIsCheckedAgainstTheGrantTimes) {
  auto journal =
      chain_journal(journal_binding(), journal_runbook_context(), test_support::six_event_life());
  EXPECT_EQ(message(validate_command_journal(journal)), "ok");
  // An original issue 121 seconds before the grant's own is too far back for the runbook part. The
  // events keep their hashes, and the context sentence is the one that answers.
  journal.runbook->original_issued_at = kJournalIssuedAt - 121;
  EXPECT_EQ(message(validate_command_journal(journal)), "Runbook journal source context invalid.");
  // The binding is checked before the runbook part.
  journal.binding.nonce.clear();
  EXPECT_EQ(message(validate_command_journal(journal)), kBindingInvalid);
}

}  // namespace validation_test
}  // namespace
}  // namespace tessaline::terminal_command_journal
