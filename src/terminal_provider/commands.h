// The bodies of the three provider commands and the credential dialog task:
// "terminal_provider_status" (whether a provider key is stored, never the
// key), "terminal_provider_credential" (import or remove a key through a
// native dialog, every step that could act on a stale view repeated after
// it) and "terminal_provider_inspect" (what the local Ollama runtime
// reports about a model). No answer authorizes a provider request.
//
// The bodies block (hosted API requests, dialogs, the credential store, the
// local runtime); the command table runs each on the blocking pool. The
// credential dialog flag and the inspection flag are process-wide and
// single-flight: a second call is refused at once, never queued.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"
#include "src/terminal_provider/credential_tasks.h"
#include "src/terminal_provider/model_inspection.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_provider {

// The provider selection a command names, as the front end sent it.
struct ProviderCommandArgs {
  std::string origin;
  policy::Scope scope;
  std::string provider_id;
  std::string model_id;
  std::string capability;
};

// What the bodies reach beyond their arguments; tests put a memory store,
// their own directory and dialogs here.
struct ProviderCommandServices {
  std::string application_identifier;
  // The application-data directory; a failure is "Credential storage
  // unavailable.".
  std::function<Result<std::filesystem::path>(std::string_view identifier)> data_directory;
  ProviderCredentialTaskServices credentials = {};
  CredentialDialogFlag* dialog_flag = &credential_dialog_flag();
  std::atomic<bool>* inspection_flag = nullptr;  // null: the process's one flag
  ShowRequestOptions show = {};
};

// The dialog of an import or a removal.
struct ProviderKeyDialog {
  std::string provider_id;
  std::string label;  // of the provider's profile; names the key in the removal
  bool import = false;
};

// Import: the chooser "Import key for <id> — private file, key only"; the
// chosen local file read as a private key-only file (its refusal is
// kKeyFileRefused; the key text rule is the change's). Remove: the warning
// "Remove provider key", naming the provider's id and its profile's label;
// OK gives an empty key. Nothing when the user
// closes the chooser or declines; "Choose a local private key file." for a
// choice that is no local file.
Result<std::optional<SecretBytes>> provider_key_dialog_worker(
    shell::Dialogs& dialogs, const ProviderKeyDialog& dialog,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

Result<Json> provider_status_now(desktop_api::DesktopApiClient& client,
                                 const ProviderCommandArgs& args,
                                 const ProviderCommandServices& services);

// `registry_generation` as the front end showed it; `operation` "import"
// or "remove" ("Invalid credential operation." otherwise).
Result<Json> provider_credential_now(shell::Dialogs& dialogs, desktop_api::DesktopApiClient& client,
                                     const ProviderCommandArgs& args,
                                     std::uint64_t registry_generation, std::string_view operation,
                                     const ProviderCommandServices& services);

Result<Json> provider_inspect_now(desktop_api::DesktopApiClient& client,
                                  const ProviderCommandArgs& args,
                                  std::uint64_t registry_generation,
                                  const ProviderCommandServices& services);

// The process's one inspection flag.
std::atomic<bool>& model_inspection_flag();

}  // namespace tessaline::terminal_provider
