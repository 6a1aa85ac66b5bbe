// What the arms of the terminal context command reach beyond their
// action: the managed desktop API client, the session host, the dialogs,
// the program's one recording key store, the application identifier that
// names the key store's entries and the application-data directory. The
// dispatch builds one from the application handle for each call.
//
// Plain references and copies; the referenced services guard themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"
#include "src/terminal/context_actions/review_tasks.h"
#include "src/terminal/diagnosis/diagnosis_owners.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/session/binding.h"
#include "src/terminal/session/session.h"
#include "src/terminal_provider/records/local_validation.h"

namespace tessaline::terminal::context_arms {

inline constexpr std::string_view kAppDataUnavailable = "Context app data unavailable.";

struct ContextArmServices {
  desktop_api::DesktopApiClient& client;
  // The local diagnosis owners of the application (shared handles).
  diagnosis_owners::DiagnosisOwners owners;
  session::Host& host;
  std::string application_identifier;
  binding::DeviceIdentityLoader load_identity = binding::device_identity_loader();
  shell::Dialogs* dialogs = nullptr;  // not owned; none: every dialog fails
  // Nothing when the path service has no application-data directory.
  std::optional<std::filesystem::path> data_directory;
  capture_store::RecordingKeyStore* keys = nullptr;  // the process's one key store; not owned
  // The calling window, the parent of the dialogs an arm shows.
  std::optional<std::string> window;
  // Whether this build validates the owned local AI runtime; tests reach
  // both answers through it.
  terminal_provider::LocalAiValidation local_ai_validation{};
};

// Where the caller's scope stores are, or `unavailable` without an
// application-data directory.
inline Result<review_tasks::ScopeStoreAccess> scope_store_access(
    const ContextArmServices& services, std::string_view unavailable = kAppDataUnavailable) {
  if (!services.data_directory) return fail(std::string(unavailable));
  return review_tasks::ScopeStoreAccess{services.application_identifier, *services.data_directory,
                                        services.keys};
}

}  // namespace tessaline::terminal::context_arms
