/*
 * Answers questions about stored recordings by comparing a file's binding with the requested
 * recording and scope, then scanning the file with the wrapping key and shaping the result as
 * JSON. The catalog first gathers candidates from the directory, then turns each into one entry,
 * so a file that cannot be read becomes an entry marked invalid. The page and snapshot readers
 * pass check_recording_access first and hand the binding it returns to the scan. Nothing is kept
 * between calls.
 */
#include "src/terminal/recording/capture_query.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "src/terminal/recording/capture_file.h"

namespace tessaline::terminal::capture_query {

namespace {

namespace fs = std::filesystem;
using capture_records::WrapBinding;

// The session id is not compared: a caller names only the recording and the scope, and learns the
// session from the binding.
bool binding_in_scope(const WrapBinding& binding, std::string_view recording_id,
                      const RecordingKeyScope& scope) {
  return binding.recording_id == recording_id && binding.origin == scope.origin &&
         binding.owner_id == scope.owner_id && binding.tenant_id == scope.tenant_id &&
         binding.workspace_id == scope.workspace_id;
}

// A catalog entry can carry a third text, "invalid", which catalog_entry writes when there is no
// scan outcome to judge.
std::string_view verification(bool complete) {
  return complete ? "complete" : "incomplete";
}

struct Candidate {
  std::string recording_id;
  fs::path path;
  std::uint64_t size = 0;
};

Result<std::vector<Candidate>> catalog_candidates(const fs::path& directory) {
  std::vector<Candidate> candidates;
  using platform::file_io::PathKind;
  auto status = platform::file_io::system_file_io().status(directory);
  if (!status) return fail("Recording directory unavailable.");
  // An absent directory means no recordings, so it gives an empty list; a failed status or another
  // kind of path is an error.
  if (status->kind == PathKind::absent) return candidates;
  if (status->kind != PathKind::directory) return fail("Recording directory unavailable.");
  std::uint64_t total = 0;
  TRY(capture_file::walk_recording_directory(
      directory, "Recording directory unavailable.", "Recording file unavailable.",
      [&](const capture_file::RecordingDirEntry& entry) -> Result<void> {
        // Skipped before the type and size checks, so an unrelated file or subdirectory neither
        // fails the listing nor uses up its budget.
        if (!uuid::is_uuid(entry.recording_id)) return {};
        if (entry.directory_or_link) return fail("Recording file type invalid.");
        // The first test keeps the sum in the last one from wrapping, so it must stay in front.
        // Four files of 1,073,741,824 bytes fill the budget exactly; one more byte in a fifth
        // fails the whole listing.
        if (total > UINT64_MAX - entry.size || entry.size > kRecordingFileLimit ||
            total + entry.size > kCatalogByteBudget)
          return fail("Recording catalog exceeds scan budget.");
        total += entry.size;
        candidates.push_back({std::string(entry.recording_id), directory / entry.name, entry.size});
        // Tested after the push: 256 candidates pass, and the 257th fails the listing instead of
        // cutting it short.
        if (candidates.size() > kCatalogFileLimit)
          return fail("Recording catalog exceeds scan budget.");
        return {};
      }));
  // Sorting by id makes the catalog's order independent of the order in which the directory is
  // walked.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.recording_id < b.recording_id; });
  return candidates;
}

Json catalog_entry(const Candidate& candidate, std::span<const std::uint8_t> wrapping_key,
                   const RecordingKeyScope& scope) {
  // Built from the candidate alone, so a file bound to another scope shows nothing from its
  // binding, not even the session id.
  auto invalid = [&] {
    Json entry = Json::object();
    entry["recording_id"] = candidate.recording_id;
    entry["verification"] = "invalid";
    entry["file_bytes"] = candidate.size;
    return entry;
  };
  auto dek = capture_file::open_recording_file(candidate.path, kRecordingFileLimit);
  // The scope is compared before the scan, so a file of another scope is never scanned.
  if (!dek || !binding_in_scope(dek->binding, candidate.recording_id, scope)) return invalid();
  capture_file::CatalogTally tally;
  auto outcome = capture_file::scan_recording_catalog(candidate.path, wrapping_key, dek->binding,
                                                      kRecordingFileLimit, tally);
  if (!outcome) return invalid();
  Json entry = recording_result_head(candidate.recording_id, dek->binding, outcome->complete);
  entry["events"] = outcome->events;
  entry["output_bytes"] = tally.output_bytes;
  entry["gaps"] = tally.gaps;
  entry["snapshots"] = tally.snapshots;
  // Without a first wall time in the tally the entry shows 0.
  entry["first_time_ms"] = tally.first_wall_time_ms.value_or(0);
  entry["last_time_ms"] = tally.last_wall_time_ms;
  // The size seen during the directory walk; a writer may have appended since, so the scan can
  // have covered more.
  entry["file_bytes"] = candidate.size;
  return entry;
}

}  // namespace

Result<WrapBinding> check_recording_access(const fs::path& path, std::string_view recording_id,
                                           const RecordingKeyScope& scope) {
  capture_records::WrappedDek dek =
      TRY(capture_file::open_recording_file(path, kRecordingFileLimit));
  if (!binding_in_scope(dek.binding, recording_id, scope)) return fail("Recording scope mismatch.");
  // The binding is a member of a local, so without the move it would be copied.
  return std::move(dek.binding);
}

Json recording_result_head(std::string_view recording_id, const WrapBinding& binding,
                           bool complete) {
  Json head = Json::object();
  head["recording_id"] = recording_id;
  head["session_id"] = binding.session_id;
  head["verification"] = verification(complete);
  return head;
}

Result<Json> list_recording_catalog(const fs::path& directory,
                                    std::span<const std::uint8_t> wrapping_key,
                                    const RecordingKeyScope& scope) {
  // Directory and budget failures end the call here; after this, a bad file only changes its own
  // entry.
  const std::vector<Candidate> candidates = TRY(catalog_candidates(directory));
  Json catalog = Json::array();
  for (const Candidate& candidate : candidates)
    catalog.push_back(catalog_entry(candidate, wrapping_key, scope));
  return catalog;
}

Result<Json> read_recording_events_page(const fs::path& path, std::string_view recording_id,
                                        std::span<const std::uint8_t> wrapping_key,
                                        const RecordingKeyScope& scope, std::uint64_t cursor,
                                        std::uint64_t limit) {
  if (limit < 1 || limit > 100) return fail("Recording event page limit invalid.");
  const WrapBinding binding = TRY(check_recording_access(path, recording_id, scope));
  // The scan fills the empty header list in the request, which is read back below.
  capture_file::EventsPageRequest request{cursor, limit, {}};
  const capture_file::ScanOutcome outcome = TRY(capture_file::scan_recording_events_page(
      path, wrapping_key, binding, kRecordingFileLimit, request));
  Json page = recording_result_head(recording_id, binding, outcome.complete);
  page["total_events"] = outcome.events;
  Json events = Json::array();
  for (const auto& header : request.headers)
    events.push_back(capture_records::record_header_to_json(header));
  page["events"] = std::move(events);
  // The cursor is the last event index returned, and an empty page keeps the caller's. With 250
  // events, a page ending at event 100 gives 100, and one ending at 250 gives null.
  const std::uint64_t next = request.headers.empty() ? cursor : request.headers.back().event_index;
  page["next_cursor"] = next < outcome.events ? Json(next) : Json(nullptr);
  return page;
}

Result<Json> read_recording_snapshot(const fs::path& path, std::string_view recording_id,
                                     std::span<const std::uint8_t> wrapping_key,
                                     const RecordingKeyScope& scope, std::uint64_t event_index) {
  // Event indexes start at 1, so 0 is refused before the file is opened.
  if (event_index == 0) return fail("Snapshot event identity invalid.");
  const WrapBinding binding = TRY(check_recording_access(path, recording_id, scope));
  capture_file::SnapshotRequest request{event_index, std::nullopt};
  const capture_file::ScanOutcome outcome = TRY(capture_file::scan_recording_snapshot(
      path, wrapping_key, binding, kRecordingFileLimit, request));
  // A scan can succeed and still leave the view empty, so this is tested apart from the outcome.
  if (!request.view) return fail("Recording snapshot unavailable.");
  Json result = std::move(*request.view);
  result["recording_id"] = recording_id;
  result["session_id"] = binding.session_id;
  result["verification"] = verification(outcome.complete);
  return result;
}

}  // namespace tessaline::terminal::capture_query
