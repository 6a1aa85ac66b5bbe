// The policy display's source recheck on a retained, acknowledged review of
// a real recording: it passes while every source reads as reviewed, and
// refuses a ticket of another review, a missing key store and a recording
// deleted since the review.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "src/terminal/context_actions/review_tasks.h"
#include "tests/terminal/diagnosis/retained_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace review_tasks_policy_source_test {

class PolicySourceTask : public RetainedStepsTest {
 protected:
  review_tasks::ScopeStoreAccess access() {
    return review_tasks::ScopeStoreAccess{std::string(kIdentifier), where_->data.path(), &keys_};
  }
  std::shared_ptr<context_request_ownership::OriginalRequest> retained_original() {
    auto guard = owner_->state.lock();
    if (!guard || !(*guard)->slot) return nullptr;
    return (*guard)->slot->original;
  }
  std::string recheck(const review_tasks::ScopeStoreAccess& where, const ReviewTicket& ticket) {
    const auto original = retained_original();
    if (!original) return "no retained original";
    return message(review_tasks::recheck_original_policy_source_task(where, *owner_, caller(),
                                                                     ticket, *original, {}));
  }
};

TEST_F(PolicySourceTask, RechecksTheSourcesOfTheRetainedReview) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain(saved_context());
  ASSERT_TRUE(ticket) << message(ticket);
  ASSERT_EQ(acknowledge(*ticket), "ok");
  EXPECT_EQ(recheck(access(), *ticket), "ok");

  const ReviewTicket other{std::string(64, 'a'), ticket->generation};
  EXPECT_EQ(recheck(access(), other), "Local request review identity changed.");
  review_tasks::ScopeStoreAccess keyless = access();
  keyless.keys = nullptr;
  EXPECT_EQ(recheck(keyless, *ticket), "Recording key unavailable.");

  // The recording deleted after the review: the request stays retained, the
  // source no longer reads as reviewed.
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(stores().recordings_dir)) {
    std::error_code ignored;
    removed += std::filesystem::remove(entry.path(), ignored) ? 1 : 0;
  }
  ASSERT_GT(removed, 0u);
  EXPECT_EQ(recheck(access(), *ticket),
            "An original consent source is unavailable. Prepare a new context.");
}

}  // namespace review_tasks_policy_source_test
}  // namespace
}  // namespace tessaline::terminal::testing
