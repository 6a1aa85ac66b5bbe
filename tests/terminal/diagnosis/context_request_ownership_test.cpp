// The local request owner: the ticket's form and JSON.
#include "src/terminal/diagnosis/context_request_ownership.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::terminal::context_request_ownership {
namespace {
namespace context_request_ownership_test {

std::string message(const Result<void>& result) {
  return result ? "ok" : result.error().message;
}

TEST(LocalRequestOwner, TicketFormAndJson) {
  const std::string invalid = "Local request ticket invalid.";
  std::string one_upper(64, 'a');
  // A single upper-case digit in the middle, so a check that looks only at the ends or at the
  // length would let it through.
  one_upper[17] = 'A';
  // Each refused row breaks one rule and keeps the others: exactly 64 lower-case hexadecimal
  // digits, and a generation from 1 to 2^53-1. That upper bound is the largest range in which a
  // double holds every integer exactly, so 9007199254740991 passes and the next number fails.
  const struct {
    const char* name;
    ReviewTicket ticket;
    std::string expected;
  } cases[] = {
      {"valid", {std::string(64, 'f'), 1}, "ok"},
      {"generation 2^53-1", {std::string(64, '0'), 9'007'199'254'740'991ULL}, "ok"},
      {"one upper-case digit", {one_upper, 1}, invalid},
      {"63 digits", {std::string(63, 'a'), 1}, invalid},
      {"65 digits", {std::string(65, 'a'), 1}, invalid},
      {"not hexadecimal", {std::string(64, 'g'), 1}, invalid},
      {"generation 0", {std::string(64, 'a'), 0}, invalid},
      {"generation 2^53", {std::string(64, 'a'), 9'007'199'254'740'992ULL}, invalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message(check_local_request_ticket(c.ticket)), c.expected) << c.name;
  // Compares the exact text: review_id comes before generation, and the generation is written as a
  // number, not a string.
  EXPECT_EQ(write_review_ticket({std::string(64, 'e'), 42}).dump(),
            R"({"review_id":")" + std::string(64, 'e') + R"(","generation":42})");
}

}  // namespace context_request_ownership_test
}  // namespace
}  // namespace tessaline::terminal::context_request_ownership
