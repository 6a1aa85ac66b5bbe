// The `stream` argument of terminal_audit_verify and terminal_audit_recover:
// which audit stream the command works on.
//
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/records/enum_vocab.h"

namespace tessaline::terminal_audit {

enum class Stream { server_intents, device_observations, runbook_device_observations };
constexpr auto describe_enum(records::EnumTag<Stream>) {
  return records::vocabulary<Stream>(
      "Stream", {"server_intents", "device_observations", "runbook_device_observations"});
}

}  // namespace tessaline::terminal_audit
