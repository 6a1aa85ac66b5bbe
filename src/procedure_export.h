// Procedure exports and the one registry of pending procedure exports,
// through which the save command, its save task and "cancel_procedure_export"
// agree on whether an export may still be written.
//
// The registry maps an export identity, exactly as the front end sent it,
// to whether it was cancelled and since when. A save holds the registry's
// lock from its final pending check through the whole durable write, so a
// cancellation lands either before the write (nothing is written) or after
// the file is complete.
//
// Thread-safety: every operation takes the registry's one lock (a leaf: no
// other lock is taken while it is held; the write under it takes none).
// A holder that fails while holding it poisons it for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "platform/shell/shell.h"
#include "src/command_call.h"
#include "src/plan_export.h"

namespace tessaline::procedure_export {

using plan_export::SaveOutcome;

// The procedure kind: "tessaline-procedure-" names, ps1, docx, sh or pdf.
Result<std::string> check_procedure_export(std::string_view file_name,
                                           std::span<const std::uint8_t> content);

inline constexpr std::size_t kMaxPendingExports = 128;
inline constexpr std::chrono::seconds kCancelledEntryLifetime{600};

struct PendingExport {
  bool cancelled = false;
  std::chrono::steady_clock::time_point since;
};

class PendingExportRegistry {
 public:
  explicit PendingExportRegistry(const Clock& clock = system_clock()) : clock_(&clock) {}

  // Accepts a UUID identity in any standard text form; a new one needs a
  // free place among the 128 after cancelled entries older than 600 s are
  // swept. A present entry is left as it is (a cancelled one stays so).
  Result<void> register_export(std::string_view export_id);
  // True exactly when the identity is present and not cancelled; false on
  // a poisoned lock.
  bool is_pending(std::string_view export_id);
  // Removes the entry; nothing on a poisoned lock.
  void forget(std::string_view export_id);
  // Registers, then marks cancelled now (inserting the entry if it went in
  // between).
  Result<void> cancel(std::string_view export_id);

  // The save's last step: under the lock, a missing or cancelled entry
  // answers cancelled and nothing is written; otherwise the file is saved
  // before the lock is released.
  Result<SaveOutcome> save_if_pending(std::string_view export_id,
                                      const std::filesystem::path& destination,
                                      std::span<const std::uint8_t> content,
                                      const plan_export::SaveFileOptions& options = {});

  std::size_t size_for_test();
  void poison_for_test() { entries_.lock_through_poison().poison(); }

 private:
  const Clock* clock_;  // not owned
  // Keyed by the identity's text as received: two spellings of one UUID
  // are two entries.
  PoisonableMutex<std::map<std::string, PendingExport, std::less<>>> entries_;
};

// The process's one registry.
PendingExportRegistry& pending_procedure_exports();

// The body of "cancel_procedure_export": the main window only, then the
// cancel mark in the process's registry.
Result<void> cancel_procedure_export(const std::optional<shell::Window>& window,
                                     std::string_view export_id,
                                     PendingExportRegistry& registry = pending_procedure_exports());

// What the procedure export's save task is given.
struct ProcedureExportSave {
  std::optional<std::string> parent_window;
  std::string export_id;  // as the front end sent it
  std::string file_name;  // the dialog's default name
  std::string extension;  // as check_procedure_export answered it
  std::vector<std::uint8_t> bytes;
};

// Cancelled without a dialog when the export is no longer pending; the
// save dialog "Save Tessaline procedure" with one "Procedure" filter;
// cancelled when dismissed, "Choose a local file destination." or "Use a
// .<ext> file name." for a destination it refuses; then the registry's
// final check and the write under one holding of its lock, so a
// cancellation made while the dialog stood open writes nothing.
Result<SaveOutcome> procedure_export_save_worker(
    shell::Dialogs& dialogs, const ProcedureExportSave& save,
    PendingExportRegistry& registry = pending_procedure_exports(),
    const plan_export::SaveFileOptions& options = {});

// "save_procedure_export" after the table's main-window check: the
// export's checks, the registration of its identity, the save task
// ("Procedure save worker failed." when it ends without a result), and
// the identity's removal whatever the task answered.
asio::awaitable<Result<Json>> save_procedure_export(
    command_call::CommandContext& call, std::string file_name, std::vector<std::uint8_t> bytes,
    std::string export_id, PendingExportRegistry& registry = pending_procedure_exports());

}  // namespace tessaline::procedure_export
