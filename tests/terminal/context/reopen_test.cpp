/*
 * Saves a context of recorded output, documents or summaries and then checks it again after its
 * sources have changed. Each test records a shell session, compiles a preview from it, alters
 * either the stores or the preview, and compares what the recheck, the citation lookup and the
 * destination review answer. The recheck gives one flag per item, while the lookup returns the
 * projection that was read again. Edited previews must have their digest and identity computed
 * anew first, or they are refused before their sources are compared.
 */
#include "src/terminal/context/reopen.h"

#include "common/crypto.h"
#include "src/terminal/context/context_sources.h"
#include "tests/terminal/context/recorded_context_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace reopen_test {

using context::ContextPreview;
using context::ContextRequest;
using context::ContextSource;
using context::DocumentSelection;
using context::SummarySelection;

terminal_provider::SelectedProfile destination() {
  terminal_provider::Profile profile{1, "local", "ollama", "Local", "http://127.0.0.1:11435/v1",
                                     {}};
  profile.models.push_back({"model-0", "http://127.0.0.1:11435/v1", {true, true, false}, {}});
  return terminal_provider::SelectedProfile{profile, 7, "json"};
}

// The wrappers pass the same stores, caller and key to compile, recheck and resolve, so a changed
// answer comes from the sources or the preview and not from another scope.
class SavedContextRecheck : public RecordedContextTest {
 protected:
  Result<ContextPreview> compile(std::vector<ContextSource> sources) {
    return context::compile_context(stores(), caller(), master_key(),
                                    ContextRequest{std::move(sources), 65'536, 65'536}, {});
  }
  // The flags follow the order of the preview's items, and a missing or differing source is a
  // false flag rather than an error.
  Result<std::vector<bool>> recheck(const ContextPreview& preview) {
    return context::recheck_context_item_sources(stores(), caller(), master_key(), preview, {});
  }
  Result<context::CitationResolution> resolve(const ContextPreview& preview, std::size_t index) {
    return context::resolve_context_citation(stores(), caller(), master_key(), preview, index, {});
  }
  // Makes an edited preview consistent with itself again. Size and digest are taken from the
  // encoded items first and the identity is assigned last, once the other fields are final. The
  // assertion returns from this helper only, so a caller goes on after a failure.
  static void refinish(ContextPreview& preview) {
    const auto content = context::encode_context_items(preview.items);
    preview.content_bytes = content->size();
    preview.token_upper_estimate = content->size();
    preview.content_digest = crypto::sha256_hex(content->view());
    ASSERT_TRUE(context::assign_context_id(preview));
  }
};

TEST_F(SavedContextRecheck, SealedSinceTheSaveStillMatches) {
  // False leaves the session running, so the context is saved from an unsealed recording. The
  // handle is kept because the recording is stopped later.
  session::SessionHandle session = record_session(false);
  ASSERT_TRUE(session);
  auto preview = compile({output_range()});
  ASSERT_TRUE(preview) << message(preview);
  ASSERT_EQ(preview->items.size(), 1u);
  EXPECT_FALSE(std::get<context::Citation>(preview->items[0].citation).recording_sealed);
  ASSERT_EQ(message(session::stop_recording(*session, attachment_)), "ok");
  auto available = recheck(*preview);
  ASSERT_TRUE(available) << message(available);
  EXPECT_EQ(*available, std::vector<bool>{true});
  auto resolved = resolve(*preview, 0);
  ASSERT_TRUE(resolved) << message(resolved);
  // The projection read after the stop still equals the item saved before it, so sealing alone
  // does not make a saved context stale.
  EXPECT_EQ(std::get<context::VerifiedResolution>(*resolved).projection, preview->items[0]);
}

TEST_F(SavedContextRecheck, RemovedDocumentIsUnavailable) {
  ASSERT_TRUE(record_session());
  const std::string document_id = pin_document(document_file("kept\nremoved\n"));
  auto preview = compile({output_range(), DocumentSelection{document_id, 1, 2}});
  ASSERT_TRUE(preview) << message(preview);
  // Only the document goes. The recording stays, which is why the flags below are true for item 0
  // and false for item 1.
  ASSERT_TRUE(std::filesystem::remove(stores().documents_dir / (document_id + ".vdoc")));
  auto available = recheck(*preview);
  ASSERT_TRUE(available) << message(available);
  EXPECT_EQ(*available, (std::vector<bool>{true, false}));
  // A lost source is an ordinary result for the citation lookup, but one lost source out of two
  // makes the destination review fail as a whole.
  EXPECT_TRUE(std::holds_alternative<context::UnavailableResolution>(*resolve(*preview, 1)));
  EXPECT_EQ(message(context::require_sources_for_destination_review(
                stores(), caller(), master_key(), *preview, destination(), {})),
            "An exact context source is unavailable. Build a new preview before reviewing a "
            "destination.");
  // The preview has items 0 and 1, so index 2 is the first one out of range.
  EXPECT_EQ(message(resolve(*preview, 2)), "Context citation index invalid.");
}

