// The readers of the context sources that live on the device: a range of
// events of an encrypted recording, an extractive summary of one (rolled
// forward from the saved context that holds the previous summary), and a
// line range of a pinned document; with the import of a document and the
// catalog of the document store. Each reader answers a source outcome: an
// item, the source left out with a reason word (the compile goes on), or a
// failure sentence (the compile stops).
//
// No state between calls; everything blocks on the file system and belongs
// on a blocking worker. The scan counter belongs to one caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.h"
#include "platform/file_io.h"
#include "src/terminal/context/context.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context_sources {

using context::ContextItem;
using context::DocumentEntry;
using context::DocumentKind;
using context::DocumentSelection;
using context::PinnedDocument;
using context::SourceOutcome;
using context::SourceScanCounter;
using context::SourceSelection;
using context::SummarySelection;

// The recorded output of the selected events (or the text of its screen
// snapshot) as escaped text with the recording citation of exactly what
// was read; the counter grows by the bytes scanned.
SourceOutcome resolve_recording_source(const std::filesystem::path& recordings_dir,
                                       const session::Binding& binding,
                                       std::span<const std::uint8_t> master_key,
                                       const SourceSelection& selection,
                                       SourceScanCounter& counter);

// Turns a projected recording item into its head-and-tail summary within
// the selection's byte budget, with the summary citation of what was kept.
Result<ContextItem> build_context_summary(ContextItem item, const SummarySelection& selection);

// The stores and keys a summary source reads.
struct SummaryStores {
  std::filesystem::path contexts_dir;
  std::filesystem::path recordings_dir;
  std::span<const std::uint8_t> master_key;
};

// A summary item of the selection's range, after proving that a named
// predecessor is intact and is extended by this range.
SourceOutcome compile_summary_source(const session::Binding& binding, const SummaryStores& stores,
                                     const SummarySelection& selection, SourceScanCounter& counter);

// Reads the chosen file into a complete document for the binding; writes
// nothing.
Result<PinnedDocument> prepare_pinned_document(
    const std::filesystem::path& path, const session::Binding& binding, DocumentKind kind,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// The escaped lines of a pinned document with their citation.
SourceOutcome resolve_document_source(const std::filesystem::path& documents_dir,
                                      const session::Binding& binding,
                                      std::span<const std::uint8_t> master_key,
                                      const DocumentSelection& selection);

// Every stored document's catalog entry, by ascending document_id; a store
// never written is an empty catalog.
Result<std::vector<DocumentEntry>> list_pinned_documents(
    const std::filesystem::path& documents_dir, const session::Binding& binding,
    std::span<const std::uint8_t> master_key,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

}  // namespace tessaline::terminal::context_sources
