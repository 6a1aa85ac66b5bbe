#include "src/terminal/diagnosis/send_confirmation_dialog.h"

#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "src/terminal/diagnosis/send_confirmation.h"

namespace tessaline::context_consent {

Result<std::shared_ptr<SendConfirmation>> send_confirmation_dialog_worker(
    shell::Dialogs& dialogs, const SendConfirmationPrompt& prompt) {
  if (!prompt.confirmation) return fail(std::string(kSendConfirmationStale));
  TRY(check_send_confirmation_review(*prompt.confirmation, prompt.confirmation->facts,
                                     SendAttempt::prepared));
  shell::MessageDialog dialog;
  dialog.title = "Send AI request";
  dialog.text = std::string(prompt.text.view());
  dialog.kind = shell::MessageDialog::Kind::kWarning;
  dialog.ok_label = "Send request";
  dialog.cancel_label = "Cancel";
  dialog.parent_window = prompt.parent_window;
  const std::optional<bool> confirmed = dialogs.try_message(dialog);
  // The text holds the redacted question: not left behind in the heap.
  OPENSSL_cleanse(dialog.text.data(), dialog.text.size());
  // A dialog that could not be shown is no answer: the confirmation stays
  // prepared here, and the send, which holds its claim, releases it as it
  // ends.
  if (!confirmed) return fail(std::string(kSendWorkerFailed));
  return apply_send_confirmation_answer(prompt.confirmation, *confirmed);
}

}  // namespace tessaline::context_consent
