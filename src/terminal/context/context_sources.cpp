/*
 * Turns a selected source, be it a recording range, a summary of one or a range of lines in a
 * pinned document, into a context item with its text and a citation. An outcome is an item, an
 * exclusion with a reason word, or a failure; absent data and spent budgets exclude, while
 * mismatched or invalid data fails. Recording items leave here unredacted, and a summary is built
 * only after project_redacted_source has run on its item. Recording reads share one
 * SourceScanCounter, so earlier sources reduce what later ones may scan. Documents are pinned once
 * from a file, then resolved or listed from the store.
 */
#include "src/terminal/context/context_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "src/terminal/context/context_store.h"
#include "src/terminal/recording/capture_context.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/session/context_live.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal::context_sources {

namespace {

using context::Citation;
using context::ContextCitation;
using context::DocumentCitation;
using context::Excluded;
using context::SummaryCitation;
using context_summary::ProjectionRange;
using platform::file_io::FileErrorKind;
using platform::file_io::PathKind;

// 64 MiB, the cap for one recording file; the next constant caps the sum over the sources that
// share a counter.
constexpr std::uint64_t kMostRecordingFile = 67'108'864;
constexpr std::uint64_t kMostScanned = SourceScanCounter::kLimit;
// Compared with last minus first, so a range may hold up to 100,001 events or lines.
constexpr std::uint64_t kMostRangeSpan = 100'000;

constexpr std::string_view kSourceUnavailable = "source_unavailable";
constexpr std::string_view kScanBudget = "scan_budget";
constexpr std::string_view kRangeUnavailable = "range_unavailable";
constexpr std::string_view kSnapshotRequired = "snapshot_required";
constexpr std::string_view kNoOutput = "no_output";
constexpr std::string_view kPredecessorUnavailable = "summary_predecessor_unavailable";
constexpr std::string_view kMemoryBudget = context_redaction::kSourceMemoryBudget;

// Stops at the largest value instead of wrapping, so a huge file size cannot come out as a small
// sum that passes the budget comparison.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The reason word of a projection failure as a lasting text, when it is one
// of those that leave the source out.
std::optional<Excluded> excluding_reason(std::string_view reason) {
  // The constant is returned rather than `reason`, which looks into an error message that ends
  // with the caller's Result.
  if (reason == kNoOutput) return Excluded{kNoOutput};
  if (reason == kMemoryBudget) return Excluded{kMemoryBudget};
  return std::nullopt;
}

// True where cutting `text` does not split a UTF-8 character. Continuation bytes have the form
// 10xxxxxx: in the two bytes C3 A9, position 1 gives A9 & C0 = 80 and is no boundary. Both ends
// count as boundaries, which also stops the loops that search for one.
bool is_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

bool summary_selection_valid(const SummarySelection& s) {
  // The order of the range is tested before the subtraction, which would wrap around for
  // last_event below first_event.
  return uuid::is_uuid(s.recording_id) && s.first_event >= 1 && s.last_event >= s.first_event &&
         s.last_event - s.first_event <= kMostRangeSpan && s.summary_bytes >= 256 &&
         s.summary_bytes <= 65'536 &&
         (!s.previous_context_id || policy::is_hex_digest_64(*s.previous_context_id));
}

}  // namespace

// ---- Recording ranges ------------------------------------------------------

