// "read_inference_result": the completed diagnosis of the one retained
// local request review delivered for a ticket, only while it is current,
// only to the same requester, and only after every source it cites has
// been read again from the caller's stores; and the check the read repeats
// between its long steps, the requester verified online again and held
// against the authority the completed diagnosis was made for.
//
// Blocking: waits on the hosted API, the credential store and the stores
// one step after another, so the dispatch runs it on the blocking pool.
// One read at a time in the process, through the completed-response
// guard; nothing is kept between calls.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/desktop_api.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_owners.h"
#include "src/terminal/diagnosis/single_flight.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/binding.h"

namespace tessaline::terminal::context_result_ipc {

inline constexpr std::string_view kCompletedRequesterChanged =
    "Completed diagnosis requester access changed.";

// The session's binding verified online (never creating a device key) must
// equal `requester` in all seven fields, with requester access.
[[nodiscard]] Result<void> check_completed_diagnosis_requester_access(
    desktop_api::DesktopApiClient& client, std::string_view application_identifier,
    const binding::DeviceIdentityLoader& load_identity, const session::SessionReference& reference,
    const session::Binding& requester);

// What the read reaches beyond its arguments.
struct ResultReadServices {
  desktop_api::DesktopApiClient& client;
  // The local diagnosis owners of the application (shared handles).
  diagnosis_owners::DiagnosisOwners owners;
  std::string_view application_identifier;
  const binding::DeviceIdentityLoader& load_identity;
  // Nothing when the path service has no application-data directory.
  std::optional<std::filesystem::path> data_directory;
  capture_store::RecordingKeyStore* keys = nullptr;  // not owned
};

// The delivered completed diagnosis as JSON, or the first refusal.
[[nodiscard]] Result<Json> read_inference_result(
    const ResultReadServices& services, const session::SessionReference& reference,
    const context_request_ownership::ReviewTicket& ticket);

}  // namespace tessaline::terminal::context_result_ipc
