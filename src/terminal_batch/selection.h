// The batch the user composed from reviewed proposals, as the `selection`
// argument of terminal_batch_prepare: `Selection` with its proposal
// `Reference`s. Reading checks shape only; validate_batch_selection checks
// the values and sizes.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_batch {

struct Reference {
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;

  friend bool operator==(const Reference&, const Reference&) = default;
};

struct Selection {
  std::uint32_t schema_version = 0;
  std::string batch_id;
  std::vector<Reference> proposals;
  records::Usize small_batch_size = 0;
  std::uint8_t concurrency = 0;
  std::uint64_t stage_timeout_seconds = 0;
  std::vector<std::string> exclusions;

  friend bool operator==(const Selection&, const Selection&) = default;
};

constexpr auto describe_record(records::RecordTag<Reference>) {
  using records::field;
  return records::record<Reference>("Reference", field("proposal_id", &Reference::proposal_id),
                                    field("revision", &Reference::revision),
                                    field("review_digest", &Reference::review_digest));
}

constexpr auto describe_record(records::RecordTag<Selection>) {
  using records::field;
  using S = Selection;
  return records::record<S>("Selection", field("schema_version", &S::schema_version),
                            field("batch_id", &S::batch_id), field("proposals", &S::proposals),
                            field("small_batch_size", &S::small_batch_size),
                            field("concurrency", &S::concurrency),
                            field("stage_timeout_seconds", &S::stage_timeout_seconds),
                            field("exclusions", &S::exclusions));
}

Result<Selection> read_batch_selection_arg(const shell::InvokePayload& payload,
                                           std::string_view command = "terminal_batch_prepare");

}  // namespace tessaline::terminal_batch
