// The runbook command arguments: `terminal_runbook::Selection` (a step
// command to prepare), `GrantSelection` (a reviewed step command with the
// digest of its independent review authority), `HistorySelection` (a
// granted command whose history, audit or reconciliation is asked for),
// `CompensationSelection` and the two reconciliation commit selections.
// The step binding is the shared `Source`. Reading checks shape only.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_runbook {

struct Selection {
  policy::Source source;  // command_index read as a usize (its failures say so)
  std::string proposal_id;
  std::uint64_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;

  friend bool operator==(const Selection&, const Selection&) = default;
};

struct GrantSelection {
  policy::Source source;
  std::string proposal_id;
  std::string review_digest;
  std::string authority_digest;

  friend bool operator==(const GrantSelection&, const GrantSelection&) = default;
};

struct HistorySelection {
  std::string device_id;
  std::string grant_id;
  GrantSelection command;

  friend bool operator==(const HistorySelection&, const HistorySelection&) = default;
};

struct CompensationSelection {
  std::string grant_id;
  std::string receipt_digest;

  friend bool operator==(const CompensationSelection&, const CompensationSelection&) = default;
};

// CommitSelection and AckCommitSelection share their fields and reader;
// only the record name in their failures differs.
template <int Kind>
struct CommitFields {
  HistorySelection history;
  std::uint64_t reviewed_at = 0;
  std::string reconciliation_digest;

  friend bool operator==(const CommitFields&, const CommitFields&) = default;
};
using CommitSelection = CommitFields<0>;
using AckCommitSelection = CommitFields<1>;

constexpr auto describe_record(records::RecordTag<Selection>) {
  using records::field;
  using S = Selection;
  return records::record<S>(
      "Selection", records::field_with<records::UsizeIndexSource>("source", &S::source),
      field("proposal_id", &S::proposal_id), field("timeout_seconds", &S::timeout_seconds),
      field("output_limit_bytes", &S::output_limit_bytes));
}

constexpr auto describe_record(records::RecordTag<GrantSelection>) {
  using records::field;
  using S = GrantSelection;
  return records::record<S>(
      "GrantSelection", field("source", &S::source), field("proposal_id", &S::proposal_id),
      field("review_digest", &S::review_digest), field("authority_digest", &S::authority_digest));
}

constexpr auto describe_record(records::RecordTag<HistorySelection>) {
  using records::field;
  using S = HistorySelection;
  return records::record<S>("HistorySelection", field("device_id", &S::device_id),
                            field("grant_id", &S::grant_id), field("command", &S::command));
}

constexpr auto describe_record(records::RecordTag<CompensationSelection>) {
  using records::field;
  using S = CompensationSelection;
  return records::record<S>("CompensationSelection", field("grant_id", &S::grant_id),
                            field("receipt_digest", &S::receipt_digest));
}

template <int Kind>
constexpr auto describe_record(records::RecordTag<CommitFields<Kind>>) {
  using records::field;
  using S = CommitFields<Kind>;
  return records::record<S>(Kind == 0 ? "CommitSelection" : "AckCommitSelection",
                            field("history", &S::history), field("reviewed_at", &S::reviewed_at),
                            field("reconciliation_digest", &S::reconciliation_digest));
}

}  // namespace tessaline::terminal_runbook
