// The four connection bodies against the real keyring of a keyring session
// and a real shell the assistant is bound to: what each writes to the
// credential store and the connection store, the re-checks between their
// steps, and the roll-back of a save whose write could not be confirmed.
#include "src/terminal/personal/connection_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/terminal_provider/credentials.h"
#include "tests/support/personal_terminal.h"

namespace tessaline::personal_ai {
namespace {
namespace connection_actions_test {

// Compared whole with the error text, so the wording must match letter for letter. The sentence
// also tells which check stopped an action: the selection, the credential store or the missing
// key.
constexpr std::string_view kSelectionChanged =
    "Connection or terminal selection changed. Prepare a fresh preview.";
constexpr std::string_view kStorageUnavailable = "OS credential store is locked or unavailable.";
constexpr std::string_view kSaveFirst = "Save this provider connection and API key first.";
constexpr std::string_view kKeyA = "sk-test-aaaaaaaaaaaa";
constexpr std::string_view kKeyB = "sk-test-bbbbbbbbbbbb";

Configuration config(Provider provider, std::string model,
                     std::optional<std::string> endpoint = std::nullopt) {
  return Configuration{provider, std::move(model), std::move(endpoint)};
}

// Folds either outcome into one string. A success becomes "ok", which equals none of the expected
// sentences, so an action that succeeds where it must be refused fails the comparison.
template <class T>
std::string sentence(const PersonalResult<T>& result) {
  return result ? std::string("ok") : std::string(result.error().message());
}

// Each test works through `action`, which pins the scope, the selection and the generation the
// connection functions check. Results are read in three places: the returned status, the entry in
// the keyring and the lease that a load for use hands out.
class PersonalConnectionActions : public test_support::PersonalTerminalTest {
 protected:
  void SetUp() override {
    test_support::PersonalTerminalTest::SetUp();
    if (!app) return;
    start_terminal();
    renew();
  }
  // A fresh action under a restarted selection, as every action takes one.
  void renew() {
    // Taken once and used for both fields below, so the generation in the action belongs to the
    // selection beside it.
    const auto selection = select();
    // The action holds pointers to the owner's connections and to the credentials, so both must
    // outlive it. The scope is dereferenced unchecked, which requires a binding whose origin and
    // owner id the scope builder accepts.
    action = ConnectionAction{
        .store = &owner().connections,
        .generation = selection.connection_generation,
        .scope = *build_personal_connection_scope(test_support::kPersonalAppIdentifier,
                                                  binding.origin, binding.owner_id),
        .lock_directory = data_directory() / "personal-ai-locks",
        .app = handle(),
        .selection = selection,
        .credentials = &credentials(),
    };
  }
  // The entry's text in the keyring, straight from the real store.
  std::optional<std::string> entry_text(const Configuration& configuration) {
    // The account name depends on the resolved destination and not on the model, so a
    // configuration with another model finds the same entry.
    auto resolved = validate_personal_endpoint(configuration);
    EXPECT_TRUE(resolved.has_value());
    platform::CredentialEntry names{action.scope.service,
                                    personal_connection_account_name(action.scope, *resolved)};
    auto read = store().real().read(names);
    EXPECT_TRUE(read.has_value());
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->begin(), (*read)->end());
  }
  // Tells three outcomes apart: a refusal comes back with the prefix "error: ", a lease without a
  // key as "none", and otherwise the key itself. The key is copied into a string, so the result
  // does not depend on the lease.
  std::string lease_key(Provider provider) {
    auto lease = load_personal_connection_for_use(action, provider);
    if (!lease) return "error: " + std::string(lease.error().message());
    return (*lease)->secret ? std::string((*lease)->secret->view()) : "none";
  }

