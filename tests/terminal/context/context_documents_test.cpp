// The selection, citation and redaction records of compiled contexts: both
// readers (JSON text and parsed values) agree, every form written reads back
// equal, the refusals the union readers rely on, and the byte-exact text.
#include "src/terminal/context/context_documents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "src/terminal/context/context_commands.h"
#include "src/terminal/context/context_summary.h"
#include "src/terminal/recording/capture_context.h"
#include "src/terminal/records/context_redaction.h"
#include "src/terminal/session/context_live.h"

namespace tessaline::terminal {
namespace {
namespace context_documents_test {

using capture_context::SourceSelection;
using context_commands::Citation;
using context_commands::CommandCitation;
using context_commands::CommandSelection;
using context_documents::DocumentCitation;
using context_documents::DocumentSelection;
using context_redaction::Redaction;
using context_summary::ProjectionRange;
using context_summary::SummaryCitation;
using context_summary::SummarySelection;

// Builds sample records, writes them as JSON, reads them back, and then feeds altered copies of
// that JSON to the same readers. The fixture functions return fresh records, so a test can change
// its copy without touching another test; the only shared state is three constants. Accepted forms
// go through expect_round_trip, while tables of altered JSON go through read_both, which boils two
// readers down to one word that a row can name. The last test goes beyond reading: a redaction
// record that reads well can still be turned down when it is checked against a text.
const std::string kRecording = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// Both ids are also spelled out by hand in the expected texts further down, so a change to either
// constant has to be made there too.
const std::string kSession = "0f0e0d0c-0b0a-4908-8706-050403020100";
// Sixty-four characters, the length of a SHA-256 digest in hex. Other fields of that length repeat
// b, c, d or e, so the byte-exact text shows a swap of, say, source_digest and range_digest.
const std::string kDigest(64, 'a');

// The values are positional, so they depend on the declaration order of Citation: events 2 to 4,
// sequences 7 to 9, offsets 100 to 180. The gap event 3 lies inside the event range. There are
// fourteen members, the count that the array rows in Refusals work from.
Citation citation() {
  return Citation{kRecording, kSession, 2,     4,    7,   9,    100,
                  180,        kDigest,  false, true, {3}, true, false};
}

// Five members, the first a whole recording citation. The exit status is set here; tests that need
// the unknown status clear it on their copy.
CommandCitation command_citation() {
  return CommandCitation{citation(), std::string(64, 'c'), 2,
                         std::string(context_commands::kCommandBasis), false};
}

// The numbers agree with each other: the ranges keep 105 bytes from the start and 10,000 - 9,894 =
// 106 from the end, 211 in all, which is within the 256 allowed and leaves 10,000 - 211 = 9,789
// omitted.
SummaryCitation summary_citation() {
  return SummaryCitation{
      citation(), 256,    std::string(64, 'e'),       std::string(context_summary::kSummaryMethod),
      kDigest,    10'000, {{0, 105}, {9894, 10'000}}, 9789};
}

// The name carries a tab and the control byte 0x1f so that the writers have something to escape.
// The hex escape ends at the dot because a dot is not a hex digit; a letter from a to f in its
// place would be taken into the escape.
DocumentCitation document_citation() {
  return DocumentCitation{std::string(64, 'd'),
                          records::DocumentKind::runbook,
                          "deploy\tnotes\x1f.md",
                          2,
                          3,
                          2,
                          5,
                          kDigest,
                          std::string(64, 'b'),
                          std::string(context_documents::kDocumentCitationBasis)};
}

// The digest here belongs to no text, which is enough for reading and writing. A test that checks
// the record against a text must first put in that text's own digest.
Redaction redaction() {
  return Redaction{"varex-context-redaction-1", 2, 3, kDigest, "heuristic_not_complete"};
}

// The array form of a written record: the members by position, null for a
// member the writer left out.
template <class T>
Json array_form(const Json& object) {
  Json array = Json::array();
  // Walking the codec's own name list, not the object, keeps later members in their places when
  // one was left out. A summary selection without a predecessor has four keys but becomes five
  // elements, the last one null.
  for (std::string_view name : records::Codec<T>::spec().names) {
    const auto found = object.find(std::string(name));
    array.push_back(found == object.end() ? Json(nullptr) : *found);
  }
  return array;
}

// Reads `text` with the text reader and, parsed, with the value reader:
// "ok" or "refused" when both agree, "readers disagree" otherwise.
template <class T>
std::string read_both(std::string_view text, Result<T> (*deserialize)(const Json&)) {
  // T is named explicitly because a string_view argument gives nothing to deduce it from.
  const Result<T> from_text = records::read_json_text<T>(text);
  // The text is parsed before the value reader sees it, so a table row has to hold well-formed
  // JSON; a row tests the shape of a record, not JSON syntax.
  const Result<T> from_value = deserialize(Json::parse(text));
  // Only success is compared here, not the error messages, so the two readers may word a refusal
  // differently and still agree.
  if (from_text.has_value() != from_value.has_value()) return "readers disagree";
  if (!from_text) return "refused";
  // Both results hold a value by now, as the two returns above have dealt with the other cases, so
  // dereferencing them is valid.
  return *from_text == *from_value ? "ok" : "readers disagree";
}

// Every written form read back: the value, its array form and the compact
// text, by both readers; the value form dumps as the text does.
template <class T>
void expect_round_trip(const T& record, Json (*to_value)(const T&),
                       std::string (*to_text)(const T&), Result<T> (*deserialize)(const Json&)) {
  const Json value = to_value(record);
  const std::string text = to_text(record);
  // This compares member order as well as values, so Json has to keep keys in the order the writer
  // inserted them. A sorted object would dump differently from the text.
  EXPECT_EQ(value.dump(), text);
  // Three forms by two readers make six reads for one record. The array form matters most for
  // records with an optional member, where a null holds the place of the missing key.
  for (const Json& form : {value, array_form<T>(value), Json::parse(text)}) {
    const Result<T> from_value = deserialize(form);
    // A fatal assertion ends this helper only, not the calling test, so later records are still
    // tried. It also guards the dereference on the next line.
    ASSERT_TRUE(from_value) << form.dump() << ": " << from_value.error().message;
    EXPECT_EQ(*from_value, record) << form.dump();
    const Result<T> from_text = records::read_json_text<T>(form.dump());
    ASSERT_TRUE(from_text) << form.dump() << ": " << from_text.error().message;
    EXPECT_EQ(*from_text, record) << form.dump();
  }
}

// A table row for tests in which one reader serves the whole table; Row below also carries the
// reader.
struct Case {
  const char* what;
  std::string text;
  const char* outcome;  // "ok" or "refused"
};

// One member replaced in a record's written object.
std::string with_member(Json object, const char* name, const Json& value) {
  // The object is taken by value, so the base record shared by the rows stays as it was. Indexing
  // also inserts a name that is not there yet, which is how rows add a member the record does not
  // have.
  object[name] = value;
  return object.dump();
}
std::string without_member(Json object, const char* name) {
  // Erasing a name that is not in the object changes nothing, so a misspelt name would leave the
  // row testing the unaltered record.
  object.erase(name);
  return object.dump();
}

// read_both with the record's own parsed-value reader.
template <auto Deserialize>
std::string reads(std::string_view text) {
  // T is deduced from the function given as template argument. Binding the reader at compile time
  // leaves a plain function of one string_view, so readers of different record types fit the same
  // pointer in Row.
  return read_both(text, Deserialize);
}

// A row names its own reader, so one table can mix record types. The field what is printed on
// failure and is the only clue to which row failed.
struct Row {
  const char* what;
  std::string (*reads)(std::string_view);
  std::string text;
  const char* outcome;
};

TEST(ContextSelectionRecords, WrittenFormsReadBackEqual) {
  expect_round_trip(SourceSelection{kRecording, 1, 100'001, false},
                    capture_context::serialize_source_selection_to_value,
                    capture_context::serialize_source_selection_json,
                    capture_context::deserialize_source_selection);
  expect_round_trip(DocumentSelection{std::string(64, 'd'), 2, 3},
                    context_documents::serialize_document_selection_to_value,
                    context_documents::serialize_document_selection_json,
                    context_documents::deserialize_document_selection);
  // Without a predecessor the key is left out of the object and is null in the array form. The
  // next call gives one, so both states of the optional member make the round trip.
  expect_round_trip(SummarySelection{kRecording, 1, 9, 256, std::nullopt},
                    context_summary::serialize_summary_selection_to_value,
                    context_summary::serialize_summary_selection_json,
                    context_summary::deserialize_summary_selection);
  expect_round_trip(SummarySelection{kRecording, 1, 9, 65'536, kDigest},
                    context_summary::serialize_summary_selection_to_value,
                    context_summary::serialize_summary_selection_json,
                    context_summary::deserialize_summary_selection);
  expect_round_trip(CommandSelection{kRecording, std::string(64, 'c')},
                    context_commands::serialize_command_selection_to_value,
                    context_commands::serialize_command_selection_json,
                    context_commands::deserialize_command_selection);
}

// The shapes tell the selections apart. Two strings read as a command, a string and two integers
// as a document; with a fourth element, false reads as a source and 256 as a summary, which may
// also have a fifth. In object form an unknown key is refused, so a source with summary_bytes
// cannot pass as a plain source.
TEST(ContextSelectionRecords, ShapesTheUnionsRelyOn) {
  const Json source =
      capture_context::serialize_source_selection_to_value(SourceSelection{kRecording, 1, 1, true});
  const Json summary = context_summary::serialize_summary_selection_to_value(
      SummarySelection{kRecording, 1, 9, 256, std::nullopt});
  const Json command = context_commands::serialize_command_selection_to_value(
      CommandSelection{kRecording, std::string(64, 'c')});
  const auto as_source = reads<capture_context::deserialize_source_selection>;
  const auto as_document = reads<context_documents::deserialize_document_selection>;
  const auto as_summary = reads<context_summary::deserialize_summary_selection>;
  const auto as_command = reads<context_commands::deserialize_command_selection>;
  // Integers are judged by how they are written, not only by value: 2.0 is refused although it
  // equals 2. Readers do not judge whether a number makes sense, so event 0 and the largest 64-bit
  // value both read, while -1 does not fit an unsigned field.
  const Row rows[] = {
      {"source as written", as_source, source.dump(), "ok"},
      {"source with summary_bytes", as_source, with_member(source, "summary_bytes", 256),
       "refused"},
      {"source with command_range_id", as_source, with_member(source, "command_range_id", kDigest),
       "refused"},
      {"source without snapshot", as_source, without_member(source, "snapshot"), "refused"},
      {"snapshot as the string true", as_source, with_member(source, "snapshot", "true"),
       "refused"},
      {"snapshot as 1", as_source, with_member(source, "snapshot", 1), "refused"},
      {"snapshot null", as_source, with_member(source, "snapshot", nullptr), "refused"},
      {"first_event -1", as_source, with_member(source, "first_event", -1), "refused"},
      {"first_event 2.0", as_source,
       R"({"recording_id":"r","first_event":2.0,)"
       R"("last_event":2,"snapshot":false})",
       "refused"},
      {"first_event as a string", as_source, with_member(source, "first_event", "1"), "refused"},
      {"first_event 0 reads", as_source, with_member(source, "first_event", 0), "ok"},
      {"u64 maximum reads", as_source,
       with_member(source, "last_event", UINT64_C(18446744073709551615)), "ok"},
      {"a string, two integers and a flag", as_source, R"(["r",1,2,false])", "ok"},
      {"three elements", as_source, R"(["r",1,2])", "refused"},
      {"five elements", as_source, R"(["r",1,2,false,0])", "refused"},
      {"a string", as_source, R"("r")", "refused"},
      {"three elements as a document", as_document, R"(["d",1,2])", "ok"},
      {"document with a fourth member", as_document,
       R"({"document_id":"d","first_line":1,"last_line":2,"snapshot":false})", "refused"},
      {"document line as null", as_document,
       R"({"document_id":"d","first_line":null,"last_line":2})", "refused"},
      {"summary without predecessor", as_summary, summary.dump(), "ok"},
      {"summary predecessor null", as_summary, with_member(summary, "previous_context_id", nullptr),
       "ok"},
      {"summary predecessor a number", as_summary, with_member(summary, "previous_context_id", 1),
       "refused"},
      {"summary with snapshot", as_summary, with_member(summary, "snapshot", false), "refused"},
      {"summary without summary_bytes", as_summary, without_member(summary, "summary_bytes"),
       "refused"},
      {"summary of four elements", as_summary, R"(["r",1,2,256])", "ok"},
      {"summary of five, the last null", as_summary, R"(["r",1,2,256,null])", "ok"},
      {"summary of three elements", as_summary, R"(["r",1,2])", "refused"},
      {"summary of six elements", as_summary, R"(["r",1,2,256,null,1])", "refused"},
      {"command as written", as_command, command.dump(), "ok"},
      {"command with a third key", as_command, with_member(command, "snapshot", false), "refused"},
      {"command range id a number", as_command, with_member(command, "command_range_id", 7),
       "refused"},
      {"command of two strings", as_command, R"(["r","c"])", "ok"},
      {"command of three strings", as_command, R"(["r","c","x"])", "refused"},
  };
  // The expectation is not fatal, so a failing row does not hide the ones after it.
  for (const Row& row : rows) EXPECT_EQ(row.reads(row.text), row.outcome) << row.what;

  // A predecessor given as null is no predecessor, and is not written back.
  const auto rolled = context_summary::deserialize_summary_selection(
      Json::parse(with_member(summary, "previous_context_id", nullptr)));
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->previous_context_id, std::nullopt);
  // The expected text has four keys where the input had five, so reading and writing again does
  // not preserve a null predecessor byte for byte.
  EXPECT_EQ(context_summary::serialize_summary_selection_json(*rolled),
            R"({"recording_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","first_event":1,)"
            R"("last_event":9,"summary_bytes":256})");
}

TEST(CitationRecords, WrittenFormsReadBackEqual) {
  // An empty list is still written, as [], and has to be: the readers refuse a citation whose
  // gap_events is null or missing.
  Citation no_gaps = citation();
  no_gaps.gap_events.clear();
  for (const Citation& c : {citation(), no_gaps}) {
    expect_round_trip(c, context_commands::serialize_citation_to_value,
                      context_commands::serialize_citation_json,
                      context_commands::deserialize_recording_citation);
  }
  CommandCitation no_status = command_citation();
  // An unknown status is written as null and keeps its key, unlike the predecessor of a summary,
  // which is left out.
  no_status.reported_exit_status = std::nullopt;
  for (const CommandCitation& c : {command_citation(), no_status}) {
    expect_round_trip(c, context_commands::serialize_command_citation_to_value,
                      context_commands::serialize_command_citation_json,
                      context_commands::deserialize_command_citation);
  }
  SummaryCitation first = summary_citation();
  first.previous_context_id = std::nullopt;
  for (const SummaryCitation& c : {summary_citation(), first}) {
    expect_round_trip(c, context_summary::serialize_summary_citation_to_value,
                      context_summary::serialize_summary_citation_json,
                      context_summary::deserialize_summary_citation);
  }
  DocumentCitation file = document_citation();
  // The fixture is a runbook; this copy covers the other kind.
  file.document_kind = records::DocumentKind::file;
  for (const DocumentCitation& c : {document_citation(), file}) {
    expect_round_trip(c, context_documents::serialize_document_citation_to_value,
                      context_documents::serialize_document_citation_json,
                      context_documents::deserialize_document_citation);
  }
  // A range is also read on its own, apart from the summary that holds it, and its array form is a
  // list of two numbers.
  expect_round_trip(ProjectionRange{9894, 10'000},
                    context_summary::serialize_projection_range_to_value,
                    context_summary::serialize_projection_range_json,
                    context_summary::deserialize_projection_range);
}

TEST(CitationRecords, Refusals) {
  const Json recording = context_commands::serialize_citation_to_value(citation());
  const Json command = context_commands::serialize_command_citation_to_value(command_citation());
  const Json summary = context_summary::serialize_summary_citation_to_value(summary_citation());
  const Json document =
      context_documents::serialize_document_citation_to_value(document_citation());
  // The fixture has a predecessor, so this array has eight filled places and serves as the base
  // for the two shortened ones.
  Json summary_array = array_form<SummaryCitation>(summary);
  Json no_predecessor = summary_array;
  // Leaving out an element in the middle moves the method text into place 2. An array therefore
  // cannot drop the predecessor as an object can; it has to put null there.
  no_predecessor.erase(2);  // the optional predecessor's place
  Json short_summary = summary_array;
  // Place 7 is the last, omitted_bytes, so the remaining elements keep their positions and only
  // the count is wrong.
  short_summary.erase(7);
  Json long_recording = array_form<Citation>(recording);
  long_recording.push_back(false);
  Json short_recording = array_form<Citation>(recording);
  // Place 13 is the last of fourteen, which leaves thirteen elements.
  short_recording.erase(13);
  Json command_four = array_form<CommandCitation>(command);
  // This drops the exit status. An object may lack that key, but the array of four elements is
  // refused.
  command_four.erase(2);
  Json ranges_object = summary;
  // Braces around pairs that start with a string build an object, so this is one bare range where
  // a list of ranges is expected.
  ranges_object["retained_ranges"] = Json{{"start", 0}, {"end", 1}};
  Json range_three_keys = summary;
  // The outer Json::array keeps this a list with one entry, so the refusal comes from the extra
  // key inside the range and not from the list itself.
  range_three_keys["retained_ranges"] = Json::array({Json{{"start", 0}, {"end", 1}, {"x", 2}}});
  Json range_three_elements = summary;
  range_three_elements["retained_ranges"] = Json::array({Json::array({0, 1, 2})});
  Json no_ranges = summary;
  // With nothing retained, 9,789 omitted bytes no longer add up to 10,000. The row still reads,
  // because the reader checks shape and not this sum.
  no_ranges["retained_ranges"] = Json::array();

  const auto as_recording = reads<context_commands::deserialize_recording_citation>;
  // The exit status has the range of one byte: 255 reads, 256 and -1 do not. A null or an absent
  // key both mean that no status is known.
  const auto as_command = reads<context_commands::deserialize_command_citation>;
  const auto as_summary = reads<context_summary::deserialize_summary_citation>;
  // The kind is accepted as its exact lower-case text or as an object with that text as its single
  // key and null as the value. A value of true, a second key or another letter case is refused.
  const auto as_document = reads<context_documents::deserialize_document_citation>;
  // The rows marked ok show where reading stops. The 129 gap events are all 5, repeated and
  // outside the events 2 to 4, and end_offset 2 equals start_offset, yet both read. Code that
  // needs such values to be consistent has to check them after reading.
  const Row rows[] = {
      {"gap_events null", as_recording, with_member(recording, "gap_events", nullptr), "refused"},
      {"gap_events missing", as_recording, without_member(recording, "gap_events"), "refused"},
      {"gap_events with a negative", as_recording,
       with_member(recording, "gap_events", Json::array({-1})), "refused"},
      {"both flags true reads", as_recording, with_member(recording, "snapshot", true), "ok"},
      {"129 gap events read", as_recording,
       with_member(recording, "gap_events", Json(std::vector<int>(129, 5))), "ok"},
      {"fifteen elements", as_recording, long_recording.dump(), "refused"},
      {"thirteen elements", as_recording, short_recording.dump(), "refused"},
      {"exit status 255", as_command, with_member(command, "reported_exit_status", 255), "ok"},
      {"exit status 256", as_command, with_member(command, "reported_exit_status", 256), "refused"},
      {"exit status -1", as_command, with_member(command, "reported_exit_status", -1), "refused"},
      {"exit status 1.5", as_command, with_member(command, "reported_exit_status", 1.5), "refused"},
      {"exit status as a string", as_command, with_member(command, "reported_exit_status", "0"),
       "refused"},
      {"exit status absent", as_command, without_member(command, "reported_exit_status"), "ok"},
      {"execution authority true reads", as_command,
       with_member(command, "execution_authority", true), "ok"},
      {"execution authority null", as_command, with_member(command, "execution_authority", nullptr),
       "refused"},
      {"basis missing", as_command, without_member(command, "basis"), "refused"},
      {"command of four elements", as_command, command_four.dump(), "refused"},
      {"command with a fourteen-element recording", as_command,
       with_member(command, "command_recording", array_form<Citation>(recording)), "ok"},
      {"summary of eight elements", as_summary, summary_array.dump(), "ok"},
      {"summary of seven elements", as_summary, short_summary.dump(), "refused"},
      {"summary of seven, no predecessor", as_summary, no_predecessor.dump(), "refused"},
      {"summary predecessor absent", as_summary, without_member(summary, "previous_context_id"),
       "ok"},
      {"summary without method", as_summary, without_member(summary, "method"), "refused"},
      {"retained ranges as an object", as_summary, ranges_object.dump(), "refused"},
      {"a range with a third key", as_summary, range_three_keys.dump(), "refused"},
      {"a range of three elements", as_summary, range_three_elements.dump(), "refused"},
      {"no retained ranges read", as_summary, no_ranges.dump(), "ok"},
      {"document kind File", as_document, with_member(document, "document_kind", "File"),
       "refused"},
      {"document kind RUNBOOK", as_document, with_member(document, "document_kind", "RUNBOOK"),
       "refused"},
      {"document kind as a map", as_document,
       with_member(document, "document_kind", Json{{"runbook", nullptr}}), "ok"},
      {"document kind map of true", as_document,
       with_member(document, "document_kind", Json{{"runbook", true}}), "refused"},
      {"document kind map of two keys", as_document,
       with_member(document, "document_kind", Json{{"runbook", nullptr}, {"file", nullptr}}),
       "refused"},
      {"document kind null", as_document, with_member(document, "document_kind", nullptr),
       "refused"},
      {"document kind 1", as_document, with_member(document, "document_kind", 1), "refused"},
      {"equal offsets read", as_document, with_member(document, "end_offset", 2), "ok"},
      {"document with an eleventh member", as_document, with_member(document, "source_bytes", 5),
       "refused"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.reads(row.text), row.outcome) << row.what;

  // The refusal names what was accepted.
  const auto kind = context_documents::deserialize_document_citation(
      Json::parse(with_member(document, "document_kind", "File")));
  ASSERT_FALSE(kind);
  // The whole message is compared, so rewording it or adding a document kind means changing this
  // line.
  EXPECT_EQ(kind.error().message, "unknown variant `File`, expected `file` or `runbook`");
  const auto seven = records::read_json_text<SummaryCitation>(short_summary.dump());
  ASSERT_FALSE(seven);
  // The count in the message is the full one, the optional predecessor included; only this part is
  // compared, so the rest of the wording is free.
  EXPECT_NE(seven.error().message.find("struct SummaryCitation with 8 elements"), std::string::npos)
      << seven.error().message;

  // The object form of the kind is written back as its text.
  const auto mapped = context_documents::deserialize_document_citation(
      Json::parse(with_member(document, "document_kind", Json{{"runbook", nullptr}})));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(context_documents::serialize_document_citation_to_value(*mapped)["document_kind"],
            "runbook");
}

TEST(CitationRecords, ByteExactText) {
  Citation no_gaps = citation();
  no_gaps.gap_events.clear();
  CommandCitation no_status = command_citation();
  // The command holds the same citation as the one written alone, so recording_text can be reused
  // unchanged inside the command's expected text.
  no_status.command_recording = no_gaps;
  no_status.reported_exit_status = std::nullopt;
  SummaryCitation first = summary_citation();
  first.previous_context_id = std::nullopt;
  // Spelled out by hand and not taken from a writer, so a renamed or reordered member fails here
  // even if readers and writers changed together and the round trips still pass.
  const std::string recording_text =
      R"({"recording_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
      R"("session_id":"0f0e0d0c-0b0a-4908-8706-050403020100","first_event":2,"last_event":4,)"
      R"("first_sequence":7,"last_sequence":9,"start_offset":100,"end_offset":180,)"
      R"("source_digest":")" +
      kDigest +
      R"(","snapshot":false,"inferred_boundary":true,"gap_events":[],"recording_sealed":true,)"
      R"("replacement_characters":false})";
  EXPECT_EQ(context_commands::serialize_citation_json(no_gaps), recording_text);
  EXPECT_EQ(context_commands::serialize_command_citation_json(no_status),
            R"({"command_recording":)" + recording_text + R"(,"command_range_id":")" +
                std::string(64, 'c') +
                R"(","reported_exit_status":null,"basis":"inferred_osc133_output_markers",)"
                R"("execution_authority":false})");
  const std::string summary_text = context_summary::serialize_summary_citation_json(first);
  EXPECT_EQ(summary_text.find("previous_context_id"), std::string::npos);
  // summary_bytes is followed directly by method, which shows that the absent predecessor leaves
  // no null and no stray comma between them.
  EXPECT_NE(summary_text.find(R"("summary_bytes":256,"method":"varex-extractive-head-tail-1",)"
                              R"("source_projection_digest":")"),
            std::string::npos)
      << summary_text;
  // The closing brace is part of the fragment, so omitted_bytes has to be the last member.
  EXPECT_NE(summary_text.find(R"("retained_ranges":[{"start":0,"end":105},)"
                              R"({"start":9894,"end":10000}],"omitted_bytes":9789})"),
            std::string::npos)
      << summary_text;
  EXPECT_EQ(context_documents::serialize_document_citation_json(document_citation()),
            R"({"document_id":")" + std::string(64, 'd') +
                R"(","document_kind":"runbook","name":"deploy\tnotes\u001f.md","first_line":2,)"
                R"("last_line":3,"start_offset":2,"end_offset":5,"source_digest":")" +
                kDigest + R"(","range_digest":")" + std::string(64, 'b') +
                R"(","basis":"immutable_local_pin"})");
  // The command range of the listing keeps its member order and a null status.
  EXPECT_EQ(context_commands::serialize_command_range_to_value(
                context_commands::CommandRange{1, 2, 3, 4, 5, 6, std::nullopt})
                .dump(),
            R"({"first_event":1,"last_event":2,"first_sequence":3,"last_sequence":4,)"
            R"("start_offset":5,"end_offset":6,"reported_exit_status":null})");
}