TEST_F(SavedContextRecheck, SummaryResolvesToTheWholeRange) {
  ASSERT_TRUE(record_session(true, kLongScript));
  const context::SourceSelection range = output_range();
  const SummarySelection summary{range.recording_id, range.first_event, range.last_event, 256,
                                 std::nullopt};
  auto preview = compile({summary});
  ASSERT_TRUE(preview) << message(preview);
  EXPECT_EQ(preview->schema_version, 5);
  ASSERT_EQ(preview->items.size(), 1u);
  const auto& cited = std::get<context::SummaryCitation>(preview->items[0].citation);
  // The long script is there for this: with nothing omitted, the comparison of whole text and
  // summary below would show nothing.
  ASSERT_GT(cited.omitted_bytes, 0u);
  EXPECT_EQ(*recheck(*preview), std::vector<bool>{true});

  auto resolved = resolve(*preview, 0);
  ASSERT_TRUE(resolved) << message(resolved);
  const auto& whole = std::get<context::VerifiedResolution>(*resolved).projection;
  EXPECT_GT(whole.text.size(), preview->items[0].text.size());
  // The size and digest in the citation describe the whole projected range, not the shorter text
  // the summary item holds.
  EXPECT_EQ(whole.text.size(), cited.source_projection_bytes);
  EXPECT_EQ(crypto::sha256_hex(whole.text.view()), cited.source_projection_digest);
  EXPECT_EQ(std::get<context::Citation>(whole.citation), cited.recording);

  // A destination makes a summary context version 6.
  auto reviewed = context::require_sources_for_destination_review(stores(), caller(), master_key(),
                                                                  *preview, destination(), {});
  ASSERT_TRUE(reviewed) << message(reviewed);
  EXPECT_EQ(reviewed->schema_version, 6);
  // The review makes a context with an identity of its own and keeps the old identity as a link
  // back to the preview.
  EXPECT_EQ(reviewed->inference->source_context_id, preview->context_id);
  EXPECT_NE(reviewed->context_id, preview->context_id);
  EXPECT_TRUE(context::validate_saved_context(*reviewed, caller(), reviewed->context_id));
}

TEST_F(SavedContextRecheck, HistoricalContextsAreComparedUnprojected) {
  ASSERT_TRUE(record_session());
  const context::SourceSelection range = output_range();
  context::SourceScanCounter counter;
  // Reads the range directly from the recording, which gives the item before projection, as the
  // version 1 context below needs it.
  auto read = context_sources::resolve_recording_source(stores().recordings_dir, caller(),
                                                        master_key(), range, counter);
  ASSERT_TRUE(read) << message(read);
  auto preview = compile({range});
  ASSERT_TRUE(preview) << message(preview);
  ContextPreview historical = *preview;
  historical.schema_version = 1;
  historical.compiler_version = "varex-context-local-1";
  historical.items[0] = std::get<context::ContextItem>(*read);
  refinish(historical);
  ASSERT_TRUE(context::validate_saved_context(historical, caller(), historical.context_id));

  EXPECT_EQ(*recheck(historical), std::vector<bool>{true});
  // Index 7 does not exist here either, yet the answer is about the version, so the version is
  // judged before the index.
  EXPECT_EQ(message(resolve(historical, 7)),
            "Recompile this historical context before reopening redacted source ranges.");
  EXPECT_EQ(message(context::attach_destination_review(caller(), historical, destination())),
            "Build a current redacted context with at least one source before reviewing a "
            "destination.");

  // The same text saved as a current (projected) item no longer matches.
  EXPECT_EQ(*recheck(*preview), std::vector<bool>{true});
  ContextPreview edited = *preview;
  edited.items[0].text = SecretString("other text");
  // The redaction record is rebuilt to fit the new text and the manifest is finished again. The
  // context is then valid in itself, and only the comparison with the source can turn the flag
  // false.
  edited.items[0].redaction = context_redaction::describe_redaction("other text", 0, 0);
  refinish(edited);
  EXPECT_EQ(*recheck(edited), std::vector<bool>{false});
  // A record that is not what it claims is refused before any source is read.
  ContextPreview renamed = *preview;
  // The identity has the right length but belongs to other content, so the whole call fails
  // instead of returning flags.
  renamed.context_id = std::string(64, 'c');
  EXPECT_EQ(message(recheck(renamed)), "Saved context manifest mismatch.");
}

}  // namespace reopen_test
}  // namespace
}  // namespace tessaline::terminal::testing
