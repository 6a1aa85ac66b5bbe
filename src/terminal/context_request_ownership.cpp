/*
 * Judges the form of a review ticket and writes it as JSON. The form is judged without looking for
 * the review, and the writer checks nothing itself, so a caller that needs a well-formed ticket
 * checks it first.
 */
#include "src/terminal/context_request_ownership.h"

#include <string>

#include "common/hex.h"

namespace tessaline::terminal::context_request_ownership {
namespace {

constexpr std::uint64_t kMaxTicketGeneration = 9'007'199'254'740'991;

}  // namespace

Result<void> check_local_request_ticket(const ReviewTicket& ticket) {
  if (!is_lower_hex_text(ticket.review_id, 64) || ticket.generation == 0 ||
      ticket.generation > kMaxTicketGeneration) {
    return fail(std::string(kTicketInvalid));
  }
  return {};
}

Json write_review_ticket(const ReviewTicket& ticket) {
  Json out = Json::object();
  out["review_id"] = ticket.review_id;
  out["generation"] = ticket.generation;
  return out;
}

}  // namespace tessaline::terminal::context_request_ownership