TEST(RedactionRecord, FormsAndRefusals) {
  expect_round_trip(redaction(), context_redaction::serialize_redaction_to_value,
                    context_redaction::serialize_redaction_json,
                    context_redaction::deserialize_redaction);
  EXPECT_EQ(context_redaction::serialize_redaction_json(redaction()),
            R"({"profile":"varex-context-redaction-1","masked_spans":2,)"
            R"("removed_control_characters":3,"projection_digest":")" +
                kDigest + R"(","coverage":"heuristic_not_complete"})");

  const Json value = context_redaction::serialize_redaction_to_value(redaction());
  Json four = array_form<Redaction>(value);
  // Place 4 is coverage, the last of five.
  four.erase(4);
  Json six = array_form<Redaction>(value);
  six.push_back("x");
  // As with the selections, 1e3 is refused for an integer although it equals 1000, and 2^64-1
  // still reads. The profile may be any string here; holding it to one value is left to the check
  // in the next test.
  const Case cases[] = {
      {"four elements", four.dump(), "refused"},
      {"six elements", six.dump(), "refused"},
      {"an additional member", with_member(value, "note", "x"), "refused"},
      {"a missing member", without_member(value, "coverage"), "refused"},
      {"masked_spans -1", with_member(value, "masked_spans", -1), "refused"},
      {"masked_spans 1.5", with_member(value, "masked_spans", 1.5), "refused"},
      {"masked_spans as a string", with_member(value, "masked_spans", "1"), "refused"},
      {"masked_spans null", with_member(value, "masked_spans", nullptr), "refused"},
      {"masked_spans 2^64-1", with_member(value, "masked_spans", UINT64_C(18446744073709551615)),
       "ok"},
      {"removed_control_characters 1e3",
       R"({"profile":"p","masked_spans":0,"removed_control_characters":1e3,)"
       R"("projection_digest":"d","coverage":"c"})",
       "refused"},
      {"coverage null", with_member(value, "coverage", nullptr), "refused"},
      {"another profile reads", with_member(value, "profile", "varex-context-redaction-2"), "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_both(c.text, context_redaction::deserialize_redaction), c.outcome) << c.what;
  const auto short_form = records::read_json_text<Redaction>(four.dump());
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().message.find("struct Redaction with 5 elements"), std::string::npos)
      << short_form.error().message;
}

