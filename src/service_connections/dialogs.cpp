/*
 * Turns the user's answers in native dialogs into a yes or no, or into the bytes of a private
 * file. Both file choosers go through one template that separates three outcomes: an empty
 * optional when the user backs out, a failure for an unusable choice, and the file's bytes. The
 * functions differ in their wording, in the reader they pass and in whether a message comes before
 * the chooser.
 */
#include "src/service_connections/dialogs.h"

#include "platform/shell/chosen_location.h"
#include "src/service_connections/stored.h"

namespace tessaline::service_connections {
namespace {

// A chosen private file: nothing when the chooser was closed, `not_local`
// for a location that is no local file, then the reader's answer. This
// platform verifies the file's owner and permissions on the open
// descriptor, so a chosen file is read rather than refused.
template <class Read>
Result<std::optional<SecretBytes>> read_chosen(const std::optional<shell::ChosenLocation>& chosen,
                                               std::string_view not_local, Read read) {
  // Closing the chooser is a successful result without a value, so a caller has to test the
  // optional as well as the Result.
  if (!chosen) return std::optional<SecretBytes>();
  const auto path = shell::local_file_path(*chosen);
  if (!path) return fail(std::string(not_local));
  // TRY returns the reader's failure from here, so a refused file is never mistaken for a closed
  // chooser.
  return std::optional<SecretBytes>(TRY(read(*path)));
}

}  // namespace

bool service_action_confirm_worker(shell::Dialogs& dialogs, std::string_view confirmation) {
  shell::MessageDialog dialog;
  dialog.title = "Confirm service action";
  dialog.text = std::string(confirmation);
  dialog.kind = shell::MessageDialog::Kind::kWarning;
  return dialogs.message(dialog);
}

Result<std::optional<SecretBytes>> oauth_client_file_worker(
    shell::Dialogs& dialogs, const platform::file_io::FileIo& files) {
  return read_chosen(
      dialogs.pick_file({"Select downloaded Google Desktop OAuth client JSON"}),
      "Choose a local desktop OAuth client file.",
      [&](const std::filesystem::path& path) { return read_oauth_client_file(path, files); });
}

// The endpoint is put into the message as passed, so the user sees which address the token is
// meant for before choosing a file.
Result<std::optional<SecretBytes>> service_token_file_worker(
    shell::Dialogs& dialogs, std::string_view endpoint, const platform::file_io::FileIo& files) {
  shell::MessageDialog connect;
  connect.title = "Connect source";
  connect.text = "Authenticate to " + std::string(endpoint) +
                 " with a provider-issued token? Tessaline will verify it with this service. "
                 "Paste the service API token in the next private dialog. Do not enter your login "
                 "password. Tokens stay in this computer's keyring. Provider permissions may be "
                 "broader than the actions you selected in Tessaline.";
  connect.kind = shell::MessageDialog::Kind::kInfo;
  // Declining ends here, before a chooser opens, and gives the same empty value as closing the
  // chooser.
  if (!dialogs.message(connect)) return std::optional<SecretBytes>();
  return read_chosen(dialogs.pick_file({"Choose private service token file"}),
                     "Choose a local private token file.", [&](const std::filesystem::path& path) {
                       return read_token_file(path, files);
                     });
}

}  // namespace tessaline::service_connections
