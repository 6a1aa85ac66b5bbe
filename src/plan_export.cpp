/*
 * Checks an export's name, size and content, asks the user for a destination and replaces that
 * file through a temporary one. save_plan_export runs the checks first and then hands an owned
 * copy of the job to a blocking worker. The worker opens the dialog, checks the chosen path
 * against the extension found by the first check, and calls save_export_file. Refusals travel back
 * as sentences in a Result, while a dismissed dialog is a normal outcome with its own status.
 */
#include "src/plan_export.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/json.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "platform/shell/chosen_location.h"
#include "platform/shell/runtime.h"

namespace tessaline::plan_export {
namespace {

namespace file_io = platform::file_io;

constexpr std::array<std::string_view, 4> kPlanFormats = {"csv", "md", "json", "pdf"};
// Holds views of kPlanFormats and of string literals, all of static lifetime, so copies of the
// kind stay valid.
constexpr ExportKind kPlanKind{"varex-works-", kPlanFormats,
                               "The plan export name or size is invalid.",
                               "The plan export format is invalid."};

// A view of the same bytes, without a copy, so it must not outlive the content.
std::string_view as_text(std::span<const std::uint8_t> content) {
  return {reinterpret_cast<const char*>(content.data()), content.size()};
}

// Neither "/" nor "\" is in the set, so an accepted name is a single path component.
bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A content that starts with `start` and is longer than `shorter_than`.
bool starts_longer(std::string_view text, std::string_view start, std::size_t longer_than) {
  // With "%PDF-" and 4, a content of exactly those five bytes passes.
  return text.size() > longer_than && text.starts_with(start);
}

// Knows more formats than the plan kind lists; check_export lets a format get here only when its
// ExportKind names it.
bool fits_format(std::string_view format, std::string_view text) {
  if (format == "csv" || format == "md") return is_valid_utf8(text);
  // One JSON value with only white space around it: the parser would skip
  // a leading byte-order mark.
  if (format == "json") return !text.starts_with("\xEF\xBB\xBF") && Json::accept(text);
  if (format == "pdf") return starts_longer(text, "%PDF-", 4);
  if (format == "ps1") {
    return is_valid_utf8(text) && starts_longer(text, "$ErrorActionPreference", 21);
  }
  // Only the ZIP signature at the start is tested; the package itself is not opened.
  if (format == "docx") return starts_longer(text, std::string_view("PK\x03\x04", 4), 3);
  if (format == "sh") return is_valid_utf8(text) && starts_longer(text, "#!/bin/sh\n", 9);
  return false;
}

}  // namespace

std::string serialize_save_outcome(const SaveOutcome& outcome) {
  if (outcome.status == SaveOutcome::Status::cancelled) return R"({"status":"cancelled"})";
  return R"({"status":"saved","file_bytes":)" + std::to_string(outcome.file_bytes) + "}";
}

Result<std::string> check_export(const ExportKind& kind, std::string_view file_name,
                                 std::span<const std::uint8_t> content) {
  const bool name_ok = file_name.size() <= kMaxExportNameBytes &&
                       file_name.starts_with(kind.prefix) &&
                       std::ranges::all_of(file_name, is_name_byte);
  if (!name_ok || content.empty() || content.size() > kMaxExportBytes) {
    return fail(std::string(kind.name_or_size_refused));
  }
  // The last "." decides: "varex-works-a.md.csv" is csv. Without a "." the format is empty, which
  // the kind's list refuses, and the comparison is case-sensitive, so "CSV" is refused as well.
  const std::size_t dot = file_name.rfind('.');
  const std::string_view format =
      dot == std::string_view::npos ? std::string_view() : file_name.substr(dot + 1);
  const bool known = std::ranges::find(kind.formats, format) != kind.formats.end();
  if (!known || !fits_format(format, as_text(content))) {
    return fail(std::string(kind.format_refused));
  }
  return std::string(format);
}

Result<std::string> check_plan_export(std::string_view file_name,
                                      std::span<const std::uint8_t> content) {
  return check_export(kPlanKind, file_name, content);
}

std::optional<std::string> chosen_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".csv" has no extension, whereas "plan." has an empty
  // one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

Result<void> save_export_file(const std::filesystem::path& destination,
                              std::span<const std::uint8_t> content,
                              const SaveFileOptions& options) {
  const file_io::FileIo& io = *options.io;
  const std::filesystem::path parent = destination.parent_path();
  if (!destination.has_filename() || parent.empty()) {
    return fail("Choose a local export destination.");
  }
  // A destination that does not exist yet gives no status and passes, as does an existing regular
  // file, which the rename will replace.
  if (const auto found = io.status(destination); found) {
    if (found->kind == file_io::PathKind::link || found->kind == file_io::PathKind::directory) {
      return fail("Choose a regular file destination, not a link or directory.");
    }
  }
  const auto id = uuid::random_v4(*options.random);
  if (!id) return fail("Unable to create the export file.");
  // Placed beside the destination because a rename replaces a file in one step only within a file
  // system. The random id keeps two saves apart, and exclusive creation refuses a name already
  // taken.
  const std::filesystem::path temporary = parent / (".varex-export-" + *id + ".tmp");
  auto file = io.create_exclusive(temporary);
  if (!file) return fail("Unable to create the export file.");
  // From here a failure removes the temporary file; the destination is
  // touched only by the rename.
  auto abandon = [&](std::string_view sentence) {
    // Closed before removal, since Windows can refuse to delete a file that is still open.
    file->reset();
    (void)io.remove_file(temporary);
    return fail(std::string(sentence));
  };
  if (!io.write_all(file->get(), content)) return abandon("Unable to write the complete export.");
  // Must precede the rename; otherwise a power cut could leave the destination's name on bytes
  // that never reached the disk.
  if (!io.sync_file(file->get())) return abandon("Unable to durably save the export.");
  file->reset();
  if (!io.replace_by_rename(temporary, destination)) {
    return abandon("Unable to finish saving. Choose a new file name and try again.");
  }
  // Without this the rename itself may not survive a power cut, and the
  // answer "saved" would be a promise the disk did not keep.
  if (!io.sync_directory(parent)) return fail("Unable to durably save the export.");
  return {};
}

Result<std::filesystem::path> check_chosen_export(const shell::ChosenLocation& chosen,
                                                  std::string_view extension,
                                                  const ChosenExport& sentences) {
  auto path = shell::local_file_path(chosen);
  if (!path) return fail(std::string(sentences.not_local));
  // A path without an extension gives an empty optional, which never equals the expected one. Case
  // counts, so "plan.CSV" is refused for csv.
  if (chosen_extension(*path) != extension) {
    std::string sentence(sentences.wrong_extension);
    // The sentence must contain {}: without it find gives npos and replace throws. With "csv",
    // "Use a .{} file name" becomes "Use a .csv file name".
    sentence.replace(sentence.find("{}"), 2, extension);
    return fail(std::move(sentence));
  }
  return std::move(*path);
}

Result<SaveOutcome> plan_export_save_worker(shell::Dialogs& dialogs, const PlanExportSave& save,
                                            const SaveFileOptions& options) {
  shell::SaveDialog dialog;
  dialog.title = "Save Varex plan export";
  dialog.parent_window = save.parent_window;
  dialog.default_name = save.file_name;
  dialog.filter_name = "Plan export";
  dialog.extension = save.extension;
  // An existing file is replaced (through a temporary file and a rename).
  dialog.confirm_overwrite = true;
  const std::optional<shell::ChosenLocation> chosen = dialogs.save_file(dialog);
  // Leaves before anything is created on disk.
  if (!chosen) return SaveOutcome::cancelled();
  const std::filesystem::path destination = TRY(check_chosen_export(
      *chosen, save.extension,
      {"Choose a local export destination.", "Use a .{} file name for this export."}));
  TRY(save_export_file(destination, save.bytes, options));
  return SaveOutcome::saved(save.bytes.size());
}

asio::awaitable<Result<Json>> save_plan_export(command_call::CommandContext& call,
                                               std::string file_name,
                                               std::vector<std::uint8_t> bytes) {
  // Runs while file_name and bytes are still intact; both are moved into save below.
  std::string extension = CO_TRY(check_plan_export(file_name, bytes));
  PlanExportSave save;
  if (call.window) save.parent_window = call.window->label;
  save.file_name = std::move(file_name);
  save.extension = std::move(extension);
  save.bytes = std::move(bytes);
  // The closure owns its app handle and the whole job, so the worker thread refers to nothing in
  // call or this coroutine's frame.
  auto body = [app = call.app, save = std::move(save)] {
    return plan_export_save_worker(app.dialogs(), save);
  };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  // Two layers are unwrapped: this one says whether the worker delivered a result, the next
  // whether the save itself succeeded.
  if (!joined) co_return fail("The export save worker failed.");
  const SaveOutcome outcome = CO_TRY(std::move(*joined));
  // The text consists of fixed literals and a decimal number, so this parse always succeeds.
  co_return Json::parse(serialize_save_outcome(outcome));
}

}  // namespace tessaline::plan_export
