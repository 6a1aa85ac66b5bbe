/*
 * Drives PayloadReader from single tokens up to whole records and fixes what it accepts and
 * refuses. Scalar tests call the reader directly or through reads_whole, which also demands that
 * nothing but whitespace follows. Record tests go through reads and must_read, with Probe and
 * AnyValue as local records that bring their own read_value overloads. The later tests compare two
 * routes to an authority target, direct from the text and through a buffered value, which must
 * agree on what they accept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal-policy/src/buffered_value.h"
#include "tests/terminal-policy/record_fixtures.h"

namespace tessaline::policy {
namespace {
namespace payload_reader_test {

using testing::must_read;
using testing::reads;

// A record with one member of every kind, read through the same frame as the
// signed records.
struct Probe {
  std::string name;
  std::optional<std::string> note;
  std::uint64_t count = 0;
  std::optional<Scope> extra;
};

// Table order is the element order of the array form. In the object form a missing optional or
// defaulted member reads as empty; in the array form an optional element must be written, if only
// as null, whereas a defaulted one may be left off the end.
constexpr std::array kProbeFields = {
    field<&Probe::name>("name"),
    field<&Probe::note>("note", Presence::optional),
    field<&Probe::count>("count"),
    field<&Probe::extra>("extra", Presence::defaulted),
};
constexpr auto kProbeNames = field_names(kProbeFields);

Result<void> read_value(PayloadReader& in, Probe& out) {
  return read_record(in, out, kProbeFields, kProbeNames, "Probe");
}

// Any JSON value, read whole: nesting over the whole payload.
struct AnyValue {
  BufferedValue value;
};

Result<void> read_value(PayloadReader& in, AnyValue& out) {
  out.value = TRY(read_buffered_value(in));
  return {};
}

template <class Read>
bool reads_whole(std::string_view text, Read read) {
  // A reader may stop after a valid prefix, so its success alone proves little: if it took the
  // first 0 of "00" as a number, the second would be left over and at_end would refuse the text.
  PayloadReader in(text);
  if (!read(in)) return false;
  in.skip_whitespace();
  return in.at_end();
}

bool reads_u32(std::string_view text) {
  return reads_whole(text, [](PayloadReader& in) { return in.read_u32().has_value(); });
}
bool reads_u64(std::string_view text) {
  return reads_whole(text, [](PayloadReader& in) { return in.read_u64().has_value(); });
}

TEST(PolicyPayloadReader, UnsignedIntegers) {
  EXPECT_EQ(PayloadReader("4294967295").read_u32().value(), 4294967295u);
  EXPECT_EQ(PayloadReader("0").read_u32().value(), 0u);
  // 4294967296 is one above the largest 32-bit value. Even 1.0 and 1e2 are refused, though their
  // values are whole.
  for (const char* refused : {"4294967296", "-1", "-0", "00", "01", "1.0", "1e2", "1E2", "\"1\"",
                              "null", "true", "-", "1.", "1e", ".5", "+1", ""})
    EXPECT_FALSE(reads_u32(refused)) << refused;
  EXPECT_EQ(PayloadReader("18446744073709551615").read_u64().value(), UINT64_MAX);
  for (const char* refused :
       {"18446744073709551616", "99999999999999999999999", "-1", "-0", "1e0", "1.5", "\"5\""})
    EXPECT_FALSE(reads_u64(refused)) << refused;
}

TEST(PolicyPayloadReader, Texts) {
  const auto text = [](std::string_view json) { return PayloadReader(json).read_text(); };
  EXPECT_EQ(text(R"("plain")").value(), "plain");
  EXPECT_EQ(text(R"("\"\\\/\b\f\n\r\t")").value(), "\"\\/\b\f\n\r\t");
  // The expected text is split in two because a hex escape takes every hex digit that follows, so
  // \xA9A would be read as one escape.
  EXPECT_EQ(text(R"("\u00e9\u0041")").value(),
            "\xC3\xA9"
            "A");
  // The surrogate pair joins into one code point: (0x3D << 10) + 0x200 + 0x10000 is 0x1F600, four
  // bytes in UTF-8.
  EXPECT_EQ(text(R"("\ud83d\ude00")").value(), "\xF0\x9F\x98\x80");
  // Built by length, since a literal would end at its zero byte and compare as empty.
  EXPECT_EQ(text(R"("\u0000")").value(), std::string(1, '\0'));
  EXPECT_EQ(text("\"caf\xC3\xA9\"").value(), "caf\xC3\xA9");
  for (const char* refused :
       {"null", "5", "\"a\tb\"", "\"a\nb\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"",
        "\"\\ud83dx\"", "\"\\x41\"", "\"\\u12\"", "\"\\u12g4\"", "\"open", "\"\\", "'a'"})
    EXPECT_FALSE(text(refused).has_value()) << refused;
}

TEST(PolicyPayloadReader, BooleansOptionalsListsAndMaps) {
  EXPECT_TRUE(PayloadReader("true").read_bool().value());
  EXPECT_FALSE(PayloadReader("false").read_bool().value());
  for (const char* refused : {"True", "1", "\"true\"", "tru", "fals", "null"})
    EXPECT_FALSE(PayloadReader(refused).read_bool().has_value()) << refused;

  // null and the empty string stay distinct: the first is no value, the second a value of length
  // zero.
  EXPECT_EQ(PayloadReader("null").read_optional_text().value(), std::nullopt);
  EXPECT_EQ(PayloadReader("\"\"").read_optional_text().value(), std::optional<std::string>(""));
  for (const char* refused : {"nul", "nan", "5", ""})
    EXPECT_FALSE(PayloadReader(refused).read_optional_text().has_value()) << refused;

  EXPECT_EQ(PayloadReader("[]").read_text_list().value(), std::vector<std::string>{});
  EXPECT_EQ(PayloadReader(R"([ "a" , "b","a"])").read_text_list().value(),
            (std::vector<std::string>{"a", "b", "a"}));
  for (const char* refused : {"null", R"(["a",])", R"([,"a"])", R"(["a" "b"])", "[1]", "{}"})
    EXPECT_FALSE(PayloadReader(refused).read_text_list().has_value()) << refused;

  // A repeated key in a text map replaces the earlier value, so four pairs leave three entries and
  // a ends as 3; records refuse a repeated name instead. B comes first because upper case sorts
  // before lower.
  const auto map = PayloadReader(R"({"a":"1","B":"2","a":"3","ab":"4"})").read_text_map().value();
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.begin()->first, "B");
  EXPECT_EQ(map.at("a"), "3");
  EXPECT_TRUE(PayloadReader("{}").read_text_map().value().empty());
  for (const char* refused : {R"({"a":1})", R"({"a":"1",})", R"({"a" "1"})", R"({a:"1"})", "[]"})
    EXPECT_FALSE(PayloadReader(refused).read_text_map().has_value()) << refused;
}

TEST(PolicyPayloadReader, RecordFormsAndMembers) {
  const Scope scope{"t", "w"};
  EXPECT_EQ(must_read<Scope>(R"({"tenant_id":"t","workspace_id":"w"})"), scope);
  EXPECT_EQ(must_read<Scope>(R"({"workspace_id":"w","tenant_id":"t"})"), scope);
  EXPECT_EQ(must_read<Scope>(R"(["t","w"])"), scope);
  EXPECT_EQ(must_read<Scope>(R"({"tenant\u005fid":"t","workspace_id":"w"})"), scope);
  EXPECT_EQ(must_read<Scope>(R"(["",""])"), (Scope{"", ""}));
  // A repeated member is refused even when both values agree, and a second record after the first
  // counts as trailing text.
  for (const char* refused : {
           R"({"tenant_id":"t"})",
           R"({"tenant_id":"t","workspace_id":"w","device_id":"d"})",
           R"({"tenant_id":"t","tenant_id":"t","workspace_id":"w"})",
           R"({"Tenant_id":"t","workspace_id":"w"})",
           R"({"tenant_id":"t","workspace_id":"w",})",
           R"({,"tenant_id":"t","workspace_id":"w"})",
           R"({"tenant_id" "t","workspace_id":"w"})",
           R"(["t"])",
           R"(["t","w","x"])",
           R"(["t","w",])",
           R"(["t",,"w"])",
           R"(["t" "w"])",
           R"("t")",
           R"(null)",
           R"({"tenant_id":"t","workspace_id":"w"}{"tenant_id":"t","workspace_id":"w"})",
           "",
           "   ",
       })
    EXPECT_FALSE(reads<Scope>(refused)) << refused;
}

TEST(PolicyPayloadReader, OptionalAndDefaultedMembers) {
  Probe probe = must_read<Probe>(R"({"name":"a","count":1})");
  EXPECT_EQ(probe.note, std::nullopt);
  EXPECT_EQ(probe.extra, std::nullopt);
  probe = must_read<Probe>(R"({"name":"a","note":null,"count":1,"extra":null})");
  EXPECT_EQ(probe.note, std::nullopt);
  probe = must_read<Probe>(R"(["a","n",1,["t","w"]])");
  EXPECT_EQ(probe.note, "n");
  EXPECT_EQ(probe.extra, (Scope{"t", "w"}));
  EXPECT_TRUE(reads<Probe>(R"(["a",null,1])"));  // defaulted tail left out
  EXPECT_TRUE(reads<Probe>(R"(["a",null,1,null])"));
  for (const char* refused : {
           R"(["a",1])",                                        // optional element must stand
           R"(["a",null])",                                     // required element missing
           R"(["a",null,1,null,2])",                            // too many
           R"(["a",null,1,])",                                  // trailing comma
           R"({"name":"a","note":null,"note":"x","count":1})",  // repeated after null
           R"({"name":"a","count":1,"extra":null,"extra":null})",
           R"({"note":"x","count":1})",  // required missing
           R"({"name":"a","count":1,"other":{"anything":[1,2]}})",
       })
    EXPECT_FALSE(reads<Probe>(refused)) << refused;
}

TEST(PolicyPayloadReader, WhitespaceIsSpaceTabLineFeedAndCarriageReturnOnly) {
  EXPECT_TRUE(reads<Scope>(" \t\r\n{ \"tenant_id\" :\t\"t\" ,\n\"workspace_id\"\r:\"w\" } \n"));
  EXPECT_TRUE(reads<Scope>("\n[ \"t\" ,\t\"w\" ]\r\n"));
  // Form feed, no-break space (C2 A0) and byte order mark (EF BB BF) are not skipped as
  // whitespace; the last two inputs leave text behind a complete record.
  for (const std::string& refused : {
           std::string("\f{\"tenant_id\":\"t\",\"workspace_id\":\"w\"}"),
           std::string("{\"tenant_id\":\"t\",\f\"workspace_id\":\"w\"}"),
           std::string("{\"tenant_id\":\"t\",\"workspace_id\":\"w\"}\xC2\xA0"),
           std::string("\xC2\xA0[\"t\",\"w\"]"),
           std::string("\xEF\xBB\xBF[\"t\",\"w\"]"),
           std::string("[\"t\",\xEF\xBB\xBF\"w\"]"),
           std::string("[\"t\",\"w\"] x"),
           std::string("[\"t\",\"w\"] [\"t\",\"w\"]"),
       })
    EXPECT_FALSE(reads<Scope>(refused)) << refused;
}

TEST(PolicyPayloadReader, NestingAllowsOneHundredTwentySevenOpenValues) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(reads<AnyValue>(nested(127)));
  EXPECT_FALSE(reads<AnyValue>(nested(128)));
  EXPECT_FALSE(reads<AnyValue>(nested(5000)));
  // The allowance is shared by every reader of one payload: an authority and
  // its target already hold two levels.
  std::string authority = testing::read_fixture("authority.json");
  const std::string target_end = "\"classification\":\"internal\"";
  const auto with_deep_member = [&](int depth) {
    std::string text = authority;
    // Placed inside the target object, the deep member starts two levels down: 125 + 2 = 127 is
    // allowed, 126 + 2 = 128 is not.
    text.insert(text.find(target_end), "\"deep\":" + nested(depth) + ",");
    return text;
  };
  // Both reads fail, so the message tells the cases apart: within the allowance the target's form
  // is at fault, while beyond it the depth error surfaces and is not turned into a mismatch.
  Result<Authority> within = read_payload_record<Authority>(with_deep_member(125));
  ASSERT_FALSE(within.has_value());  // an unknown member: both target forms refuse it
  EXPECT_EQ(within.error().message,
            "data did not match any variant of untagged enum AuthorityTarget");
  Result<Authority> beyond = read_payload_record<Authority>(with_deep_member(126));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message, "nesting too deep");
}

TEST(PolicyPayloadReader, BufferedAndDirectReadingAcceptTheSameTargets) {
  const std::string scope = R"({"tenant_id":"t","workspace_id":"w"})";
  const std::string target =
      R"({"scope":)" + scope +
      R"(,"revision_id":"r","asset_id":"a","endpoint":"e","accepted":true,"classification":"c"})";
  const std::string local =
      R"({"schema_version":1,"kind":"k","scope":)" + scope +
      R"(,"binding_id":"b","generation":2,"actor_id":"a","device_id":"d","session_id":"s","classification":"c"})";
  // Changes the first match only. The from text must occur: otherwise find gives npos and replace
  // throws out_of_range.
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // Positions count: the checks after the loop pick entries 0 to 3 and 16, so new inputs belong at
  // the end.
  const std::vector<std::string> inputs = {
      target,
      local,
      R"([["t","w"],"r","a","e",false,"c"])",
      R"([1,"k",["t","w"],"b",2,"a","d","s","c"])",
      R"([["t","w"],"r","a","e",false,"c","x"])",
      R"([1,"k",["t","w"],"b",2,"a","d","s"])",
      R"([["t","w"],"r","a","e",false])",
      replace(target, "true", "1"),
      replace(target, "true", "\"true\""),
      replace(target, scope, R"(["t","w"])"),
      replace(target, scope, R"(["t"])"),
      replace(target, scope, R"(["t","w","x"])"),
      replace(target, scope, R"({"tenant_id":"t"})"),
      replace(target, "\"c\"}", "\"c\",\"schema_version\":1}"),
      replace(target, "\"c\"}", "\"c\",\"classification\":\"c\"}"),
      replace(target, "revision_id", "revision\\u005fid"),
      replace(local, "\"generation\":2", "\"generation\":18446744073709551615"),
      replace(local, "\"generation\":2", "\"generation\":18446744073709551616"),
      replace(local, "\"generation\":2", "\"generation\":-1"),
      replace(local, "\"generation\":2", "\"generation\":2.0"),
      replace(local, "\"generation\":2", "\"generation\":-0"),
      replace(local, "\"schema_version\":1", "\"schema_version\":4294967295"),
      replace(local, "\"schema_version\":1", "\"schema_version\":4294967296"),
      replace(local, "\"kind\":\"k\"", "\"kind\":null"),
      "null",
      "\"target\"",
      "5",
      "true",
      "{}",
      "[]",
  };
  for (const std::string& input : inputs) {
    // Agreement also holds when both routes refuse, and says nothing about which form was chosen;
    // the checks after the loop cover that for five entries.
    const bool direct = reads<boundary::Target>(input) || reads<LocalTarget>(input);
    const bool buffered = reads<AuthorityTarget>(input);
    EXPECT_EQ(direct, buffered) << input;
  }
  EXPECT_TRUE(std::holds_alternative<boundary::Target>(must_read<AuthorityTarget>(inputs[0])));
  EXPECT_TRUE(std::holds_alternative<LocalTarget>(must_read<AuthorityTarget>(inputs[1])));
  EXPECT_TRUE(std::holds_alternative<boundary::Target>(must_read<AuthorityTarget>(inputs[2])));
  EXPECT_TRUE(std::holds_alternative<LocalTarget>(must_read<AuthorityTarget>(inputs[3])));
  EXPECT_EQ(std::get<LocalTarget>(must_read<AuthorityTarget>(inputs[16])).generation, UINT64_MAX);
}

TEST(PolicyPayloadReader, TargetSyntaxFailuresAreTheirOwn) {
  const auto failure = [](std::string_view text) {
    Result<AuthorityTarget> read = read_payload_record<AuthorityTarget>(text);
    return read ? std::string("read") : read.error().message;
  };
  const std::string mismatch(kAuthorityTargetMismatch);
  // Well-formed JSON that fits neither form gives the mismatch. Broken JSON has to report its own
  // error, even when the break lies inside an unknown member's value.
  EXPECT_EQ(failure("{}"), mismatch);
  EXPECT_EQ(failure("null"), mismatch);
  EXPECT_NE(failure(R"({"scope":"unterminated)"), mismatch);
  EXPECT_NE(failure(R"({"scope" ["t","w"]})"), mismatch);
  EXPECT_NE(failure(R"({"unknown":[1,}]})"), mismatch);
  EXPECT_NE(failure(R"({"unknown":tru})"), mismatch);
}

TEST(PolicyPayloadReader, BufferedValueKinds) {
  PayloadReader in(R"([ "plain", "esc\u0041", 18446744073709551615, -9223372036854775808, -0,
                        1.5, 18446744073709551616, true, null, {"k":1,"k":2} ])");
  const BufferedValue value = read_buffered_value(in).value();
  ASSERT_EQ(value.kind, BufferedValue::Kind::sequence);
  ASSERT_EQ(value.elements.size(), 10u);
  const auto& e = value.elements;
  EXPECT_FALSE(e[0].text_owned);
  EXPECT_EQ(e[0].text(), "plain");
  EXPECT_TRUE(e[1].text_owned);
  EXPECT_EQ(e[1].text(), "escA");
  EXPECT_EQ(e[2].kind, BufferedValue::Kind::unsigned_integer);
  EXPECT_EQ(e[3].kind, BufferedValue::Kind::signed_integer);
  EXPECT_EQ(e[3].signed_value, INT64_MIN);
  // Three numbers become floating: -0, whose sign an integer would lose, 1.5, and
  // 18446744073709551616, one above the unsigned range. A buffered generation written as the first
  // or last is therefore no unsigned integer, just as read_u64 refuses both directly.
  EXPECT_EQ(e[4].kind, BufferedValue::Kind::floating);
  EXPECT_EQ(e[5].kind, BufferedValue::Kind::floating);
  EXPECT_EQ(e[6].kind, BufferedValue::Kind::floating);
  EXPECT_EQ(e[7].kind, BufferedValue::Kind::boolean);
  EXPECT_EQ(e[8].kind, BufferedValue::Kind::unit);
  // Merging the pairs would hide the repeat, and a buffered target with classification given twice
  // could then pass where direct reading refuses it.
  EXPECT_EQ(e[9].members.size(), 2u);  // a repeated key stays a further pair
}

}  // namespace payload_reader_test
}  // namespace
}  // namespace tessaline::policy