  ConnectionAction action;
};

TEST_F(PersonalConnectionActions, AnOpenAIKeyIsSavedRestoredUsedAndRemoved) {
  // Outside a keyring session the test ends here and is reported as passed, not as skipped. The
  // other tests of this fixture do the same.
  if (!test_support::in_keyring_session()) return;
  auto saved = save_personal_connection(action, config(Provider::openai, "gpt-x"),
                                        SecretInput::replace(SecretString(kKeyA)));
  ASSERT_TRUE(saved.has_value()) << sentence(saved);
  EXPECT_EQ(saved->state, "configured");
  EXPECT_TRUE(saved->credential_saved);
  // The key is stored as an array of decimal byte values: 115,107,45 is "sk-" and the twelve 97s
  // are the twelve letters a of kKeyA. The entry is asked for with the model "any" and still
  // found, as the model takes no part in its name.
  EXPECT_EQ(entry_text(config(Provider::openai, "any")),
            R"({"configuration":{"provider":"openai","model":"gpt-x","local_endpoint":null},)"
            R"("secret":[115,107,45,116,101,115,116,45,97,97,97,97,97,97,97,97,97,97,97,97]})");

  // A restart of the program keeps only the entry.
  clear_personal_connections(owner().connections);
  // Clearing moves the generation on, so the old action would be refused as stale.
  renew();
  // The entry is still in the keyring, yet a load for use goes by the connection in memory and
  // refuses until a restore has put it back.
  EXPECT_EQ(lease_key(Provider::openai), "error: " + std::string(kSaveFirst));
  auto restored = restore_personal_connection(action, config(Provider::openai, "asked-for"));
  ASSERT_TRUE(restored.has_value()) << sentence(restored);
  EXPECT_EQ(restored->configuration.model, "gpt-x");  // the stored model wins
  EXPECT_TRUE(restored->credential_saved);
  EXPECT_EQ(lease_key(Provider::openai), kKeyA);

  ASSERT_TRUE(remove_personal_connection(action, Provider::openai).has_value());
  EXPECT_EQ(entry_text(config(Provider::openai, "gpt-x")), std::nullopt);
  EXPECT_EQ(sentence(read_personal_connection_status(owner().connections, action.scope,
                                                     Provider::openai)),
            kSaveFirst);
}

// The steps run in order on one action, so a row's outcome depends on the rows before it. No
// renewal is needed between them, because a save does not advance the generation.
TEST_F(PersonalConnectionActions, KeepReplaceAndForgetShareOneEntryPerProvider) {
  if (!test_support::in_keyring_session()) return;
  struct Step {
    std::string model;
    SecretInput::Kind kind;
    std::string_view key;
    std::string state;
    std::string used_key;  // what a load for use hands out
  };
  // Row by row: a keep with no earlier key saves the model but leaves nothing to use; kKeyA is
  // then stored and survives the change to gpt-y; an empty model gives model_required while the
  // key can still be leased; kKeyB replaces it; forget takes the key away but leaves the entry.
  const std::vector<Step> steps = {
      {"gpt-x", SecretInput::Kind::keep, "", "not_configured", "error: " + std::string(kSaveFirst)},
      {"gpt-x", SecretInput::Kind::replace, kKeyA, "configured", std::string(kKeyA)},
      {"gpt-y", SecretInput::Kind::keep, "", "configured", std::string(kKeyA)},
      {"", SecretInput::Kind::keep, "", "model_required", std::string(kKeyA)},
      {"gpt-y", SecretInput::Kind::replace, kKeyB, "configured", std::string(kKeyB)},
      {"gpt-y", SecretInput::Kind::forget, "", "not_configured",
       "error: " + std::string(kSaveFirst)},
  };
  for (const Step& step : steps) {
    SecretInput input;
    input.kind = step.kind;
    input.key = SecretString(step.key);
    auto status =
        save_personal_connection(action, config(Provider::openai, step.model), std::move(input));
    ASSERT_TRUE(status.has_value()) << step.model << ": " << sentence(status);
    EXPECT_EQ(status->state, step.state) << step.model;
    EXPECT_EQ(status->configuration.model, step.model);
    EXPECT_EQ(lease_key(Provider::openai), step.used_key) << step.model;
    EXPECT_TRUE(entry_text(config(Provider::openai, "")).has_value());  // always one entry
  }
}

TEST_F(PersonalConnectionActions, ASaveUnderAnOlderSelectionChangesNothing) {
  if (!test_support::in_keyring_session()) return;
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"another attachment selected",
       [this] { terminal::personal_owner::select_personal_terminal(owner(), binding, "view-2"); }},
      {"a newer action restarted the selection",
       [this] {
         (void)terminal::personal_owner::snapshot_personal_selection(owner(), binding, view, true);
       }},
      {"the analysis was cancelled",
       [this] { terminal::personal_owner::cancel_personal_analysis(owner(), binding, view); }},
  };
  for (const Case& c : cases) {
    // Each case starts from a valid selection; otherwise the change made by the case before would
    // already cause the refusal.
    renew();
    c.change();
    // An unchanged count shows more than an absent entry does: the save was refused before its
    // first write, not written and rolled back.
    const int writes = store().writes;
    auto saved = save_personal_connection(action, config(Provider::openai, "gpt-x"),
                                          SecretInput::replace(SecretString(kKeyA)));
    EXPECT_EQ(sentence(saved), kSelectionChanged) << c.name;
    EXPECT_EQ(store().writes, writes) << c.name;
    EXPECT_EQ(entry_text(config(Provider::openai, "gpt-x")), std::nullopt) << c.name;
  }
}

