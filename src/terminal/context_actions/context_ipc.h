// The entry of the terminal context command: the calling window must be
// "main", the action's identifiers and bounds must pass their first
// judgement, and then the action goes by its kind (and a "local_ai"
// action by its live kind) to the arm that does the work. Every arm
// answers one JSON value or one sentence, which is the command's answer.
//
// Each arm's work waits on the hosted API, the credential store, the
// stores, dialogs or the local runtime, so it runs on the blocking pool
// while the command task awaits it; an arm whose work stopped without an
// answer is answered with that arm's own worker sentence. The assistant's
// arm ("personal_ai") starts and awaits its own blocking workers, so it
// runs in the command task.
//
// No state of its own; one call per command task, any number at once. The
// arms' own guards serialise what must not overlap.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/printf_diagnostic.h"
#include "platform/shell/asio.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"
#include "src/terminal/diagnosis/diagnosis_owners.h"
#include "src/terminal/diagnosis/ipc_actions.h"
#include "src/terminal/personal/personal_actions.h"
#include "src/terminal/personal/personal_owner.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/binding.h"
#include "src/terminal_provider/records/local_validation.h"

namespace tessaline::terminal::context_ipc {

// What the arms reach beyond the application, the client and the call.
struct ContextCommandServices {
  binding::DeviceIdentityLoader load_device_identity = binding::device_identity_loader();
  // The process's one recording key store; not owned.
  capture_store::RecordingKeyStore* keys = nullptr;
  // The application-data directory of an application identifier.
  std::function<Result<std::filesystem::path>(std::string_view identifier)> data_directory;
  const platform::PrintfDiagnostic* printf_adapter = &platform::system_printf_diagnostic();
  // Whether the local AI setup, start, review and send may reach the
  // owned runtime: the build's setting unless a test switches it.
  bool local_ai_validation = terminal_provider::local_ai_validation_built();
  // The terminal's AI assistant, which waits on its own blocking workers.
  personal_actions::PersonalActionServices personal{};
  // Test seam: runs on the blocking worker before the arm's work; a fault
  // here is a worker that stopped without an answer.
  std::function<void(std::string_view kind)> before_arm;
};

// The owners of the application that the arms work on, built once by
// start-up (which hands the desktop API client its side of them); shared
// handles, copied into every arm's work.
struct ContextOwners {
  diagnosis_owners::DiagnosisOwners diagnosis;
  std::shared_ptr<personal_owner::PersonalOwner> personal;
};

// The command's body: the window rule, check_context_action_arguments,
// then the arm of the action's kind.
asio::awaitable<Result<Json>> handle_terminal_context_action(
    std::optional<shell::Window> window, shell::AppHandle app,
    desktop_api::DesktopApiClient& client, session::SessionReference reference,
    ipc::ContextAction action, const ContextCommandServices& services, const ContextOwners& owners);

}  // namespace tessaline::terminal::context_ipc
