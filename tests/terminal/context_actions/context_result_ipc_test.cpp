// "read_inference_result" on a retained live review of a real shell,
// against the hosted API peer: nothing before the diagnosis completes,
// one read at a time, the application-data directory and recording key
// required, and the completed diagnosis's sources read again, so that a
// live source (only its session owner can read it again) or a deleted
// pinned document ends the review.
#include "src/terminal/context_actions/context_result_ipc.h"

#include <filesystem>
#include <optional>
#include <string>

#include "platform/credential_store_memory.h"
#include "tests/support/result_message.h"
#include "tests/terminal/context_actions/live_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace context_result_ipc_test {

using ::tessaline::test_support::message;

class CompletedResult : public LiveReviewTest {
 protected:
  Result<Json> answer(std::optional<std::filesystem::path> directory) {
    context_result_ipc::ResultReadServices read_services{
        client(), diagnosis(), kApp, services.load_identity, std::move(directory), &recording_keys};
    return context_result_ipc::read_inference_result(read_services, reference_record(), ticket_);
  }
  std::string read(std::optional<std::filesystem::path> directory) {
    return message(answer(std::move(directory)));
  }
  std::string read() { return read(data.path()); }

  // The scope's pinned-document store.
  std::filesystem::path documents_store() const {
    const capture_store::RecordingKeyScope scope{authority_.origin, authority_.owner_id,
                                                 authority_.tenant_id, authority_.workspace_id};
    return data.path() / "terminal-context-documents" /
           *capture_store::digest_recording_key_scope(scope);
  }
};

TEST_F(CompletedResult, ReadsOnlyACompletedDiagnosisOneAtATimeWithItsSourcesRechecked) {
  EXPECT_EQ(read(), "No completed diagnosis is retained.");
  complete_retained_diagnosis();

  {
    auto held = context_consent::begin_completed_response_read(diagnosis().live_guard_flags);
    ASSERT_TRUE(held) << message(held);
    EXPECT_EQ(read(), "Another completed response read is still finishing.");
  }
  EXPECT_EQ(read(std::nullopt), "Context app data unavailable.");
  // The recording key is never created by a read.
  const std::string missing = read();
  EXPECT_NE(missing, "ok");
  EXPECT_EQ(read(), missing);

  const capture_store::RecordingKeyScope scope{authority_.origin, authority_.owner_id,
                                               authority_.tenant_id, authority_.workspace_id};
  ASSERT_TRUE(recording_keys.open(kApp, scope, data.path() / "terminal-keys", true));
  EXPECT_EQ(read(), "Live sources require a fresh native terminal reread.");
  EXPECT_EQ(read(), "No completed diagnosis is retained.");
}

TEST_F(CompletedResult, ADocumentsDiagnosisIsReadWhileTheDocumentLasts) {
  context_request_ownership::clear_retained_request(*diagnosis().local_request_owner);
  retain_document_review();
  complete_retained_diagnosis();
  const auto first = answer(data.path());
  ASSERT_TRUE(first) << message(first);
  EXPECT_EQ((*first)["review_id"], ticket_.review_id);
  EXPECT_EQ((*first)["runtime_generation"], ticket_.generation);
  EXPECT_EQ((*first)["source_check_state"], "authenticated_sources_rechecked");
  // A read changes nothing: the diagnosis is read again.
  const auto again = answer(data.path());
  ASSERT_TRUE(again) << message(again);
  EXPECT_EQ(*again, *first);

  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(documents_store())) {
    if (entry.path().extension() == ".vdoc") removed += std::filesystem::remove(entry.path());
  }
  ASSERT_EQ(removed, 1u);
  EXPECT_EQ(read(), "An original diagnosis source is unavailable. Review a new context.");
  EXPECT_EQ(read(), "No completed diagnosis is retained.");
}

TEST_F(CompletedResult, AnotherRoleEndsTheReadBeforeTheKeyIsOpened) {
  complete_retained_diagnosis();
  change_records([](Json& w, Json&, Json&) { w["role"] = "viewer"; });
  EXPECT_EQ(read(), "Completed diagnosis requester access changed.");
}

}  // namespace context_result_ipc_test
}  // namespace
}  // namespace tessaline::terminal::testing
