// The checks every governed dispatch repeats at its gates: the command
// signing roots the build trusts (the keys that may sign command grants),
// and that the command was not cancelled, the command broker is not closing
// and the signed-in account is still the one the command started under.
//
// The roots are fixed when the program is built (TESSALINE_COMMAND_SIGNING_ROOTS,
// a JSON object of key id to public key); the delivered value is "{}", so
// every dispatch stops at require_command_signing_roots. Tests pass their
// own roots text.
//
// Thread-safety: the flags are atomics read without a lock and the account
// generation is compared by value, so the checks run on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "src/desktop_api.h"
#include "src/terminal_command_broker.h"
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

}  // namespace tessaline::terminal_command_broker