TEST_F(PersonalConnectionActions, AnUnconfirmedWriteIsRolledBack) {
  if (!test_support::in_keyring_session()) return;
  // No entry before: the roll-back deletes the new one.
  store().after_write = [this] { store().corrupt_read_back = true; };
  // The hook turns the corruption on once the write is done, so the entry has landed and the save
  // fails on reading it back.
  auto first = save_personal_connection(action, config(Provider::openai, "gpt-x"),
                                        SecretInput::replace(SecretString(kKeyA)));
  EXPECT_EQ(sentence(first), kStorageUnavailable);
  store().corrupt_read_back = false;
  EXPECT_EQ(entry_text(config(Provider::openai, "gpt-x")), std::nullopt);
  // The connection store holds nothing either, so the unconfirmed save cannot be used from memory.
  EXPECT_FALSE(load_personal_connection(owner().connections, action.scope, Provider::openai));

  // An entry before: the roll-back writes it back byte for byte.
  store().after_write = nullptr;
  ASSERT_TRUE(save_personal_connection(action, config(Provider::openai, "gpt-x"),
                                       SecretInput::replace(SecretString(kKeyA))));
  const auto before = entry_text(config(Provider::openai, "gpt-x"));
  store().after_write = [this] { store().corrupt_read_back = true; };
  auto second = save_personal_connection(action, config(Provider::openai, "gpt-z"),
                                         SecretInput::replace(SecretString(kKeyB)));
  EXPECT_EQ(sentence(second), kStorageUnavailable);
  store().corrupt_read_back = false;
  store().after_write = nullptr;
  EXPECT_EQ(entry_text(config(Provider::openai, "gpt-x")), before);
  // The failed save left the cached connection current, so a load for use still gives the first
  // key.
  EXPECT_EQ(lease_key(Provider::openai), kKeyA);

  // A selection change found after the write is rolled back the same way.
  store().after_write = [this] {
    store().after_write = nullptr;
    // Cancelling here, after the write, lets the save pass its earlier check of the selection, so
    // the refusal comes from the re-check that follows the write.
    terminal::personal_owner::cancel_personal_analysis(owner(), binding, view);
  };
  auto third = save_personal_connection(action, config(Provider::openai, "gpt-z"),
                                        SecretInput::replace(SecretString(kKeyB)));
  EXPECT_EQ(sentence(third), kSelectionChanged);
  EXPECT_EQ(entry_text(config(Provider::openai, "gpt-x")), before);

  // A roll-back that fails too is the store's sentence.
  renew();
  // The writes of the saves above are already counted, so the point of failure is set relative to
  // that count and not as a fixed number.
  store().fail_writes_from = store().writes + 1;
  auto fourth = save_personal_connection(action, config(Provider::openai, "gpt-z"),
                                         SecretInput::replace(SecretString(kKeyB)));
  // The sentence is the same as after a successful roll-back, so it does not tell the caller
  // whether the earlier entry survived.
  EXPECT_EQ(sentence(fourth), kStorageUnavailable);
}

TEST_F(PersonalConnectionActions, ClientsAndLocalRuntimesTouchTheKeyringOnlyForTheirEntry) {
  if (!test_support::in_keyring_session()) return;
  EXPECT_EQ(sentence(save_personal_connection(action, config(Provider::codex, "gpt-5"),
                                              SecretInput::replace(SecretString(kKeyA)))),
            "Choose an exact model and an official provider or loopback local endpoint.");
  auto codex = save_personal_connection(action, config(Provider::codex, "gpt-5"), {});
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(codex->state, "client_verification_required");
  // "none" and not an error: for this provider a load for use succeeds without a key.
  EXPECT_EQ(lease_key(Provider::codex), "none");
  EXPECT_EQ(sentence(restore_personal_connection(action, config(Provider::codex, "gpt-5"))),
            "Embedded Codex requires verified official client 0.163.0. Install a supported client "
            "or open Codex in Connections.");

  // A local runtime without a key lives in memory only.
  auto ollama = save_personal_connection(action, config(Provider::ollama, "qwen"), {});
  ASSERT_TRUE(ollama.has_value());
  EXPECT_EQ(ollama->state, "configured");
  EXPECT_EQ(lease_key(Provider::ollama), "none");
  EXPECT_EQ(store().writes, 0);
  EXPECT_EQ(entry_text(config(Provider::ollama, "qwen")), std::nullopt);

  // With a key it is stored; forgetting deletes the entry and keeps it in memory.
  ASSERT_TRUE(save_personal_connection(action, config(Provider::ollama, "qwen"),
                                       SecretInput::replace(SecretString(kKeyA))));
  EXPECT_TRUE(entry_text(config(Provider::ollama, "qwen")).has_value());
  EXPECT_EQ(lease_key(Provider::ollama), kKeyA);
  // Forget ends differently here than for OpenAI: the entry goes as well, and the connection can
  // still be used, with "none" in place of a refusal.
  auto forgot =
      save_personal_connection(action, config(Provider::ollama, "qwen"), SecretInput::forget());
  ASSERT_TRUE(forgot.has_value()) << sentence(forgot);
  EXPECT_EQ(entry_text(config(Provider::ollama, "qwen")), std::nullopt);
  EXPECT_EQ(lease_key(Provider::ollama), "none");

  // After a restart a keep leaves an existing entry alone.
  ASSERT_TRUE(save_personal_connection(action, config(Provider::ollama, "qwen"),
                                       SecretInput::replace(SecretString(kKeyB))));
  clear_personal_connections(owner().connections);
  renew();
  const int removes = store().removes;
  ASSERT_TRUE(save_personal_connection(action, config(Provider::ollama, "qwen"), {}));
  EXPECT_TRUE(entry_text(config(Provider::ollama, "qwen")).has_value());
  EXPECT_EQ(store().removes, removes);
  // The keep does not read the entry's key into memory: kKeyB stays in the keyring while the lease
  // carries no key.
  EXPECT_EQ(lease_key(Provider::ollama), "none");
}

