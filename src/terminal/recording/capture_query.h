// The read-only questions about stored recordings: the catalog of a scope's
// recordings directory, a page of one recording's event headers and the
// screen at one recorded snapshot; and the access check (the file's binding
// must name the requested recording and the signed-in scope) that the byte
// search shares. Every answer comes from a file whose every frame was read
// and authenticated.
//
// Thread-safety: no state and no lock; several queries may run at once on
// blocking workers while a writer appends to the same files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/recording/capture_records.h"
#include "src/terminal/recording/capture_store.h"

namespace tessaline::terminal::capture_query {

using capture_store::RecordingKeyScope;

inline constexpr std::uint64_t kRecordingFileLimit = 1'073'741'824;
inline constexpr std::uint64_t kCatalogByteBudget = 4'294'967'296;
inline constexpr std::size_t kCatalogFileLimit = 256;

// The binding of the recording at `path` when it names `recording_id` and
// the scope's four identities; "Recording scope mismatch." otherwise, or
// the reader's own sentence.
Result<capture_records::WrapBinding> check_recording_access(const std::filesystem::path& path,
                                                            std::string_view recording_id,
                                                            const RecordingKeyScope& scope);

// {"recording_id","session_id","verification"}: the members every answer
// about one recording starts with.
Json recording_result_head(std::string_view recording_id,
                           const capture_records::WrapBinding& binding, bool complete);

Result<Json> list_recording_catalog(const std::filesystem::path& directory,
                                    std::span<const std::uint8_t> wrapping_key,
                                    const RecordingKeyScope& scope);

Result<Json> read_recording_events_page(const std::filesystem::path& path,
                                        std::string_view recording_id,
                                        std::span<const std::uint8_t> wrapping_key,
                                        const RecordingKeyScope& scope, std::uint64_t cursor,
                                        std::uint64_t limit);

Result<Json> read_recording_snapshot(const std::filesystem::path& path,
                                     std::string_view recording_id,
                                     std::span<const std::uint8_t> wrapping_key,
                                     const RecordingKeyScope& scope, std::uint64_t event_index);

}  // namespace tessaline::terminal::capture_query
