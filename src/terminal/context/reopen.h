// Saved contexts read again before they are shown, reviewed or sent: one
// item reopened through the reader of its kind and accepted only when it
// reads exactly as saved (`reopen_context_item`), the availability of every
// item (`recheck_context_item_sources`), the destination-reviewed version
// of a saved context (`attach_destination_review`) behind the gate that
// finds every source unchanged first, and one cited item resolved back to
// the evidence it names (`resolve_context_citation`).
//
// Live items are never reopened here: only the session owner can read a
// live capture again.
//
// No state between calls; the scan counter belongs to one recheck, gate
// or resolution. Everything blocks on the file system and belongs on a
// blocking worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/result.h"
#include "src/terminal/context/compile.h"
#include "src/terminal/context/context.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context {

inline constexpr std::string_view kLiveSourcesRequireReread =
    "Live sources require a fresh native terminal reread.";

// The saved item's source as it reads now, when it equals the saved item
// (a recording sealed since takes over the saved flag); NoItem when it is
// unavailable or reads differently; a sentence when its reader fails.
// Items of versions 1 to 3 were saved unprojected and are compared so.
Result<std::variant<ContextItem, NoItem>> reopen_context_item(
    const ContextStores& stores, const session::Binding& binding,
    std::span<const std::uint8_t> master_key, std::uint8_t schema_version, const ContextItem& saved,
    const GraphItemMap& graph_items, SourceScanCounter& counter);

// The preview validated under its own id, then one flag per item in item
// order (true when it reads exactly as saved); the first sentence ends the
// walk.
Result<std::vector<bool>> recheck_context_item_sources(const ContextStores& stores,
                                                       const session::Binding& binding,
                                                       std::span<const std::uint8_t> master_key,
                                                       const ContextPreview& preview,
                                                       const GraphItemMap& graph_items);

// The saved context as version 6, 8 or 10 with its unsent destination
// record and a new id; the saved one is left as it is.
Result<ContextPreview> attach_destination_review(const session::Binding& binding,
                                                 const ContextPreview& saved,
                                                 const SelectedProfile& destination);

// attach_destination_review once every item reads exactly as saved.
Result<ContextPreview> require_sources_for_destination_review(
    const ContextStores& stores, const session::Binding& binding,
    std::span<const std::uint8_t> master_key, const ContextPreview& saved,
    const SelectedProfile& destination, const GraphItemMap& graph_items);

// The cited item as it reads now (for a summary, the whole projected range
// it was cut from), or UnavailableResolution.
Result<CitationResolution> resolve_context_citation(const ContextStores& stores,
                                                    const session::Binding& binding,
                                                    std::span<const std::uint8_t> master_key,
                                                    const ContextPreview& saved,
                                                    std::size_t item_index,
                                                    const GraphItemMap& graph_items);

}  // namespace tessaline::terminal::context
