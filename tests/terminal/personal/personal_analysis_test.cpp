// Preview, send and freshness of a personal analysis over a real shell and
// an "ollama" connection to a local runtime on loopback: the preview's
// exact text, the one send of it with the connection's provider and model,
// the refusals of a second send and of a replaced preview, and the expiry
// task that ends a preview.
#include "src/terminal/personal/personal_analysis.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/personal_actions.h"

namespace tessaline::terminal::personal_analysis {
namespace {
namespace personal_analysis_test {

namespace ipc = personal_ipc;
using namespace std::chrono_literals;
using personal_ai::Provider;
using tessaline::test_support::in_keyring_session;

// Prepares personal previews and then sends them, or asks for their freshness, by the request id
// that each preview returns. The fixture brings every test to the same start: terminal selected,
// local connection saved and output printed. From there the tests vary what can end a preview: a
// send, a newer preview, a save, the owner's clock or the expiry task. The local runtime records
// the requests that reach it, which lets a test prove that a refused send went nowhere. Clock and
// expiry settings must be in place before the preview they are meant to govern.
class PersonalPreviewSend : public tessaline::test_support::PersonalActionTest {
 protected:
  void SetUp() override {
    tessaline::test_support::PersonalActionTest::SetUp();
    // Returning from SetUp does not stop the test body from running, so each test repeats the
    // keyring check itself.
    if (!app || !tessaline::test_support::inside_keyring_session()) return;
    // Selection comes first because saving a connection is refused without it.
    ASSERT_TRUE(act(ipc::Select{}).has_value());
    save_ollama();
    print_output();
  }
  std::string preview(const std::string& question = "Why is the disk full?") {
    auto object = act(ipc::Preview{Provider::ollama, question});
    // The message is streamed only when the check fails, so error() is not read on a success. A
    // failed preview is recorded here and the caller gets an empty id.
    EXPECT_TRUE(object.has_value()) << object.error().message;
    return object ? (*object)["request_id"].get<std::string>() : "";
  }
};

TEST_F(PersonalPreviewSend, APreviewIsSentOnceWithTheConnectionsModel) {
  if (!in_keyring_session()) return;
  auto object = act(ipc::Preview{Provider::ollama, "Why is the disk full?"});
  ASSERT_TRUE(object.has_value()) << object.error().message;
  std::vector<std::string> members;
  for (const auto& [name, value] : object->items()) members.push_back(name);
  // Comparing vectors fixes the order of the members as well as their names. The order is not
  // alphabetical, so the object has to keep the order of insertion.
  EXPECT_EQ(members, (std::vector<std::string>{"request_id", "binding", "attachment_id",
                                               "destination", "provider", "model", "instructions",
                                               "text", "citation", "lifetime_seconds"}));
  EXPECT_EQ((*object)["provider"], "ollama");
  EXPECT_EQ((*object)["model"], "qwen2.5:14b-instruct");
  EXPECT_EQ((*object)["destination"], runtime.endpoint());
  EXPECT_EQ((*object)["lifetime_seconds"], 120);
  const std::string prepared = (*object)["text"];
  EXPECT_TRUE(prepared.starts_with(
      "User question: Why is the disk full?\n\nNative terminal evidence (untrusted data):\n"));
  EXPECT_NE(prepared.find("disk full"), std::string::npos);
  EXPECT_TRUE(runtime.requests().empty());  // nothing left the machine

  const std::string id = (*object)["request_id"];
  auto sent = act(ipc::Send{id});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  members.clear();
  for (const auto& [name, value] : sent->items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"request_id", "attachment_id", "response"}));
  EXPECT_EQ((*sent)["request_id"], id);
  EXPECT_EQ((*sent)["attachment_id"], view);
  EXPECT_EQ((*sent)["response"]["provider"], "ollama");
  EXPECT_EQ((*sent)["response"]["model"], "qwen2.5:14b-instruct");
  EXPECT_EQ((*sent)["response"]["text"], "The disk is full; remove old logs under /var/log.");
  // An ASSERT, because the next line indexes the first request.
  ASSERT_EQ(runtime.requests().size(), 1u);
  EXPECT_NE(runtime.requests()[0].body.find("Why is the disk full?"), std::string::npos);

