// The compiled-context records: the request with its untagged sources, the
// items, exclusions and citations, the preview (a golden text), the pinned
// document, the destination record, the request check and the bounded
// encoders, whose text must be the value form's compact text byte for byte.
#include "src/terminal/context/context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "src/records/compact_text.h"
#include "src/terminal/records/session_binding.h"
#include "tests/support/process.h"

namespace tessaline::terminal::context {
namespace {
namespace context_test {

// Identifiers are lower-case UUID texts and digests are 64 lower-case hex characters, the forms
// the request check accepts below. The three UUIDs and the letters 'a', 'c' and 'd' differ, so a
// value written into the wrong member shows up in a comparison.
const std::string kRecording = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kSession = "0f0e0d0c-0b0a-4908-8706-050403020100";
const std::string kRevision = "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kDigest(64, 'a');
const std::string kRange(64, 'c');
const std::string kDocument(64, 'd');

// Turns a result of whatever value type into one string, "ok" on success and the error's text
// otherwise, so a table row can state either outcome and be checked with a single comparison.
std::string message(const auto& result) {
  return result ? std::string("ok") : result.error().message;
}

// The values are positional and feed the stored golden text through golden_preview, so changing a
// number or the member order also changes that fixture and the digests computed over it.
Citation recording_citation() {
  return Citation{kRecording, kSession, 2,     4,    7,   9,    100,
                  180,        kDigest,  false, true, {3}, true, false};
}

// The name holds a tab and the control byte 0x1f so that writing it needs both a short and a
// numeric JSON escape. The dot right after \x1f matters: a hex escape takes in all hex digits that
// follow, so a letter such as 'a' there would become part of the character.
DocumentCitation document_citation() {
  return DocumentCitation{kDocument,
                          DocumentKind::runbook,
                          "deploy\tnotes\x1f.md",
                          2,
                          3,
                          2,
                          9,
                          kDigest,
                          std::string(64, 'b'),
                          std::string(context_documents::kDocumentCitationBasis)};
}

// Fills all 16 members, the count that the positional reading test relies on when it drops the
// last one.
LiveCitation live_citation() {
  return LiveCitation{kRecording, kSession, kRevision, std::string(context_live::kLiveBasis),
                      1,          2,        3,         0,
                      10,         12,       1,         10,
                      0,          0,        2,         kDigest};
}

// The digest is taken over the very text that the item carries. Code that later changes an item's
// text without calling this again leaves a digest that no longer matches, which the saved-context
// mutations use on purpose.
Redaction redaction_of(std::string_view text) {
  return Redaction{"varex-context-redaction-1", 0, 0, crypto::sha256_hex(text),
                   "heuristic_not_complete"};
}

// Builds the redaction from the same text as the item, so the two agree from the start.
ContextItem item(ContextCitation citation, std::string_view text) {
  return ContextItem{std::move(citation), SecretString(text), redaction_of(text)};
}

// One model is the count that build_prepared_inference accepts; the destination tests pass 0 and 2
// to get refusals. The profile and its models share one endpoint, and a model's json capability
// starts out true because a test switches it off to provoke a refusal.
SelectedProfile destination(std::size_t models = 1) {
  const std::string endpoint = "http://127.0.0.1:11435/v1";
  terminal_provider::Profile profile{1, "local", "ollama", "Local", endpoint, {}};
  for (std::size_t i = 0; i < models; ++i)
    profile.models.push_back({"model-" + std::to_string(i), endpoint, {true, true, false}, {}});
  return SelectedProfile{profile, 7, "json"};
}

// The fixed preview of the golden text: a recording item, a document item
// and one exclusion, its digests and identifier computed as the compiler
// computes them.
ContextPreview golden_preview() {
  ContextPreview preview;
  // The schema version and the number that ends the compiler version go together; sealed() below
  // derives the second from the first.
  preview.schema_version = 4;
  preview.compiler_version = "varex-context-local-4";
  preview.origin = "https://api.example.test";
  preview.owner_id = "owner-1";
  preview.tenant_id = "tenant-1";
  preview.workspace_id = "workspace-1";
  preview.device_id = "device-1";
  // Used twice: as the third requested source and as the source of the exclusion, so that each of
  // the three sources is accounted for by an item or by an exclusion.
  const GraphSelection missing{kRevision, "asset-9"};
  preview.request.sources = {SourceSelection{kRecording, 2, 4, false},
                             DocumentSelection{kDocument, 2, 3}, missing};
  preview.request.byte_budget = 4096;
  preview.request.token_allowance = 4096;
  // A newline, quotes, a backslash and a two-byte UTF-8 character in one text: the first three
  // must be escaped when written, while the last passes through as its raw bytes.
  preview.items.push_back(item(recording_citation(), "$ make\ncc -c main.c \"ok\" \\ \xc3\xa9\n"));
  preview.items.push_back(item(document_citation(), "step two\tthree\n"));
  preview.exclusions.push_back(Exclusion{missing, std::nullopt, "source_unavailable"});
  // Encoded only after both items are in place, since the byte count and the content digest below
  // describe exactly this text. The exclusions are not part of it.
  const WipedText content = *encode_context_items(preview.items);
  // The token estimate is the byte count itself, so both members hold the same number.
  preview.content_bytes = preview.token_upper_estimate = content.size();
  preview.token_measure = std::string(kTokenMeasure);
  preview.content_digest = crypto::sha256_hex(content.view());
  preview.egress_authorized = false;
  // Must stay the last assignment. The right side is encoded while context_id is still empty, so
  // the identifier covers the members set above; a member changed afterwards would make it wrong.
  // GoldenText repeats the calculation by clearing the identifier first.
  preview.context_id = crypto::sha256_hex(encode_saved_context(preview)->view());
  return preview;
}

// The positional form of a written object.
Json array_of(const Json& object) {
  Json array = Json::array();
  // Relies on Json iterating its members in the order they were written. With sorted keys the
  // values would land in the wrong positions and the positional readers would refuse or mix them
  // up.
  for (const auto& [key, member] : object.items()) array.push_back(member);
  return array;
}

std::string read_fixture(const std::string& relative) {
  // Binary mode keeps line endings as stored, because the golden comparison is byte for byte.
  std::ifstream in(test_support::source_path(relative), std::ios::binary);
  std::ostringstream text;
  // A file that can't be opened adds nothing to the stream, so the function returns an empty
  // string and the caller's comparison fails instead of this helper.
  text << in.rdbuf();
  return text.str();
}

// ---- Request and its sources ------------------------------------------------

TEST(ContextRequestRecord, UnionsReadTheFirstVariantThatFits) {
  // A row gives the input text and the index that the variant must report; 99 lies outside the
  // indices 0 to 5 and marks a text that no variant may take.
  struct Row {
    const char* what;
    std::string text;
    std::size_t variant;  // ContextSource index; 99: refused
  };
  // The identifier with its JSON quotes, ready to be spliced between raw string pieces.
  const std::string r = "\"" + kRecording + "\"";
  // Variants are told apart by their member names alone. A range with summary_bytes lacks snapshot
  // and has a member that variant 0 doesn't know, so it falls through to 3. One stray member makes
  // an otherwise good range fit nothing. Values aren't checked here: "not a uuid" still reads as a
  // live capture, and a one-element array fits the variant with a single string.
  const Row rows[] = {
      {"recording range",
       R"({"recording_id":)" + r + R"(,"first_event":1,"last_event":2,"snapshot":false})", 0},
      {"document lines", R"({"document_id":")" + kDocument + R"(","first_line":1,"last_line":2})",
       1},
      {"two strings", R"({"revision_id":"x","asset_id":"y"})", 2},
      {"range with summary_bytes",
       R"({"recording_id":)" + r +
           R"(,"first_event":1,"last_event":2,"summary_bytes":256,"previous_context_id":null})",
       3},
      {"summary without its optional id",
       R"({"recording_id":)" + r + R"(,"first_event":1,"last_event":2,"summary_bytes":256})", 3},
      {"recording and command range", R"({"recording_id":)" + r + R"(,"command_range_id":"z"})", 4},
      {"live capture, any text", R"({"live_capture_id":"not a uuid"})", 5},
      {"one-element array", R"(["x"])", 5},
      {"empty object", "{}", 99},
      {"live capture and one more", R"({"live_capture_id":"x","snapshot":true})", 99},
      {"recording range with a stray member",
       R"({"recording_id":)" + r + R"(,"first_event":1,"last_event":2,"snapshot":false,"x":1})",
       99},
  };
  // The refusal names the union and not the variants that were tried, so a single text serves all
  // the refused rows and both readers.
  const std::string none = "data did not match any variant of untagged enum ContextSource";
  for (const Row& row : rows) {
    const Result<ContextSource> from_text = read_context_source(row.text);
    // The same input goes through the text reader and through the reader of buffered content, and
    // both must pick the same variant with equal members.
    const Json parsed = Json::parse(row.text);
    const Result<ContextSource> buffered =
        read_context_source_buffered(records::TreeRef(parsed).to_content());
    // A refused row has no value to look at, so the loop moves on before the dereferences below.
    if (row.variant == 99) {
      EXPECT_EQ(message(from_text), none) << row.what;
      EXPECT_EQ(message(buffered), none) << row.what;
      continue;
    }
    ASSERT_TRUE(from_text) << row.what << ": " << from_text.error().message;
    ASSERT_TRUE(buffered) << row.what << ": " << buffered.error().message;
    EXPECT_EQ(from_text->index(), row.variant) << row.what;
    EXPECT_EQ(*buffered, *from_text) << row.what;
  }
}

// Covers the written form of a request, its object and positional readings, and the shapes that
// reading refuses. Limits on the numbers are left to validate_context_selection.
TEST(ContextRequestRecord, FormsAndRefusals) {
  const ContextRequest request{
      {SourceSelection{kRecording, 5, 5, true},
       SummarySelection{kRecording, 1, 9, 512, std::nullopt}, LiveSelection{kRecording}},
      300,
      400};
  const Json value = serialize_context_request_to_value(request);
  // The summary source has no previous context, and that member is left out altogether. An
  // exclusion behaves differently: its absent source_digest is written as null.
  EXPECT_EQ(value.dump(),
            R"({"sources":[{"recording_id":")" + kRecording +
                R"(","first_event":5,"last_event":5,"snapshot":true},{"recording_id":")" +
                kRecording + R"(","first_event":1,"last_event":9,"summary_bytes":512},)" +
                R"({"live_capture_id":")" + kRecording +
                R"("}],"byte_budget":300,"token_allowance":400})");
  EXPECT_EQ(*deserialize_context_request(value), request);
  EXPECT_EQ(*records::read_json_text<ContextRequest>(value.dump()), request);
  // The positional form lists the members in written order: sources, byte budget, token allowance.
  Json array = Json::array({value["sources"], 300, 400});
  EXPECT_EQ(*deserialize_context_request(array), request);

  EXPECT_NE(message(records::read_json_text<ContextRequest>(
                        R"({"sources":[],"byte_budget":1,"token_allowance":1,"extra":1})"))
                .find("unknown field `extra`"),
            std::string::npos);
  // A two-element array is one short, and the message names the expected count of 3. The
  // four-element array after it is refused as well, so the length must fit exactly.
  EXPECT_NE(message(records::read_json_text<ContextRequest>(R"([[],1])"))
                .find("struct ContextRequest with 3 elements"),
            std::string::npos);
  EXPECT_FALSE(records::read_json_text<ContextRequest>(R"([[],1,2,3])"));
  // The budgets are unsigned whole numbers: -1 and 1.5 already fail while reading, before a range
  // check could see them.
  EXPECT_FALSE(records::read_json_text<ContextRequest>(
      R"({"sources":[],"byte_budget":-1,"token_allowance":1})"));
  EXPECT_FALSE(records::read_json_text<ContextRequest>(
      R"({"sources":[],"byte_budget":1.5,"token_allowance":1})"));
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned value. It reads without loss,
  // although the request check would refuse it, as its upper bound is 1,048,576.
  EXPECT_TRUE(records::read_json_text<ContextRequest>(
      R"({"sources":[],"byte_budget":18446744073709551615,"token_allowance":1})"));
  // Inside a request the text reader adds the position.
  EXPECT_EQ(message(records::read_json_text<ContextRequest>(
                R"({"sources":[{}],"byte_budget":1,"token_allowance":1})")),
            "data did not match any variant of untagged enum ContextSource at line 1 column 15");
  // A parsed value has no text position, so the message ends without one. The text reader above
  // reports column 15: the empty object fills columns 13 and 14, and the bracket that closes the
  // list comes next.
  EXPECT_EQ(message(deserialize_context_request(
                Json::parse(R"({"sources":[{}],"byte_budget":1,"token_allowance":1})"))),
            "data did not match any variant of untagged enum ContextSource");
}

