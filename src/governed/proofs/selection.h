// The `selection` argument of terminal_runbook_execute: a granted runbook
// command to execute, with the client's operation id and the device.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/governed/runbook/selection.h"

namespace tessaline::terminal_runbook_broker {

struct Selection {
  std::string operation_id;
  std::string device_id;
  std::string grant_id;
  terminal_runbook::GrantSelection command;

  friend bool operator==(const Selection&, const Selection&) = default;
};

constexpr auto describe_record(records::RecordTag<Selection>) {
  using records::field;
  using S = Selection;
  return records::record<S>("Selection", field("operation_id", &S::operation_id),
                            field("device_id", &S::device_id), field("grant_id", &S::grant_id),
                            field("command", &S::command));
}

}  // namespace tessaline::terminal_runbook_broker
