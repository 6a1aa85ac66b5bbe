// The `selection` argument of terminal_proposal_prepare: the command
// proposal to prepare for review, with its literal and limits. Reading
// checks shape only.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_proposal {

struct Selection {
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::optional<std::string> previous_digest;
  std::string literal;
  std::uint64_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;

  friend bool operator==(const Selection&, const Selection&) = default;
};

constexpr auto describe_record(records::RecordTag<Selection>) {
  using records::field;
  using S = Selection;
  return records::record<S>(
      "Selection", field("proposal_id", &S::proposal_id), field("revision", &S::revision),
      field("previous_digest", &S::previous_digest), field("literal", &S::literal),
      field("timeout_seconds", &S::timeout_seconds),
      field("output_limit_bytes", &S::output_limit_bytes));
}

}  // namespace tessaline::terminal_proposal
