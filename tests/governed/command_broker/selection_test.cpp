// The exact selection of one governed command: canonical ids, a revision
// of 1 to 128 and a lower-case digest, with one sentence for every member.
#include "src/governed/command_broker/selection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/result_message.h"

namespace tessaline::terminal_command_broker {
namespace {
namespace selection_test {

using test_support::message;

// Applies one change at a time to a valid selection and passes it to
// validate_exact_command_selection. The message helper turns the result into "ok" or the error
// text, which is compared with this sentence. Because every refused row expects the same words, a
// caller cannot tell from them which member was wrong.
constexpr const char* kInvalid = "Invalid exact command selection.";

Selection exact() {
  // The values are positional: operation, device and proposal id, revision, digest. The all-zero
  // device id counts as canonical, and revision 1 makes the unchanged selection the test of the
  // lower bound.
  return {"0f8fad5b-d9cb-469f-a165-70867728950e", "00000000-0000-0000-0000-000000000000",
          "7c9e6679-7425-40de-944b-e07fc1f90ae7", 1, std::string(64, 'a')};
}

TEST(ExactCommandSelection, EachMemberRefusedWithTheOneSentence) {
  struct Case {
    const char* what;
    std::function<void(Selection&)> change;
    bool exact;
  };
  // Limits are tried on both sides: revisions 1 and 128 pass while 0 and 129 fail, and a digest of
  // 64 passes while 63 and 65 fail. The row with "g" keeps the length at 64, so the character
  // alone causes its refusal.
  const Case cases[] = {
      {"as given", [](Selection&) {}, true},
      {"revision 128", [](Selection& s) { s.revision = 128; }, true},
      {"digest of every hex digit",
       [](Selection& s) { s.review_digest = "0123456789abcdef" + std::string(48, 'f'); }, true},
      {"revision 0", [](Selection& s) { s.revision = 0; }, false},
      {"revision 129", [](Selection& s) { s.revision = 129; }, false},
      {"digest upper case", [](Selection& s) { s.review_digest = "A" + std::string(63, 'a'); },
       false},
      {"digest of 63", [](Selection& s) { s.review_digest = std::string(63, 'a'); }, false},
      {"digest of 65", [](Selection& s) { s.review_digest = std::string(65, 'a'); }, false},
      {"digest with g", [](Selection& s) { s.review_digest = std::string(63, 'a') + "g"; }, false},
      {"operation id upper case",
       [](Selection& s) { s.operation_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, false},
      {"device id braced",
       [](Selection& s) { s.device_id = "{00000000-0000-0000-0000-000000000000}"; }, false},
      {"proposal id without hyphens",
       [](Selection& s) { s.proposal_id = "7c9e6679742540de944be07fc1f90ae7"; }, false},
      {"proposal id empty", [](Selection& s) { s.proposal_id.clear(); }, false},
  };
  for (const Case& c : cases) {
    // A fresh selection for every row keeps one row's change from causing the refusal of the next.
    Selection selection = exact();
    c.change(selection);
    EXPECT_EQ(message(validate_exact_command_selection(selection)), c.exact ? "ok" : kInvalid)
        << c.what;
  }
}

}  // namespace selection_test
}  // namespace
}  // namespace tessaline::terminal_command_broker
