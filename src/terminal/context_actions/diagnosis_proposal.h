// "prepare_inference_proposal": a diagnostic command proposal made from the
// completed diagnosis of the one retained local request review, with the
// person's choice of proposal id, time limit and output limit. Every
// binding the diagnosis rests on is verified again first, locally and
// against the hosted API (the registered binding three times, the
// destination and the consumed consent twice, the completed diagnosis
// between each long step); the proposal itself is the completed
// diagnosis delivery. On this platform the printf diagnostic adapter is
// absent, so a preparation that passes its checks ends with its sentence.
//
// Blocking: the hosted API requests, the credential store and the stores
// are waited on one after another, so the dispatch runs it on the
// blocking pool. One preparation at a time in the process, through the
// diagnostic-preparation guard the preparation holds to its end; nothing
// is kept between calls and the recording key is wiped on every path.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/printf_diagnostic.h"
#include "src/desktop_api.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_owners.h"
#include "src/terminal/diagnosis/diagnosis_reference.h"
#include "src/terminal/diagnosis/ipc_actions.h"
#include "src/terminal/diagnosis/single_flight.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/binding.h"
#include "src/terminal_identity/app_identity.h"

namespace tessaline::terminal::diagnosis_proposal {

inline constexpr std::string_view kAccountChanged = "Diagnosis proposal account changed.";
inline constexpr std::string_view kEnrolledKeyChanged = "Original enrolled device key changed.";
inline constexpr std::string_view kSessionChanged = "Diagnosis proposal session changed.";
inline constexpr std::string_view kControllerUnavailable =
    "Diagnosis proposal controller unavailable.";

// What the preparation reaches beyond its arguments.
struct ProposalServices {
  desktop_api::DesktopApiClient& client;
  // The local diagnosis owners of the application (shared handles).
  diagnosis_owners::DiagnosisOwners owners;
  std::string_view application_identifier;
  const binding::DeviceIdentityLoader& load_identity;
  const terminal_identity::IdentityServices& identity;
  // Nothing when the path service has no application-data directory.
  std::optional<std::filesystem::path> data_directory;
  capture_store::RecordingKeyStore* keys = nullptr;  // not owned
  const platform::PrintfDiagnostic& adapter = platform::system_printf_diagnostic();
  const Clock& clock = system_clock();
  RandomSource& random = system_random();
};

// What the proposal delivery is handed once every check has passed.
struct ProposalDeliveryInput {
  session::Binding authority;
  context_request_ownership::ReviewTicket ticket;
  context_consent::GuardToken guard;
  std::filesystem::path data_directory;
  SecretBytes key;
  context::GraphItemMap graph;
  ipc::HumanSelection selection;
  ProposalReferenceDocuments references;
  std::string executable_digest;
  terminal_identity::DeviceKey device_key;
};

// The graph facts the diagnosis cites, each revision fetched once.
[[nodiscard]] Result<context::GraphItemMap> gather_proposal_graph_projections(
    desktop_api::DesktopApiClient& client, const session::Binding& authority,
    std::span<const context::ContextSource> sources);

// The preparation with the guard it holds until it ends: the signed
// command review request {"request", "signature"}, or the first refusal.
[[nodiscard]] Result<Json> prepare_diagnosis_proposal(
    const ProposalServices& services, const session::SessionReference& reference,
    const context_request_ownership::ReviewTicket& ticket, const ipc::HumanSelection& selection,
    context_consent::GuardToken guard);

// The arm: the ticket, the selection, the offline authority and a current
// completed diagnosis gate the preparation, which then holds the guard.
[[nodiscard]] Result<Json> prepare_inference_proposal(
    const ProposalServices& services, const session::SessionReference& reference,
    const context_request_ownership::ReviewTicket& ticket, const ipc::HumanSelection& selection);

}  // namespace tessaline::terminal::diagnosis_proposal
