/*
 * Compiles chosen sources into a context preview from recorded sessions and pinned documents, and
 * checks what is kept, what is excluded and how the result is bound by its digests. The tests go
 * from source selections through compile() to the encoded record, which is then validated against
 * the same caller. Boundary budgets are derived from the measured length of a compiled item
 * instead of fixed numbers, so those rows stay exact when the encoding grows. A session must be
 * recorded before its command range can be looked up.
 */
#include "src/terminal/context/compile.h"

#include "common/crypto.h"
#include "src/records/text_writer.h"
#include "tests/terminal/context/recorded_context_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace compile_test {

using context::CommandSelection;
using context::ContextPreview;
using context::ContextRequest;
using context::ContextSource;
using context::DocumentSelection;
using context::GraphSelection;
using context::LiveSelection;

// A well-formed id under which these tests store no recording, so selecting it as a recording
// reaches the lookup and ends in an exclusion, not in a malformed request.
constexpr std::string_view kOtherRecording = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716";
constexpr std::string_view kRevision = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";

class CompilePipeline : public RecordedContextTest {
 protected:
  // Passes an empty graph map, so a graph source given here ends as source_unavailable; a test
  // that needs a graph item has to call compile_context itself.
  Result<ContextPreview> compile(std::vector<ContextSource> sources,
                                 std::uint64_t byte_budget = 65'536,
                                 std::uint64_t token_allowance = 65'536) {
    return context::compile_context(
        stores(), caller(), master_key(),
        ContextRequest{std::move(sources), byte_budget, token_allowance}, {});
  }
  // The length of the item's own encoding, without the array around it: a list of one takes two
  // bytes more for its brackets, a list of two takes three more with the comma. The result is
  // dereferenced unchecked, so pass items that encode.
  static std::uint64_t item_length(const context::ContextItem& item) {
    return records::encode_bounded_record(item)->size();
  }
  static std::string text_of(const ContextPreview& preview) {
    return std::string(context::encode_saved_context(preview)->view());
  }
};

TEST_F(CompilePipeline, RecordingCommandAndDocumentGiveVersionSeven) {
  ASSERT_TRUE(record_session());
  const std::string range_id = first_command_range();
  ASSERT_FALSE(range_id.empty());
  const std::string document_id = pin_document(document_file("first line\nsecond line\n"));
  const std::vector<ContextSource> sources{output_range(),
                                           CommandSelection{std::string(kRecordingUuid), range_id},
                                           DocumentSelection{document_id, 2, 2}};

  auto preview = compile(sources);
  ASSERT_TRUE(preview) << message(preview);
  // The command selection is what raises the version: the rows of the next test show 4 for
  // recording ranges and documents and 7 once a command is selected, even if that command is then
  // excluded.
  EXPECT_EQ(preview->schema_version, 7);
  EXPECT_EQ(preview->compiler_version, "varex-context-local-7");
  ASSERT_EQ(preview->items.size(), 3u);
  EXPECT_TRUE(preview->exclusions.empty());
  EXPECT_EQ(preview->origin, caller().origin);
  EXPECT_EQ(preview->device_id, caller().device_id);
  // Every item is projected: the credential is masked, the document line cut.
  for (const context::ContextItem& item : preview->items) {
    ASSERT_TRUE(item.redaction);
    EXPECT_EQ(item.text.view().find("hunter2"), std::string_view::npos) << item.text.view();
  }
  EXPECT_NE(preview->items[0].text.view().find("build failed"), std::string_view::npos);
  EXPECT_GE(preview->items[0].redaction->masked_spans, 1u);
  EXPECT_EQ(preview->items[2].text.view(), "second line\n");
  const auto* command = std::get_if<context::CommandCitation>(&preview->items[1].citation);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->reported_exit_status, 2);

  // The header binds the content and the whole record.
  const auto content = context::encode_context_items(preview->items);
  EXPECT_EQ(preview->content_bytes, content->size());
  // The estimate counts one token per byte as an upper bound, so a token allowance acts as a
  // second byte limit.
  EXPECT_EQ(preview->token_upper_estimate, content->size());
  EXPECT_EQ(preview->content_digest, crypto::sha256_hex(content->view()));
  // The id is the digest of the record with an empty id, since a digest cannot cover itself; a
  // checker has to clear the field before hashing, as here.
  ContextPreview unnamed = *preview;
  unnamed.context_id.clear();
  EXPECT_EQ(preview->context_id, crypto::sha256_hex(text_of(unnamed)));
  EXPECT_TRUE(context::validate_saved_context(*preview, caller(), preview->context_id));

  // Unchanged sources compile to the same bytes.
  auto again = compile(sources);
  ASSERT_TRUE(again) << message(again);
  EXPECT_EQ(text_of(*again), text_of(*preview));
}

