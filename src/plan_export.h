// Plan exports and the durable save shared by every export: the checks of a
// plan export's name, size and content, the save outcome answered by the
// save commands, and save_export_file, which writes a chosen destination
// through a temporary file in its directory so the destination is replaced
// only by one rename, after the new bytes are on the disk.
//
// Pure checks and one blocking file operation; no state, safe from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/result.h"
#include "platform/file_io.h"

namespace tessaline::plan_export {

inline constexpr std::size_t kMaxExportNameBytes = 180;
inline constexpr std::size_t kMaxExportBytes = 16'777'216;

// The answer of a save: the file was written whole, or the user (or a
// cancellation) ended it without a file.
struct SaveOutcome {
  enum class Status { saved, cancelled };
  Status status = Status::cancelled;
  std::uint64_t file_bytes = 0;  // meaningful only when saved

  static SaveOutcome saved(std::uint64_t bytes) { return {Status::saved, bytes}; }
  static SaveOutcome cancelled() { return {Status::cancelled, 0}; }
};

// {"status":"saved","file_bytes":N} or {"status":"cancelled"}.
std::string serialize_save_outcome(const SaveOutcome& outcome);

// What a kind of export accepts and the sentences it refuses with.
struct ExportKind {
  std::string_view prefix;
  std::span<const std::string_view> formats;
  std::string_view name_or_size_refused;
  std::string_view format_refused;
};

// The rules both kinds share: the name's length, prefix and characters and
// the content's size, then the format (text after the last ".") and the
// content rule of that format. Answers the format name.
Result<std::string> check_export(const ExportKind& kind, std::string_view file_name,
                                 std::span<const std::uint8_t> content);

// The plan kind: "varex-works-" names, csv, md, json or pdf.
Result<std::string> check_plan_export(std::string_view file_name,
                                      std::span<const std::uint8_t> content);

// The extension of a chosen path's final component (text after its last
// "."; none when the component has no "." or only a leading one), when it
// is valid UTF-8.
std::optional<std::string> chosen_extension(const std::filesystem::path& path);

struct SaveFileOptions {
  const platform::file_io::FileIo* io = &platform::file_io::system_file_io();
  RandomSource* random = &system_random();
};

// Writes `content` to `destination`: a new ".varex-export-<uuid>.tmp" in
// its directory, written whole, flushed, renamed over the destination, and
// the directory flushed so the rename survives a power cut. A failure
// leaves the destination as it was and no temporary file behind.
Result<void> save_export_file(const std::filesystem::path& destination,
                              std::span<const std::uint8_t> content,
                              const SaveFileOptions& options = {});

}  // namespace tessaline::plan_export
