// The shared enum vocabularies and the enum value forms on each shape.
#include "src/records/enum_vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/records/tagged_enum.h"
#include "src/terminal/diagnosis/local_ai_audit.h"

namespace tessaline::records {
namespace {
namespace enum_vocab_test {

// Pins the wire spelling and order of the enum vocabularies, the exact sentences for names that do
// not match, and the forms in which an enum value may arrive. The names_of helpers copy a
// vocabulary into owned strings so that a whole list is compared at once. The same values are then
// read as JSON text, as a parsed Json value and as buffered Content, because the three accept
// different forms. The small records declared between the tests exist to carry enums and variant
// bodies through those readers. The tests share no mutable state, so they can run in any order.
template <class E>
std::vector<std::string> names_of() {
  std::vector<std::string> out;
  for (auto name : enum_names<E>()) out.emplace_back(name);
  return out;
}

// Takes the vocabularies that are constants rather than enum types; they convert to the span at
// the call. The other overload is called with an explicit type and no argument, so the two never
// compete.
std::vector<std::string> names_of(std::span<const std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

using Names = std::vector<std::string>;

// Order counts as much as spelling, since a name's position serves as its index in the tests
// below. Inserting a name in the middle of a list shifts the index of each name after it.
TEST(EnumVocab, VocabulariesInDeclarationOrder) {
  EXPECT_EQ(names_of(kDesktopRequestBodyVariants), (Names{"text", "bytes", "multipart"}));
  EXPECT_EQ(names_of(kLiveActionVariants),
            (Names{"select", "start", "disable", "review", "send", "cancel", "freshness"}));
  EXPECT_EQ(names_of(kPersonalActionVariants),
            (Names{"select", "status", "cancel", "save", "restore", "remove", "discover", "preview",
                   "send", "freshness"}));
  EXPECT_EQ(names_of<DocumentKind>(), (Names{"file", "runbook"}));
  EXPECT_EQ(names_of<RecordKind>(), (Names{"output", "snapshot", "gap", "end"}));
  EXPECT_EQ(names_of<GapReason>(),
            (Names{"before_consent", "paused", "secret_input", "inferred_boundary"}));
  EXPECT_EQ(names_of<terminal_command_journal::Phase>(),
            (Names{"received", "consume_pending", "consumed", "dispatch_boundary", "started",
                   "finished"}));
  EXPECT_EQ(names_of<terminal_command_journal::Outcome>(),
            (Names{"succeeded", "failed", "timed_out", "cancelled", "unknown"}));
  EXPECT_EQ(names_of<Provider>(),
            (Names{"openai", "anthropic", "xai", "ollama", "lmstudio", "codex", "grok"}));
  EXPECT_EQ(names_of<terminal::local_ai_audit::Outcome>(),
            (Names{"reviewed", "begun", "validated", "cancelled", "failed", "abandoned"}));
  EXPECT_EQ(names_of<service_connections::Source>(),
            (Names{"github", "google_drive", "grok", "grafana", "clickup", "mcp"}));
  // `delete` is a C++ keyword, so the enumerator is `delete_` while its text stays "delete".
  EXPECT_EQ(names_of<Permission>(), (Names{"read", "create", "update", "delete"}));
}

// The sentence depends on the size of the list: one name stands alone, two are joined by "or",
// more follow "one of" with commas, and an empty list has wording of its own.
TEST(EnumVocab, ExpectedListsForOneTwoAndMany) {
  // Matching is exact. Neither letter case nor surrounding space is forgiven, and the rejected
  // text is echoed unchanged, including the leading space in the next check.
  EXPECT_EQ(match_variant(enum_names<DocumentKind>(), "Runbook").error().message,
            "unknown variant `Runbook`, expected `file` or `runbook`");
  EXPECT_EQ(match_variant(enum_names<DocumentKind>(), " file").error().message,
            "unknown variant ` file`, expected `file` or `runbook`");
  EXPECT_EQ(match_variant(kLiveActionVariants, "stop").error().message,
            "unknown variant `stop`, expected one of `select`, `start`, `disable`, `review`, "
            "`send`, `cancel`, "
            "`freshness`");
  const std::array<std::string_view, 1> one = {"entry"};
  EXPECT_EQ(match_variant(one, "x").error().message, "unknown variant `x`, expected `entry`");
  EXPECT_EQ(match_variant(std::span<const std::string_view>(), "x").error().message,
            "unknown variant `x`, there are no variants");
  // A match yields the zero-based position: output is 0, snapshot 1, gap 2.
  EXPECT_EQ(*match_variant(enum_names<RecordKind>(), "gap"), 2u);
}

// Rule D: identifiers on buffered content may be indexes.
TEST(EnumVocab, BufferedIdentifierIndexes) {
  // One string column covers both outcomes, since no error sentence here starts with "#".
  struct Case {
    Content value;
    std::string expected;  // "#<index>" or the sentence
  };
  // The live-action list has seven names, so 4 is the fifth, "send", and gives the same result as
  // the string in the last row. 7 is the first index past the end and fails on range, while -1
  // already fails on type.
  const std::vector<Case> cases = {
      {Content(std::uint64_t{4}), "#4"},
      {Content(std::uint64_t{7}), "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {Content(std::int64_t{-1}), "invalid type: integer `-1`, expected variant identifier"},
      {Content(1.5), "invalid type: floating point `1.5`, expected variant identifier"},
      {Content(Content::Unit{}), "invalid type: null, expected variant identifier"},
      {Content(std::string("send")), "#4"},
  };
  for (const auto& c : cases) {
    auto index = read_variant_identifier_tree(TreeRef(c.value), kLiveActionVariants);
    EXPECT_EQ(index ? std::string("#").append(std::to_string(*index)) : index.error().message,
              c.expected);
  }
  // A parsed value never takes an index.
  EXPECT_EQ(read_variant_identifier_tree(TreeRef(Json(4)), kLiveActionVariants).error().message,
            "invalid type: integer `4`, expected variant identifier");
}

// Holds an enum both as a direct field and as a list element, so both places are read in one pass.
struct Configuration {
  service_connections::Source source = service_connections::Source::github;
  std::string endpoint;
  std::vector<Permission> permissions;
};
// The overload stands in the record's own namespace, where argument-dependent lookup on the tag
// can find it. Field order here is also the order in which keys are written.
constexpr auto describe_record(RecordTag<Configuration>) {
  return record<Configuration>("Configuration", field("source", &Configuration::source),
                               field("endpoint", &Configuration::endpoint),
                               field("permissions", &Configuration::permissions));
}

// A value without data may be a bare string or a one-key map to null. Both forms read to the same
// enumerator, and writing gives the bare string, so output need not equal input.
TEST(EnumVocab, EnumFormsInRecordsOnEveryShape) {
  const char* text =
      R"({"source":{"google_drive":null},"endpoint":"e","permissions":["read",{"delete":null}]})";
  auto from_text = read_json_text<Configuration>(text);
  ASSERT_TRUE(from_text) << from_text.error().message;
  EXPECT_EQ(from_text->source, service_connections::Source::google_drive);
  EXPECT_EQ(from_text->permissions,
            (std::vector<Permission>{Permission::read, Permission::delete_}));
  auto from_value = read_json_value<Configuration>(Json::parse(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(write_json(*from_value).dump(),
            R"({"source":"google_drive","endpoint":"e","permissions":["read","delete"]})");

  // Errors from a parsed value carry no position; those from text end with a line and column.
  EXPECT_EQ(read_json_value<Configuration>(
                Json::parse(R"({"source":"gitlab","endpoint":"e","permissions":[]})"))
                .error()
                .message,
            "unknown variant `gitlab`, expected one of `github`, `google_drive`, `grok`, "
            "`grafana`, `clickup`, `mcp`");
  EXPECT_EQ(read_json_value<Configuration>(
                Json::parse(R"({"source":"mcp","endpoint":"e","permissions":[true]})"))
                .error()
                .message,
            "invalid type: boolean `true`, expected string or map");
  // Column 48 is the closing brace of the empty map, the point where a variant name was due.
  EXPECT_EQ(read_json_text<Configuration>(R"({"source":"mcp","endpoint":"e","permissions":[{}]})")
                .error()
                .message,
            "expected value at line 1 column 48");
  // Column 11 is the 7 itself. Reading stops there, so the two absent fields are never reported.
  EXPECT_EQ(read_json_text<Configuration>(R"({"source":7})").error().message,
            "expected value at line 1 column 11");
  // An empty object stands for "no data" only on buffered content.
  EXPECT_EQ(read_json_value<Configuration>(
                Json::parse(R"({"source":{"mcp":{}},"endpoint":"e","permissions":[]})"))
                .error()
                .message,
            "invalid type: map, expected unit");
  EXPECT_TRUE(read_buffered<Configuration>(
      content_from_json(Json::parse(R"({"source":{"mcp":{}},"endpoint":"e","permissions":[]})"))));
}

// Members keep insertion order: "kind" comes out first although "document_kind" sorts before it.
TEST(EnumVocab, WritesVariantTextMembers) {
  Json header = Json::object();
  write_enum_member(header, "kind", RecordKind::gap);
  write_enum_member(header, "document_kind", DocumentKind::runbook);
  EXPECT_EQ(header.dump(), R"({"kind":"gap","document_kind":"runbook"})");
}

// Rule G: the live-action bodies by name, by position, and their failures.
struct LiveSend {
  std::string attachment_id;
  std::string ticket;
};
// variant_body rather than record makes length errors say "struct variant LiveAction::Send".
constexpr auto describe_record(RecordTag<LiveSend>) {
  return variant_body<LiveSend>("LiveAction::Send",
                                field("attachment_id", &LiveSend::attachment_id),
                                field("ticket", &LiveSend::ticket));
}
// With one field, this covers the singular "1 element" and the expected list of one name.
struct LiveCancel {
  std::string ticket;
};
constexpr auto describe_record(RecordTag<LiveCancel>) {
  return variant_body<LiveCancel>("LiveAction::Cancel", field("ticket", &LiveCancel::ticket));
}

TEST(EnumVocab, LiveActionBodies) {
  // `ticket` is missing as well, but the unknown key is the error reported.
  EXPECT_EQ(
      read_buffered<LiveSend>(content_from_json(Json::parse(R"({"attachment_id":"a","zz":1})")))
          .error()
          .message,
      "unknown field `zz`, expected `attachment_id` or `ticket`");
  EXPECT_EQ(
      read_buffered<LiveCancel>(content_from_json(Json::parse(R"({"zz":1})"))).error().message,
      "unknown field `zz`, expected `ticket`");
  EXPECT_EQ(read_buffered<LiveSend>(content_from_json(Json::parse(R"(["a"])"))).error().message,
            "invalid length 1, expected struct variant LiveAction::Send with 2 elements");
  EXPECT_EQ(read_buffered<LiveCancel>(content_from_json(Json::parse(R"([])"))).error().message,
            "invalid length 0, expected struct variant LiveAction::Cancel with 1 element");
  // Array elements fill the fields in described order, so "t" lands in ticket.
  auto send = read_buffered<LiveSend>(content_from_json(Json::parse(R"(["a","t"])")));
  ASSERT_TRUE(send);
  EXPECT_EQ(send->ticket, "t");
}

}  // namespace enum_vocab_test
}  // namespace
}  // namespace tessaline::records