TEST_F(CompilePipeline, BudgetsAndExclusions) {
  ASSERT_TRUE(record_session());
  const context::SourceSelection range = output_range();
  auto alone = compile({range});
  ASSERT_TRUE(alone) << message(alone);
  ASSERT_EQ(alone->items.size(), 1u);
  const std::uint64_t length = item_length(alone->items[0]);
  const std::string digest = context::citation_source_digest(alone->items[0].citation);
  // The length itself serves as a byte budget below, and a byte budget of 255 is refused outright,
  // so a shorter item would turn that row into a failed request. It also makes the 256 row too
  // small: the item needs at least 258.
  ASSERT_GE(length, 256u);
  const std::string big_document = pin_document(document_file(std::string(length * 2, 'x')));
  const CommandSelection missing_range{std::string(kRecordingUuid), std::string(64, 'a')};

  struct Row {
    std::string name;
    std::vector<ContextSource> sources;
    std::uint64_t byte_budget;
    std::uint64_t token_allowance;
    std::size_t items;
    // An exclusion listed without a digest means that the digest is not compared, not that it must
    // be absent.
    std::vector<std::pair<std::string, std::optional<std::string>>> exclusions;
    std::uint8_t version;
  };
  // The effective budget is the smaller of the two numbers and is held against the encoded array.
  // For an item of 300 bytes, a budget of 300 leaves it out because the array takes 302, and 302
  // lets it in.
  const std::vector<Row> rows{
      {"the smaller budget decides", {range}, 1'048'576, 256, 0, {{"context_budget", digest}}, 4},
      {"an item of exactly the budget loses its brackets",
       {range},
       length,
       1'000'000,
       0,
       {{"context_budget", digest}},
       4},
      {"two bytes more and it fits", {range}, length + 2, 1'000'000, 1, {}, 4},
      {"a large early item gives way to a small later one",
       {DocumentSelection{big_document, 1, 1}, range},
       length + 2,
       length + 2,
       1,
       {{"context_budget", std::nullopt}},
       4},
      {"a missing recording is left out unread",
       {context::SourceSelection{std::string(kOtherRecording), 1, 1, false}},
       65'536,
       65'536,
       0,
       {{"source_unavailable", std::nullopt}},
       4},
      {"an excluded command range still makes version seven",
       {range, missing_range},
       65'536,
       65'536,
       1,
       {{"range_unavailable", std::nullopt}},
       7},
      {"a graph source the map does not hold",
       {GraphSelection{std::string(kRevision), "asset-1"}},
       65'536,
       65'536,
       0,
       {{"source_unavailable", std::nullopt}},
       4},
  };
  for (const Row& row : rows) {
    auto preview = compile(row.sources, row.byte_budget, row.token_allowance);
    ASSERT_TRUE(preview) << row.name << ": " << message(preview);
    EXPECT_EQ(preview->items.size(), row.items) << row.name;
    EXPECT_EQ(preview->schema_version, row.version) << row.name;
    ASSERT_EQ(preview->exclusions.size(), row.exclusions.size()) << row.name;
    for (std::size_t i = 0; i < row.exclusions.size(); ++i) {
      EXPECT_EQ(preview->exclusions[i].reason, row.exclusions[i].first) << row.name;
      if (row.exclusions[i].second) {
        EXPECT_EQ(preview->exclusions[i].source_digest, row.exclusions[i].second) << row.name;
      }
    }
    EXPECT_LE(preview->content_bytes, std::min(row.byte_budget, row.token_allowance)) << row.name;
    // With nothing kept the content is still an encoded array, the two bytes of [], and its digest
    // is that of those two bytes, not of empty input.
    if (row.items == 0) {
      EXPECT_EQ(preview->content_bytes, 2u) << row.name;
      EXPECT_EQ(preview->content_digest, crypto::sha256_hex("[]")) << row.name;
    }
    EXPECT_TRUE(context::validate_saved_context(*preview, caller(), preview->context_id))
        << row.name;
  }
  // The document left out for the budget carries the digest it was read with.
  auto mixed = compile({DocumentSelection{big_document, 1, 1}, range}, length + 2, length + 2);
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->exclusions.size(), 1u);
  EXPECT_TRUE(mixed->exclusions[0].source_digest.has_value());
  EXPECT_TRUE(std::holds_alternative<DocumentSelection>(mixed->exclusions[0].source));
}

