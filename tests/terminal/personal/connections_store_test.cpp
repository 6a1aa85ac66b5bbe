// The in-memory store of personal AI connections: one connection per scope
// and provider, the shared current flag its copies and leases watch, the
// generation every connection action is checked against, and the status a
// provider shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/terminal/personal/connections.h"
#include "tests/support/client_home.h"

namespace tessaline::personal_ai {
namespace {
namespace connections_store_test {

const PersonalConnectionScope kScope{"com.varexworks.desktop.personal-ai.v1",
                                     "https://api.example.test", "owner-1"};

// Builds the record without the endpoint rule, so local runtimes and official clients get OpenAI's
// address here too. None of the outcomes checked below depends on the destination.
ResolvedPersonalConnection resolved(Provider provider, std::string model,
                                    std::string destination = "https://api.openai.com/v1") {
  ResolvedPersonalConnection out;
  out.configuration.provider = provider;
  out.configuration.model = std::move(model);
  out.destination = std::move(destination);
  return out;
}

class PersonalConnectionStoreTest : public test_support::ClientHomeTest {
 protected:
  // Stores under the store's current generation, so the generation check passes however often a
  // test calls it. A failed ASSERT ends this helper, not the test that called it.
  void put(Provider provider, std::string model, bool credential_saved, bool stored = true) {
    ASSERT_TRUE(store_personal_connection(store, kScope, resolved(provider, std::move(model)),
                                          credential_saved, stored, store.generation()));
  }
  PersonalConnectionStore store;
};

TEST_F(PersonalConnectionStoreTest, StatusFollowsTheProviderAndTheSavedKey) {
  struct Case {
    Provider provider;
    std::string model;
    bool credential_saved;
    std::string state;
    bool embedded;
    bool notice;
  };
  // An empty model outranks the key: OpenAI with a saved key and LM Studio without one both read
  // model_required. With a model set, a missing key matters to OpenAI but not to Ollama, while the
  // official clients wait for verification and carry a notice.
  const std::vector<Case> cases = {
      {Provider::openai, "", true, "model_required", true, false},
      {Provider::openai, "gpt-x", false, "not_configured", true, false},
      {Provider::openai, "gpt-x", true, "configured", true, false},
      {Provider::anthropic, "claude", true, "configured", true, false},
      {Provider::ollama, "qwen", false, "configured", true, false},
      {Provider::lmstudio, "", false, "model_required", true, false},
      {Provider::codex, "gpt-5", false, "client_verification_required", false, true},
      {Provider::grok, "grok-4", false, "client_verification_required", false, true},
  };
  for (const Case& c : cases) {
    // Rows of one provider replace each other in the store, so the status read next belongs to
    // this row.
    put(c.provider, c.model, c.credential_saved);
    auto status = read_personal_connection_status(store, kScope, c.provider);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, c.state) << c.model;
    EXPECT_EQ(status->configuration.model, c.model);
    EXPECT_EQ(status->credential_saved, c.credential_saved);
    EXPECT_EQ(status->embedded_available, c.embedded) << c.model;
    EXPECT_EQ(status->message.has_value(), c.notice);
  }
  auto codex = read_personal_connection_status(store, kScope, Provider::codex);
  EXPECT_TRUE(codex->message->starts_with("Codex uses the official client's existing login"));
  // An installed client is found on the next status call.
  install_client("codex");
  EXPECT_TRUE(read_personal_connection_status(store, kScope, Provider::codex)->embedded_available);
}

TEST_F(PersonalConnectionStoreTest, NoCachedConnectionAsksForASave) {
  auto status = read_personal_connection_status(store, kScope, Provider::xai);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Save this provider connection and API key first.");
  EXPECT_EQ(status.error().failure_class(), PersonalFailureClass::key_missing);
  // Differs from kScope in the subject alone, which shows that a connection saved for one owner is
  // not found for another.
  PersonalConnectionScope other = kScope;
  other.subject = "owner-2";
  put(Provider::xai, "grok-x", true);
  EXPECT_FALSE(load_personal_connection(store, other, Provider::xai).has_value());
}

TEST_F(PersonalConnectionStoreTest, ASecondConnectionReplacesTheFirstAndEndsItsLeases) {
  put(Provider::openai, "gpt-a", true);
  auto first = load_personal_connection(store, kScope, Provider::openai);
  ASSERT_TRUE(first.has_value());
  // The lease shares the flag of the loaded connection instead of copying its value, which is how
  // the replacement below reaches a lease that was made earlier.
  PersonalConnectionLease lease{first->resolved, SecretString("sk-test-1234"), first->current};
  EXPECT_TRUE(lease.is_current());
  const std::uint64_t generation = store.generation();

  put(Provider::openai, "gpt-b", true);
  EXPECT_FALSE(lease.is_current());
  EXPECT_FALSE(first->current->load());
  auto second = load_personal_connection(store, kScope, Provider::openai);
  EXPECT_EQ(second->resolved.configuration.model, "gpt-b");
  EXPECT_TRUE(second->current->load());
  // Storing does not advance the generation.
  EXPECT_EQ(store.generation(), generation);
}

TEST_F(PersonalConnectionStoreTest, AStoreUnderAnOlderGenerationChangesNothing) {
  // With n as the number read here, the clear gives n+1, the store under n is refused, and
  // lock_personal_connections() gives n+2. Reading it before the clear is what makes it an older
  // generation.
  const std::uint64_t before = store.generation();
  clear_personal_connections(store);  // an owner reset; also on an empty store
  EXPECT_EQ(store.generation(), before + 1);
  auto refused = store_personal_connection(store, kScope, resolved(Provider::openai, "gpt"), true,
                                           true, before);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Connection or terminal selection changed. Prepare a fresh preview.");
  EXPECT_FALSE(load_personal_connection(store, kScope, Provider::openai).has_value());
  lock_personal_connections(store);
  EXPECT_EQ(store.generation(), before + 2);
}

TEST_F(PersonalConnectionStoreTest, ClearingEndsEveryConnection) {
  put(Provider::openai, "gpt", true);
  put(Provider::ollama, "qwen", false, false);
  auto openai = load_personal_connection(store, kScope, Provider::openai);
  auto ollama = load_personal_connection(store, kScope, Provider::ollama);
  clear_personal_connections(store);
  // The flags are read through copies loaded before the clear. Dropping the connections without
  // lowering their flags would leave earlier leases current.
  EXPECT_FALSE(openai->current->load());
  EXPECT_FALSE(ollama->current->load());
  EXPECT_FALSE(load_personal_connection(store, kScope, Provider::ollama).has_value());
}

TEST_F(PersonalConnectionStoreTest, RemovalTakesOnlyTheConnectionItLoaded) {
  put(Provider::openai, "gpt-a", true);
  auto loaded = load_personal_connection(store, kScope, Provider::openai);
  put(Provider::openai, "gpt-b", true);
  // The generation passed is the current one, so the refusal rests on the flag: it belongs to
  // gpt-a, and gpt-b has taken its place.
  auto refused = remove_cached_personal_connection(store, kScope, Provider::openai, loaded->current,
                                                   store.generation());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().failure_class(), PersonalFailureClass::selection_changed);
  auto now = load_personal_connection(store, kScope, Provider::openai);
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(remove_cached_personal_connection(store, kScope, Provider::openai, now->current,
                                                store.generation()));
  EXPECT_FALSE(now->current->load());
  EXPECT_FALSE(load_personal_connection(store, kScope, Provider::openai).has_value());
}

TEST_F(PersonalConnectionStoreTest, APoisonedStoreRefusesAndStillGoesStale) {
  put(Provider::openai, "gpt", true);
  // Marks the lock as poisoned. A load is then refused as a changed selection, not as a missing
  // key, and a store is refused too.
  store.connections.lock_through_poison().poison();
  const std::uint64_t before = store.generation();
  auto load = load_personal_connection(store, kScope, Provider::openai);
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().failure_class(), PersonalFailureClass::selection_changed);
  EXPECT_FALSE(
      store_personal_connection(store, kScope, resolved(Provider::xai, "m"), true, true, before));
  // Clearing works in spite of the poison and still counts up, so actions prepared before it are
  // stale.
  clear_personal_connections(store);
  EXPECT_EQ(store.generation(), before + 1);
}

}  // namespace connections_store_test
}  // namespace
}  // namespace tessaline::personal_ai
