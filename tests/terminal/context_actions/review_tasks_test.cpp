// The review tasks on a real shell: the runtime start over the product's
// platform and over the runtime double, and the live local analysis review
// that retains its request with an audit entry and the runtime owner bound;
// the acknowledgement dialog as a scripted dialog answers it, and the
// diagnostic executable adapter of this platform.
#include "src/terminal/context_actions/review_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/shell/headless.h"
#include "src/terminal/context/live_source.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/context_actions/context_consent_ipc.h"
#include "src/terminal/diagnosis/live_review.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"
#include "tests/terminal/diagnosis/local_ai_fixture.h"
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace review_tasks_test {

using ::tessaline::test_support::message;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

terminal_provider::SelectedProfile destination() {
  terminal_provider::Profile profile{1, "local", "ollama", "Local", "http://127.0.0.1:11435/v1",
                                     {}};
  profile.models.push_back({"model-0", "http://127.0.0.1:11435/v1", {true, true, false}, {}});
  return terminal_provider::SelectedProfile{profile, 7, "json"};
}

// A router model without its endpoint pin: no wire request can be prepared.
terminal_provider::SelectedProfile unpinned_router() {
  terminal_provider::Profile profile{
      1, "router", "openrouter", "Router", "https://openrouter.ai/api/v1", {}};
  profile.models.push_back({"x/y", "https://api.x.ai/v1", {false, true, false}, {}});
  return terminal_provider::SelectedProfile{profile, 7, "json"};
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::size_t files_in(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    (void)entry;
    ++count;
  }
  return count;
}

class ReviewTasks : public SessionTest {
 protected:
  void TearDown() override {
    context_request_ownership::close_local_request_owner(*owner_);
    context_local_setup::release_owned_slot(*slot_);
    session::shutdown_all_sessions(host_);
  }

  // A running shell with a writable view that printed three lines.
  std::string shell_for(const session::Binding& b) {
    auto started = start(b);
    EXPECT_TRUE(started) << message(started);
    if (!started) return {};
    auto attachment = ipc::attach_session(**started, false, view_.sender());
    EXPECT_TRUE(attachment) << message(attachment);
    EXPECT_TRUE(session::write_session_input(**started, attachment->id,
                                             bytes("printf 'one\\ntwo\\nthree\\n'\n")));
    EXPECT_TRUE(view_.wait_for_output("three\r\n"));
    return attachment->id;
  }

  review_tasks::RuntimeStartInput start_input(const session::Binding& b, std::string view) {
    return {&host_, slot_, account_, b, std::move(view), data_.path() / "local-ai-runtime"};
  }

  // The selected view's runtime started on the double: its owner record.
  Result<context_local_setup::LocalAiOwner> started_runtime(const session::Binding& b,
                                                            const std::string& view) {
    slot_->runtime_platform = platform_;
    TRY(context_local_setup::select_local_ai_terminal(*slot_, b, view));
    TRY(review_tasks::start_local_runtime_task(start_input(b, view)));
    return context_local_setup::require_started_local_ai_runtime(slot_, b, view, account_);
  }

  review_tasks::LiveReviewInput review_input(const session::Binding& b, const std::string& view,
                                             context_local_setup::LocalAiOwner owner) {
    review_tasks::LiveReviewInput input;
    input.host = &host_;
    input.owner = owner_;
    input.flight = flight_;
    input.account = account_;
    input.runtime_owner = std::move(owner);
    input.caller = b;
    input.attachment_id = view;
    input.destination = destination();
    input.data_directory = data_.path();
    return input;
  }

  std::filesystem::path audit_dir() const { return data_.path() / "local-ai-audit"; }
  bool retained() { return owner_->state.lock_through_poison()->slot.has_value(); }

  RecordingView view_;
  tessaline::test_support::TempDir data_;
  std::shared_ptr<RuntimeDouble> platform_ = std::make_shared<RuntimeDouble>();
  std::shared_ptr<context_local_setup::LocalAiSlot> slot_ =
      std::make_shared<context_local_setup::LocalAiSlot>();
  std::shared_ptr<context_request_ownership::LocalRequestOwner> owner_ =
      std::make_shared<context_request_ownership::LocalRequestOwner>();
  std::shared_ptr<diagnosis_request::DiagnosisFlight> flight_ =
      std::make_shared<diagnosis_request::DiagnosisFlight>();
};

TEST_F(ReviewTasks, RuntimeStartOnThisPlatformEndsAtTheOwnedIdentity) {
  const session::Binding b = binding("e5f6a7b8-c9d0-4e1f-8a2b-3c4d5e6f7a8b");
  const std::string view = shell_for(b);
  ASSERT_FALSE(view.empty());
  ASSERT_TRUE(context_local_setup::select_local_ai_terminal(*slot_, b, view));
  EXPECT_EQ(message(review_tasks::start_local_runtime_task(start_input(b, view))),
            "Owned local AI runtime identity is unavailable or changed. Start a new local review.");
  // A stale view is refused before the slot is touched.
  slot_->runtime_platform = platform_;
  EXPECT_EQ(message(review_tasks::start_local_runtime_task(start_input(b, "stale"))),
            "Stale terminal attachment.");
  EXPECT_EQ(platform_->created->load(), 0);
}

TEST_F(ReviewTasks, RuntimeStartAnswersReadyWithNothingAuthorized) {
  const session::Binding b = binding("f6a7b8c9-d0e1-4f2a-8b3c-4d5e6f7a8b9c");
  const std::string view = shell_for(b);
  ASSERT_FALSE(view.empty());
  slot_->runtime_platform = platform_;
  ASSERT_TRUE(context_local_setup::select_local_ai_terminal(*slot_, b, view));
  auto answer = review_tasks::start_local_runtime_task(start_input(b, view));
  ASSERT_TRUE(answer) << message(answer);
  EXPECT_EQ(answer->dump(),
            R"({"runtime_ready":true,"policy_state":"not_checked","request_authorized":false})");
  EXPECT_EQ(platform_->directories,
            std::vector<std::filesystem::path>{data_.path() / "local-ai-runtime"});
}

TEST_F(ReviewTasks, LiveReviewRetainsAVersionTenContextWithItsAuditEntry) {
  const session::Binding b = binding("a7b8c9d0-e1f2-4a3b-8c4d-5e6f7a8b9c0d");
  const std::string view = shell_for(b);
  ASSERT_FALSE(view.empty());
  auto owner = started_runtime(b, view);
  ASSERT_TRUE(owner) << message(owner);

  auto answer = review_tasks::prepare_live_review(review_input(b, view, *owner));
  ASSERT_TRUE(answer) << message(answer);
  EXPECT_EQ(keys_of(*answer),
            (std::vector<std::string>{"review", "ticket", "lifetime_seconds", "preview"}));
  EXPECT_EQ((*answer)["lifetime_seconds"], 120);
  EXPECT_EQ((*answer)["preview"]["schema_version"], 10);
  EXPECT_EQ((*answer)["preview"]["compiler_version"], "varex-context-local-10");
  EXPECT_EQ((*answer)["ticket"]["review_id"], (*answer)["review"]["review_id"]);
  EXPECT_EQ(files_in(audit_dir()), 1u);
  {
    auto state = owner_->state.lock_through_poison();
    ASSERT_TRUE(state->slot.has_value());
    EXPECT_TRUE(state->slot->runtime_owner.has_value());
  }

  // While it is retained another review cannot begin, and writes nothing.
  EXPECT_EQ(message(review_tasks::prepare_live_review(review_input(b, view, *owner))),
            "Another diagnosis request is still finishing.");
  EXPECT_EQ(files_in(audit_dir()), 1u);
}

TEST_F(ReviewTasks, LiveReviewFailuresBeforeTheRetentionCancelTheRequest) {
  const session::Binding b = binding("b8c9d0e1-f2a3-4b4c-8d5e-6f7a8b9c0d1e");
  const std::string view = shell_for(b);
  ASSERT_FALSE(view.empty());
  auto owner = started_runtime(b, view);
  ASSERT_TRUE(owner) << message(owner);

  auto unavailable = review_input(b, view, *owner);
  unavailable.destination = unpinned_router();
  auto no_directory = review_input(b, view, *owner);
  no_directory.data_directory.reset();
  const struct {
    const char* what;
    review_tasks::LiveReviewInput input;
    std::string sentence;
  } rows[] = {
      {"an unavailable wire preview", unavailable, "Request digest missing."},
      {"no application-data directory", no_directory, "Local audit storage unavailable."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(message(review_tasks::prepare_live_review(row.input)), row.sentence) << row.what;
    EXPECT_FALSE(retained()) << row.what;
    EXPECT_EQ(files_in(audit_dir()), 0u) << row.what;
    // The request was cancelled, so the single flight is free again.
    EXPECT_FALSE(flight_->diagnosis_in_flight.load()) << row.what;
  }

  // A runtime owner whose selection moved on is refused first.
  ASSERT_TRUE(context_local_setup::select_local_ai_terminal(*slot_, b, "another-view"));
  EXPECT_EQ(message(review_tasks::prepare_live_review(review_input(b, view, *owner))),
            "Local AI terminal or account changed.");
}

TEST_F(ReviewTasks, AcknowledgementDialogIsTrueOnlyForAcknowledge) {
  shell::ScriptedDialogs dialogs;
  dialogs.answer_message(true);
  dialogs.answer_message(false);
  const struct {
    const char* what;
    std::string outcome;
  } rows[] = {
      {"Acknowledge", "true"},
      {"Cancel", "false"},
      {"closed without a button", "false"},
  };
  for (const auto& row : rows) {
    auto answer = review_tasks::show_acknowledgement_dialog(dialogs, "main", "Acknowledge this?");
    EXPECT_EQ(answer ? (*answer ? "true" : "false") : answer.error().message, row.outcome)
        << row.what;
  }
  dialogs.answer_message_unavailable();
  EXPECT_EQ(message(review_tasks::show_acknowledgement_dialog(dialogs, std::nullopt, "text")),
            "Native acknowledgement dialog failed.");
  const auto shown = dialogs.messages_shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].title, "Acknowledge AI request");
  EXPECT_EQ(shown[0].text, "Acknowledge this?");
  EXPECT_EQ(shown[0].ok_label, "Acknowledge");
  EXPECT_EQ(shown[0].cancel_label, "Cancel");
  EXPECT_EQ(shown[0].parent_window, "main");
}

