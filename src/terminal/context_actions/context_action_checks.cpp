/*
 * Judges the arguments of one context action by visiting its variant with a set of overloads, one
 * for each kind that has rules here. Overload resolution does the dispatch: exact overloads win,
 * then the ticket-only template, then a catch-all that accepts.
 */
#include "src/terminal/context_actions/context_action_checks.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/hex.h"
#include "common/unicode_text.h"
#include "common/uuid.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/context_request_ownership.h"

namespace tessaline::terminal::context_action_checks {
namespace {

namespace action = ipc::context_action;
using context_request_ownership::ReviewTicket;

// Counted in bytes, not characters: 2,730 three-byte characters take 8,190 bytes and fit, one more
// makes 8,193 and does not.
constexpr std::size_t kQuestionLimit = 8'192;
// An exclusive bound on a zero-based index, so 31 is the last accepted.
constexpr std::uint64_t kCitationItemLimit = 32;
constexpr std::uint64_t kLongestProposalTimeout = 300;
constexpr std::uint64_t kLargestProposalOutput = 1'048'576;

// Takes a condition already evaluated, so conditions that depend on each other must be joined with
// `&&` inside one call.
Result<void> refuse_unless(bool holds, std::string_view sentence) {
  if (!holds) return fail(std::string(sentence));
  return {};
}

bool is_hex_id(const std::string& text) {
  return is_lower_hex_text(text, 64);
}

// The steps that carry nothing but the ticket of the retained review.
template <class Step>
concept TicketOnly = requires(const Step& step) {
  { step.ticket } -> std::convertible_to<const ReviewTicket&>;
}
&&!std::same_as<Step, action::PrepareInferenceProposal>;

struct ArgumentChecks {
  Result<void> operator()(const action::Compile& a) const {
    return context::validate_context_selection(a.request);
  }
  Result<void> operator()(const action::Load& a) const {
    return refuse_unless(is_hex_id(a.context_id), "Context identity invalid.");
  }
  Result<void> operator()(const action::Recheck& a) const {
    return refuse_unless(is_hex_id(a.context_id), "Context identity invalid.");
  }
  Result<void> operator()(const action::PrepareInference& a) const {
    return ipc::validate_preparation_request(a.request);
  }
  Result<void> operator()(const action::ReviewInference& a) const {
    const std::string& question = a.request.question;
    // Size is tested before trimming, so an oversized question is refused without being scanned.
    // Trimming serves only the test: a question of nothing but whitespace counts as empty, and the
    // stored text stays unchanged.
    return refuse_unless(is_hex_id(a.request.context_id) && question.size() <= kQuestionLimit &&
                             !unicode_text::trim_whitespace(question).empty(),
                         "Choose a saved context and a question of at most 8 KiB.");
  }
  // More constrained than the catch-all below, so it is chosen whenever a step has a ticket and no
  // overload of its own.
  template <TicketOnly Step>
  Result<void> operator()(const Step& step) const {
    return context_request_ownership::check_local_request_ticket(step.ticket);
  }
  Result<void> operator()(const action::PrepareInferenceProposal& a) const {
    // A bad ticket is reported before a bad selection. Both limits include their ends: timeouts of
    // 1 and 300 seconds pass, 0 and 301 do not.
    TRY(context_request_ownership::check_local_request_ticket(a.ticket));
    const ipc::HumanSelection& s = a.selection;
    return refuse_unless(uuid::is_uuid(s.proposal_id) && s.timeout_seconds >= 1 &&
                             s.timeout_seconds <= kLongestProposalTimeout &&
                             s.output_limit_bytes >= 1 &&
                             s.output_limit_bytes <= kLargestProposalOutput,
                         "Diagnostic selection invalid.");
  }
  Result<void> operator()(const action::ResolveCitation& a) const {
    return refuse_unless(is_hex_id(a.context_id) && a.item_index < kCitationItemLimit,
                         "Context citation selection invalid.");
  }
  Result<void> operator()(const action::Commands& a) const {
    return refuse_unless(uuid::is_uuid(a.recording_id), "Recording identity invalid.");
  }
  // Personal, live, setup, documents and import: their arms judge them.
  template <class Other>
  Result<void> operator()(const Other&) const {
    return {};
  }
};

}  // namespace

Result<void> check_context_action_arguments(const ipc::ContextAction& action) {
  return std::visit(ArgumentChecks{}, action);
}

}  // namespace tessaline::terminal::context_action_checks
