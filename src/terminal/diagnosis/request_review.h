// The diagnosis request review: built from a saved context whose
// destination was prepared earlier, the current provider selection and the
// user's question, and verified again, member by member, before every later
// step, because the retained copy is never trusted. A review is valid only
// while the saved context, its sources, the account, the selection and the
// registry generation are unchanged.
//
// No state; the build, the gate and the recheck block on the context
// stores and belong on a blocking worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.h"
#include "src/terminal/context/compile.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal_provider/records/protocol.h"
#include "src/terminal_provider/records/request_review_record.h"

namespace tessaline::terminal_provider {

inline constexpr std::string_view kSourceUnavailableForReview =
    "An exact context source is unavailable. Build a new preview before reviewing a request.";

// The review of the saved context for the current selection and the
// question; its review_id is the digest of the review itself.
[[nodiscard]] Result<RequestReview> build_diagnosis_request_review(
    const terminal::session::Binding& binding, const terminal::context::ContextPreview& context,
    const SelectedProfile& selection, std::string_view question);

// True for a valid live context (version 10, one live source and one live
// item of the same capture), false for any other valid context.
[[nodiscard]] Result<bool> check_live_diagnosis_context(
    const terminal::session::Binding& binding, const terminal::context::ContextPreview& context);

// The payload the review sends, once the review is derived again from the
// saved context and found identical.
[[nodiscard]] Result<Payload> verify_diagnosis_request_review(
    const terminal::session::Binding& binding, const terminal::context::ContextPreview& context,
    const RequestReview& review);

// The review, once every item of the saved context reads exactly as saved.
[[nodiscard]] Result<RequestReview> require_sources_for_request_review(
    const terminal::context::ContextStores& stores, const terminal::session::Binding& binding,
    std::span<const std::uint8_t> master_key, const terminal::context::ContextPreview& context,
    const SelectedProfile& selection, std::string_view question,
    const terminal::context::GraphItemMap& graph_items);

// The retained request is still current and its review still verifies
// against sources that all read exactly as saved.
[[nodiscard]] Result<void> recheck_retained_request_sources(
    const terminal::context::ContextStores& stores, std::span<const std::uint8_t> master_key,
    const terminal::context::GraphItemMap& graph_items, const terminal::session::Binding& binding,
    const terminal::context_request_ownership::OriginalRequest& original);

// The same re-check over the scope's stores under the data directory:
// "terminal-recordings", "terminal-context-documents" and
// "terminal-contexts", each joined with the scope's directory name (the
// recording key scope digest).
[[nodiscard]] Result<void> storage_directory_names(
    const std::filesystem::path& data_directory, std::string_view scope_directory,
    std::span<const std::uint8_t> master_key, const terminal::context::GraphItemMap& graph_items,
    const terminal::session::Binding& binding,
    const terminal::context_request_ownership::OriginalRequest& original);

}  // namespace tessaline::terminal_provider