// ---- The request check --------------------------------------------------------

ContextRequest with_sources(std::vector<ContextSource> sources, std::uint64_t bytes = 4096,
                            std::uint64_t tokens = 4096) {
  // Both defaults lie inside their allowed ranges, so a row that leaves them out tests its sources
  // and nothing else.
  return ContextRequest{std::move(sources), bytes, tokens};
}

// Source i covers the single event i + 1: three sources give 1-1, 2-2 and 3-3. Starting at 1
// avoids the refused event 0, and no two are equal, so the 32 and 33 rows test the count and not
// the duplicate rule.
std::vector<ContextSource> distinct_sources(std::size_t count) {
  std::vector<ContextSource> sources;
  for (std::size_t i = 0; i < count; ++i)
    sources.push_back(SourceSelection{kRecording, i + 1, i + 1, false});
  return sources;
}

TEST(ContextSelectionCheck, BudgetsRangesAndDuplicates) {
  // Two messages split the check: this one covers the number of sources and the two allowances,
  // the next one covers what is wrong with a single source or with a repeated one.
  const std::string budget = "Context selection or budget invalid.";
  const std::string range = "Context source range invalid or duplicated.";
  const ContextSource one = SourceSelection{kRecording, 1, 2, false};
  struct Row {
    const char* what;
    ContextRequest request;
    std::string outcome;
  };
  // Bounds are tested on both sides: 1 to 32 sources, 256 to 1,048,576 bytes, 256 to 1,000,000
  // tokens. The span is last minus first, so 1 to 100,001 gives 100,000 and passes while 1 to
  // 100,002 is refused. A snapshot needs first and last to be equal. Duplicates are compared as
  // whole sources: a repeat is found even with another source in between, but a differing snapshot
  // flag is enough to make two sources distinct.
  const Row rows[] = {
      {"no sources", with_sources({}), budget},
      {"33 sources", with_sources(distinct_sources(33)), budget},
      {"32 sources", with_sources(distinct_sources(32)), "ok"},
      {"byte_budget 255", with_sources({one}, 255), budget},
      {"byte_budget 1,048,577", with_sources({one}, 1'048'577), budget},
      {"byte_budget bounds", with_sources({one}, 256), "ok"},
      {"byte_budget upper bound", with_sources({one}, 1'048'576), "ok"},
      {"token_allowance 255", with_sources({one}, 4096, 255), budget},
      {"token_allowance 1,000,001", with_sources({one}, 4096, 1'000'001), budget},
      {"token_allowance 1,000,000", with_sources({one}, 4096, 1'000'000), "ok"},
      {"budget checked before the sources", with_sources({SourceSelection{}}, 255), budget},
      {"a duplicate", with_sources({one, SourceSelection{kRecording, 3, 3, false}, one}), range},
      {"differing only in snapshot",
       with_sources(
           {SourceSelection{kRecording, 5, 5, false}, SourceSelection{kRecording, 5, 5, true}}),
       "ok"},
      {"first_event 0", with_sources({SourceSelection{kRecording, 0, 2, false}}), range},
      {"last_event below first_event", with_sources({SourceSelection{kRecording, 3, 2, false}}),
       range},
      {"span of 100,000", with_sources({SourceSelection{kRecording, 1, 100'001, false}}), "ok"},
      {"span of 100,001", with_sources({SourceSelection{kRecording, 1, 100'002, false}}), range},
      {"snapshot of two events", with_sources({SourceSelection{kRecording, 5, 6, true}}), range},
      {"braced recording id", with_sources({SourceSelection{"{" + kRecording + "}", 1, 1, false}}),
       "ok"},
      {"recording id not a UUID", with_sources({SourceSelection{"recording", 1, 1, false}}), range},
      {"document id in upper case", with_sources({DocumentSelection{std::string(64, 'D'), 1, 1}}),
       range},
      {"document line 0", with_sources({DocumentSelection{kDocument, 0, 1}}), range},
      {"asset with a blank", with_sources({GraphSelection{kRevision, "asset 1"}}), range},
      {"asset with a slash", with_sources({GraphSelection{kRevision, "asset/1"}}), range},
      {"asset of 128 characters", with_sources({GraphSelection{kRevision, std::string(128, 'a')}}),
       "ok"},
      {"asset of 129 characters", with_sources({GraphSelection{kRevision, std::string(129, 'a')}}),
       range},
      {"summary_bytes 255", with_sources({SummarySelection{kRecording, 1, 2, 255, std::nullopt}}),
       range},
      {"summary_bytes 65,537",
       with_sources({SummarySelection{kRecording, 1, 2, 65'537, std::nullopt}}), range},
      {"summary after a context",
       with_sources({SummarySelection{kRecording, 1, 2, 65'536, kDigest}}), "ok"},
      {"summary after a bad context id",
       with_sources({SummarySelection{kRecording, 1, 2, 256, std::string(63, 'a')}}), range},
      {"command range id short", with_sources({CommandSelection{kRecording, "abc"}}), range},
      {"command range", with_sources({CommandSelection{kRecording, kRange}}), "ok"},
      {"live capture id not a UUID", with_sources({LiveSelection{"capture"}}), range},
      {"same members, other variants",
       with_sources({CommandSelection{kRecording, kRange}, LiveSelection{kRecording}}), "ok"},
  };
  // A row expects one exact message, so rows that break two rules also fix the order of the
  // checks: with a byte budget of 255 and an empty source, the budget message wins.
  for (const Row& row : rows)
    EXPECT_EQ(message(validate_context_selection(row.request)), row.outcome) << row.what;
}

// ---- Items, exclusions and citations -----------------------------------------

TEST(ContextItemRecords, FormsAndRefusals) {
  // An item without redaction, whose value must therefore have two members and not a null third
  // one.
  const ContextItem plain{recording_citation(), SecretString("out"), std::nullopt};
  const Json value = serialize_context_item_to_value(plain);
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value.begin().key(), "citation");
  // Since redaction comes last and may be absent, a two-element array is complete; an explicit
  // null in third place or under its key reads as the same item.
  EXPECT_EQ(*records::read_json_text<ContextItem>(Json::array({value["citation"], "out"}).dump()),
            plain);
  EXPECT_EQ(*deserialize_context_item(Json::array({value["citation"], "out", nullptr})), plain);
  Json with_null = value;
  with_null["redaction"] = nullptr;
  EXPECT_EQ(*deserialize_context_item(with_null), plain);
  // Unknown members are refused and not skipped, so a misspelt or foreign key can't pass
  // unnoticed.
  Json with_source = value;
  with_source["source"] = 1;
  EXPECT_NE(message(records::read_json_text<ContextItem>(with_source.dump()))
                .find("unknown field `source`"),
            std::string::npos);
  // With one element the text is missing too, and that member is required. The message still
  // counts 3, the optional redaction included.
  EXPECT_NE(message(deserialize_context_item(Json::array({value["citation"]})))
                .find("struct ContextItem with 3 elements"),
            std::string::npos);

  // The same round trip with the redaction present, once from the value and once from its text.
  const ContextItem redacted = item(live_citation(), "line\n");
  const Json written = serialize_context_item_to_value(redacted);
  EXPECT_EQ(*deserialize_context_item(written), redacted);
  EXPECT_EQ(*records::read_json_text<ContextItem>(written.dump()), redacted);

  // The absent digest is written as null, but on reading the key may be missing and the members
  // may come in another order.
  const Exclusion left_out{CommandSelection{kRecording, kRange}, std::nullopt, "no_output"};
  EXPECT_EQ(serialize_exclusion_to_value(left_out).dump(),
            R"({"source":{"recording_id":")" + kRecording + R"(","command_range_id":")" + kRange +
                R"("},"source_digest":null,"reason":"no_output"})");
  EXPECT_EQ(*records::read_json_text<Exclusion>(
                R"({"reason":"no_output","source":{"recording_id":")" + kRecording +
                R"(","command_range_id":")" + kRange + R"("}})"),
            left_out);
  // The reason is required: two positional elements are refused, even though the second is the
  // null that stands for an absent digest.
  EXPECT_NE(message(records::read_json_text<Exclusion>(R"([{"live_capture_id":"x"},null])"))
                .find("struct Exclusion with 3 elements"),
            std::string::npos);
  // Reading takes "x" and "d" as they are; whether an identifier or digest is well formed is not
  // decided at this stage.
  EXPECT_EQ(
      *records::read_json_text<Exclusion>(R"([{"live_capture_id":"x"},"d","context_budget"])"),
      (Exclusion{LiveSelection{"x"}, "d", "context_budget"}));
}

TEST(ContextItemRecords, CitationsReadByTheirMembers) {
  const Json live = records::write_json(live_citation());
  Json live_array = array_of(live);
  // Without keys, a positional citation can be recognized only by its length and the types of its
  // elements. The count is asserted first so that a new member shows up here and not as a puzzling
  // refusal below.
  ASSERT_EQ(live_array.size(), 16u);
  const auto as_live = read_context_citation(live_array.dump());
  ASSERT_TRUE(as_live) << as_live.error().message;
  EXPECT_EQ(std::get<LiveCitation>(*as_live), live_citation());
  // With 15 elements the array no longer fits the live citation, and it must not be taken for
  // another kind either.
  live_array.erase(live_array.size() - 1);
  EXPECT_EQ(message(read_context_citation(live_array.dump())),
            "data did not match any variant of untagged enum ContextCitation");
  const ContextCitation document = document_citation();
  EXPECT_EQ(*read_context_citation(serialize_context_citation_to_value(document).dump()), document);
  const ContextCitation graph =
      GraphCitation{kRevision, "asset-1", kDigest, kDigest, {kRecording}, "basis"};
  // The document and graph citations go through the untagged reader and come back as the same
  // variant, as the comparison is made on the union.
  EXPECT_EQ(*read_context_citation(serialize_context_citation_to_value(graph).dump()), graph);
  EXPECT_EQ(message(read_context_citation("{}")),
            "data did not match any variant of untagged enum ContextCitation");
}

// ---- Preview -------------------------------------------------------------------

TEST(ContextPreviewRecord, GoldenText) {
  // The stored text is compared with two writers, the bounded encoder and the value form, and then
  // read back by both readers. A change to a member's name, order or escaping breaks the
  // comparison with the file.
  const ContextPreview preview = golden_preview();
  const std::string golden = read_fixture("tests/terminal/fixtures/context_preview.json");
  const Result<WipedText> text = encode_saved_context(preview);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->view(), golden);
  EXPECT_EQ(serialize_context_preview_to_value(preview).dump(), golden);
  // The content digest covers the text of the items array alone, not the whole preview.
  EXPECT_EQ(preview.content_digest,
            crypto::sha256_hex(encode_context_items(preview.items)->view()));
  // The identifier is the digest of the text with the identifier empty.
  ContextPreview unnamed = preview;
  // Clearing restores the state in which the identifier was computed. Without it the digest would
  // cover a text that already contains the identifier and could not match.
  unnamed.context_id.clear();
  EXPECT_EQ(preview.context_id, crypto::sha256_hex(encode_saved_context(unnamed)->view()));

  const Result<ContextPreview> read = read_context_preview(golden);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, preview);
  EXPECT_EQ(*deserialize_context_preview(Json::parse(golden)), preview);
}

TEST(ContextPreviewRecord, FormsAndRefusals) {
  ContextPreview preview = golden_preview();
  const Json value = serialize_context_preview_to_value(preview);
  // Sixteen members, because the optional destination is absent and is then not written.
  ASSERT_EQ(value.size(), 16u);
  const Json array = array_of(value);
  EXPECT_EQ(*read_context_preview(array.dump()), preview);
  // A null in seventeenth place means the same as leaving the element out. One element fewer than
  // sixteen is refused, and the message counts 17 because it includes the optional member.
  Json with_null = array;
  with_null.push_back(nullptr);
  EXPECT_EQ(*read_context_preview(with_null.dump()), preview);
  Json short_array = array;
  short_array.erase(short_array.size() - 1);
  EXPECT_NE(message(read_context_preview(short_array.dump()))
                .find("struct ContextPreview with 17 elements"),
            std::string::npos);
  // Starts from 16 keys: the null inference would be accepted, and the unknown eighteenth key is
  // what causes the refusal.
  Json eighteen = value;
  eighteen["inference"] = nullptr;
  eighteen["extra"] = 1;
  EXPECT_FALSE(read_context_preview(eighteen.dump()));
  // 256 is one more than an 8-bit version can hold; it must be refused and not wrap to 0.
  Json big_version = value;
  big_version["schema_version"] = 256;
  EXPECT_FALSE(read_context_preview(big_version.dump()));
  // The number 0 isn't taken as false: the member must be a JSON boolean.
  Json egress = value;
  egress["egress_authorized"] = 0;
  EXPECT_FALSE(read_context_preview(egress.dump()));

  // With a destination it has seventeen members and ends with it.
  preview.schema_version = 6;
  // The destination is bound to kDigest and not to the preview's own identifier. Writing and
  // reading don't compare the two, so this serves for a test of form.
  preview.inference = *build_prepared_inference(kDigest, destination());
  const Json bound = serialize_context_preview_to_value(preview);
  ASSERT_EQ(bound.size(), 17u);
  EXPECT_EQ((--bound.end()).key(), "inference");
  EXPECT_EQ(encode_saved_context(preview)->view(), bound.dump());
  EXPECT_EQ(*read_context_preview(bound.dump()), preview);
}

TEST(ContextPreviewRecord, EveryCitationKindWritesAsItsValue) {
  // Adds the citation kinds that the golden preview lacks and sets or leaves out their optional
  // members, so that the hand-written encoder meets both branches and can be compared with the
  // value form.
  ContextPreview preview = golden_preview();
  preview.items.push_back(
      item(GraphCitation{kRevision, "asset-1", kDigest, kDigest, {kRecording}, "basis"}, "g"));
  // The first summary has no previous context and the second has one. In both, the final number is
  // what the ranges leave of 10: 10 - 5 = 5, and 10 - (5 + 3) = 2.
  preview.items.push_back(
      item(SummaryCitation{recording_citation(), 256, std::nullopt, "m", kDigest, 10, {{0, 5}}, 5},
           "s"));
  preview.items.push_back(item(
      SummaryCitation{recording_citation(), 256, kDigest, "m", kDigest, 10, {{0, 5}, {7, 10}}, 2},
      "s2"));
  // The pair differs in the optional number, absent here and 2 in the next item.
  preview.items.push_back(item(CommandCitation{recording_citation(), kRange, std::nullopt,
                                               "inferred_osc133_output_markers", false},
                               "c"));
  preview.items.push_back(item(
      CommandCitation{recording_citation(), kRange, 2, "inferred_osc133_output_markers", false},
      "c2"));
  // Mixes characters that writers tend to treat differently: a control byte, the delete character
  // 0x7f and the three-byte U+202E. The encoder must make the same choice as the value form for
  // all of them.
  preview.items.push_back(item(live_citation(), "l\x01\x7f\xe2\x80\xae"));
  preview.items.push_back(ContextItem{recording_citation(), SecretString("none"), std::nullopt});
  preview.exclusions.push_back(Exclusion{LiveSelection{"x"}, kDigest, "context_budget"});
  preview.inference = *build_prepared_inference(kDigest, destination());
  // Sets an optional member inside the nested profile, so that the encoder's path for it is
  // compared too.
  preview.inference->destination.profile.models[0].router_endpoint_slug = "slug";
  const Json value = serialize_context_preview_to_value(preview);
  EXPECT_EQ(encode_saved_context(preview)->view(), records::compact_text(value));
  EXPECT_EQ(*read_context_preview(records::compact_text(value)), preview);
  // The items encoder must give the same bytes as the items member of the whole preview, or the
  // content digest would not describe what is stored.
  EXPECT_EQ(encode_context_items(preview.items)->view(), records::compact_text(value["items"]));
}

// ---- Pinned documents -------------------------------------------------------

PinnedDocument pinned(std::string_view text = "line one\n\tline two\x1f\n") {
  // The identifier is left empty at first. The name contains a tab in its escaped spelling, as a
  // real backslash followed by u{0009}, so writing it as JSON must double that backslash.
  PinnedDocument document{1,
                          "https://api.example.test",
                          "owner-1",
                          "tenant-1",
                          "workspace-1",
                          "device-1",
                          DocumentKind::runbook,
                          "notes\\u{0009}.md",
                          SecretString(text),
                          crypto::sha256_hex(text),
                          ""};
  // The same rule as for a context: the identifier is the digest of the record's text while the
  // identifier is empty, so it has to be computed after the other members are final.
  document.document_id = crypto::sha256_hex(encode_pinned_document(document)->view());
  return document;
}

Json pinned_object() {
  // Returns a new object on each call, so a test can change a member without affecting the next
  // one. The order of the text is kept, which array_of needs.
  return Json::parse(encode_pinned_document(pinned())->view());
}

TEST(PinnedDocumentRecord, TextAndForms) {
  const PinnedDocument document = pinned();
  const std::string text(encode_pinned_document(document)->view());
  EXPECT_EQ(text, R"({"schema_version":1,"origin":"https://api.example.test","owner_id":"owner-1",)"
                  R"("tenant_id":"tenant-1","workspace_id":"workspace-1","device_id":"device-1",)"
                  R"("document_kind":"runbook","name":"notes\\u{0009}.md",)"
                  R"("text":"line one\n\tline two\u001f\n","source_digest":")" +
                      document.source_digest + R"(","document_id":")" + document.document_id +
                      R"("})");
  EXPECT_EQ(*read_pinned_document(text), document);
  // Blank space around the object is allowed; a second value after it is refused, as the trailing
  // content row below shows.
  EXPECT_EQ(*read_pinned_document(" " + text + " \n"), document);
  EXPECT_EQ(*read_pinned_document(array_of(pinned_object()).dump()), document);
  Json object_kind = pinned_object();
  // The kind may also be given as an object with the variant's name as its key and null as its
  // value, and it reads like the plain string.
  object_kind["document_kind"] = Json::parse(R"({"runbook":null})");
  EXPECT_EQ(*read_pinned_document(object_kind.dump()), document);
}

TEST(PinnedDocumentRecord, Refusals) {
  // Starts with all 11 elements. The copy for the long case must be made before the erase: it
  // grows to 12, while the original shrinks to 10. Either length is refused.
  Json ten = array_of(pinned_object());
  Json twelve = ten;
  twelve.push_back("x");
  ten.erase(ten.size() - 1);
  EXPECT_NE(
      message(read_pinned_document(ten.dump())).find("struct PinnedDocument with 11 elements"),
      std::string::npos);
  EXPECT_FALSE(read_pinned_document(twelve.dump()));
  // Builds the text of a good document with one member replaced, or added if the name is new, so
  // that a row differs from a readable record in one place.
  const auto with = [](const char* name, const Json& member) {
    Json object = pinned_object();
    object[name] = member;
    return object.dump();
  };
  struct Row {
    const char* what;
    std::string text;
    bool reads;
  };
  // The version must be a whole number from 0 to 255 to be read at all; 2 reads although the
  // documents here use 1, because reading doesn't judge it. The repeated key is inserted at
  // position 1, right after the opening brace, so name occurs twice; that is refused, and neither
  // value wins silently.
  const Row rows[] = {
      {"twelfth key", with("extra", 1), false},
      {"null member", with("name", nullptr), false},
      {"schema_version 256", with("schema_version", 256), false},
      {"schema_version -1", with("schema_version", -1), false},
      {"schema_version 1.5", with("schema_version", 1.5), false},
      {"schema_version 2 reads; validation decides", with("schema_version", 2), true},
      {"kind in capitals", with("document_kind", "File"), false},
      {"trailing content", pinned_object().dump() + "{}", false},
      {"repeated key", pinned_object().dump().insert(1, R"("name":"a",)"), false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(read_pinned_document(row.text).has_value(), row.reads) << row.what;
  // A missing member is reported by its name, unlike the null member in the table, where the key
  // is there but has the wrong type.
  Json missing = pinned_object();
  missing.erase("text");
  EXPECT_NE(message(read_pinned_document(missing.dump())).find("missing field `text`"),
            std::string::npos);
}

// ---- Destination --------------------------------------------------------------

TEST(PreparedInferenceRecord, UnsentFormOnly) {
  const Result<PreparedInference> built = build_prepared_inference(kDigest, destination());
  ASSERT_TRUE(built) << built.error().message;
  // The exact text of a fresh record. Its classification and state members come from the builder,
  // as the caller supplies just the context identifier and the selected profile.
  EXPECT_EQ(records::compact_text(serialize_prepared_inference_to_value(*built)),
            R"({"source_context_id":")" + kDigest + R"(","destination":)" +
                records::compact_text(records::write_json(destination())) +
                R"(,"classification":"restricted",)"
                R"("classification_basis":"conservative_default_unreviewed_sources",)"
                R"("policy_state":"not_evaluated","upstream_verified":false,)"
                R"("model_request_state":"not_sent"})");
  EXPECT_TRUE(is_unsent_prepared_inference(*built));

  const std::string invalid = "Context destination metadata invalid.";
  // Exactly one model must be selected: two and none are refused with the same message.
  EXPECT_EQ(message(build_prepared_inference(kDigest, destination(2))), invalid);
  EXPECT_EQ(message(build_prepared_inference(kDigest, destination(0))), invalid);
  SelectedProfile late = destination();
  // 2^53, or 9,007,199,254,740,992, is refused and one less is accepted. Up to that bound a reader
  // that keeps JSON numbers as doubles can still tell neighbouring integers apart.
  late.registry_generation = 1ULL << 53;
  EXPECT_EQ(message(build_prepared_inference(kDigest, late)), invalid);
  late.registry_generation = (1ULL << 53) - 1;
  EXPECT_TRUE(build_prepared_inference(kDigest, late));
  // The destination asks for "json" output, so a model without that capability can't be used.
  SelectedProfile no_json = destination();
  no_json.profile.models[0].capabilities.json = false;
  EXPECT_EQ(message(build_prepared_inference(kDigest, no_json)), invalid);
  // The context identifier must be 64 lower-case hex characters: one too few, one too many and the
  // right length in capitals all fail.
  for (const std::string& id : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A')})
    EXPECT_EQ(message(build_prepared_inference(id, destination())), invalid) << id;

  // A plain function pointer is enough, since the lambdas in the rows capture nothing.
  struct Row {
    const char* what;
    void (*change)(PreparedInference&);
  };
  const Row rows[] = {
      {"policy_state with a trailing blank",
       [](PreparedInference& p) { p.policy_state = "not_evaluated "; }},
      {"classification in capitals", [](PreparedInference& p) { p.classification = "Restricted"; }},
      {"another basis", [](PreparedInference& p) { p.classification_basis = "reviewed"; }},
      {"upstream verified", [](PreparedInference& p) { p.upstream_verified = true; }},
      {"model request sent", [](PreparedInference& p) { p.model_request_state = "sent"; }},
  };
  for (const Row& row : rows) {
    // A new copy for each row, so that a refusal is due to that row's single change. The trailing
    // blank and the capital letter show that the members are compared exactly.
    PreparedInference changed = *built;
    row.change(changed);
    EXPECT_FALSE(is_unsent_prepared_inference(changed)) << row.what;
    // Any text reads; only the unsent test refuses it.
    EXPECT_EQ(*deserialize_prepared_inference(serialize_prepared_inference_to_value(changed)),
              changed)
        << row.what;
  }
}

TEST(PreparedInferenceRecord, Forms) {
  const PreparedInference inference = *build_prepared_inference(kDigest, destination());
  const Json value = serialize_prepared_inference_to_value(inference);
  const Json array = array_of(value);
  EXPECT_EQ(*records::read_json_text<PreparedInference>(array.dump()), inference);
  // All seven members are required here, unlike in the preview, so six elements are refused, and
  // so are eight.
  Json six = array;
  six.erase(six.size() - 1);
  EXPECT_NE(message(records::read_json_text<PreparedInference>(six.dump()))
                .find("struct PreparedInference with 7 elements"),
            std::string::npos);
  Json eight = array;
  eight.push_back("x");
  EXPECT_FALSE(records::read_json_text<PreparedInference>(eight.dump()));
  // No member of this record is optional, so null is refused and not treated as absent.
  Json null_member = value;
  null_member["policy_state"] = nullptr;
  EXPECT_FALSE(records::read_json_text<PreparedInference>(null_member.dump()));
  Json extra = value;
  extra["extra"] = 1;
  EXPECT_FALSE(records::read_json_text<PreparedInference>(extra.dump()));
  // The nested destination may be positional even when the record around it is an object.
  Json selection_array = value;
  selection_array["destination"] = Json::array({value["destination"]["profile"], 7, "json"});
  EXPECT_EQ(*deserialize_prepared_inference(selection_array), inference);
}

TEST(PreparedInferenceRecord, LiveReviewRule) {
  // The versions are kept as int because an 8-bit value would be printed as a character in a
  // failure message; they are narrowed only for the call.
  struct Row {
    int context;
    int review;
    bool passes;
  };
  // Of these pairs only context version 10 with review version 4 passes. Changing either one is
  // refused: 10 with 3, and 9 or 8 with 4.
  const Row rows[] = {{10, 4, true}, {10, 3, false}, {8, 4, false}, {9, 4, false}, {6, 3, false}};
  for (const Row& row : rows)
    EXPECT_EQ(message(require_live_review(static_cast<std::uint8_t>(row.context),
                                          static_cast<std::uint8_t>(row.review))),
              row.passes ? "ok" : "Original live review required.")
        << row.context << "/" << row.review;
}

// ---- Encoders ------------------------------------------------------------------

// An item list whose text is exactly `length` bytes long.
std::vector<ContextItem> items_of_length(std::size_t length) {
  // The first encoding, with an empty text, measures everything around the text. Each 'x' is then
  // written as one byte, so length - empty of them give the wanted size. The length must not be
  // below that frame, because the unsigned subtraction would wrap to a huge number.
  std::vector<ContextItem> items{ContextItem{recording_citation(), SecretString(""), std::nullopt}};
  const std::size_t empty = encode_context_items(items)->size();
  items[0].text = SecretString(std::string(length - empty, 'x'));
  return items;
}

TEST(ContextEncoders, DiagnosisPayloadIsItsCompactTextWithinTheLimit) {
  terminal_provider::Payload payload;
  payload.question = SecretString("Why \"it\"\n?");
  payload.evidence.push_back({"source:1", SecretString("a\u0001b")});
  const Result<WipedText> text = encode_context_json_within_limit(payload);
  ASSERT_TRUE(text) << message(text);
  EXPECT_EQ(
      text->view(),
      R"({"question":"Why \"it\"\n?","evidence":[{"source_id":"source:1","text":"a\u0001b"}]})");
  // The frame without question or evidence is 29 bytes, so 2,097,152 - 29 = 2,097,123 plain
  // letters reach the limit exactly and one more goes over it.
  const std::size_t frame = std::string_view(R"({"question":"","evidence":[]})").size();
  payload.evidence.clear();
  payload.question = SecretString(std::string(2'097'152 - frame, 'q'));
  EXPECT_EQ(message(encode_context_json_within_limit(payload)), "ok");
  payload.question = SecretString(std::string(2'097'153 - frame, 'q'));
  EXPECT_EQ(message(encode_context_json_within_limit(payload)),
            "Context exceeds local memory limit.");
  // The byte 0xff never occurs in UTF-8. The encoder reports that as an error of its own,
  // different from the size error.
  payload.question = SecretString("\xff");
  EXPECT_EQ(message(encode_context_json_within_limit(payload)), "Context encoding failed.");
}

TEST(ContextEncoders, LimitAndEncoding) {
  const std::string over = "Context exceeds local memory limit.";
  // 2,097,152 bytes is 2 MiB. A text of exactly that size is still written, and one byte more is
  // refused.
  const auto at_limit = items_of_length(2'097'152);
  const Result<WipedText> exact = encode_context_items(at_limit);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), 2'097'152u);
  EXPECT_EQ(message(encode_context_items(items_of_length(2'097'153))), over);

  PinnedDocument document = pinned();
  // The limit applies to the written text: these bytes would just fit unescaped but come to
  // 12,582,912 as escapes.
  document.text = SecretString(std::string(2'097'152, '\x01'));  // six bytes each when written
  EXPECT_EQ(message(encode_pinned_document(document)), over);
  document.text = SecretString("caf\xc3");  // cut inside a character
  EXPECT_EQ(message(encode_pinned_document(document)), "Context encoding failed.");
  ContextPreview preview = golden_preview();
  // The whole preview fails if one item's text is not UTF-8; nothing is replaced or dropped to
  // make it fit.
  preview.items[0].text = SecretString("\xff");
  EXPECT_EQ(message(encode_saved_context(preview)), "Context encoding failed.");
  preview = golden_preview();
  preview.origin = "\xc0\x80";  // an overlong form is not UTF-8 either
  EXPECT_EQ(message(encode_saved_context(preview)), "Context encoding failed.");

  // No items still give a text, the two bytes of an empty array, and the digest after it is
  // therefore the content digest of a context without items.
  EXPECT_EQ(encode_context_items({})->view(), "[]");
  EXPECT_EQ(crypto::sha256_hex("[]"),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(crypto::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ContextEncoders, BufferStartsSmallAndIsWiped) {
  WipedText text;
  EXPECT_EQ(text.capacity(), 128u);
  // 100 bytes fit into the initial 128, so the buffer doesn't grow and the claim after the wipe
  // looks at the same storage.
  text.put(std::string(100, 's'));
  text.wipe();
  EXPECT_EQ(text.size(), 0u);
  // Claims the space again without writing to it. Finding zeros where the letters were shows that
  // wipe overwrites the bytes and doesn't merely reset the size.
  const char* kept = text.claim(100);
  EXPECT_EQ(std::string_view(kept, 100), std::string(100, '\0'));
  // 300 bytes can't fit into 128, so this forces the buffer to grow.
  text.put(std::string(300, 'g'));
  EXPECT_GE(text.capacity(), 300u);
}

TEST(ContextEncoders, WirePreviewAndLiveTupleWriteTheirValues) {
  // The body is itself JSON text with a two-byte character and an escaped newline, so its quotes
  // and backslash have to be escaped a second time when the preview is written.
  terminal_provider::WireRequest request{"varex-openai-diagnosis-1",
                                         "https://ai.example.test/v1/chat/completions",
                                         "model-a",
                                         false,
                                         SecretString("{\"q\":\"\xc3\xa9\\n\"}"),
                                         1024};
  const auto preview = terminal_provider::preview_wire_request(std::move(request));
  EXPECT_EQ(encode_wire_preview(preview)->view(),
            terminal_provider::serialize_wire_preview_to_value(preview).dump());

  session::Binding binding{
      "https://api.example.test", "tenant-1", "workspace-1", "owner-1", "device-1", kSession, 42};
  // The values lie at the edges where a decimal byte gains a digit, 9 to 10 and 99 to 100,
  // together with the smallest and largest byte.
  const std::uint8_t bytes[] = {0, 9, 10, 99, 100, 255};
  // The tuple is an array of four: the binding, the binding's last number 42 once more, the
  // citation and the bytes as decimal numbers without blanks.
  EXPECT_EQ(context_live::encode_live_capture_tuple(binding, live_citation(), bytes)->view(),
            "[" + records::write_json(binding).dump() + ",42," +
                context_live::live_citation_to_value(live_citation()).dump() +
                ",[0,9,10,99,100,255]]");
  // Without bytes the fourth element stays as an empty array, so the tuple keeps its length.
  EXPECT_EQ(context_live::encode_live_capture_tuple(binding, live_citation(), {})->view(),
            "[" + records::write_json(binding).dump() + ",42," +
                context_live::live_citation_to_value(live_citation()).dump() + ",[]]");
}

TEST(ContextEncoders, GraphItemMapAndScanCounter) {
  GraphItemMap items;
  items.emplace(GraphItemKey(kRevision, "asset-1"), item(recording_citation(), "g"));
  ASSERT_NE(find_graph_item(items, GraphSelection{kRevision, "asset-1"}), nullptr);
  EXPECT_EQ(find_graph_item(items, GraphSelection{kRevision, "asset-2"}), nullptr);
  // The lookup compares identifiers as text: the same UUID in braces is not found. The request
  // check does accept a braced recording id, so the two must not be assumed to treat spellings
  // alike.
  EXPECT_EQ(find_graph_item(items, GraphSelection{"{" + kRevision + "}", "asset-1"}), nullptr);
  // 268,435,456 bytes is 256 MiB; a new counter starts at 0.
  EXPECT_EQ(SourceScanCounter::kLimit, 268'435'456u);
  EXPECT_EQ(SourceScanCounter{}.bytes_scanned, 0u);
}

TEST(ContextEncoders, CitationResolutionAndDocumentEntry) {
  const ContextItem projection = item(document_citation(), "text");
  // An unavailable citation is written with its status alone, while a verified one also has the
  // projected item after it.
  EXPECT_EQ(serialize_citation_resolution_to_value(UnavailableResolution{}).dump(),
            R"({"status":"unavailable"})");
  const Json verified = serialize_citation_resolution_to_value(VerifiedResolution{projection});
  EXPECT_EQ(verified.dump(), R"({"status":"verified","projection":)" +
                                 serialize_context_item_to_value(projection).dump() + "}");
  const DocumentEntry entry{kDocument,
                            DocumentKind::file,
                            "a.md",
                            kDigest,
                            12,
                            2,
                            std::string(context_documents::kDocumentCitationBasis)};
  EXPECT_EQ(serialize_document_entry_to_value(entry).dump(),
            R"({"document_id":")" + kDocument + R"(","document_kind":"file","name":"a.md",)" +
                R"("source_digest":")" + kDigest +
                R"(","source_bytes":12,"lines":2,"basis":"immutable_local_pin"})");
}

// ---- Saved-context validation ------------------------------------------------

session::Binding saved_owner() {
  // The positional order is origin, tenant, workspace, owner, device. sealed() copies these five
  // into the preview, so an identity mismatch in the tests below comes from a deliberate change.
  return session::Binding{
      "https://api.example.test", "tenant-1", "workspace-1", "user-1", "device-1", kSession, 3};
}

// Fills in what a compile derives: identity, content length and digest, id.
ContextPreview sealed(ContextPreview preview) {
  const session::Binding b = saved_owner();
  // Derived from the schema version, so a test has to set that version before it seals.
  preview.compiler_version = "varex-context-local-" + std::to_string(preview.schema_version);
  preview.origin = b.origin;
  preview.owner_id = b.owner_id;
  preview.tenant_id = b.tenant_id;
  preview.workspace_id = b.workspace_id;
  preview.device_id = b.device_id;
  // Request, exclusions, redactions and inference are left as the caller made them. A wrong value
  // there survives sealing and reaches the rule that is meant to refuse it.
  const auto content = encode_context_items(preview.items).value();
  preview.content_bytes = content.size();
  preview.token_upper_estimate = content.size();
  preview.token_measure = std::string(kTokenMeasure);
  preview.content_digest = crypto::sha256_hex(content.view());
  // Needed when a preview is sealed a second time: the old identifier would otherwise be part of
  // the text that the new one is computed from.
  preview.context_id.clear();
  preview.context_id = crypto::sha256_hex(encode_saved_context(preview)->view());
  return preview;
}

// A version 4 context: one recording item and one excluded document.
ContextPreview saved_preview() {
  const Citation citation = recording_citation();
  const DocumentSelection document{kDocument, 1, 2};
  ContextPreview preview;
  preview.schema_version = 4;
  // The first source is derived from the citation, so request and item name the same range. The
  // document source is the one that the exclusion accounts for.
  preview.request = ContextRequest{{citation_source(citation), document}, 4096, 4096};
  preview.items = {ContextItem{citation, SecretString("output"), redaction_of("output")}};
  preview.exclusions = {Exclusion{document, std::nullopt, "source_unavailable"}};
  return sealed(preview);
}

std::string validated(const ContextPreview& preview,
                      const session::Binding& owner = saved_owner()) {
  // Passes the preview's own identifier as the expected one, so these tests don't fail merely
  // because the caller asked for another context.
  return message(validate_saved_context(preview, owner, preview.context_id));
}

TEST(SavedContextValidation, AcceptsWhatACompileWrites) {
  EXPECT_EQ(validated(saved_preview()), "ok");
  ContextPreview v1 = saved_preview();
  v1.schema_version = 2;  // a document source admits 2
  // Version 2 has no redaction on its items. Leaving it in is refused, as a row of the mutation
  // table shows.
  v1.items[0].redaction.reset();
  EXPECT_EQ(validated(sealed(v1)), "ok");
}

TEST(SavedContextValidation, Mutations) {
  // The reseal flag decides whether the derived members are recomputed after the change. With it,
  // digests and identifier are right again and the refusal comes from the rule under test; without
  // it, the changed member stays as it was set.
  struct Case {
    const char* name;
    std::function<void(ContextPreview&)> change;
    bool reseal;
    std::string expected;
  };
  // The device and content digest rows must not be resealed, since sealing would put the correct
  // values back. The changed item text is resealed: content digest and identifier then match
  // "outpuT", but the redaction still holds the digest of "output", and that is what gets refused.
  // Clearing the exclusions leaves the document source with neither item nor exclusion.
  const std::vector<Case> cases = {
      {"summary source needs 5",
       [](ContextPreview& p) {
         p.request.sources.push_back(SummarySelection{kRecording, 1, 9, 256, std::nullopt});
         p.exclusions.push_back(
             {p.request.sources.back(), std::nullopt, "summary_predecessor_unavailable"});
       },
       true, "Saved context scope or identity mismatch."},
      {"version 10 without live", [](ContextPreview& p) { p.schema_version = 10; }, true,
       "Saved context scope or identity mismatch."},
      {"version 6 without inference", [](ContextPreview& p) { p.schema_version = 6; }, true,
       "Saved context destination review invalid."},
      {"egress", [](ContextPreview& p) { p.egress_authorized = true; }, true,
       "Saved context scope or identity mismatch."},
      {"device", [](ContextPreview& p) { p.device_id = "device-2"; }, false,
       "Saved context scope or identity mismatch."},
      {"version 3 with redaction", [](ContextPreview& p) { p.schema_version = 2; }, true,
       "Saved context redaction projection invalid."},
      {"text byte v4", [](ContextPreview& p) { p.items[0].text = SecretString("outpuT"); }, true,
       "Saved context redaction projection invalid."},
      {"item and exclusion of one source",
       [](ContextPreview& p) { p.exclusions[0].source = citation_source(p.items[0].citation); },
       true, "Saved context exclusion invalid."},
      {"source missing", [](ContextPreview& p) { p.exclusions.clear(); }, true,
       "Saved context content mismatch."},
      {"reason case", [](ContextPreview& p) { p.exclusions[0].reason = "Source_unavailable"; },
       true, "Saved context exclusion invalid."},
      {"token allowance", [](ContextPreview& p) { p.request.token_allowance = 4000; }, false,
       "Saved context manifest mismatch."},
      {"content digest", [](ContextPreview& p) { p.content_digest = std::string(64, '0'); }, false,
       "Saved context content mismatch."},
      {"recording citation",
       [](ContextPreview& p) { std::get<Citation>(p.items[0].citation).inferred_boundary = false; },
       true, "Saved recording citation invalid."},
  };
  for (const Case& c : cases) {
    // Each case changes a new valid preview, so changes don't add up.
    ContextPreview preview = saved_preview();
    c.change(preview);
    if (c.reseal) preview = sealed(preview);
    EXPECT_EQ(validated(preview), c.expected) << c.name;
  }
  ContextPreview v3 = saved_preview();
  v3.schema_version = 2;
  v3.items[0].redaction.reset();
  v3 = sealed(v3);
  // Changed after sealing and without a redaction to compare with, so the content digest is the
  // check that catches the altered text.
  v3.items[0].text = SecretString("outpuT");
  EXPECT_EQ(validated(v3), "Saved context content mismatch.");

  const ContextPreview good = saved_preview();
  session::Binding other = saved_owner();
  // The preview is valid in itself; it is refused because the owner who opens it is on another
  // device than the one it was saved for.
  other.device_id = "device-2";
  EXPECT_EQ(validated(good, other), "Saved context scope or identity mismatch.");
  std::string upper = good.context_id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ContextPreview upper_id = good;
  // The stored and the expected identifier are both in capitals and equal to each other, yet the
  // context is refused: agreement alone doesn't make up for the wrong form.
  upper_id.context_id = upper;
  EXPECT_EQ(message(validate_saved_context(upper_id, saved_owner(), upper)),
            "Saved context scope or identity mismatch.");
}

TEST(SavedContextValidation, GraphFactIdsInStrictOrder) {
  // The fact ids are in ascending order, which the validation requires. The loop below tries them
  // reversed and then with the same id twice, so equal neighbours are refused as well.
  GraphCitation citation{
      kRevision,
      "web-01",
      kDigest,
      kDigest,
      {"10000000-0000-4000-8000-000000000001", "20000000-0000-4000-8000-000000000002"},
      "accepted_immutable_target_revision"};
  ContextPreview preview;
  preview.schema_version = 4;
  preview.request = ContextRequest{{citation_source(citation)}, 4096, 4096};
  preview.items = {ContextItem{citation, SecretString("{}"), redaction_of("{}")}};
  EXPECT_EQ(validated(sealed(preview)), "ok");
  for (const auto& ids : std::vector<std::vector<std::string>>{
           {"20000000-0000-4000-8000-000000000002", "10000000-0000-4000-8000-000000000001"},
           {"10000000-0000-4000-8000-000000000001", "10000000-0000-4000-8000-000000000001"}}) {
    // Sealed again after the change, so digests and identifier are correct and the order of the
    // ids is the remaining reason for the refusal.
    std::get<GraphCitation>(preview.items[0].citation).fact_ids = ids;
    EXPECT_EQ(validated(sealed(preview)), "Saved graph citation invalid.");
  }
}

TEST(SavedContextValidation, OneChooserAtATime) {
  // The claim is held by the returned value. While it is held a second claim fails with a message,
  // and after release() a new claim succeeds even though the first object still exists.
  auto first = claim_context_file_chooser();
  ASSERT_TRUE(first);
  EXPECT_EQ(message(claim_context_file_chooser()), "A context file chooser is already open.");
  first->release();
  auto second = claim_context_file_chooser();
  EXPECT_TRUE(second);
}

TEST(SavedContextValidation, UnsentInferenceForAnotherContext) {
  // Only the source identifier is filled in. It differs from the context asked about, and the
  // answer is still false, so a differing identifier isn't sufficient by itself.
  PreparedInference inference;
  inference.source_context_id = std::string(64, '1');
  EXPECT_FALSE(unsent_inference_for_other_context(std::string(64, '2'), inference));
}

TEST(PinnedDocumentRecord, EntryLinesAndEscaping) {
  struct Case {
    std::string text;
    std::uint64_t lines;
  };
  // A newline ends a line and doesn't open another: "a" and "a\n" both count 1, "a\nb" counts 2
  // and two bare newlines count 2. An empty text has no lines.
  for (const Case& c : std::vector<Case>{{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}})
    EXPECT_EQ(count_document_lines(c.text), c.lines) << c.text;
  // The backslash is doubled so that an escape can't be confused with text that looks like one.
  // The newline stays, while the control byte and the invisible U+202E become visible as
  // lower-case hex of four digits in braces.
  EXPECT_EQ(escape_document_text("a\\b\n\x01\xE2\x80\xAE", 64)->view(),
            "a\\\\b\n\\u{0001}\\u{202e}");
  // The second argument is a size limit and is inclusive: 8 plain bytes pass a limit of 8, and 9
  // are refused with an error instead of being cut short.
  EXPECT_EQ(escape_document_text(std::string(8, 'x'), 8)->view(), std::string(8, 'x'));
  EXPECT_EQ(message(escape_document_text(std::string(9, 'x'), 8)), "source_memory_budget");
}

}  // namespace context_test
}  // namespace
}  // namespace tessaline::terminal::context
