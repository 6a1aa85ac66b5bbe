// The native send confirmation task with scripted answers: what the dialog
// shows, the answers, a second acceptance of the same confirmation and a
// confirmation that went stale before any dialog opened.
#include "src/terminal/diagnosis/send_confirmation_dialog.h"

#include <string>

#include "platform/shell/headless.h"
#include "tests/terminal/diagnosis/send_confirmation_fixture.h"

namespace tessaline::context_consent::testing {
namespace {
namespace send_confirmation_dialog_test {

// Runs the send confirmation worker against scripted dialogs and checks both what was shown and
// what became of the confirmation. Each prompt carries fixed window and text values plus a shared
// confirmation, so a test can read the attempt state after the worker returns. The confirmations
// within one test share the fixture's single diagnosis request, which makes the order of answers
// matter.
class DialogTasks : public SendConfirmationTest {
 protected:
  SendConfirmationPrompt prompt(std::shared_ptr<SendConfirmation> confirmation) {
    return {"main", SecretString("Send this exact AI request?\n\nProvider: local"),
            std::move(confirmation)};
  }
};

TEST_F(DialogTasks, SendConfirmation) {
  const struct {
    const char* name;
    bool answer;
    std::string result;
    SendAttempt attempt;
  } cases[] = {
      {"send", true, "ok", SendAttempt::confirmed},
      {"cancel", false, "AI request was not sent. Prepare a new review when ready.",
       SendAttempt::abandoned},
  };
  // The cancel row has to stay last: cancelling ends the diagnosis request that the confirmations
  // of both rows share.
  for (const auto& c : cases) {
    shell::ScriptedDialogs dialogs;
    dialogs.answer_message(c.answer);
    const auto confirmation = this->confirmation();
    auto confirmed = send_confirmation_dialog_worker(dialogs, prompt(confirmation));
    EXPECT_EQ(message(confirmed), c.result) << c.name;
    // Acceptance hands back the very instance that was prompted, not an equal copy; a cancel has
    // no value to compare.
    if (confirmed) {
      EXPECT_EQ(confirmed->get(), confirmation.get()) << c.name;
    }
    EXPECT_EQ(confirmation->attempt.load(), c.attempt) << c.name;
    const auto shown = dialogs.messages_shown();
    // Fatal, because the checks below index shown[0].
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0].title, "Send AI request");
    EXPECT_EQ(shown[0].text, "Send this exact AI request?\n\nProvider: local");
    EXPECT_EQ(shown[0].kind, shell::MessageDialog::Kind::kWarning);
    EXPECT_EQ(shown[0].ok_label, "Send request");
    EXPECT_EQ(shown[0].cancel_label, "Cancel");
    EXPECT_EQ(shown[0].parent_window, "main");
  }
}

TEST_F(DialogTasks, SendConfirmationAcceptedOnceAndNeverShownStale) {
  const auto confirmation = this->confirmation();
  shell::ScriptedDialogs dialogs;
  dialogs.answer_message(true);
  // The second answer stays queued, so the count of one dialog below shows that the repeat was
  // refused before a dialog opened, not for want of an answer.
  dialogs.answer_message(true);
  ASSERT_TRUE(send_confirmation_dialog_worker(dialogs, prompt(confirmation)));
  EXPECT_EQ(message(send_confirmation_dialog_worker(dialogs, prompt(confirmation))),
            kSendConfirmationStale);
  EXPECT_EQ(dialogs.messages_shown().size(), 1u);

  const auto expired = this->confirmation();
  // Lands exactly on the deadline, which already counts as stale.
  clock_.advance(std::chrono::seconds(30));
  shell::ScriptedDialogs unused;
  unused.answer_message(true);
  EXPECT_EQ(message(send_confirmation_dialog_worker(unused, prompt(expired))),
            kSendConfirmationStale);
  EXPECT_TRUE(unused.messages_shown().empty());

  // A dialog the shell cannot show is the task's failure, not an answer.
  const auto unshown = this->confirmation();
  shell::ScriptedDialogs gone;
  gone.answer_message_unavailable();
  EXPECT_EQ(message(send_confirmation_dialog_worker(gone, prompt(unshown))),
            "Native send confirmation worker failed.");
  // Unlike a cancel, which leaves the attempt abandoned, a failed dialog leaves it prepared.
  EXPECT_EQ(unshown->attempt.load(), SendAttempt::prepared);
}

}  // namespace send_confirmation_dialog_test
}  // namespace
}  // namespace tessaline::context_consent::testing
