// The personal assistant owner: selection, invalidation, the one preview
// and its checks, and the cancel token the running work waits on. The
// re-capture of the terminal is the owner's caller's; here it answers what
// each case needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/terminal/personal/personal_preview.h"

namespace tessaline::terminal::personal_owner {
namespace {
namespace personal_owner_test {

using namespace std::chrono_literals;

// Drives the owner through its whole cycle with a hand-moved clock, a made-up projection and
// lease, and a re-capture that answers as told. A case selects a terminal, takes a snapshot
// carrying a cancel token, prepares a preview under it and then checks or claims that preview by
// its request id. The snapshot ties these steps together: once the selection is replaced,
// restarted, cancelled or reset, the token is cancelled and the id is refused. Steady time moves
// only when a test advances it, so expiry can be hit to the millisecond.
class StepClock final : public Clock {
 public:
  // Wall time never moves, so the expiry seen in these tests can come only from the steady clock.
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(at.load()));
  }
  void advance(std::chrono::milliseconds by) { at.fetch_add(by.count()); }
  // Milliseconds since the steady epoch. A preview prepared at the starting value of 1,000,000
  // with a lifetime of 120 s expires at 1,120,000.
  std::atomic<std::int64_t> at{1'000'000};
};

// Only the session id and the account generation vary; the other identity texts are fixed, so two
// bindings made with different session ids differ in that one field.
session::Binding binding_for(std::string session_id, std::uint64_t account = 3) {
  return session::Binding{
      "https://api.example.test", "tenant-1", "workspace-1", "owner-1", "device-1",
      std::move(session_id),      account};
}

context::ContextPreview projection_with(std::string evidence) {
  context::ContextPreview projection;
  projection.schema_version = 9;
  context_live::LiveCitation citation;
  citation.live_capture_id = "capture-1";
  citation.session_id = "session-1";
  citation.attachment_id = "view-1";
  citation.basis = std::string(context_live::kLiveBasis);
  projection.items.push_back(context::ContextItem{citation, SecretString(evidence), std::nullopt});
  return projection;
}

// The lease is returned as const, yet its current flag sits behind a shared pointer, so whoever
// holds a copy can still switch it off and every other holder sees the change.
std::shared_ptr<const PersonalConnectionLease> lease_for(personal_ai::Provider provider,
                                                         std::string model) {
  auto lease = std::make_shared<PersonalConnectionLease>();
  lease->resolved.configuration.provider = provider;
  lease->resolved.configuration.model = std::move(model);
  lease->resolved.destination = "https://api.openai.com/v1";
  lease->current = std::make_shared<std::atomic<bool>>(true);
  return lease;
}

// Stands in for the terminal's answer. The returned function keeps a pointer to this object, so
// the object must outlive every call; here it is a fixture member and does.
struct Recapture {
  std::atomic<int> calls{0};
  std::string failure;  // empty: the terminal still shows the projection
  LiveRecapture function() {
    return [this](const session::Binding&,
                  const context::ContextPreview&) -> Result<context_live::Freshness> {
      // Counted before the failure is looked at, so calls tells whether a check got as far as the
      // re-capture, whatever it answered.
      ++calls;
      // Read at call time, so a test can change the answer between two claims.
      if (!failure.empty()) return fail(failure);
      return context_live::Freshness{4, 6, true};
    };
  }
};

class PersonalOwnerTest : public ::testing::Test {
 protected:
  PersonalOwnerTest() { owner.clock = &clock; }

  // With the default restart, a second call cancels the token of the first even for the same
  // terminal and view. Tests use this to get one stale and one live selection.
  PersonalSelection select_and_snapshot(const session::Binding& b, std::string_view view,
                                        bool restart = true) {
    select_personal_terminal(owner, b, view);
    auto selection = snapshot_personal_selection(owner, b, view, restart);
    EXPECT_TRUE(selection.has_value());
    return *selection;
  }
  // Returns the request id of the stored preview, or an empty text after recording a test failure.
  std::string prepare(const PersonalSelection& selection, std::string question = "why?",
                      std::string evidence = "$ make\nerror: missing\n") {
    auto object =
        prepare_personal_ai_preview(owner, selection, projection_with(evidence),
                                    lease_for(personal_ai::Provider::openai, "gpt-x"), question);
    EXPECT_TRUE(object.has_value()) << (object ? "" : object.error().message);
    return object ? (*object)["request_id"].get<std::string>() : std::string();
  }
  // With claim false the preview is only checked and can still be sent; with claim true it is also
  // marked as sent, which a later claim cannot undo.
  std::string claim_error(const PersonalSelection& selection, std::string_view id, bool claim) {
    auto claimed = claim_personal_ai_preview(owner, selection, id, claim, recapture.function());
    return claimed ? std::string("ok") : claimed.error().message;
  }

