/*
 * Tests a selection field by field and answers a miss with one fixed sentence, which does not tell
 * the caller which field failed.
 */
#include "src/terminal_proposal/request_checks.h"

#include <array>
#include <string>

#include "common/uuid.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_provider {
namespace {

constexpr std::array<std::string_view, 3> kReviewLiterals = {"Varex Works", "VAREX_REVIEW_READY",
                                                             "VAREX_REVIEW_OK"};

bool finite(const terminal_proposal::Selection& s) {
  if (!uuid::is_uuid(s.proposal_id)) return false;
  if (s.revision < 1 || s.revision > 128) return false;
  // Presence must agree with the revision: a digest at revision 1 compares true with false and is
  // refused, and so is revision 2 without one. The next line can then treat an absent digest as
  // correct.
  if (s.previous_digest.has_value() != (s.revision > 1)) return false;
  if (s.previous_digest && !policy::is_hex_digest_64(*s.previous_digest)) return false;
  bool known_literal = false;
  for (std::string_view literal : kReviewLiterals) known_literal |= s.literal == literal;
  if (!known_literal) return false;
  return s.timeout_seconds >= 1 && s.timeout_seconds <= 300 && s.output_limit_bytes >= 1 &&
         s.output_limit_bytes <= 1'048'576;
}

}  // namespace

Result<void> check_finite_diagnostic_proposal(const terminal_proposal::Selection& selection) {
  if (!finite(selection)) return fail(std::string(kOnlyFiniteDiagnosticProposal));
  return {};
}

}  // namespace tessaline::terminal_provider