// Reading accepts counts and profiles that this check refuses, so a record that was read still has
// to pass it together with its text.
TEST(RedactionRecord, FitsItsTextOnlyWithinTheProfile) {
  // The text contains a line feed, and the row left as made still fits, so a line feed alone does
  // not make the check fail.
  const std::string text = "a\nb";
  struct Change {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; the text is passed
    // in for the two rows that compute a digest from it.
    void (*change)(Redaction&, const std::string&);
    bool fits;
  };
  // The limit is inclusive and applies to either count on its own: 2,097,152 fits and one more
  // does not. The text is three bytes long throughout, so the limit does not depend on its length.
  const Change changes[] = {
      {"as made", [](Redaction&, const std::string&) {}, true},
      {"masked_spans 2,097,152",
       [](Redaction& r, const std::string&) { r.masked_spans = 2'097'152; }, true},
      {"masked_spans 2,097,153",
       [](Redaction& r, const std::string&) { r.masked_spans = 2'097'153; }, false},
      {"removed 2,097,152",
       [](Redaction& r, const std::string&) { r.removed_control_characters = 2'097'152; }, true},
      {"removed 2,097,153",
       [](Redaction& r, const std::string&) { r.removed_control_characters = 2'097'153; }, false},
      {"upper-case digest",
       [](Redaction& r, const std::string& t) {
         r.projection_digest = crypto::sha256_hex(t);
         // The digest stands for the same bytes in either case, so this row shows that it is
         // compared as text, with lower case required.
         for (char& c : r.projection_digest) c = static_cast<char>(std::toupper(c));
       },
       false},
      {"digest of another text",
       [](Redaction& r, const std::string& t) {
         // One added space gives a well-formed digest that belongs to a different text, so only
         // the comparison with the given text can refuse it.
         r.projection_digest = crypto::sha256_hex(t + " ");
       },
       false},
      {"profile one byte off",
       [](Redaction& r, const std::string&) { r.profile = "varex-context-redaction-2"; }, false},
      {"coverage in capitals",
       [](Redaction& r, const std::string&) { r.coverage = "HEURISTIC_NOT_COMPLETE"; }, false},
  };
  for (const Change& row : changes) {
    Redaction r = redaction();
    // The matching digest goes in before the row's change. In the opposite order it would
    // overwrite the digests set by the two digest rows, and both records would fit. Starting from
    // a fresh record also means that a refusal comes from that row's change alone.
    r.projection_digest = crypto::sha256_hex(text);
    row.change(r, text);
    EXPECT_EQ(context_live::check_live_redaction_profile(r, text), row.fits) << row.what;
  }
}

}  // namespace context_documents_test
}  // namespace
}  // namespace tessaline::terminal
