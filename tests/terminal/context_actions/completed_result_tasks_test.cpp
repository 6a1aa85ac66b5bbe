// The blocking tasks of a completed diagnosis on the recorded shell's
// scope stores: the recording key only for a ticket that names a current
// completed diagnosis and never created, the completed diagnosis read with
// its sources authenticated again, and the proposal delivery.
#include "src/terminal/context_actions/completed_result_tasks.h"

#include <filesystem>

#include "tests/terminal/diagnosis/completed_diagnosis_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace completed_result_tasks_test {

namespace ownership = context_request_ownership;
namespace tasks = completed_result_tasks;

class ContextStoreTasks : public CompletedDiagnosisTest {
 protected:
  // The result points to the given key store, which has to outlive it. Passing the store in lets a
  // test swap in one that has no key.
  review_tasks::ScopeStoreAccess access(capture_store::RecordingKeyStore& keys) {
    return {std::string(kIdentifier), where_->data.path(), &keys};
  }
  // Gives each call its own copy of the key bytes and leaves the fixture's key alone.
  SecretBytes key() { return SecretBytes(master_key().begin(), master_key().end()); }
};

TEST_F(ContextStoreTasks, TheKeyOpensOnlyForACompletedDiagnosisAndIsNeverCreated) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  // This request is retained but not completed. Its ticket is valid, and the key is refused all
  // the same.
  const auto open = retain(context);
  ASSERT_TRUE(open) << message(open);
  EXPECT_EQ(message(tasks::read_completed_result_key(*owner_, access(keys_), caller(), *open)),
            "No completed diagnosis is retained.");
  // Empties the slot first, since only one request can be retained and the completed one needs the
  // place.
  ownership::clear_retained_request(*owner_);

  const auto ticket = retain_completed(context);
  ASSERT_TRUE(ticket) << message(ticket);
  const auto opened = tasks::read_completed_result_key(*owner_, access(keys_), caller(), *ticket);
  ASSERT_TRUE(opened) << message(opened);
  // The form with four iterators compares the lengths too, so a shortened key would not pass.
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), master_key().begin(), master_key().end()));

  // A credential store without the key: the key store's sentence, and
  // still no key afterwards.
  platform::MemoryCredentialStore empty;
  capture_store::RecordingKeyStore other(empty);
  const std::string missing =
      message(tasks::read_completed_result_key(*owner_, access(other), caller(), *ticket));
  EXPECT_NE(missing, "ok");
  // Asking twice is the point: had the first read created a key, the second would succeed instead
  // of repeating the sentence.
  EXPECT_EQ(message(tasks::read_completed_result_key(*owner_, access(other), caller(), *ticket)),
            missing);
}

TEST_F(ContextStoreTasks, TheReadAndTheDeliveryRecheckTheScopeStores) {
  ASSERT_TRUE(record_session());
  // Adds a second source beside the recording, which can be removed later while the recording
  // stays.
  const std::string document = pin_document(document_file("first line\nsecond line\n"));
  ASSERT_FALSE(document.empty());
  auto compiled = context::compile_context(
      stores(), caller(), master_key(),
      ContextRequest{{output_range(), context::DocumentSelection{document, 1, 2}}, 65'536, 65'536},
      {});
  ASSERT_TRUE(compiled) << message(compiled);
  auto attached = context::attach_destination_review(caller(), *compiled, destination());
  ASSERT_TRUE(attached) << message(attached);
  const auto ticket = retain_completed(*attached);
  ASSERT_TRUE(ticket) << message(ticket);
  // Neither source comes from a graph, so the map stays empty.
  const context::GraphItemMap no_graph;

  const auto read = tasks::read_completed_result_sources(*owner_, where_->data.path(), caller(),
                                                         *ticket, key(), no_graph);
  ASSERT_TRUE(read) << message(read);
  EXPECT_EQ((*read)["review_id"], ticket->review_id);
  EXPECT_EQ((*read)["proposal_state"], "draft_only_not_staged");

  ownership::ProposalDelivery proposal;
  // The two numbers are the time limit and the output limit of the proposal, both within the
  // bounds the action checks set.
  proposal.selection = {"6f9619ff-8b86-d011-b42d-00c04fc964ff", 60, 65'536};
  proposal.references = documents();
  proposal.executable_digest = std::string(64, '8');
  // Key, clock and random source are borrowed from the fixture by pointer, so they live longer
  // than the proposal.
  proposal.signing_key = &key_;
  proposal.clock = &wall_;
  proposal.random = &random_;
  const auto delivered = tasks::diagnosis_proposal_source_worker(
      *owner_, where_->data.path(), caller(), *ticket, key(), no_graph, proposal);
  // The delivery works after the read above, so reading the sources does not use up the completed
  // diagnosis.
  ASSERT_TRUE(delivered) << message(delivered);
  EXPECT_TRUE(verifies(*delivered));

  // Removes the pinned documents only. One source lost out of two is enough to refuse the read.
  for (const auto& name : files_in(stores().documents_dir)) {
    if (name.ends_with(".vdoc")) std::filesystem::remove(stores().documents_dir / name);
  }
  EXPECT_EQ(message(tasks::read_completed_result_sources(*owner_, where_->data.path(), caller(),
                                                         *ticket, key(), no_graph)),
            "An original diagnosis source is unavailable. Review a new context.");
  // The failed recheck also drops the retained diagnosis, so the same call then reports that
  // nothing is retained. Putting the document back would not revive the ticket.
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(message(tasks::read_completed_result_sources(*owner_, where_->data.path(), caller(),
                                                         *ticket, key(), no_graph)),
            "No completed diagnosis is retained.");
}

}  // namespace completed_result_tasks_test
}  // namespace
}  // namespace tessaline::terminal::testing