SourceOutcome resolve_recording_source(const std::filesystem::path& recordings_dir,
                                       const session::Binding& binding,
                                       std::span<const std::uint8_t> master_key,
                                       const SourceSelection& selection,
                                       SourceScanCounter& counter) {
  const std::filesystem::path path =
      recordings_dir / (selection.recording_id + std::string(capture_file::kRecordingExtension));
  auto status = platform::file_io::system_file_io().status(path);
  // A file or directory that is not there excludes the source; any other status error fails, as do
  // a directory or link in the file's place below.
  if (!status) {
    if (status.error().kind == FileErrorKind::missing ||
        status.error().kind == FileErrorKind::not_directory)
      return Excluded{kSourceUnavailable};
    return fail("Context source unavailable.");
  }
  if (status->kind == PathKind::absent) return Excluded{kSourceUnavailable};
  if (status->kind == PathKind::directory || status->kind == PathKind::link)
    return fail("Context source type invalid.");
  // An early refusal by the reported size, before the file is opened. The whole file counts here
  // even though the scan may consume less.
  if (status->size > kMostRecordingFile ||
      saturating_add(counter.bytes_scanned, status->size) > kMostScanned)
    return Excluded{kScanBudget};

  const capture_records::WrappedDek dek =
      TRY(capture_file::open_recording_file(path, kMostRecordingFile));
  const capture_context::RequesterIdentity requester{binding.origin, binding.tenant_id,
                                                     binding.workspace_id, binding.owner_id};
  // The id recorded inside the file must be the one asked for, so a recording filed under another
  // name is refused. This and the requester check come before the master key is used to read the
  // events.
  if (dek.binding.recording_id != selection.recording_id ||
      !capture_context::binding_matches_requester(requester, dek.binding))
    return fail("Context source scope mismatch.");

  capture_context::RecordingContextSink sink;
  sink.selection = selection;
  // Computed anew because the file can grow after the status call; the scan itself is held to this
  // limit. The comparison guards the unsigned subtraction when the counter already stands at or
  // above the limit.
  const std::uint64_t budget =
      counter.bytes_scanned >= kMostScanned
          ? 0
          : std::min(kMostScanned - counter.bytes_scanned, kMostRecordingFile);
  const capture_file::BudgetedScan scan =
      TRY(capture_context::read_context_recording(path, master_key, dek.binding, budget, sink));
  // Charged before the checks below, so a source that ends up excluded still uses up budget.
  counter.bytes_scanned = saturating_add(counter.bytes_scanned, scan.bytes_consumed);

  // Events 5 to 9 must yield 9 - 5 + 1 = 5 events; fewer means that the recording does not hold
  // the whole range.
  if (sink.events_in_range != selection.last_event - selection.first_event + 1)
    return Excluded{kRangeUnavailable};
  if (sink.snapshot_required) return Excluded{kSnapshotRequired};
  if (sink.over_budget) return Excluded{kMemoryBudget};
  if (!sink.first_header) return fail("Context first event unavailable.");
  if (!sink.last_header) return fail("Context last event unavailable.");

  // Decoding replaces invalid UTF-8, and `replaced` keeps that fact for the citation. The raw text
  // is wiped as soon as it has been decoded. The source digest is kept by the sink apart from
  // this, so neither replacement nor escaping alters it.
  SecretString decoded;
  const bool replaced = append_utf8_lossy(sink.text.view(), decoded);
  sink.text.wipe();
  auto escaped = context_redaction::escape_context_control_characters(decoded.view());
  if (!escaped) return Excluded{kMemoryBudget};
  if (escaped->empty()) return Excluded{kNoOutput};

  Citation citation;
  citation.recording_id = selection.recording_id;
  citation.session_id = dek.binding.session_id;
  citation.first_event = selection.first_event;
  citation.last_event = selection.last_event;
  citation.first_sequence = sink.first_header->sequence;
  citation.last_sequence = sink.last_header->sequence;
  citation.start_offset = sink.first_header->start_offset;
  citation.end_offset = sink.last_header->end_offset;
  citation.source_digest = hex_lower(sink.digest.finish());
  citation.snapshot = selection.snapshot;
  citation.inferred_boundary = !selection.snapshot;
  citation.gap_events = std::move(sink.gap_events);
  // True of this scan, not of the range: the same events can be cited with another value once the
  // recording has been completed. check_previous_summary allows for that.
  citation.recording_sealed = scan.outcome.complete;
  citation.replacement_characters = replaced;
  // The redaction is left empty; project_redacted_source has to run before build_context_summary
  // will accept the item.
  return ContextItem{std::move(citation), std::move(*escaped), std::nullopt};
}

// ---- Summaries -------------------------------------------------------------