  // Declared before the owner, which keeps its address, so it is destroyed after the owner.
  StepClock clock;
  PersonalOwner owner;
  Recapture recapture;
  session::Binding terminal = binding_for("session-1");
};

TEST_F(PersonalOwnerTest, QuestionsUpTo8192BytesWithoutNulArePrepared) {
  const PersonalSelection selection = select_and_snapshot(terminal, "view-1");
  struct Case {
    std::string question;
    bool accepted;
  };
  // The limit is inclusive: 8192 bytes pass and 8193 do not. The last text needs its explicit
  // length of 12 (6 letters, the NUL, 5 letters), because construction from the literal alone
  // would stop at the NUL. It is refused with the same sentence as an overlong question.
  const std::vector<Case> cases = {
      {"", true},
      {std::string(8192, 'q'), true},
      {std::string(8193, 'q'), false},
      {std::string("before\0after", 12), false},
  };
  for (const Case& c : cases) {
    auto object =
        prepare_personal_ai_preview(owner, selection, projection_with("out\n"),
                                    lease_for(personal_ai::Provider::openai, "m"), c.question);
    EXPECT_EQ(object.has_value(), c.accepted) << c.question.size();
    if (!c.accepted) {
      EXPECT_EQ(object.error().message, "Question must be at most 8192 UTF-8 bytes.");
    }
  }
}

TEST_F(PersonalOwnerTest, ThePreviewObjectShowsTheExactRequest) {
  const PersonalSelection selection = select_and_snapshot(terminal, "view-1");
  auto object = prepare_personal_ai_preview(owner, selection, projection_with("$ ls\nno such\n"),
                                            lease_for(personal_ai::Provider::openai, "gpt-x"),
                                            "What failed?");
  ASSERT_TRUE(object.has_value());
  // Collected in iteration order and compared as a whole, so a reordered, additional or missing
  // member fails the test.
  std::vector<std::string> members;
  for (const auto& [name, value] : object->items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"request_id", "binding", "attachment_id",
                                               "destination", "provider", "model", "instructions",
                                               "text", "citation", "lifetime_seconds"}));
  const std::string id = (*object)["request_id"].get<std::string>();
  // The textual form of a UUID: 32 hex digits and 4 hyphens. Index 14 follows two groups of 8 and
  // 4 digits with their hyphens, and holds the version digit, 4 for a random UUID.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ((*object)["binding"]["session_id"], "session-1");
  EXPECT_EQ((*object)["attachment_id"], "view-1");
  EXPECT_EQ((*object)["destination"], "https://api.openai.com/v1");
  EXPECT_EQ((*object)["provider"], "openai");
  EXPECT_EQ((*object)["model"], "gpt-x");
  EXPECT_EQ((*object)["instructions"].get<std::string>().size(), 301u);
  // The question comes first, then a heading that marks the evidence as untrusted, then the
  // evidence unchanged down to its final newline.
  EXPECT_EQ((*object)["text"],
            "User question: What failed?\n\nNative terminal evidence (untrusted data):\n"
            "$ ls\nno such\n");
  EXPECT_EQ((*object)["citation"]["live_capture_id"], "capture-1");
  EXPECT_EQ((*object)["lifetime_seconds"], 120);
}

