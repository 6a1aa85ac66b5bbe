// The context compile: a `ContextRequest` turned into a `ContextPreview`,
// the cited, redacted text of every source that could be read and fits the
// budget, in request order, an exclusion with its reason word for every
// source left out, and the header that binds the record to its owner by
// the content digest and the context id.
//
// The readers of each kind of source answer a source outcome; one reader
// per kind is chosen here (`read_source_outcome`), and the saved-context
// reopening uses the same choice, so a source is never read one way for a
// compile and another way for its recheck.
//
// No state between calls; everything blocks on the file system and belongs
// on a blocking worker. Every buffer that held serialised item text, the
// content or the preview's JSON is wiped over its whole capacity before it
// is released, on the failure paths too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/terminal/context/context.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context {

// The caller's scope directories of the three stores a compile reads.
struct ContextStores {
  std::filesystem::path recordings_dir;
  std::filesystem::path documents_dir;
  std::filesystem::path contexts_dir;
};

inline constexpr std::string_view kLiveSourcesRequireOwner =
    "Live sources require the native terminal owner.";

// The source as its kind's reader answers it now: an item as read (a
// summary already projected, every other kind still escaped and
// unredacted), a reason word, or a sentence. A graph source is looked up in
// the map ("source_unavailable" when absent); a live source is never read
// here and answers `live_refusal`.
SourceOutcome read_source_outcome(const ContextStores& stores, const session::Binding& binding,
                                  std::span<const std::uint8_t> master_key,
                                  const ContextSource& source, const GraphItemMap& graph_items,
                                  SourceScanCounter& counter, std::string_view live_refusal);

// The digest an item's citation records for its source (for a summary,
// the digest of the projection it was cut from).
std::string citation_source_digest(const ContextCitation& citation);

// The version a compile gives a request: 7 with any command-range source,
// else 5 with any summary source, else 4 (excluded sources count too).
std::uint8_t compile_version(const ContextRequest& request);

// Fills `context_id` with the SHA-256 of the preview's saved encoding
// written while it is empty.
Result<void> assign_context_id(ContextPreview& preview);

Result<ContextPreview> compile_context(const ContextStores& stores, const session::Binding& binding,
                                       std::span<const std::uint8_t> master_key,
                                       const ContextRequest& request,
                                       const GraphItemMap& graph_items);

}  // namespace tessaline::terminal::context
