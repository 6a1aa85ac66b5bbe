/*
 * Checks a procedure export, asks the user where to put it and writes it, while a shared registry
 * lets a separate cancel call stop it. save_procedure_export validates the content, registers the
 * identity, hands the dialog and the write to a blocking task, then removes the identity. That
 * task consults the registry twice, before the dialog and again at the write, because the dialog
 * can stay open for long. Cancelling leaves a marked entry instead of erasing it, so a cancel that
 * arrives ahead of its save still takes effect.
 */
#include "src/procedure_export.h"

#include <array>

#include "common/uuid.h"
#include "platform/shell/runtime.h"

namespace tessaline::procedure_export {
namespace {

constexpr std::array<std::string_view, 4> kProcedureFormats = {"ps1", "docx", "sh", "pdf"};
constexpr plan_export::ExportKind kProcedureKind{"tessaline-procedure-", kProcedureFormats,
                                                 "Invalid procedure export name or size.",
                                                 "Invalid procedure export format."};

constexpr std::string_view kStateUnavailable = "Export state unavailable.";

}  // namespace

Result<std::string> check_procedure_export(std::string_view file_name,
                                           std::span<const std::uint8_t> content) {
  return plan_export::check_export(kProcedureKind, file_name, content);
}

Result<void> PendingExportRegistry::register_export(std::string_view export_id) {
  if (!uuid::is_uuid(export_id)) return fail("Invalid export identity.");
  auto held = entries_.lock();
  if (!held) return fail(std::string(kStateUnavailable));
  auto& entries = **held;
  const auto now = clock_->steady_now();
  // The sweep runs only on registration, which cancel also goes through. Pending entries do not
  // expire by age; they leave through forget. The comparison is strict: a mark set at 0 s is kept
  // at 600 s and dropped at 601 s.
  std::erase_if(entries, [&](const auto& entry) {
    return entry.second.cancelled && now - entry.second.since > kCancelledEntryLifetime;
  });
  // Tested before the limit, so an identity already held succeeds even with 128 entries present.
  // Its flag and time stay untouched, which is how an earlier cancel stops a save that registers
  // after it.
  if (entries.contains(export_id)) return {};
  if (entries.size() >= kMaxPendingExports) {
    return fail("Too many pending exports. Close existing Save dialogs.");
  }
  entries.emplace(std::string(export_id), PendingExport{false, now});
  return {};
}

// The answer is a snapshot, since the lock is released on return and a cancel may follow at once.
// It can spare the user a dialog, but the decision to write belongs to save_if_pending.
bool PendingExportRegistry::is_pending(std::string_view export_id) {
  auto held = entries_.lock();
  if (!held) return false;
  const auto found = (*held)->find(export_id);
  return found != (*held)->end() && !found->second.cancelled;
}

void PendingExportRegistry::forget(std::string_view export_id) {
  auto held = entries_.lock();
  if (!held) return;
  if (const auto found = (*held)->find(export_id); found != (*held)->end()) (*held)->erase(found);
}

Result<void> PendingExportRegistry::cancel(std::string_view export_id) {
  // Registration takes and releases the lock itself, so it has to finish before the lock below is
  // taken. With 128 other entries left after the sweep, cancelling an unknown identity fails here
  // and leaves no mark.
  TRY(register_export(export_id));
  // The assignment under this lock replaces the time as well, so cancelling again restarts the 600
  // s.
  auto held = entries_.lock();
  if (!held) return fail(std::string(kStateUnavailable));
  (**held)[std::string(export_id)] = PendingExport{true, clock_->steady_now()};
  return {};
}

Result<SaveOutcome> PendingExportRegistry::save_if_pending(
    std::string_view export_id, const std::filesystem::path& destination,
    std::span<const std::uint8_t> content, const plan_export::SaveFileOptions& options) {
  auto held = entries_.lock();
  if (!held) return fail(std::string(kStateUnavailable));
  const auto found = (*held)->find(export_id);
  if (found == (*held)->end() || found->second.cancelled) return SaveOutcome::cancelled();
  // A write error returns from here with the entry still present; save_procedure_export removes it
  // afterwards.
  TRY(plan_export::save_export_file(destination, content, options));
  return SaveOutcome::saved(content.size());
}

std::size_t PendingExportRegistry::size_for_test() {
  return entries_.lock_through_poison()->size();
}

PendingExportRegistry& pending_procedure_exports() {
  static PendingExportRegistry registry;
  return registry;
}

Result<void> cancel_procedure_export(const std::optional<shell::Window>& window,
                                     std::string_view export_id, PendingExportRegistry& registry) {
  if (!window || window->label != "main") {
    return fail("Procedure export requires the main window.");
  }
  return registry.cancel(export_id);
}

Result<SaveOutcome> procedure_export_save_worker(shell::Dialogs& dialogs,
                                                 const ProcedureExportSave& save,
                                                 PendingExportRegistry& registry,
                                                 const plan_export::SaveFileOptions& options) {
  if (!registry.is_pending(save.export_id)) return SaveOutcome::cancelled();
  shell::SaveDialog dialog;
  dialog.title = "Save Tessaline procedure";
  dialog.parent_window = save.parent_window;
  dialog.default_name = save.file_name;
  dialog.filter_name = "Procedure";
  dialog.extension = save.extension;
  // An existing file is replaced (through a temporary file and a rename).
  dialog.confirm_overwrite = true;
  const std::optional<shell::ChosenLocation> chosen = dialogs.save_file(dialog);
  if (!chosen) return SaveOutcome::cancelled();
  const std::filesystem::path destination = TRY(plan_export::check_chosen_export(
      *chosen, save.extension, {"Choose a local file destination.", "Use a .{} file name."}));
  return registry.save_if_pending(save.export_id, destination, save.bytes, options);
}

asio::awaitable<Result<Json>> save_procedure_export(command_call::CommandContext& call,
                                                    std::string file_name,
                                                    std::vector<std::uint8_t> bytes,
                                                    std::string export_id,
                                                    PendingExportRegistry& registry) {
  std::string extension = CO_TRY(check_procedure_export(file_name, bytes));
  // Follows the content check so that a refused export takes no place in the registry.
  CO_TRY(registry.register_export(export_id));
  ProcedureExportSave save;
  if (call.window) save.parent_window = call.window->label;
  save.export_id = export_id;
  save.file_name = std::move(file_name);
  save.extension = std::move(extension);
  save.bytes = std::move(bytes);
  // The registry is captured by address and must outlive the task.
  auto body = [app = call.app, save = std::move(save), registry = &registry] {
    return procedure_export_save_worker(app.dialogs(), save, *registry);
  };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  // Comes before both failure returns below, so a failed worker or write frees its place too.
  registry.forget(export_id);
  if (!joined) co_return fail("Procedure save worker failed.");
  const SaveOutcome outcome = CO_TRY(std::move(*joined));
  co_return Json::parse(plan_export::serialize_save_outcome(outcome));
}

}  // namespace tessaline::procedure_export
