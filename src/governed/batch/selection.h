// Batch selection and plan records: the `selection` argument of
// terminal_batch_prepare (`terminal_batch::Selection` of `Reference`s), the
// readers of the frozen plan (`batch::Plan` of `batch::Target`s, the policy
// library's types), the two item checks and the whole-selection check of
// batch preparation.
//
// Readers check JSON types and integer widths only (object form with
// undeclared names refused, or the array form of the members in declaration
// order); validate_batch_selection decides what a selection may hold.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/records/compact_text.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/records/batch.h"

namespace tessaline::terminal_batch {

// One reviewed command proposal of a selection.
struct Reference {
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;

  friend bool operator==(const Reference&, const Reference&) = default;
};

constexpr auto describe_record(records::RecordTag<Reference>) {
  using records::field;
  return records::record<Reference>("Reference", field("proposal_id", &Reference::proposal_id),
                                    field("revision", &Reference::revision),
                                    field("review_digest", &Reference::review_digest));
}

struct Selection {
  std::uint32_t schema_version = 0;
  std::string batch_id;
  std::vector<Reference> proposals;  // in target order
  records::Usize small_batch_size = 0;
  std::uint8_t concurrency = 0;
  std::uint64_t stage_timeout_seconds = 0;
  std::vector<std::string> exclusions;

  friend bool operator==(const Selection&, const Selection&) = default;
};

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

inline Json to_json(const Reference& reference) {
  return records::write_json(reference);
}
inline Json to_json(const Selection& selection) {
  return records::write_json(selection);
}

// Identifier canonical, revision 1 to 128, review digest 64 lower-case hex
// digits (checked in that order).
bool is_valid_proposal_reference(const Reference& reference);

// 1 to 128 bytes, each an ASCII letter or digit or one of "-" "." ":" "_".
bool is_valid_exclusion(std::string_view text);

// The canonical text of the selection's value, or nothing.
std::optional<std::string> canonical_bytes_batch_selection(const Selection& selection);

inline constexpr std::string_view kInvalidBatchSelection = "Invalid batch selection.";
inline constexpr std::string_view kBatchSelectionRefused =
    "Select three to sixty-four distinct reviewed proposals with a canary, small batch and "
    "remainder.";
inline constexpr std::size_t kMaxSelectionBytes = 32'768;

// The selection check of batch preparation: schema 1, canonical batch id,
// 3 to 64 distinct valid proposals, small batch 1 or 2 with a non-empty
// remainder, concurrency 1 or 2, stage timeout 1 to 120 s, at most 64
// distinct valid exclusions, and last a canonical text of at most 32,768
// bytes. kInvalidBatchSelection when a selection that keeps every item rule
// has no canonical text, kBatchSelectionRefused for every other failure.
Result<void> validate_batch_selection(const Selection& selection);

}  // namespace tessaline::terminal_batch

namespace tessaline::policy::batch {

// The plan's readers (the `plan` member of a batch request, object or array
// form); the writers are the policy library's to_json.
constexpr auto describe_record(records::RecordTag<Target>) {
  using records::field;
  using T = Target;
  return records::record<T>(
      "Target", field("target_id", &T::target_id), field("asset_id", &T::asset_id),
      field("session_id", &T::session_id), field("binding_id", &T::binding_id),
      field("accepted_revision_id", &T::accepted_revision_id),
      field("target_generation", &T::target_generation), field("proposal_id", &T::proposal_id),
      field("revision", &T::revision), field("review_digest", &T::review_digest),
      field("command_digest", &T::command_digest),
      field("expected_output_digest", &T::expected_output_digest), field("stage", &T::stage));
}

constexpr auto describe_record(records::RecordTag<Plan>) {
  using records::field;
  using P = Plan;
  return records::record<P>(
      "Plan", field("schema_version", &P::schema_version), field("kind", &P::kind),
      field("tenant_id", &P::tenant_id), field("workspace_id", &P::workspace_id),
      field("batch_id", &P::batch_id), field("requester_id", &P::requester_id),
      field("device_id", &P::device_id), field("concurrency", &P::concurrency),
      field("target_timeout_seconds", &P::target_timeout_seconds),
      field("stage_timeout_seconds", &P::stage_timeout_seconds),
      field("automatic_retry", &P::automatic_retry), field("exclusions", &P::exclusions),
      field("targets", &P::targets));
}

// The compact text of the plan's value (members in declaration order), as
// the batch status carries it.
std::string plan_text(const Plan& plan);

}  // namespace tessaline::policy::batch
