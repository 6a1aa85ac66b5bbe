// The durable delivery of one device's command audit, optionally only after
// a given grant. This platform provides none: a valid request is answered
// with the fixed sentence, and nothing is read, sent or written.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::terminal_command_audit {

inline constexpr std::string_view kInvalidDeviceAuditDelivery = "Invalid device audit delivery.";
inline constexpr std::string_view kCommandAuditDeliveryUnavailable =
    "Durable command audit delivery is unavailable on this platform.";

// After the table's main-window check (whose sentence is the invalid
// delivery's): the device id, and the grant id when given, must be
// canonical UUIDs. The scope is not examined. Never succeeds.
[[nodiscard]] Result<Json> sync_command_audit(std::string_view device_id,
                                              const std::optional<std::string>& after_grant_id);

}  // namespace tessaline::terminal_command_audit
