/*
 * Tests how the desktop client changes its account state and keeps session memory, the saved entry
 * and the dependent owners in step. The fixture gives the client an in-memory store, a fixed clock
 * and recording owners, whose callbacks append to one shared log. Account changes carry the
 * generation their caller last saw: a current one advances the count and triggers the resets, a
 * stale one is skipped or refused. Other tests poison locks to see which error comes first. The
 * save test uses real threads and a store that can hold a write, to check that sign-out does not
 * wait for it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "src/desktop_api/session_owners.h"
#include "tests/desktop_api/unit/test_clock.h"
#include "tests/support/gated_credential_store.h"

namespace tessaline::desktop_api {
namespace {
namespace client_state_test {

// The key under which the client keeps its saved sign-in; the second part is the API origin. Tests
// use it to read or plant the entry directly, without going through the client.
const platform::CredentialEntry kEntry{"com.varexworks.desktop.session.v1",
                                       "http://localhost:8787"};

// One log of every reset and stop the client asks of the owners it was
// handed, each entry with the account generation that owner saw; the
// organization sign-in's entry also says which session and which Google
// attempt generation it saw.
class OwnerLog {
 public:
  explicit OwnerLog(DesktopApiClient& client) : client_(client) {}
  void note(std::string_view owner) {
    // The generation is read when the callback runs, so "owned_slot@1" on a first change shows
    // that the count had advanced before the owner was told.
    entries.push_back(std::string(owner) + "@" + std::to_string(client_.account_generation()));
  }
  // The hook is emptied before it runs because it may change the account itself, which calls this
  // method again; left in place, it would recurse without end. Its own entries come before the
  // outer one, which then reports the state the hook left behind.
  void note_org_sign_in() {
    // The session lock is already released here: reading the session
    // takes it again.
    if (auto step = std::exchange(during_org_sign_in, nullptr)) step();
    auto session = client_.read_session_cookie();
    // "none" stands both for a signed-out client and for a session that could not be read.
    entries.push_back("org_sign_in@" + std::to_string(client_.account_generation()) + " session=" +
                      (session && *session ? std::string((*session)->view()) : "none") +
                      " google=" + std::to_string(client_.google_attempt_generation()));
  }
  // Matches the start of an entry, so "org_sign_in" counts the cancellations at any generation.
  long count(std::string_view prefix) const {
    return std::ranges::count_if(
        entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
  }
  // Has no lock: the tests that use this log make their client calls on one thread.
  std::vector<std::string> entries;
  // Run once, as the next account change cancels the organization sign-in:
  // after its memory changed and before a clear's removal.
  std::function<void()> during_org_sign_in;

 private:
  DesktopApiClient& client_;
};

// Like the other recorders, holds a reference to the log and so must be destroyed before it. The
// client owns the recorders once they are installed.
class RecordingReview final : public RetainedReview {
 public:
  explicit RecordingReview(OwnerLog& log) : log_(log) {}
  void clear_retained_request() override { log_.note("retained_request"); }
  void shutdown_local_ai_owner() override { log_.note("local_ai_owner"); }

 private:
  OwnerLog& log_;
};

class RecordingSlot final : public LocalAiRuntimeSlot {
 public:
  explicit RecordingSlot(OwnerLog& log) : log_(log) {}
  void release_owned_slot() override { log_.note("owned_slot"); }
  // Answers without logging, so a busy query leaves no entry behind.
  bool runtime_busy() override { return false; }

 private:
  OwnerLog& log_;
};

class RecordingPersonal final : public PersonalAssistant {
 public:
  explicit RecordingPersonal(OwnerLog& log) : log_(log) {}
  void reset_personal_ai_owner() override { log_.note("personal_owner"); }

 private:
  OwnerLog& log_;
};

// Goes through note_org_sign_in, which reads the session back from inside the callback. This
// checks that the client can be called again at that point.
class RecordingOrgSignIn final : public OrgSignIn {
 public:
  explicit RecordingOrgSignIn(OwnerLog& log) : log_(log) {}
  void cancel_pending_org_sign_in() override { log_.note_org_sign_in(); }

 private:
  OwnerLog& log_;
};

// The client with recording owners; the client goes first, so no owner
// outlives the log it writes to.
struct DesktopApiClientState : ::testing::Test {
  platform::MemoryCredentialStore store;
  // Stays at one instant, so expiry is decided by the numbers in a test: a record that expires at
  // 1800000100 has 100 seconds left.
  FixedClock clock{1'800'000'000};
  // Built in the member initializer because the client reference and the log below bind to it. The
  // store and the clock must stay above it, since the options point to them.
  std::unique_ptr<DesktopApiClient> made = [&] {
    ClientOptions options;
    options.credential_store = &store;
    options.clock = &clock;
    return DesktopApiClient::make(std::move(options)).value();
  }();
  DesktopApiClient& client = *made;
  OwnerLog log{client};

  // The owners are installed here, after the members exist, because each of them needs the
  // finished log.
  DesktopApiClientState() {
    SessionOwners owners;
    owners.local_request_owner = std::make_unique<RecordingReview>(log);
    owners.local_ai_slot = std::make_unique<RecordingSlot>(log);
    owners.personal_owner = std::make_unique<RecordingPersonal>(log);
    owners.org_sign_in = std::make_unique<RecordingOrgSignIn>(log);
    client.install_session_owners(std::move(owners));
  }
  // Members are destroyed in reverse order, which would take the log away before the client and
  // the owners that refer to it. Resetting the client first avoids that.
  ~DesktopApiClientState() override { made.reset(); }

  // Stamps the binding with the generation at the time of the call. A binding made before an
  // account change is therefore stale after it.
  terminal::session::Binding authority(std::string session_id) {
    return {"http://localhost:8787",    "t", "w", "owner", "device", std::move(session_id),
            client.account_generation()};
  }
};

TEST_F(DesktopApiClientState, ClearingWithoutSessionStillResets) {
  // A single byte is not a valid saved record, so this also shows that a clear removes the entry
  // without needing to parse it.
  ASSERT_TRUE(store.write(kEntry, SecretBytes{'x'}));
  auto changed = client.apply_session_change(std::nullopt, true, 0);
  ASSERT_TRUE(changed);
  // The generation advances from 0 to 1 although nobody was signed in, so work begun before the
  // clear can be told apart.
  EXPECT_EQ(changed->value(), 1u);
  EXPECT_FALSE(store.read(kEntry).value());
  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"retained_request@1", "owned_slot@1", "personal_owner@1",
                                      "org_sign_in@1 session=none google=0"}));
  // The log entry above still saw attempt generation 0, so the attempt is invalidated after the
  // organization sign-in is cancelled.
  EXPECT_EQ(client.google_attempt_generation(), 1u);
}

// The reset runs in its fixed order after the generation advanced, and the
// organization sign-in is cancelled only once the new session is in place
// and the session lock released, before the Google attempt is invalidated.
TEST_F(DesktopApiClientState, AnAccountChangeResetsEveryOwnerInOrder) {
  // The last argument is the generation the caller believes is current, and the result is the new
  // one: 0 gives 1, then 1 gives 2.
  ASSERT_EQ(client.apply_session_change(SecretString("quarrymint_session=a"), true, 0).value(), 1u);
  ASSERT_EQ(client.apply_session_change(SecretString("quarrymint_session=b"), true, 1).value(), 2u);
  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"retained_request@1", "owned_slot@1", "personal_owner@1",
                                      "org_sign_in@1 session=quarrymint_session=a google=0",
                                      "retained_request@2", "owned_slot@2", "personal_owner@2",
                                      "org_sign_in@2 session=quarrymint_session=b google=1"}));
  EXPECT_EQ(client.google_attempt_generation(), 2u);
}

// A Google session commit is an account change for the owners the reset
// reaches, but leaves a pending organization sign-in alone.
TEST_F(DesktopApiClientState, AGoogleCommitResetsTheOwnersButNotTheOrgSignIn) {
  ASSERT_TRUE(client.commit_google_session(SecretString("quarrymint_session=g"), 0, false));
  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"retained_request@1", "owned_slot@1", "personal_owner@1"}));
  ASSERT_TRUE(client.commit_google_session(std::nullopt, 1, true));  // a link changes nothing
  // Still the three entries of the first commit: the link reset no owner.
  EXPECT_EQ(log.entries.size(), 3u);
}

// The window's and the exit's stops reach the owners one by one.
TEST_F(DesktopApiClientState, TheStopsReachTheirOwner) {
  // Called directly, the stops leave the account alone, so the entries all show generation 0. The
  // local AI owner's shutdown is reached only this way here; the account changes above log no
  // entry for it.
  client.cancel_pending_org_sign_in();
  client.shutdown_local_ai_owner();
  client.release_owned_slot();
  client.reset_personal_ai_owner();
  EXPECT_FALSE(client.local_ai_runtime_busy());
  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"org_sign_in@0 session=none google=0", "local_ai_owner@0",
                                      "owned_slot@0", "personal_owner@0"}));
}

TEST_F(DesktopApiClientState, SameCookieChangesNothingAndStaleChangeIsSkipped) {
  ASSERT_EQ(client.apply_session_change(SecretString("quarrymint_session=a"), true, 0).value(), 1u);
  // The cookie equals the one held, so the current generation 1 comes back instead of 2 and no
  // owner is reset again.
  EXPECT_EQ(client.apply_session_change(SecretString("quarrymint_session=a"), true, 1).value(), 1u);
  EXPECT_EQ(log.count("org_sign_in"), 1);
  // Another task changed the account since generation 0 was captured.
  auto skipped = client.apply_session_change(std::nullopt, true, 0);
  // The outer result succeeds while the inner optional is empty. That is how a caller tells a
  // skipped change from a failed one.
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  EXPECT_EQ(client.read_session_cookie().value()->view(), "quarrymint_session=a");
  EXPECT_EQ(log.count("retained_request"), 1);
}

TEST_F(DesktopApiClientState, SetCookieHeadersApplyFirstSessionValueOnly) {
  // Header names match in any case. The scan passes over the unrelated cookie and the value with
  // non-ASCII bytes, takes "first" and ignores "second".
  auto changed = client.apply_session_set_cookie({{"Set-Cookie", "other=1"},
                                                  {"set-cookie", "quarrymint_session=caf\xc3\xa9"},
                                                  {"Set-Cookie", "quarrymint_session=first"},
                                                  {"Set-Cookie", "quarrymint_session=second"}},
                                                 0);
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(client.read_session_cookie().value()->view(), "quarrymint_session=first");
  // Without a Set-Cookie header the result holds no generation and the account stays at 1, which
  // is why the next call can still pass 1.
  EXPECT_FALSE(client.apply_session_set_cookie({{"X-Other", "quarrymint_session=z"}}, 1).value());
  // A session cookie sent with an empty value and Max-Age=0 is a sign-out: it counts as a change
  // and leaves no session.
  EXPECT_TRUE(client.apply_session_set_cookie({{"Set-Cookie", "quarrymint_session=; Max-Age=0"}}, 1)
                  .value());
  EXPECT_FALSE(client.read_session_cookie().value());
}

TEST_F(DesktopApiClientState, RetriedSignOutRemovesSavedSignIn) {
  ASSERT_TRUE(client.apply_session_change(SecretString("quarrymint_session=a"), true, 0));
  // Puts an entry in the store first, so that the failed removal has something to leave behind.
  ASSERT_TRUE(client.persist_session_cookie());
  store.fail_with("locked");
  auto first = client.apply_session_change(std::nullopt, true, client.account_generation());
  EXPECT_EQ(
      first.error().message,
      "Unable to clear saved sign-in. Unlock your system credential store and sign out again.");
  EXPECT_FALSE(client.read_session_cookie().value());  // memory is cleared anyway
  store.fail_with("");
  EXPECT_TRUE(store.read(kEntry).value());
  // Memory holds no session by now, yet the clear must still try the store, or the entry that
  // survived the first attempt would stay.
  ASSERT_TRUE(client.apply_session_change(std::nullopt, true, client.account_generation()));
  EXPECT_FALSE(store.read(kEntry).value());
}

// A clear's removal that reaches the store only after a later sign-in's
// save leaves that save: the entry holds the session memory holds.
TEST_F(DesktopApiClientState, AClearsRemovalAfterALaterSaveLeavesThatSave) {
  ASSERT_TRUE(client.apply_session_change(SecretString("quarrymint_session=a"), true, 0));
  ASSERT_TRUE(client.persist_session_cookie());
  // Runs in the middle of the clear below. The clear moves the generation from 1 to 2 and empties
  // memory; this step then signs in again, reaching 3, and saves. When the clear goes on to its
  // removal, the entry already belongs to the newer sign-in.
  log.during_org_sign_in = [&] {
    ASSERT_TRUE(client.apply_session_change(SecretString("quarrymint_session=b"), true,
                                            client.account_generation()));
    ASSERT_TRUE(client.save_session_after_sign_in(client.account_generation()));
  };
  ASSERT_TRUE(client.apply_session_change(std::nullopt, true, 1));
  EXPECT_EQ(client.read_session_cookie().value()->view(), "quarrymint_session=b");
  const auto entry = store.read(kEntry).value();
  ASSERT_TRUE(entry) << "the later sign-in's save was removed";
  // Parses the entry instead of only checking that it exists, because a leftover record of the
  // first session would also be present.
  const auto record = read_saved_record(
      std::string_view(reinterpret_cast<const char*>(entry->data()), entry->size()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->cookie.view(), "quarrymint_session=b");
}

TEST_F(DesktopApiClientState, RecordingAuthorities) {
  // Nobody is signed in yet, so the binding is refused even though its generation 0 is the current
  // one.
  EXPECT_EQ(client.remember_local_recording_authority(authority("s1")).error().message,
            "Terminal account session changed.");
  ASSERT_TRUE(client.apply_session_change(SecretString("quarrymint_session=a"), true, 0));
  ASSERT_TRUE(client.remember_local_recording_authority(authority("s1")));
  // The call passes no owner, so the "owner" in the answer comes from the binding remembered just
  // before.
  EXPECT_EQ(
      client.check_offline_recording_authority("http://localhost:8787", "t", "w", "device", "s1")
          ->owner_id,
      "owner");
  // A known session with a different device is a scope mismatch, whereas an unknown session id
  // gets the sentence for a missing authority. The two cases must stay distinct.
  EXPECT_EQ(
      client.check_offline_recording_authority("http://localhost:8787", "t", "w", "other", "s1")
          .error()
          .message,
      "Offline recording scope mismatch or signed-in session changed.");
  EXPECT_EQ(
      client.check_offline_recording_authority("http://localhost:8787", "t", "w", "device", "s2")
          .error()
          .message,
      "No prior verified local recording authority for this session.");
  // Taken at generation 1 and used after the change to 2, so remembering it must fail although its
  // other fields are still right.
  terminal::session::Binding stale = authority("s3");
  ASSERT_TRUE(client.apply_session_change(SecretString("quarrymint_session=b"), true,
                                          client.account_generation()));
  // The account change also dropped the authority remembered for "s1"; signing in to another
  // account does not inherit it.
  EXPECT_EQ(
      client.check_offline_recording_authority("http://localhost:8787", "t", "w", "device", "s1")
          .error()
          .message,
      "No prior verified local recording authority for this session.");
  EXPECT_EQ(client.remember_local_recording_authority(stale).error().message,
            "Terminal account session changed.");
  ASSERT_TRUE(client.apply_session_change(std::nullopt, true, client.account_generation()));
  // With no session, the missing sign-in is reported before the missing authority, so the sentence
  // differs from the one above for the same arguments.
  EXPECT_EQ(
      client.check_offline_recording_authority("http://localhost:8787", "t", "w", "device", "s1")
          .error()
          .message,
      "Offline recording access requires the signed-in local session.");
}

TEST_F(DesktopApiClientState, GoogleCommitAndAttempts) {
  // Three refusals: a cookie together with the link flag, neither cookie nor link flag, and
  // generation 5 while the account is at 0. None of them may advance the generation, since the
  // commits below still pass 0.
  EXPECT_EQ(
      client.commit_google_session(SecretString("quarrymint_session=g"), 0, true).error().message,
      "Organization sign-in account changed. Start again.");
  EXPECT_EQ(client.commit_google_session(std::nullopt, 0, false).error().message,
            "Organization sign-in account changed. Start again.");
  EXPECT_EQ(
      client.commit_google_session(SecretString("quarrymint_session=g"), 5, false).error().message,
      "Organization sign-in account changed. Start again.");
  EXPECT_TRUE(client.commit_google_session(std::nullopt, 0, true));
  EXPECT_EQ(client.account_generation(), 0u);
  ASSERT_TRUE(client.commit_google_session(SecretString("quarrymint_session=g"), 0, false));
  EXPECT_EQ(client.account_generation(), 1u);
  EXPECT_EQ(client.read_session_cookie().value()->view(), "quarrymint_session=g");

  // Read here instead of assumed, because earlier account changes move this count as well.
  const auto attempts = client.google_attempt_generation();
  client.invalidate_google_attempt();
  EXPECT_EQ(client.google_attempt_generation(), attempts + 1);
  // With its lock poisoned, invalidating leaves the count where it was, and the count can still be
  // read.
  client.poison_google_lock_for_test();
  client.invalidate_google_attempt();
  EXPECT_EQ(client.google_attempt_generation(), attempts + 1);
}

TEST_F(DesktopApiClientState, RestoreOncePerProcessAndRetryAfterFailure) {
  store.fail_with("locked");
  // A failed read does not use up the one restore of the process; otherwise the restore after
  // unlocking would find nothing to do.
  EXPECT_EQ(client.restore_saved_sign_in().error().message,
            "Unlock your system credential store to restore sign-in.");
  store.fail_with("");
  ASSERT_TRUE(store.write(kEntry, [] {
    std::string text =
        R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=r","expires":1800000100})";
    return SecretBytes(text.begin(), text.end());
  }()));
  ASSERT_TRUE(client.restore_saved_sign_in());
  EXPECT_EQ(client.read_session_cookie().value()->view(), "quarrymint_session=r");
  EXPECT_EQ(client.account_generation(), 0u);  // restoring is not an account change
  // Generation 0 is still accepted because the restore did not advance it.
  ASSERT_TRUE(client.apply_session_change(std::nullopt, true, 0));
  ASSERT_TRUE(client.persist_session_cookie());
  ASSERT_TRUE(client.restore_saved_sign_in());  // already attempted: no second read
  EXPECT_FALSE(client.read_session_cookie().value());
}

TEST_F(DesktopApiClientState, PoisonedLocksReportTheirSentences) {
  // Poisoned locks stay poisoned, so the order of these steps matters: each new one shows which
  // lock a method meets first.
  client.poison_restore_lock_for_test();
  EXPECT_EQ(client.restore_saved_sign_in().error().message, "Saved sign-in is unavailable.");
  // An account change reports the restore lock's sentence, so it depends on that lock even when it
  // only clears.
  EXPECT_EQ(client.apply_session_change(std::nullopt, true, 0).error().message,
            "Saved sign-in is unavailable.");
  client.poison_session_lock_for_test();
  EXPECT_EQ(client.read_session_cookie().error().message,
            "The desktop session store is unavailable.");
  EXPECT_EQ(client.snapshot_session().error().message, "The desktop session is unavailable.");
  EXPECT_EQ(client.session_for_source_download().error().message,
            "The desktop session is unavailable.");
  EXPECT_EQ(client.persist_session_cookie().error().message, "The desktop session is unavailable.");
  client.poison_saved_lock_for_test();
  // The session lock is still poisoned, but the answer changes from the session's sentence to the
  // saved sign-in's. Persisting therefore meets the saved sign-in's lock before the session's.
  EXPECT_EQ(client.persist_session_cookie().error().message, "Saved sign-in is unavailable.");
  EXPECT_EQ(client.save_session_after_sign_in(0).error().message, "Saved sign-in is unavailable.");
}

// A sign-in's save that waits for the store holds only the saved sign-in:
// the session is read meanwhile, and a sign-out clears it in memory at
// once; the sign-out's removal waits for the save and comes after it, so
// no saved sign-in is left.
TEST(DesktopApiClientSave, ASaveWaitingForTheStoreHoldsNeitherTheSessionNorASignOut) {
  test_support::GatedCredentialStore store(test_support::GatedCredentialStore::Gate::writes, true);
  FixedClock clock{1'800'000'000};
  ClientOptions options;
  options.credential_store = &store;
  options.clock = &clock;
  const std::unique_ptr<DesktopApiClient> client =
      DesktopApiClient::make(std::move(options)).value();
  ASSERT_TRUE(client->apply_session_change(SecretString("quarrymint_session=a"), true, 0));
  // Closed after the sign-in, just before the save whose write is meant to be held.
  store.close();
  std::optional<Result<void>> saved;
  std::thread saving([&] { saved = client->save_session_after_sign_in(1); });
  // Waits until the save has reached the store, so the reads and the sign-out below really overlap
  // with it.
  store.wait_at_the_gate();

  // Reading on another thread with a time limit turns a blocked read into a failed expectation.
  // The test then goes on to open the gate, which the future's destructor may depend on, since it
  // waits for the task.
  auto snapshot = std::async(std::launch::async, [&] { return client->snapshot_session(); });
  EXPECT_EQ(snapshot.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the session could not be read while the save waited";
  std::optional<Result<std::optional<std::uint64_t>>> cleared;
  // Generation 1 is still current because saving is not an account change. The result is read only
  // after the join.
  std::thread clearing([&] { cleared = client->apply_session_change(std::nullopt, true, 1); });
  // Read on a thread of its own: a read that waits for the save must not
  // keep the test from letting the save go.
  auto signed_out = std::async(std::launch::async, [&] {
    // Polls because the clear starts on another thread at an unknown moment. A failed read does
    // not end the loop; only a successful read that finds no session does.
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      auto session = client->read_session_cookie();
      if (session && !*session) return;
    }
  });
  EXPECT_EQ(signed_out.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the sign-out waited for the save to clear the session";

  // Must come before the joins: the save is held at the gate and the sign-out's removal waits for
  // the save, so joining first would hang.
  store.let_go();
  saving.join();
  clearing.join();
  ASSERT_TRUE(saved && cleared);
  EXPECT_TRUE(*saved) << saved->error().message;
  EXPECT_TRUE(*cleared) << cleared->error().message;
  // Had the removal run before the held write, the write would have put the entry back after the
  // sign-out.
  EXPECT_FALSE(store.read(kEntry).value()) << "the saved sign-in outlived the sign-out";
}

TEST_F(DesktopApiClientState, SourceDownloadNeedsSession) {
  EXPECT_EQ(client.session_for_source_download().error().message,
            "Sign in before downloading a project source.");
  ASSERT_TRUE(client.apply_session_change(SecretString("quarrymint_session=a"), true, 0));
  // Cookie and generation come back from one call, so a download can later tell whether the
  // account it started with is still current.
  auto session = client.session_for_source_download().value();
  EXPECT_EQ(session.account_generation, 1u);
  EXPECT_EQ(session.cookie.view(), "quarrymint_session=a");
}

}  // namespace client_state_test
}  // namespace
}  // namespace tessaline::desktop_api