Result<ContextItem> build_context_summary(ContextItem item, const SummarySelection& selection) {
  // Points into `item.citation`, so the recording citation is copied into the summary before that
  // member is replaced at the end.
  const Citation* recording = std::get_if<Citation>(&item.citation);
  if (recording == nullptr) return fail("Summary source must be recording output.");
  // The item must cover precisely the selected events, must not start from a snapshot, and must
  // carry a redaction that matches its text. Text that has not been through redaction is therefore
  // refused.
  if (!summary_selection_valid(selection) || recording->snapshot ||
      recording->recording_id != selection.recording_id ||
      recording->first_event != selection.first_event ||
      recording->last_event != selection.last_event || !item.redaction ||
      !context_live::check_live_redaction_profile(*item.redaction, item.text.view()))
    return fail("Summary source projection invalid.");

  // A view into `item.text`, which must stay in place until both kept pieces have been copied into
  // the summary.
  const std::string_view text = item.text.view();
  const std::uint64_t length = text.size();
  const std::uint64_t budget = selection.summary_bytes;
  SummaryCitation citation;
  citation.recording = *recording;
  citation.summary_bytes = budget;
  citation.previous_context_id = selection.previous_context_id;
  citation.method = std::string(context_summary::kSummaryMethod);
  citation.source_projection_digest = crypto::sha256_hex(text);
  citation.source_projection_bytes = length;
  if (length <= budget) {
    // A text within the budget stays whole: one range covers it, and neither the item's text nor
    // its projection digest changes.
    citation.retained_ranges = {ProjectionRange{0, length}};
    citation.omitted_bytes = 0;
  } else {
    // The marker written with the whole length bounds the one actually
    // written, since fewer bytes than that are left out.
    const std::uint64_t room = budget - context_summary::summary_marker(length).size();
    // With 1,000 bytes, a budget of 300 and a marker of, say, 40 bytes, room is 260: the head ends
    // at 130, the tail starts at 1000 - 260 + 130 = 870, and 740 bytes are left out. An odd room
    // gives its extra byte to the tail.
    const std::uint64_t head_budget = room / 2;
    // The head's end moves down and the tail's start moves up to a character boundary. Both moves
    // shrink what is kept, so the summary stays within the budget and no character is split.
    std::size_t head_end = head_budget;
    while (!is_boundary(text, head_end)) --head_end;
    std::size_t tail_start = length - room + head_budget;
    while (!is_boundary(text, tail_start)) ++tail_start;
    const std::uint64_t omitted = tail_start - head_end;
    SecretString summary;
    summary.reserve(budget);
    summary.append(text.substr(0, head_end));
    summary.append(context_summary::summary_marker(omitted));
    summary.append(text.substr(tail_start));
    citation.retained_ranges = {ProjectionRange{0, head_end}, ProjectionRange{tail_start, length}};
    citation.omitted_bytes = omitted;
    // This digest has to follow the text that the item now carries; the digest of the full
    // projection stays in the citation as source_projection_digest.
    item.redaction->projection_digest = crypto::sha256_hex(summary.view());
    item.text = std::move(summary);
  }
  // Both paths end here, so a summary is returned only if its citation and its text agree.
  if (!context_summary::verify_context_summary(citation, item.text.view()))
    return fail("Summary projection invalid.");
  item.citation = std::move(citation);
  return item;
}