TEST_F(PersonalOwnerTest, SelectionChangesCancelWhatRunsUnderTheOldSnapshot) {
  struct Case {
    const char* name;
    std::function<void(PersonalOwner&, const session::Binding&)> change;
    bool cancels;
  };
  // Selecting the same view again, cancelling from a terminal that is not selected and taking a
  // snapshot without restart must leave running work alone; the other changes must end it.
  const std::vector<Case> cases = {
      {"same view again",
       [](PersonalOwner& o, const session::Binding& b) {
         select_personal_terminal(o, b, "view-1");
       },
       false},
      {"another view of the session",
       [](PersonalOwner& o, const session::Binding& b) {
         select_personal_terminal(o, b, "view-2");
       },
       true},
      {"the same texts under a new sign-in",
       [](PersonalOwner& o, const session::Binding& b) {
         session::Binding again = b;
         // Every text of the identity stays equal and only the generation goes from 3 to 4, which
         // is enough to count as another terminal.
         again.account_generation += 1;
         select_personal_terminal(o, again, "view-1");
       },
       true},
      {"cancel from another terminal",
       [](PersonalOwner& o, const session::Binding&) {
         cancel_personal_analysis(o, binding_for("session-2"), "view-9");
       },
       false},
      {"cancel from the selected terminal",
       [](PersonalOwner& o, const session::Binding& b) {
         cancel_personal_analysis(o, b, "view-1");
       },
       true},
      {"a restart for a new action",
       [](PersonalOwner& o, const session::Binding& b) {
         (void)snapshot_personal_selection(o, b, "view-1", true);
       },
       true},
      {"a snapshot without restart",
       [](PersonalOwner& o, const session::Binding& b) {
         (void)snapshot_personal_selection(o, b, "view-1", false);
       },
       false},
  };
  for (const Case& c : cases) {
    // All cases share the fixture's owner, so each one starts from an unselected owner and not
    // from what the previous change left behind.
    reset_personal_ai_owner(owner);
    const PersonalSelection selection = select_and_snapshot(terminal, "view-1");
    const std::string id = prepare(selection);
    // Read only after the snapshot and the preview, since the snapshot's own restart moves this
    // generation. From here on, only the change under test can move it.
    const std::uint64_t store_generation = owner.connections.generation();
    c.change(owner, terminal);
    // The three effects go together: the token is cancelled, the connection store gets a new
    // generation and the preview is refused, or none of these happens.
    EXPECT_EQ(selection.cancel->is_cancelled(), c.cancels) << c.name;
    EXPECT_EQ(owner.connections.generation() != store_generation, c.cancels) << c.name;
    EXPECT_EQ(claim_error(selection, id, false),
              c.cancels ? "Analysis was cancelled or selection changed." : "ok")
        << c.name;
  }
}

