// The blocking tasks of the personal assistant's connection actions, with
// the real keyring of a keyring session and a real shell the assistant is
// bound to: their answers, the application-data directory they need (and
// the load that needs none), the generation they pass, the ownership check
// after a change, and the frame's worker sentence.
#include "src/terminal/personal/personal_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

#include "src/terminal/personal/personal_session.h"
#include "tests/support/personal_terminal.h"

namespace tessaline::terminal::personal_tasks {
namespace {
namespace personal_tasks_test {

using personal_ai::Configuration;
using personal_ai::Provider;
using personal_ai::SecretInput;

// The save tasks put this key into the keyring, and the load test compares the leased secret with
// the same text, so both sides must use this constant.
constexpr std::string_view kKey = "sk-test-cccccccccccc";

// Each test asks this fixture for a fresh PersonalTaskCaller, which bundles the app handle, the
// selection of that moment and the credential store. Answers are compared as one string, so
// success records and error sentences go through the same check.
class PersonalLockTasks : public tessaline::test_support::PersonalTerminalTest {
 protected:
  // The base set-up can leave app unset, and then no terminal is started. Nothing is skipped here,
  // so a test must return on its own in_keyring_session check before it uses the handle or the
  // binding.
  void SetUp() override {
    tessaline::test_support::PersonalTerminalTest::SetUp();
    if (!app) return;
    start_terminal();
  }
  // The selection is taken when this is called, not when the task runs. A test can therefore hold
  // a caller across a later change and present an outdated generation.
  PersonalTaskCaller caller(bool with_data_directory = true) {
    PersonalTaskCaller out{.app = handle(), .selection = select()};
    out.services.credentials = &credentials();
    // The path is copied into a local and captured by value, so the callback stays valid after
    // this function has returned.
    const auto data = data_directory();
    if (with_data_directory) {
      out.services.data_directory = [data](std::string_view) -> Result<std::filesystem::path> {
        return data;
      };
    } else {
      // This callback fails in place of giving a path. A task that needs the directory then
      // answers with its own storage sentence, and "no home directory" does not reach the caller.
      out.services.data_directory = [](std::string_view) -> Result<std::filesystem::path> {
        return fail("no home directory");
      };
    }
    return out;
  }
  // Folds both outcomes into one string: the dumped JSON on success, the message alone on failure.
  static std::string text(const Result<Json>& answer) {
    return answer ? answer->dump() : answer.error().message;
  }
  static Configuration openai(std::string model) {
    return Configuration{Provider::openai, std::move(model), std::nullopt};
  }
};

TEST_F(PersonalLockTasks, SaveRestoreLoadAndRemoveAnswerTheirRecords) {
  if (!tessaline::test_support::in_keyring_session()) return;
  // The answer reports the key only as credential_saved; the key text itself is not part of the
  // expected record.
  EXPECT_EQ(text(save_personal_connection_task(caller(), openai("gpt-x"),
                                               SecretInput::replace(SecretString(kKey)))),
            R"({"state":"configured","configuration":{"provider":"openai","model":"gpt-x",)"
            R"("local_endpoint":null},"credential_saved":true,"embedded_available":true,)"
            R"("message":null})");
  // The save created the lock directory below the application-data directory, which is why saving
  // depends on that directory.
  EXPECT_TRUE(std::filesystem::is_directory(data_directory() / "personal-ai-locks"));

  // Emptying the connections in memory makes the restore go back to what was stored. The restore
  // is asked for model "other" and still answers "gpt-x", so the stored configuration wins over
  // the requested one.
  personal_ai::clear_personal_connections(owner().connections);
  EXPECT_EQ(text(restore_personal_connection_task(caller(), openai("other"))),
            R"({"state":"configured","configuration":{"provider":"openai","model":"gpt-x",)"
            R"("local_endpoint":null},"credential_saved":true,"embedded_available":true,)"
            R"("message":null})");

  // Discover and preview never need the application-data directory.
  auto lease = load_personal_connection_task(caller(false), Provider::openai);
  ASSERT_TRUE(lease.has_value()) << lease.error().message;
  EXPECT_EQ((*lease)->secret->view(), kKey);
  EXPECT_EQ((*lease)->destination(), "https://api.openai.com/v1");
  // The lease is kept across the removal below: is_current is true here and must turn false once
  // the connection is gone, although the lease object still exists.
  EXPECT_TRUE((*lease)->is_current());

  EXPECT_EQ(text(remove_personal_connection_task(caller(), Provider::openai)),
            R"({"removed":true})");
  EXPECT_FALSE((*lease)->is_current());
  // A second removal finds nothing and answers with an error sentence, not with a removed record.
  EXPECT_EQ(text(remove_personal_connection_task(caller(), Provider::openai)),
            "Save this provider connection and API key first.");
}

TEST_F(PersonalLockTasks, WithoutADataDirectoryNothingIsTouched) {
  if (!tessaline::test_support::in_keyring_session()) return;
  // The ten characters compared are {"state":" and no error sentence starts that way. This shows
  // the save answered a record without fixing which state it reports.
  ASSERT_EQ(text(save_personal_connection_task(caller(), openai("gpt-x"), {})).substr(0, 10),
            R"({"state":")");
  // The counts are taken after the first save, which may use the store itself. Equal counts at the
  // end show that the three refused tasks never reached it.
  const int reads = store().reads;
  const int writes = store().writes;
  const int removes = store().removes;
  // With the directory deleted first, the last check can tell whether a refused task created it
  // again.
  std::filesystem::remove_all(data_directory());
  EXPECT_EQ(text(save_personal_connection_task(caller(false), openai("gpt-x"),
                                               SecretInput::replace(SecretString(kKey)))),
            "AI storage unavailable.");
  EXPECT_EQ(text(restore_personal_connection_task(caller(false), openai("gpt-x"))),
            "AI storage unavailable.");
  EXPECT_EQ(text(remove_personal_connection_task(caller(false), Provider::openai)),
            "AI storage unavailable.");
  EXPECT_EQ(store().reads, reads);
  EXPECT_EQ(store().writes, writes);
  EXPECT_EQ(store().removes, removes);
  EXPECT_FALSE(std::filesystem::exists(data_directory()));
}

TEST_F(PersonalLockTasks, TasksCheckTheConnectionGenerationTheSelectionRecorded) {
  if (!tessaline::test_support::in_keyring_session()) return;
  // After a clearing of the store the owner's and the store's generations
  // differ; the selection's connection generation is the one that counts.
  personal_ai::clear_personal_connections(owner().connections);
  // The selection has to be made after the clearing, or it would record the generation from before
  // it.
  PersonalTaskCaller current = caller();
  // Guards the premise: with equal generations the save below would pass whichever of the two the
  // task compared.
  ASSERT_NE(current.selection.generation, current.selection.connection_generation);
  EXPECT_EQ(text(save_personal_connection_task(current, openai("gpt-x"), {})).substr(0, 10),
            R"({"state":")");

  // This caller records its selection before the terminal is selected again for another view, so
  // its generation is outdated by the time the save runs.
  PersonalTaskCaller older = caller();
  personal_owner::select_personal_terminal(owner(), binding, "another-view");
  EXPECT_EQ(text(save_personal_connection_task(older, openai("gpt-y"), {})),
            "Connection or terminal selection changed. Prepare a fresh preview.");
  // Loads the connection under the current scope to see what the refused save left behind: the
  // model is still "gpt-x", not "gpt-y".
  auto cached = personal_ai::load_personal_connection(
      owner().connections,
      *personal_ai::personal_connection_scope(tessaline::test_support::kPersonalAppIdentifier,
                                              binding),
      Provider::openai);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->resolved.configuration.model, "gpt-x");
}

TEST_F(PersonalLockTasks, AnAccountChangeAfterTheSaveKeepsTheSavedConnection) {
  if (!tessaline::test_support::in_keyring_session()) return;
  PersonalTaskCaller during = caller();
  // The hook switches the account session between the finished change and the ownership check that
  // follows it. Without it the selection would still match and the save would answer its record.
  during.services.after_change = [this] {
    ASSERT_TRUE(client().apply_session_change(SecretString("quarrymint-session-2"), false,
                                              client().account_generation()));
  };
  // The caller gets the error sentence although the store was already changed; the save is not
  // rolled back.
  EXPECT_EQ(text(save_personal_connection_task(during, openai("gpt-x"),
                                               SecretInput::replace(SecretString(kKey)))),
            "Account or terminal changed.");
  // The selection made before the session change no longer yields an owned session, which is the
  // reason for the answer above.
  EXPECT_FALSE(personal_session::owned_session_from_state(handle(), during.selection));
  // The entry stays in the keyring.
  auto resolved = personal_ai::validate_personal_endpoint(openai("gpt-x"));
  auto scope = personal_ai::personal_connection_scope(
      tessaline::test_support::kPersonalAppIdentifier, binding);
  // Reads the real keyring behind the counting store. The result has two levels: the outer one
  // says the read worked, the inner one says an entry was found.
  auto read = store().real().read(
      {scope->service, personal_ai::personal_connection_account_name(*scope, *resolved)});
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->has_value());
}

TEST_F(PersonalLockTasks, ATaskThatStopsAnswersTheWorkerSentence) {
  if (!tessaline::test_support::in_keyring_session()) return;
  shell::Runtime& runtime = handle().runtime();
  // The exception text "internal" must not reach the answer; await_connection_task turns the
  // exception into a fixed sentence.
  auto faulty = []() -> Result<Json> { throw std::runtime_error("internal"); };
  // The coroutine runs on the worker pool and its result comes back through a future, so get
  // blocks the test thread and not a worker.
  auto answered =
      asio::co_spawn(runtime.workers(), await_connection_task(runtime, faulty), asio::use_future);
  const Result<Json> faulted = answered.get();
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error().message, "Connection worker failed.");

  PersonalTaskCaller task = caller();
  // The body captures the caller by value, so it holds its own copy while it runs on a worker.
  auto body = [task]() { return remove_personal_connection_task(task, Provider::xai); };
  auto removed =
      asio::co_spawn(runtime.workers(), await_connection_task(runtime, body), asio::use_future);
  // An ordinary error from the task passes through unchanged; the worker sentence stands for an
  // exception alone.
  EXPECT_EQ(text(removed.get()), "Save this provider connection and API key first.");
}

}  // namespace personal_tasks_test
}  // namespace
}  // namespace tessaline::terminal::personal_tasks
