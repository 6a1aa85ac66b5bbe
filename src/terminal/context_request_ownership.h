// LocalRequestOwner: the owner of the one retained local request review of
// the process, under one lock with one condition variable for its waiters,
// and `ReviewTicket`, the name of that review that the front end holds and
// sends back with every later step.
//
// This is the part the window and exit hooks reach; the context compiler
// fills in the retained review. Thread-safe: `retained` is behind the owner
// lock, which is taken before the local AI slot lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal::context_request_ownership {

// Read as any text and any u64: the steps that take a ticket judge its form
// ("Local request ticket invalid.") before they look for the review.
struct ReviewTicket {
  std::string review_id;
  std::uint64_t generation = 0;

  friend bool operator==(const ReviewTicket&, const ReviewTicket&) = default;
};

constexpr auto describe_record(records::RecordTag<ReviewTicket>) {
  using records::field;
  return records::record<ReviewTicket>("ReviewTicket", field("review_id", &ReviewTicket::review_id),
                                       field("generation", &ReviewTicket::generation));
}

inline constexpr std::string_view kTicketInvalid = "Local request ticket invalid.";

// A ticket names a review when its id is 64 lower-case hexadecimal digits
// and its generation is from 1 to 2^53-1, a count the front end's numbers
// hold exactly; otherwise "Local request ticket invalid.".
[[nodiscard]] Result<void> check_local_request_ticket(const ReviewTicket& ticket);

// {"review_id", "generation"}, in this order.
Json write_review_ticket(const ReviewTicket& ticket);

struct RetainedRequest {
  bool local_ai_owner_bound = false;
};

struct LocalRequestOwner {
  std::mutex mutex;  // guards retained
  std::condition_variable changed;
  std::optional<RetainedRequest> retained;
};

// Drops a retained review that has a live local AI runtime owner and wakes
// the waiters; otherwise changes nothing.
inline void shutdown_local_ai_owner(LocalRequestOwner& owner) {
  std::lock_guard lock(owner.mutex);
  if (owner.retained && owner.retained->local_ai_owner_bound) {
    owner.retained.reset();
    owner.changed.notify_all();
  }
}

}  // namespace tessaline::terminal::context_request_ownership