namespace {

// The predecessor named by a rolling selection, proved intact: nothing when
// the source is excluded instead (the reason is returned).
Result<std::optional<Excluded>> check_previous_summary(const session::Binding& binding,
                                                       const SummaryStores& stores,
                                                       const SummarySelection& selection,
                                                       SourceScanCounter& counter) {
  // The caller has checked that the id is set. An empty optional as the result means that the
  // predecessor holds.
  const std::string& id = *selection.previous_context_id;
  auto status = platform::file_io::system_file_io().status(
      stores.contexts_dir / (id + std::string(context_store::kContextExtension)));
  if (!status) {
    if (status.error().kind != FileErrorKind::missing &&
        status.error().kind != FileErrorKind::not_directory)
      return fail("Previous summary unavailable.");
    return std::optional<Excluded>(Excluded{kPredecessorUnavailable});
  }
  if (status->kind == PathKind::absent)
    return std::optional<Excluded>(Excluded{kPredecessorUnavailable});
  // Once the file is known to exist, a failure to read it is passed on as a failure, not turned
  // into an exclusion.
  const context::ContextPreview saved = TRY(
      context_store::read_saved_context_file(stores.contexts_dir, binding, stores.master_key, id));
  const ContextItem* previous = nullptr;
  std::size_t found = 0;
  // The scan does not stop at the first match, because two summaries of this recording would leave
  // open which one is extended. `previous` points into `saved`, which must outlive the final
  // comparison.
  for (const ContextItem& item : saved.items) {
    const auto* summary = std::get_if<SummaryCitation>(&item.citation);
    if (summary != nullptr && summary->recording.recording_id == selection.recording_id) {
      previous = &item;
      ++found;
    }
  }
  if (found != 1)
    return fail("Previous summary must identify exactly one range from this recording.");
  const SummaryCitation& cited = std::get<SummaryCitation>(previous->citation);
  // If the predecessor covers events 10 to 40, the new range must start at 10 and end at 41 or
  // later; repeating 10 to 40 fails.
  if (cited.recording.first_event != selection.first_event ||
      cited.recording.last_event >= selection.last_event)
    return fail("A rolling summary must extend the previous range from the same first event.");

  // The old range is read again from the recording and charged to the same counter, so a rolling
  // summary spends budget on two scans.
  auto reread = TRY(resolve_recording_source(
      stores.recordings_dir, binding, stores.master_key,
      SourceSelection{cited.recording.recording_id, cited.recording.first_event,
                      cited.recording.last_event, false},
      counter));
  if (const auto* excluded = std::get_if<Excluded>(&reread))
    return std::optional<Excluded>(*excluded);
  ContextItem item = std::get<ContextItem>(std::move(reread));
  if (!context::project_redacted_source(item)) return fail("Previous summary projection invalid.");
  // Rebuilt with the settings that the saved citation names, not those of the new selection, since
  // the result must equal the saved item.
  ContextItem rebuilt =
      TRY(build_context_summary(std::move(item), context_summary::summary_selection_of(cited)));
  // The recording may have been completed since the predecessor was saved. Taking over the saved
  // flag keeps that change alone from failing the comparison below.
  std::get<SummaryCitation>(rebuilt.citation).recording.recording_sealed =
      cited.recording.recording_sealed;
  if (!(rebuilt == *previous)) return fail("Previous summary source mismatch.");
  return std::optional<Excluded>();
}

}  // namespace

SourceOutcome compile_summary_source(const session::Binding& binding, const SummaryStores& stores,
                                     const SummarySelection& selection,
                                     SourceScanCounter& counter) {
  if (selection.previous_context_id) {
    // The predecessor is proved first, so nothing of the new range is read when it is excluded or
    // fails.
    const std::optional<Excluded> excluded =
        TRY(check_previous_summary(binding, stores, selection, counter));
    if (excluded) return *excluded;
  }
  // The snapshot flag is false because build_context_summary refuses snapshot ranges.
  auto read = TRY(resolve_recording_source(
      stores.recordings_dir, binding, stores.master_key,
      SourceSelection{selection.recording_id, selection.first_event, selection.last_event, false},
      counter));
  if (const auto* excluded = std::get_if<Excluded>(&read)) return *excluded;
  ContextItem item = std::get<ContextItem>(std::move(read));
  // The error message doubles as a reason word here: no output and a spent memory budget exclude
  // the source, anything else becomes a general failure. For a predecessor, by contrast, any
  // projection failure is an error.
  if (auto projected = context::project_redacted_source(item); !projected) {
    if (auto excluded = excluding_reason(projected.error().message)) return *excluded;
    return fail("Summary source projection invalid.");
  }
  return TRY(build_context_summary(std::move(item), selection));
}

// ---- Pinned documents ------------------------------------------------------

namespace {

constexpr std::string_view kChooseText = "Choose a nonempty UTF-8 text file of at most 1 MiB.";
constexpr std::string_view kUnreadable = "Selected document unreadable.";
// Limits the file name as given; the escaped name is measured separately against
// kMostDocumentName.
constexpr std::size_t kMostNameBytes = 240;

Result<std::string> escaped_document_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return fail("Document name invalid.");
  if (name.size() > kMostNameBytes) return fail("Document name too long.");
  auto escaped = context::escape_document_text(name, context::kMostDocumentName);
  if (!escaped) return fail("Document name too long.");
  std::string out;
  for (const char c : escaped->view()) {
    // A line feed that is left after escaping is spelled out to keep the name on one line. It
    // grows from one byte to eight, so the length is checked again after the loop.
    if (c == '\n') {
      out.append("\\u{000a}");
    } else {
      out.push_back(c);
    }
  }
  if (out.size() > context::kMostDocumentName) return fail("Document name too long.");
  return out;
}

