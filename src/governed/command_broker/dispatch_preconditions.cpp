/*
 * Gates a dispatch by parsing the command signing roots and by comparing live state with what held
 * when the command started. The cancellation check exists for a bare flag and for a registered
 * command, and the clock check builds on the latter, adding the batch controller's verdict when
 * there is a batch target.
 */
#include "src/governed/command_broker/dispatch_preconditions.h"

#include <map>
#include <string>

#include "src/records/map_codec.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_command_broker {

Result<policy::TrustedKeys> require_command_signing_roots(std::string_view setting) {
  auto roots = records::read_json_text<std::map<std::string, std::string>>(setting);
  if (!roots) return fail(std::string(kCommandSigningRootsUnreadable));
  // Sizes 1 and 32 pass; 0 and 33 are refused.
  if (roots->empty() || roots->size() > kMaxCommandSigningRoots)
    return fail(std::string(kCommandSigningRootsAbsent));
  return std::move(*roots);
}

Result<void> command_cancelled_error(const Broker& broker, const std::atomic<bool>& cancelled,
                                     const desktop_api::DesktopApiClient& client,
                                     std::uint64_t account_generation) {
  // Any one of the three conditions is enough, and the caller gets the same sentence for each.
  if (broker.closing.load() || cancelled.load() ||
      client.account_generation() != account_generation)
    return fail(std::string(kCommandCancelled));
  return {};
}

Result<void> command_cancelled_error(const ActiveCommand& registration,
                                     const desktop_api::DesktopApiClient& client,
                                     std::uint64_t account_generation) {
  if (registration.broker_closing() || registration.cancelled() ||
      client.account_generation() != account_generation)
    return fail(std::string(kCommandCancelled));
  return {};
}

Result<void> validate_dispatch_clock(
    const ActiveCommand& registration, const desktop_api::DesktopApiClient& client,
    std::uint64_t account_generation,
    const std::optional<terminal_batch_controller::BatchTargetHandle>& batch_target,
    const Clock& clock) {
  // Cancellation comes first, so a cancelled batch target is refused before the clock or the batch
  // controller is consulted.
  TRY(command_cancelled_error(registration, client, account_generation));
  if (!batch_target) return {};
  const std::uint64_t now = TRY(current_unix_time(clock));
  return terminal_batch_controller::check_batch_target_current(*batch_target->controller,
                                                               batch_target->index, now);
}

}  // namespace tessaline::terminal_command_broker
