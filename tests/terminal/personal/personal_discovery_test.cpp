// The discover action over a saved connection: a local runtime's listing on
// loopback, a cancel that ends a stalled listing, and the Codex and Grok
// client checks through a scripted runner and the program's own.
#include "src/terminal/personal/personal_discovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/personal_actions.h"

namespace tessaline::terminal::personal_discovery {
namespace {
namespace personal_discovery_test {

namespace ipc = personal_ipc;
using personal_ai::Provider;
using tessaline::test_support::in_keyring_session;
using tessaline::test_support::printed;

class PersonalDiscovery : public tessaline::test_support::PersonalActionTest {
 protected:
  void SetUp() override {
    tessaline::test_support::PersonalActionTest::SetUp();
    if (!app || !tessaline::test_support::inside_keyring_session()) return;
    ASSERT_TRUE(act(ipc::Select{}).has_value());
  }
};

TEST_F(PersonalDiscovery, ARuntimesModelsAreListedAndVerified) {
  if (!in_keyring_session()) return;
  save_ollama();
  EXPECT_EQ(text(act(ipc::Discover{Provider::ollama})),
            R"({"models":["llama3.2:3b","qwen2.5:14b-instruct"],"verified":true})");
  EXPECT_EQ(runtime.requests().back().target, "/v1/models");

  tessaline::test_support::local_runtime::Script none;
  none.model_ids = {};
  runtime.set_script(none);
  EXPECT_EQ(text(act(ipc::Discover{Provider::ollama})), R"({"models":[],"verified":true})");
  EXPECT_EQ(text(act(ipc::Discover{Provider::lmstudio})),
            "Save this provider connection and API key first.");
}

// A cancel ends a stalled listing at its next tick (about 25 ms); the
// bound here only says that it ends.
TEST_F(PersonalDiscovery, AStalledListingEndsOnACancelOrAfterThirtySeconds) {
  if (!in_keyring_session()) return;
  save_ollama();
  tessaline::test_support::ManualClock clock;
  owner().clock = &clock;
  struct Case {
    const char* name;
    std::function<void()> interfere;
    const char* sentence;
  };
  const std::vector<Case> cases = {
      {"cancel", [this] { EXPECT_EQ(text(act(ipc::Cancel{})), R"({"cancelled":true})"); },
       "AI request cancelled. Remote processing may have started."},
      {"31 seconds", [&clock] { clock.advance(std::chrono::seconds(31)); },
       "AI request timed out. Remote processing may have started."},
  };
  for (const Case& c : cases) {
    silence_runtime();
    const std::size_t seen = runtime.requests().size();
    auto listing =
        std::async(std::launch::async, [this] { return act(ipc::Discover{Provider::ollama}); });
    // The listing's own deadline is taken before its request goes out.
    ASSERT_TRUE(await_request_beyond(seen)) << c.name;
    c.interfere();
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(2)), std::future_status::ready) << c.name;
    EXPECT_EQ(text(listing.get()), c.sentence) << c.name;
    runtime.release();
  }
  owner().clock = &system_clock();
}

TEST_F(PersonalDiscovery, OfficialClientsAreCheckedInsteadOfListed) {
  if (!in_keyring_session()) return;
  for (const char* client : {"codex", "grok"}) {
    const auto path = home() / ".local/bin" / client;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 99\n";
  }
  for (const auto& [provider, model] :
       {std::pair{Provider::codex, "gpt-5-codex"}, std::pair{Provider::grok, "grok-4"}}) {
    auto saved = act(ipc::Save{{provider, model, std::nullopt}, std::nullopt, false});
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }
  runner->answer("--version", printed("codex-cli 0.163.0\n"));
  runner->answer("login status", printed("Logged in using ChatGPT"));
  runner->answer("features list", printed("view_image stable true\n"));
  runner->answer("debug models --bundled", printed(R"({"models":[{"slug":"gpt-5-codex"}]})"));
  EXPECT_EQ(text(act(ipc::Discover{Provider::codex})),
            R"({"models":["gpt-5-codex"],"verified":true})");
  // The Grok version text is not the Codex one.
  EXPECT_EQ(text(act(ipc::Discover{Provider::grok})), tessaline::test_support::kGrokSentence);

  runner.reset();  // the program's runner
  EXPECT_EQ(text(act(ipc::Discover{Provider::codex})), tessaline::test_support::kCodexSentence);
}

}  // namespace personal_discovery_test
}  // namespace
}  // namespace tessaline::terminal::personal_discovery