TEST_F(CompilePipeline, TheFitDropsFromTheEnd) {
  ASSERT_TRUE(record_session());
  const context::SourceSelection range = output_range();
  const DocumentSelection document{pin_document(document_file("first\nsecond\n")), 1, 2};
  const auto range_alone = compile({range});
  const auto document_alone = compile({document});
  ASSERT_TRUE(range_alone && document_alone);
  // For items of 300 and 200 bytes this gives 500, while the encoded array takes 503: two brackets
  // and a comma.
  const std::uint64_t both =
      item_length(range_alone->items[0]) + item_length(document_alone->items[0]);
  const context::SourceSelection missing{std::string(kOtherRecording), 1, 1, false};

  // Both items fit as counted, not with their brackets and comma: the last
  // gives way, and its exclusion follows those the readers gave.
  auto preview = compile({range, missing, document}, both, both);
  ASSERT_TRUE(preview) << message(preview);
  ASSERT_EQ(preview->items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<context::Citation>(preview->items[0].citation));
  ASSERT_EQ(preview->exclusions.size(), 2u);
  EXPECT_EQ(preview->exclusions[0].reason, "source_unavailable");
  EXPECT_EQ(preview->exclusions[0].source, ContextSource(missing));
  EXPECT_EQ(preview->exclusions[1].reason, "context_budget");
  EXPECT_EQ(preview->exclusions[1].source, ContextSource(document));
  EXPECT_EQ(preview->exclusions[1].source_digest,
            context::citation_source_digest(document_alone->items[0].citation));
  EXPECT_TRUE(context::validate_saved_context(*preview, caller(), preview->context_id));
  // Three more bytes are exactly the brackets and the comma, so nothing is dropped; the missing
  // recording adds no item and needs no comma.
  auto fits = compile({range, missing, document}, both + 3, both + 3);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->items.size(), 2u);
}

TEST_F(CompilePipeline, RefusedRequests) {
  const context::SourceSelection range{std::string(kRecordingUuid), 1, 1, false};
  struct Row {
    std::vector<ContextSource> sources;
    std::uint64_t byte_budget;
    std::string sentence;
  };
  // These fail the whole request, unlike a missing source, which is excluded while the rest
  // compiles.
  const std::vector<Row> rows{
      {{}, 1024, "Context selection or budget invalid."},
      {{range}, 255, "Context selection or budget invalid."},
      {{range, range}, 1024, "Context source range invalid or duplicated."},
      {{LiveSelection{std::string(kOtherRecording)}},
       1024,
       "Live sources require the native terminal owner."},
  };
  for (const Row& row : rows)
    EXPECT_EQ(message(compile(row.sources, row.byte_budget, 1024)), row.sentence) << row.sentence;

  // A graph item whose text is not the JSON it claims to be.
  const GraphSelection graph{std::string(kRevision), "asset-1"};
  context::GraphCitation citation;
  citation.revision_id = graph.revision_id;
  citation.asset_id = graph.asset_id;
  context::GraphItemMap items;
  // The entry is stored under the key of the selected revision and asset, so the lookup succeeds
  // and the failure comes from the text, which does not parse as JSON.
  items.emplace(context::GraphItemKey(graph.revision_id, graph.asset_id),
                context::ContextItem{citation, SecretString("not json"), std::nullopt});
  EXPECT_EQ(message(context::compile_context(stores(), caller(), master_key(),
                                             ContextRequest{{graph}, 1024, 1024}, items)),
            "Context source projection invalid.");
}

}  // namespace compile_test
}  // namespace
}  // namespace tessaline::terminal::testing