// What is compared before and after the read to notice a file that changes meanwhile.
struct FileStamp {
  std::uint64_t size = 0;
  struct timespec modified {};
};

Result<FileStamp> stamp_of(int fd) {
  // Asks the open descriptor, not the path, so both stamps describe the file actually being read
  // even if the path is replaced.
  struct stat seen {};
  if (::fstat(fd, &seen) != 0) return fail(std::string(kUnreadable));
  if (!S_ISREG(seen.st_mode)) return fail(std::string(kChooseText));
  return FileStamp{static_cast<std::uint64_t>(seen.st_size), seen.st_mtim};
}

}  // namespace

Result<PinnedDocument> prepare_pinned_document(const std::filesystem::path& path,
                                               const session::Binding& binding, DocumentKind kind,
                                               const platform::file_io::FileIo& files) {
  std::string name = TRY(escaped_document_name(path));
  auto status = files.status(path);
  if (!status) return fail(std::string(kUnreadable));
  // Refuses by path before opening. The open reports links and non-regular files again, since the
  // path can change in between.
  if (status->kind == PathKind::directory || status->kind == PathKind::link)
    return fail("Selected document type invalid.");
  // No real size limit is given here, so that an oversized file gets the message about choosing a
  // text file from the check below.
  auto opened = files.open_regular_for_read(path, std::numeric_limits<std::uint64_t>::max());
  if (!opened) {
    if (opened.error().kind == FileErrorKind::not_regular) return fail(std::string(kChooseText));
    if (opened.error().kind == FileErrorKind::link) return fail("Selected document type invalid.");
    return fail(std::string(kUnreadable));
  }
  const FileStamp before = TRY(stamp_of(opened->fd()));
  if (before.size == 0 || before.size > context::kMostDocumentText)
    return fail(std::string(kChooseText));
  // One byte more than allowed, so a file that has grown past the limit shows up as a longer read
  // instead of being cut off unnoticed.
  SecretBytes bytes(context::kMostDocumentText + 1);
  auto read = opened->read_up_to(bytes);
  if (!read) return fail(std::string(kUnreadable));
  const FileStamp after = TRY(stamp_of(opened->fd()));
  // The size before, the size after and the bytes read must be equal, and so must the modification
  // times. A file of 100 bytes that grows to 120 during the read fails on size; one rewritten at
  // the same length is caught by its new time.
  if (*read > context::kMostDocumentText || before.size != after.size || before.size != *read ||
      before.modified.tv_sec != after.modified.tv_sec ||
      before.modified.tv_nsec != after.modified.tv_nsec)
    return fail("Selected document changed during import. Retry with a stable file.");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), *read);
  if (!is_valid_utf8(text)) return fail("Document must be valid UTF-8 text.");
  // A zero byte is valid UTF-8, so the check above lets it through.
  if (text.find('\0') != std::string_view::npos) return fail("Binary documents are unavailable.");

  PinnedDocument document;
  document.schema_version = 1;
  document.origin = binding.origin;
  document.owner_id = binding.owner_id;
  document.tenant_id = binding.tenant_id;
  document.workspace_id = binding.workspace_id;
  document.device_id = binding.device_id;
  document.document_kind = kind;
  document.name = std::move(name);
  document.text = SecretString(text);
  document.source_digest = crypto::sha256_hex(text);
  // The id is the digest of the encoded document, so the other fields must be set by now; a later
  // change to one would leave the id describing the earlier state.
  const canonical_text::WipedText encoded = TRY(context::encode_pinned_document(document));
  document.document_id = crypto::sha256_hex(encoded.view());
  return document;
}

