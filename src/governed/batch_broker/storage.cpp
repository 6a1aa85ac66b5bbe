#include "src/governed/batch_broker/storage.h"

#include "common/json.h"
#include "common/uuid.h"
#include "src/records/canonical_bytes.h"
#include "src/records/workspace_scope.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_batch_broker {
namespace {

std::string_view without_trailing_slashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

// The digest of [origin, scope, actor id, device id, then `more`].
Result<std::string> scoped_digest(std::string_view origin, const policy::Scope& scope,
                                  std::string_view actor_id, const Selection& selection,
                                  std::initializer_list<std::string_view> more) {
  Json parts = Json::array();
  parts.push_back(std::string(without_trailing_slashes(origin)));
  parts.push_back(Json{{"tenant_id", scope.tenant_id}, {"workspace_id", scope.workspace_id}});
  parts.push_back(std::string(actor_id));
  parts.push_back(selection.device_id);
  for (std::string_view part : more) parts.push_back(std::string(part));
  auto digest = records::canonical_digest_value(parts);
  if (!digest) return fail("Invalid batch scope.");
  return std::move(*digest);
}

class UnavailableBatchStorage : public BatchStorage {
 public:
  Result<terminal_batch_controller::BatchController> open(
      const std::filesystem::path& directory, terminal_batch_controller::Binding) const override {
    TRY(check_batch_storage_directory(directory));
    return fail(std::string(kBatchStorageUnavailable));
  }
  Result<terminal_batch_controller::BatchController> load(const std::filesystem::path&,
                                                          terminal_batch_controller::Binding,
                                                          std::uint64_t) const override {
    return fail(std::string(kBatchStorageUnavailable));
  }
};

}  // namespace

Result<std::string> check_frozen_batch_selection(std::string_view window_label,
                                                 const policy::Scope& scope,
                                                 const Selection& selection) {
  if (window_label != "main") return fail("Batch execution requires the main window.");
  if (!uuid::is_canonical_uuid(selection.device_id) ||
      !uuid::is_canonical_uuid(selection.batch_id) ||
      !policy::is_hex_digest_64(selection.review_digest))
    return fail("Invalid frozen batch selection.");
  return records::validate_terminal_scope(scope.tenant_id, scope.workspace_id);
}

Result<std::string> batch_operation_key(std::string_view origin, const policy::Scope& scope,
                                        std::string_view actor_id, const Selection& selection) {
  return scoped_digest(origin, scope, actor_id, selection,
                       {selection.batch_id, selection.review_digest});
}

Result<std::filesystem::path> batch_storage_path(
    const std::optional<std::filesystem::path>& app_data, std::string_view origin,
    const policy::Scope& scope, std::string_view actor_id, const Selection& selection) {
  const std::string storage_key = TRY(scoped_digest(origin, scope, actor_id, selection, {}));
  if (!app_data) return fail(std::string(kNativeBatchStorageUnavailable));
  return *app_data / terminal_batch_controller::kBatchJournalRoot / storage_key /
         selection.batch_id;
}

const BatchStorage& system_batch_storage() {
  static const UnavailableBatchStorage storage;
  return storage;
}

Result<void> check_batch_storage_directory(const std::filesystem::path& directory) {
  const std::filesystem::path parent = directory.parent_path();
  if (parent.empty() || parent == directory || parent.parent_path().empty() ||
      parent.parent_path() == parent)
    return fail("Batch storage invalid.");
  return {};
}

Result<terminal_batch_controller::BatchController> open_batch_storage(
    const std::filesystem::path& directory, terminal_batch_controller::Binding binding,
    const BatchStorage& storage) {
  return storage.open(directory, std::move(binding));
}

Result<terminal_batch_controller::BatchController> load_batch_journal(
    const std::filesystem::path& directory, terminal_batch_controller::Binding binding,
    std::uint64_t now, const BatchStorage& storage) {
  return storage.load(directory, std::move(binding), now);
}

}  // namespace tessaline::terminal_batch_broker