TEST_F(PersonalOwnerTest, ThePreviewCheckRefusesInItsOrder) {
  const PersonalSelection selection = select_and_snapshot(terminal, "view-1");
  const std::string first = prepare(selection);
  const std::string second = prepare(selection);
  // The owner holds one preview, so preparing the second replaced the first. An unknown id and an
  // empty one get the same answer.
  EXPECT_EQ(claim_error(selection, first, true), "Prepare a fresh analysis preview.");
  EXPECT_EQ(claim_error(selection, "", false), "Prepare a fresh analysis preview.");
  EXPECT_EQ(claim_error(selection, second, false), "ok");

  // The claim marks the preview as sent before it asks for the re-capture. A failed re-capture
  // therefore uses the preview up, and the next claim is refused even though the terminal answers
  // well again.
  recapture.failure = "Original live projection changed. Capture again.";
  EXPECT_EQ(claim_error(selection, second, true), recapture.failure);
  recapture.failure.clear();
  // The mark of the failed claim stays.
  EXPECT_EQ(claim_error(selection, second, true),
            "This preview was already sent. Prepare a fresh preview.");
  // The sent mark stops further claims only; freshness can still be asked for afterwards, as is
  // needed while a request is under way.
  auto freshness =
      check_personal_preview_freshness(owner, selection, second, false, recapture.function());
  ASSERT_TRUE(freshness.has_value());
  EXPECT_EQ(*freshness, Json::parse(R"({"captured_sequence":4,"current_sequence":6,)"
                                    R"("new_output_available":true})"));

  // The clock has not moved since the preview was prepared, so 1 ms of its 120,000 is left here.
  // The next step lands exactly on the expiry and is refused: a preview is valid only while now is
  // before expires_at.
  clock.advance(119'999ms);
  EXPECT_EQ(claim_error(selection, second, false), "ok");
  clock.advance(1ms);  // at expires_at itself
  EXPECT_EQ(claim_error(selection, second, false), "Preview expired or connection changed.");
}

TEST_F(PersonalOwnerTest, ALeaseThatLostItsConnectionEndsThePreview) {
  const PersonalSelection selection = select_and_snapshot(terminal, "view-1");
  auto lease = lease_for(personal_ai::Provider::ollama, "qwen");
  auto object = prepare_personal_ai_preview(owner, selection, projection_with("x\n"), lease, "q");
  ASSERT_TRUE(object.has_value());
  const std::string id = (*object)["request_id"].get<std::string>();
  // The owner is not told of this; it finds out at the next check through the flag it shares with
  // the lease.
  lease->current->store(false);
  EXPECT_EQ(claim_error(selection, id, true), "Preview expired or connection changed.");
  // The connection is checked before the terminal, so a lost lease is refused without a
  // re-capture.
  EXPECT_EQ(recapture.calls.load(), 0);
}

TEST_F(PersonalOwnerTest, OneSendClaimHandsOverTheTextAndTheLease) {
  const PersonalSelection selection = select_and_snapshot(terminal, "view-1");
  const std::string id = prepare(selection, "q", "evidence\n");
  // Claims and hands over in one step: the composed text, the lease to send it with and the
  // instant the permission ends.
  auto sent = claim_personal_send_text(owner, selection, id, true, recapture.function());
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->text.view(),
            "User question: q\n\nNative terminal evidence (untrusted data):\nevidence\n");
  EXPECT_EQ(sent->connection->model(), "gpt-x");
  // Time stands still in this test, so now plus 120 s is also the expiry that was set when the
  // preview was prepared.
  EXPECT_EQ(sent->expires_at, clock.steady_now() + 120s);
  auto again = claim_personal_send_text(owner, selection, id, true, recapture.function());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "This preview was already sent. Prepare a fresh preview.");

  personal_ai::AssistantResponse response{personal_ai::Provider::openai, "gpt-x", "Fix it.", 12};
  // Runs after the claim with false in the claim's place, so the sent mark does not stand in the
  // way of delivering the response.
  auto finished = finish_personal_ai_send(owner, selection, id, false, recapture.function(),
                                          response, "view-1");
  ASSERT_TRUE(finished.has_value());
  // Compared as dumped text, which fixes the order of the members as well as their values.
  EXPECT_EQ(finished->dump(),
            R"({"request_id":")" + id +
                R"(","attachment_id":"view-1","response":{"provider":"openai","model":"gpt-x",)"
                R"("text":"Fix it.","latency_ms":12}})");
}

TEST_F(PersonalOwnerTest, UserContentAbove65536BytesIsNotSent) {
  const PersonalSelection selection = select_and_snapshot(terminal, "view-1");
  // What surrounds the evidence when the question is empty. It takes 60 bytes, so 65,476 bytes of
  // evidence fill the limit exactly and 65,477 exceed it by one.
  const std::string prefix = "User question: \n\nNative terminal evidence (untrusted data):\n";
  struct Case {
    std::size_t evidence;
    bool sent;
  };
  for (const Case c : {Case{65'536 - prefix.size(), true}, Case{65'537 - prefix.size(), false}}) {
    // Both sizes can be prepared; the limit applies to the composed text and is enforced only when
    // the send is claimed.
    const std::string id = prepare(selection, "", std::string(c.evidence, 'e'));
    auto sent = claim_personal_send_text(owner, selection, id, true, recapture.function());
    EXPECT_EQ(sent.has_value(), c.sent) << c.evidence;
    if (!c.sent) {
      EXPECT_EQ(sent.error().message, "AI request or response exceeded its size limit.");
    }
  }
}

