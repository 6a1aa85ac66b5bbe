// The checks every governed dispatch repeats at its gates: the command
// signing roots the build trusts (the keys that may sign command grants),
// and that the command was not cancelled, the command broker is not closing
// and the signed-in account is still the one the command started under;
// for a command that is one target of a batch, also that the batch still
// allows that target now.
//
// The roots are fixed when the program is built (TESSALINE_COMMAND_SIGNING_ROOTS,
// a JSON object of key id to public key); the delivered value is "{}", so
// every dispatch stops at require_command_signing_roots. Tests pass their
// own roots text.
//
// Thread-safety: the flags are atomics read without a lock and the account
// generation is compared by value, so the checks run on any thread. The
// batch target check takes the batch controller's lock itself and may
// record passed deadlines in the batch journal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "src/desktop_api.h"
#include "src/governed/batch_controller/target.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_command_broker {

// The build's roots text (generated from TESSALINE_COMMAND_SIGNING_ROOTS).
std::string_view command_signing_roots_setting();

inline constexpr std::size_t kMaxCommandSigningRoots = 32;
inline constexpr std::string_view kCommandSigningRootsUnreadable =
    "Command signing roots are not provisioned.";
inline constexpr std::string_view kCommandSigningRootsAbsent =
    "Command signing roots are not provisioned. Dispatch is unavailable.";
inline constexpr std::string_view kCommandCancelled =
    "Command cancelled or application identity changed.";

// The roots as key id to public key: 1 to 32 members. Text that is not a
// JSON object of texts gives kCommandSigningRootsUnreadable; an empty object
// or more than 32 members kCommandSigningRootsAbsent.
Result<policy::TrustedKeys> require_command_signing_roots(
    std::string_view setting = command_signing_roots_setting());

// Fails with kCommandCancelled when the broker is closing, the command's
// cancel flag is set, or the client's account generation is no longer
// `account_generation` (the mark taken when the command started).
Result<void> command_cancelled_error(const Broker& broker, const std::atomic<bool>& cancelled,
                                     const desktop_api::DesktopApiClient& client,
                                     std::uint64_t account_generation);
// The same for a registered command: its broker's closing flag and its own
// cancel flag.
Result<void> command_cancelled_error(const ActiveCommand& registration,
                                     const desktop_api::DesktopApiClient& client,
                                     std::uint64_t account_generation);

// command_cancelled_error; then, for a batch target only (no clock is read
// otherwise), the clock ("Invalid clock." before the epoch) and
// check_batch_target_current of the target at that time, whose sentences
// pass through.
Result<void> validate_dispatch_clock(
    const ActiveCommand& registration, const desktop_api::DesktopApiClient& client,
    std::uint64_t account_generation,
    const std::optional<terminal_batch_controller::BatchTargetHandle>& batch_target,
    const Clock& clock = system_clock());

}  // namespace tessaline::terminal_command_broker
