// The consent actions of the terminal context command: the native
// acknowledgement of the one retained local request review (its sources
// read again, the exact request shown in a dialog, the consent intent
// signed with the device key, kept with the request and recorded with the
// hosted API), and the read and revocation of that recorded consent; and
// the live source worker, which answers before and after the dialog
// whether what was reviewed is still exactly true.
//
// Every action answers a ConsentOutcome as JSON or one sentence. A consent
// route that fails or answers something that does not verify is never an
// error: the hosted API may or may not have recorded the consent, so the
// outcome is "uncertain" and a later "read" settles it.
//
// Blocking: hosted API requests, the credential store, the stores and the
// dialog; run on the blocking pool. No state and no lock of its own: the
// retained request's steps go through the LocalRequestOwner's lock, never
// held across a dialog or a request.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"
#include "src/terminal/context_actions/review_tasks.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_owners.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/binding.h"
#include "src/terminal/session/session.h"
#include "src/terminal_identity/app_identity.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal::context_consent_ipc {

inline constexpr std::size_t kConsentResponseLimit = 65'536;

// What the source recheck reaches: the hosted API for graph revisions, the
// session host for live captures, and the caller's scope stores (nothing
// when the application-data directory cannot be resolved).
struct SourceRecheckServices {
  desktop_api::DesktopApiClient* client = nullptr;
  // The local diagnosis owners of the application (shared handles).
  diagnosis_owners::DiagnosisOwners owners;
  session::Host* host = nullptr;
  std::optional<review_tasks::ScopeStoreAccess> stores;
};

// Whether what the retained request reviewed is still exactly true, under
// the review's own authority. A live context (compiler version 10) is
// captured again from the session host; any other has each graph revision
// it cites fetched once (a revision the API does not know gives its
// sources no projection; an unreachable API ends the fetch with what was
// gathered) and then every original source authenticated again against the
// scope's stores. Also named the consent request's source recheck.
[[nodiscard]] Result<void> run_live_source_worker(
    const context_request_ownership::OriginalRequest& request,
    const SourceRecheckServices& services);

// The signed-in user and this device's signing key for the origin's scope.
using AppIdentityLoader = std::function<Result<terminal_identity::AppIdentity>(
    desktop_api::DesktopApiClient& client, std::string_view origin, const policy::Scope& scope)>;

// The program's: the hosted API and the operating system's credential
// store; a missing device key is never created here.
AppIdentityLoader app_identity_loader(std::string application_identifier);

struct ConsentServices {
  SourceRecheckServices sources;
  shell::Dialogs* dialogs = nullptr;
  // The calling window, the dialog's parent when it has a native handle.
  std::optional<std::string> window;
  std::string application_identifier;
  binding::DeviceIdentityLoader load_device_identity = binding::device_identity_loader();
  AppIdentityLoader load_app_identity;
  const Clock* clock = &system_clock();
  RandomSource* random = &system_random();
};

// "acknowledge", "read" or "revoke" for the ticket's retained review; any
// other word takes the read and revoke road and ends in "Native consent
// action invalid." once an acknowledgement is retained. Until the signed
// acknowledgement is retained, every failure and a declined dialog clear
// the retained request; afterwards it stays whatever happens.
[[nodiscard]] Result<Json> run_consent_action(const ConsentServices& services,
                                              const session::SessionReference& reference,
                                              const context_request_ownership::ReviewTicket& ticket,
                                              std::string_view action);

}  // namespace tessaline::terminal::context_consent_ipc
