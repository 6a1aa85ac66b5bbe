// The `selection` argument of terminal_command_execute: the reviewed
// proposal revision to execute, with the client's operation id and the
// device. Reading checks types only; `validate_exact_command_selection`
// checks the values, before the scope and again where the grant flow starts.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_command_broker {

struct Selection {
  std::string operation_id;
  std::string device_id;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;

  friend bool operator==(const Selection&, const Selection&) = default;
};

constexpr auto describe_record(records::RecordTag<Selection>) {
  using records::field;
  using S = Selection;
  return records::record<S>("Selection", field("operation_id", &S::operation_id),
                            field("device_id", &S::device_id),
                            field("proposal_id", &S::proposal_id), field("revision", &S::revision),
                            field("review_digest", &S::review_digest));
}

// The three ids canonical UUIDs, revision 1 to 128 and review_digest 64
// lower-case hexadecimal digits, checked in that order; any failure is
// "Invalid exact command selection.", whichever member it was.
[[nodiscard]] Result<void> validate_exact_command_selection(const Selection& selection);

}  // namespace tessaline::terminal_command_broker