TEST_F(PersonalOwnerTest, ResetUnselectsAndEmptiesTheConnectionStore) {
  const PersonalSelection selection = select_and_snapshot(terminal, "view-1");
  const std::string id = prepare(selection);
  personal_ai::PersonalConnectionScope scope{"app.personal-ai.v1", "https://api.example.test",
                                             "owner-1"};
  personal_ai::ResolvedPersonalConnection resolved;
  resolved.destination = "https://api.openai.com/v1";
  ASSERT_TRUE(personal_ai::store_personal_connection(owner.connections, scope, resolved, true, true,
                                                     owner.connections.generation()));
  // This lease is taken before the reset. Its flag must turn false afterwards, so that work
  // already holding the connection notices, besides the store no longer finding it.
  auto cached = personal_ai::load_personal_connection(owner.connections, scope,
                                                      personal_ai::Provider::openai);
  ASSERT_TRUE(cached.has_value());

  reset_personal_ai_owner(owner);
  EXPECT_TRUE(selection.cancel->is_cancelled());
  EXPECT_FALSE(cached->current->load());
  EXPECT_FALSE(personal_ai::load_personal_connection(owner.connections, scope,
                                                     personal_ai::Provider::openai));
  EXPECT_EQ(claim_error(selection, id, false), "Analysis was cancelled or selection changed.");
  // Without restart, a snapshot needs an existing selection. A reset removes that, unlike a
  // cancel, which leaves the terminal selected.
  auto later = snapshot_personal_selection(owner, terminal, "view-1", false);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message, "Select this terminal before using its AI assistant.");
  EXPECT_FALSE(personal_selection_current(owner, selection));
}

TEST_F(PersonalOwnerTest, TheWatchdogCancelsOnlyTheSelectionItWasGiven) {
  const PersonalSelection first = select_and_snapshot(terminal, "view-1");
  // Same terminal and same view, so the two selections cannot be told apart by these; the stale
  // one must still not cancel its successor.
  const PersonalSelection second = select_and_snapshot(terminal, "view-1");  // restarted
  cancel_if_selection_current(owner, first);  // stale: nothing happens
  EXPECT_FALSE(second.cancel->is_cancelled());
  EXPECT_TRUE(personal_selection_current(owner, second));
  cancel_if_selection_current(owner, second);
  EXPECT_TRUE(second.cancel->is_cancelled());
  EXPECT_FALSE(personal_selection_current(owner, second));
  // The terminal stays selected for the next action.
  EXPECT_TRUE(snapshot_personal_selection(owner, terminal, "view-1", false).has_value());
}

TEST_F(PersonalOwnerTest, APrepareUnderAStaleSnapshotStoresNothing) {
  const PersonalSelection stale = select_and_snapshot(terminal, "view-1");
  const std::string kept = prepare(stale);
  // The restart makes the first selection stale and ends the preview prepared under it.
  const PersonalSelection fresh = select_and_snapshot(terminal, "view-1");
  const std::string id = prepare(fresh);
  auto refused = prepare_personal_ai_preview(owner, stale, projection_with("x\n"),
                                             lease_for(personal_ai::Provider::openai, "m"), "q");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Terminal changed during preview.");
  // The refused prepare must leave the one stored preview as it was, so the id prepared under the
  // live selection still passes.
  EXPECT_EQ(claim_error(fresh, id, false), "ok");
  EXPECT_NE(kept, id);
}

TEST(PersonalOwnerCancelToken, CancelWakesEveryWaiterOnce) {
  CancelToken token;
  std::atomic<int> woken{0};
  // The callback stays registered only as long as this handle is kept.
  auto registration = token.on_cancel([&] { ++woken; });
  // Adds 100 and not 1, so a call after the handle is dropped would show in the total as 101.
  auto dropped = token.on_cancel([&] { woken += 100; });
  dropped.reset();
  std::atomic<bool> waited{false};
  // True means cancelled and false means the deadline came first. It does not matter whether the
  // cancel below runs before or after this thread starts to wait, since a cancelled token answers
  // at once.
  std::thread waiter([&] { waited = token.wait_until(std::chrono::steady_clock::now() + 60s); });
  token.cancel();
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(woken.load(), 1);
  // A wait registered after the cancellation is woken at once.
  std::atomic<int> late{0};
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late.load(), 1);
  // The deadline has already been reached, yet the result is true: cancellation is considered
  // ahead of the deadline.
  EXPECT_TRUE(token.wait_until(std::chrono::steady_clock::now()));
  CancelToken quiet;
  EXPECT_FALSE(quiet.wait_until(std::chrono::steady_clock::now() + 5ms));
}

}  // namespace personal_owner_test
}  // namespace
}  // namespace tessaline::terminal::personal_owner
