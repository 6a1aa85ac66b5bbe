// The `selection` argument of terminal_command_execute: the reviewed
// proposal revision to execute, with the client's operation id and the
// device. Reading checks types only; the command checks the values.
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

}  // namespace tessaline::terminal_command_broker