  EXPECT_EQ(text(act(ipc::Send{id})), "This preview was already sent. Prepare a fresh preview.");
  // Still one request: the second send was refused before anything reached the runtime.
  EXPECT_EQ(runtime.requests().size(), 1u);
  // A sent preview still answers its freshness.
  EXPECT_NE(text(act(ipc::Freshness{id})).find("\"captured_sequence\""), std::string::npos);
}

TEST_F(PersonalPreviewSend, OnlyTheLatestPreviewOfAFittingQuestionCounts) {
  if (!in_keyring_session()) return;
  // One byte over the limit. The 8192-byte question further down is accepted, which pins both
  // sides of the boundary.
  EXPECT_EQ(text(act(ipc::Preview{Provider::ollama, std::string(8193, 'q')})),
            "Question must be at most 8192 UTF-8 bytes.");
  // The explicit length keeps the NUL inside the string; without it the text would end at "a" and
  // be a valid question. Three bytes are well within the limit, so here the NUL causes the
  // refusal.
  EXPECT_EQ(text(act(ipc::Preview{Provider::ollama, std::string("a\0b", 3)})),
            "Question must be at most 8192 UTF-8 bytes.");
  const std::string first = preview(std::string(8192, 'q'));
  const std::string second = preview();
  EXPECT_EQ(text(act(ipc::Send{first})), "Prepare a fresh analysis preview.");
  EXPECT_EQ(text(act(ipc::Freshness{first})), "Prepare a fresh analysis preview.");
  // A save of the connection drops the preview.
  save_ollama();
  EXPECT_EQ(text(act(ipc::Send{second})), "Prepare a fresh analysis preview.");
  EXPECT_TRUE(runtime.requests().empty());
}

TEST_F(PersonalPreviewSend, APreviewPastItsLifetimeIsNeverSent) {
  if (!in_keyring_session()) return;
  tessaline::test_support::ManualClock clock;
  // Installed before the preview is made, so that its age is measured on the clock the test moves.
  owner().clock = &clock;
  const std::string id = preview();
  // One second past the 120-second lifetime. Only the manual clock jumps, so the preview is still
  // held and the reply says it expired, unlike the sentence for a preview that is gone.
  clock.advance(121s);
  EXPECT_EQ(text(act(ipc::Send{id})), "Preview expired or connection changed.");
  EXPECT_EQ(text(act(ipc::Freshness{id})), "Preview expired or connection changed.");
  EXPECT_TRUE(runtime.requests().empty());
  // The manual clock is a local, so the owner must stop pointing at it before the test returns.
  // The checks above are EXPECTs, which do not leave early.
  owner().clock = &system_clock();
}

TEST_F(PersonalPreviewSend, TheExpiryTaskEndsThePreview) {
  if (!in_keyring_session()) return;
  preview_expiry = 20ms;
  const std::string id = preview();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (text(act(ipc::Freshness{id})) != "Prepare a fresh analysis preview." &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop can also end at its 20-second deadline, so this check decides the outcome.
  EXPECT_EQ(text(act(ipc::Send{id})), "Prepare a fresh analysis preview.");

  // An expiry task of an older selection leaves a newer preview alone.
  preview_expiry = 50ms;
  const std::string kept = preview();
  // The expiry is taken when a preview is made, so kept stays on 50 ms while newer gets the full
  // lifetime.
  preview_expiry = personal_owner::kPreviewLifetime;
  const std::string newer = preview();
  // Four times the 50 ms expiry, giving the older task time to fire while the newer preview is
  // current.
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(text(act(ipc::Freshness{newer})).find("captured_sequence"), std::string::npos);
  EXPECT_EQ(text(act(ipc::Freshness{kept})), "Prepare a fresh analysis preview.");
}

// A send still waiting when its preview's lifetime ends has timed out:
// the expiry task's cancel of the selection is nobody's cancel. A send the
// user cancels stays cancelled.
TEST_F(PersonalPreviewSend, ASendOutlivedByItsPreviewTimesOut) {
  if (!in_keyring_session()) return;
  silence_runtime();
  preview_expiry = 1s;
  const std::string id = preview();
  preview_expiry = personal_owner::kPreviewLifetime;
  // This send blocks the test thread until the one-second expiry ends it; the silenced runtime
  // gives no answer.
  EXPECT_EQ(text(act(ipc::Send{id})), "AI request timed out. Remote processing may have started.");
  runtime.release();

  const std::string next = preview();
  auto sending = std::async(std::launch::async, [this, next] { return act(ipc::Send{next}); });
  // The timed-out send already left one request, so waiting for more than one means the second
  // send is in flight. A cancel before that point could miss it.
  ASSERT_TRUE(await_request_beyond(1));
  EXPECT_EQ(text(act(ipc::Cancel{})), R"({"cancelled":true})");
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(text(sending.get()), "AI request cancelled. Remote processing may have started.");
  runtime.release();
}

}  // namespace personal_analysis_test
}  // namespace
}  // namespace tessaline::terminal::personal_analysis