SourceOutcome resolve_document_source(const std::filesystem::path& documents_dir,
                                      const session::Binding& binding,
                                      std::span<const std::uint8_t> master_key,
                                      const DocumentSelection& selection) {
  // The id's form is checked before it is used for a store lookup, and the order of the lines
  // before their difference is taken.
  if (!policy::is_hex_digest_64(selection.document_id) || selection.first_line < 1 ||
      selection.last_line < selection.first_line ||
      selection.last_line - selection.first_line > kMostRangeSpan)
    return fail("Document selection invalid.");
  auto stored = TRY(context_store::read_pinned_document(documents_dir, binding, master_key,
                                                        selection.document_id));
  if (!stored) return Excluded{kSourceUnavailable};
  const std::string_view text = stored->text.view();
  // Line n starts behind the (n-1)-th line feed and ends behind the n-th,
  // or at the end of a last line without one.
  std::uint64_t line = 1;
  std::size_t at = 0;
  std::size_t start = 0;
  for (;;) {
    if (at >= text.size()) return Excluded{kRangeUnavailable};
    // The last line is never before the first, so `start` is set by the time the loop breaks.
    if (line == selection.first_line) start = at;
    const std::size_t feed = text.find('\n', at);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    if (line == selection.last_line) {
      at = end;
      break;
    }
    at = end;
    ++line;
  }
  const std::string_view range = text.substr(start, at - start);
  auto escaped = context::escape_document_text(range, context_redaction::kProjectionLimit);
  if (!escaped) return Excluded{kMemoryBudget};
  // The values follow the declaration order of DocumentCitation. Neighbouring fields share types,
  // so swapped lines or offsets would still compile. Offsets and the range digest refer to the
  // stored text before escaping.
  DocumentCitation citation{stored->document_id,
                            stored->document_kind,
                            stored->name,
                            selection.first_line,
                            selection.last_line,
                            start,
                            at,
                            stored->source_digest,
                            crypto::sha256_hex(range),
                            std::string(context_documents::kDocumentCitationBasis)};
  return ContextItem{std::move(citation), std::move(*escaped), std::nullopt};
}

Result<std::vector<DocumentEntry>> list_pinned_documents(const std::filesystem::path& documents_dir,
                                                         const session::Binding& binding,
                                                         std::span<const std::uint8_t> master_key,
                                                         const platform::file_io::FileIo& files) {
  constexpr std::string_view kUnavailable = "Document store unavailable.";
  const std::string_view extension = context_store::kDocumentExtension;
  auto listing = files.list_directory(documents_dir);
  if (!listing) {
    // A store directory that does not exist yet means no documents, not an error.
    if (listing.error().kind == FileErrorKind::missing) return std::vector<DocumentEntry>();
    return fail(std::string(kUnavailable));
  }
  std::vector<std::string> ids;
  std::uint64_t total = 0;
  for (;;) {
    auto next = listing->next();
    if (!next) return fail(std::string(kUnavailable));
    if (!*next) break;
    const std::string_view name = **next;
    // Files with other endings are passed over, but one with the document ending must be well
    // formed, or the whole listing fails.
    if (!name.ends_with(extension)) continue;
    auto status = listing->status_of(name);
    if (!status) return fail(std::string(kUnavailable));
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    if (stem.empty() || !is_valid_utf8(stem)) return fail("Document name invalid.");
    if (status->kind == PathKind::directory || status->kind == PathKind::link ||
        !policy::is_hex_digest_64(stem))
      return fail("Document store file invalid.");
    ids.emplace_back(stem);
    // Count and total are tested after each file, so an overfull store stops the walk early,
    // before any document has been read.
    total += status->size;
    if (ids.size() > context_store::kMostStoreFiles || total > context_store::kMostStoreBytes)
      return fail("Document catalog exceeds storage limit.");
  }
  // A directory gives its names in no dependable order; sorting by id makes the list repeatable.
  std::sort(ids.begin(), ids.end());
  std::vector<DocumentEntry> entries;
  entries.reserve(ids.size());
  for (const std::string& id : ids) {
    auto document =
        TRY(context_store::read_pinned_document(documents_dir, binding, master_key, id, files));
    // The file was there during the walk, so its absence now fails the listing rather than
    // silently shortening it.
    if (!document) return fail("Pinned document unavailable.");
    entries.push_back(context::build_pinned_document_entry(*document));
  }
  return entries;
}

}  // namespace tessaline::terminal::context_sources