TEST_F(PersonalConnectionActions, RestoreAndUseNeedASavedKey) {
  if (!test_support::in_keyring_session()) return;
  EXPECT_EQ(sentence(restore_personal_connection(action, config(Provider::anthropic, "claude"))),
            kSaveFirst);
  ASSERT_TRUE(save_personal_connection(action, config(Provider::anthropic, "claude"), {}));
  EXPECT_EQ(lease_key(Provider::anthropic), "error: " + std::string(kSaveFirst));
  // A stored text another program spoiled is the store's sentence.
  platform::CredentialEntry names{
      action.scope.service,
      personal_connection_account_name(
          action.scope, *validate_personal_endpoint(config(Provider::anthropic, "")))};
  // Well-formed JSON whose secret is a string in place of an array of byte values, which the
  // reader of stored connections refuses.
  const std::string spoiled =
      R"({"configuration":{"provider":"anthropic","model":"c"},"secret":"k"})";
  ASSERT_TRUE(store().real().write(names, SecretBytes(spoiled.begin(), spoiled.end())));
  // A damaged entry is not treated as a missing one, so the answer is not the request to save
  // first.
  EXPECT_EQ(sentence(restore_personal_connection(action, config(Provider::anthropic, "claude"))),
            kStorageUnavailable);
}

TEST_F(PersonalConnectionActions, ARemovalThatFindsAnotherConnectionStillDeletesItsEntry) {
  if (!test_support::in_keyring_session()) return;
  ASSERT_TRUE(save_personal_connection(action, config(Provider::openai, "gpt-x"),
                                       SecretInput::replace(SecretString(kKeyA))));
  // Steps in between the deletion of the entry and the removal from memory. It stores under the
  // action's own generation, which is still current, so it is the replaced connection that stops
  // the removal.
  store().after_remove = [this] {
    ResolvedPersonalConnection other = *validate_personal_endpoint(config(Provider::openai, "o"));
    (void)store_personal_connection(owner().connections, action.scope, other, false, false,
                                    action.generation);
  };
  // The removal reports the change but does not write the deleted entry back, in contrast to a
  // save that is refused after its write.
  EXPECT_EQ(sentence(remove_personal_connection(action, Provider::openai)), kSelectionChanged);
  EXPECT_EQ(entry_text(config(Provider::openai, "gpt-x")), std::nullopt);
  auto cached = load_personal_connection(owner().connections, action.scope, Provider::openai);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->resolved.configuration.model, "o");
}

TEST_F(PersonalConnectionActions, ABusyLockFileIsTheStoresSentence) {
  if (!test_support::in_keyring_session()) return;
  auto resolved = validate_personal_endpoint(config(Provider::xai, "grok-x"));
  // Takes the lock the save will ask for, with the same directory and account name. `held` stays
  // in scope to the end of the test, so it is still there when the save runs.
  auto held = terminal_provider::acquire_provider_key_lock(
      action.lock_directory, personal_connection_account_name(action.scope, *resolved));
  ASSERT_TRUE(held.has_value()) << held.error().message;
  EXPECT_EQ(sentence(save_personal_connection(action, config(Provider::xai, "grok-x"),
                                              SecretInput::replace(SecretString(kKeyA)))),
            kStorageUnavailable);
  EXPECT_EQ(store().writes, 0);
}

}  // namespace connection_actions_test
}  // namespace
}  // namespace tessaline::personal_ai
