// Plan exports and the durable save shared by every export: the checks of a
// plan export's name, size and content, the save outcome answered by the
// save commands, and save_export_file, which writes a chosen destination
// through a temporary file in its directory so the destination is replaced
// only by one rename, after the new bytes are on the disk.
//
// Also the save dialog task of the export saves and the body of
// "save_plan_export", which checks the export before any dialog opens and
// runs the dialog and the write on the blocking pool.
//
// Pure checks and blocking dialog and file operations; no state, safe from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "platform/shell/asio.h"
#include "platform/shell/shell.h"
#include "src/command_call.h"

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

// The destination a save dialog answered, when it is a local file whose
// extension is exactly `extension`: nothing when the location is no local
// file (`not_local` then), `wrong_extension` with the expected extension
// in place of {} otherwise.
struct ChosenExport {
  std::string_view not_local;
  std::string_view wrong_extension;  // formed with one {}
};
Result<std::filesystem::path> check_chosen_export(const shell::ChosenLocation& chosen,
                                                  std::string_view extension,
                                                  const ChosenExport& sentences);

// What the plan export's save task is given.
struct PlanExportSave {
  std::optional<std::string> parent_window;
  std::string file_name;  // the dialog's default name
  std::string extension;  // as check_plan_export answered it
  std::vector<std::uint8_t> bytes;
};

// The save dialog "Save Varex plan export" with one "Plan export" filter,
// then the durable write: cancelled when the dialog is dismissed, "Choose
// a local export destination." or "Use a .<ext> file name for this
// export." for a destination it refuses (nothing written), the write's
// sentence, or saved with the content's length.
Result<SaveOutcome> plan_export_save_worker(shell::Dialogs& dialogs, const PlanExportSave& save,
                                            const SaveFileOptions& options = {});

// "save_plan_export" after the table's main-window check: the export's
// checks, then the save task; "The export save worker failed." when it
// ends without a result.
asio::awaitable<Result<Json>> save_plan_export(command_call::CommandContext& call,
                                               std::string file_name,
                                               std::vector<std::uint8_t> bytes);

}  // namespace tessaline::plan_export
