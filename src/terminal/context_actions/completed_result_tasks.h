// The blocking tasks of a completed diagnosis: the recording key of the
// caller's scope (opened only while the ticket still names a completed
// diagnosis, never created), the completed diagnosis read with every
// source it cites authenticated again, and the proposal delivery that
// signs it as a command review request.
//
// Each runs once on the blocking pool and answers one value or one
// sentence; the sentences of the services called pass through unchanged.
// They keep no state: the request owner serializes the ticket checks and
// the delivery, the stores their directories. The recording key a task
// holds is wiped when it is released, on every path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/terminal/context_actions/review_tasks.h"
#include "src/terminal/diagnosis/completed_delivery.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::completed_result_tasks {

// What the awaiting commands answer when a task stopped without a value.
inline constexpr std::string_view kResultKeyWorkerFailed =
    "Completed diagnosis key worker unavailable.";
inline constexpr std::string_view kProposalKeyWorkerFailed = "Diagnosis key worker unavailable.";
inline constexpr std::string_view kResultSourceWorkerFailed =
    "Completed diagnosis source worker unavailable.";
inline constexpr std::string_view kProposalSourceWorkerFailed =
    "Diagnosis proposal source worker unavailable.";

// The ticket still names a current completed diagnosis; then the scope's
// recording key from "terminal-keys", never created here.
[[nodiscard]] Result<SecretBytes> read_completed_result_key(
    context_request_ownership::LocalRequestOwner& owner,
    const review_tasks::ScopeStoreAccess& access, const session::Binding& caller,
    const context_request_ownership::ReviewTicket& ticket);

// The completed diagnosis as the response reader delivers it, its sources
// read again from the scope's three store directories.
[[nodiscard]] Result<Json> read_completed_result_sources(
    context_request_ownership::LocalRequestOwner& owner,
    const std::filesystem::path& data_directory, const session::Binding& caller,
    const context_request_ownership::ReviewTicket& ticket, SecretBytes key,
    const context::GraphItemMap& graph_items);

// The signed command review request of the completed diagnosis.
[[nodiscard]] Result<Json> diagnosis_proposal_source_worker(
    context_request_ownership::LocalRequestOwner& owner,
    const std::filesystem::path& data_directory, const session::Binding& caller,
    const context_request_ownership::ReviewTicket& ticket, SecretBytes key,
    const context::GraphItemMap& graph_items,
    const context_request_ownership::ProposalDelivery& proposal);

}  // namespace tessaline::terminal::completed_result_tasks
