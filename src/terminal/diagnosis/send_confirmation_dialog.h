// The native send confirmation of a diagnosis request, shown from a
// blocking task: the confirmation is checked before the dialog opens, the
// warning "Send AI request" is attached to the main window, and the user's
// answer is applied to the confirmation exactly once.
//
// Blocks on the dialog; runs on the blocking pool. Takes no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/secret.h"
#include "platform/shell/shell.h"
#include "src/terminal/diagnosis/send_confirmation_record.h"

namespace tessaline::context_consent {

inline constexpr std::string_view kSendWorkerFailed = "Native send confirmation worker failed.";

// What the task captures from the claim.
struct SendConfirmationPrompt {
  std::optional<std::string> parent_window;  // the main window's label
  SecretString text;
  std::shared_ptr<SendConfirmation> confirmation;
};

// The confirmed confirmation, or the first failing check's sentence; the
// answer "Cancel" is "AI request was not sent. Prepare a new review when
// ready." and releases the confirmation. A confirmation that no longer passes its check is reported
// before any dialog is shown; a dialog the shell cannot show is the
// worker's failure, "Native send confirmation worker failed.".
[[nodiscard]] Result<std::shared_ptr<SendConfirmation>> send_confirmation_dialog_worker(
    shell::Dialogs& dialogs, const SendConfirmationPrompt& prompt);

}  // namespace tessaline::context_consent