TEST_F(ReviewTasks, DiagnosticExecutableAdapterIsUnavailableHere) {
  for (int call = 0; call < 2; ++call)
    EXPECT_EQ(message(review_tasks::diagnostic_executable_worker()),
              "The printf diagnostic adapter is unavailable on this platform.");
}

using LiveSourceWorkerOnLiveOutput = ReviewTasks;

// A live context reviewed with its diagnosis request begun, as the live
// review retains it; the source recheck needs the session host only.
TEST_F(LiveSourceWorkerOnLiveOutput, CapturesAgainAndRefusesEvictedLines) {
  const session::Binding b = binding("c9d0e1f2-a3b4-4c5d-8e6f-7a8b9c0d1e2f");
  const std::string view = shell_for(b);
  ASSERT_FALSE(view.empty());
  auto live = live_source::reread_live_output(host_, b, view);
  ASSERT_TRUE(live) << message(live);
  auto bound = context::attach_destination_review(b, *live, destination());
  ASSERT_TRUE(bound) << message(bound);
  auto review = live_review::run_live_analysis_capture(host_, b, *bound, destination(),
                                                       review_tasks::kLocalAnalysisQuestion);
  ASSERT_TRUE(review) << message(review);
  auto begun = diagnosis_request::begin_diagnosis_request(flight_, b, account_, review->review_id,
                                                          std::chrono::seconds(120));
  ASSERT_TRUE(begun) << message(begun);
  const context_request_ownership::OriginalRequest request{*bound, *review, begun->request};
  context_consent_ipc::SourceRecheckServices services;
  services.host = &host_;  // no hosted API, no stores: a live context needs neither

  EXPECT_EQ(message(context_consent_ipc::run_live_source_worker(request, services)), "ok");
  auto session = session::lookup_owned_session(host_, b, b.account_generation);
  ASSERT_TRUE(session) << message(session);
  ASSERT_TRUE(session::write_session_input(**session, view,
                                           bytes("i=0; while [ $i -lt 250 ]; do echo line-$i; "
                                                 "i=$((i+1)); done; echo done-$((1+1))\n")));
  ASSERT_TRUE(view_.wait_for_output("done-2\r\n"));
  EXPECT_EQ(message(context_consent_ipc::run_live_source_worker(request, services)),
            "Exact live output was evicted. Capture a new preview.");

  // Without the session host the worker cannot run at all.
  EXPECT_EQ(message(context_consent_ipc::run_live_source_worker(request, {})),
            "Live source worker failed.");
}

}  // namespace review_tasks_test
}  // namespace
}  // namespace tessaline::terminal::testing
