// The terminal control, capture and storage actions and the terminal size,
// read as the front end sends them. Expected texts come from the serde
// oracle fixture (tests/records/fixtures/argument_errors.tsv, written by
// scripts/serde-fixtures); the edge cases below quote the texts the front
// end depends on, read through the command table inside the shell's
// invalid-argument wrapper.
#include "src/terminal/session/control_args.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/terminal/recording/capture_args.h"
#include "tests/support/argument_fixture.h"
#include "tests/support/command_table.h"

namespace tessaline::terminal {
namespace {
namespace control_args_test {

using records::read_json_value;
using test_support::argument_outcome;

// The argument through the command table: the texts the front end gets.
Result<Json> through(std::string_view command, std::string_view key, const Json& value) {
  // Errors read this way start with the wrapper's prefix, which names the key and the command.
  // Reading a record directly skips that prefix, so tests that compare whole messages come through
  // here.
  return test_support::read_through_table(command, key, value);
}

// Each fixture type through its record's own table (the command table's
// wrapper around the same texts is tested with the table).
const test_support::ArgumentReaders& arg_readers() {
  // Built on the first call and shared by reference afterwards. The names on the left select the
  // reader for a fixture row's type, so they have to match the names used there.
  static const test_support::ArgumentReaders readers = {
      {"Control", [](const Json& v) { return argument_outcome(read_json_value<Control>(v), ""); }},
      {"CaptureAction",
       [](const Json& v) { return argument_outcome(read_json_value<CaptureAction>(v), ""); }},
      {"StorageAction",
       [](const Json& v) { return argument_outcome(read_json_value<StorageAction>(v), ""); }},
      {"Dimensions",
       [](const Json& v) { return argument_outcome(read_json_value<Dimensions>(v), ""); }},
  };
  return readers;
}

TEST(ArgDecode, ActionArgumentsMatchSerdeFixtureVerbatim) {
  // The returned number must exceed 100, so a fixture that came out empty or badly shortened could
  // not pass unnoticed.
  EXPECT_GT(test_support::expect_argument_fixture(arg_readers()), 100);
}

// One JSON input and the error it must produce. The size test stores only the part after the
// wrapper's prefix and adds the prefix when it compares.
struct WrappedCase {
  const char* input;
  const char* expected;  // the whole text the front end receives
};

// A control comes either as an object with a "kind" member or as an array whose first element is
// the kind. Lengths in the messages count only what follows the kind, so ["ack",5] is reported as
// length 1 and ["ack",5,100,7] as length 3. Too few and too many elements have different texts. A
// numeric kind is refused, and no integer is taken as a variant's position.
TEST(TaggedAction, ControlDecodeTextsInsideTheWrapper) {
  const WrappedCase cases[] = {
      {R"({"kind":"detach","force":true})",
       "invalid args `control` for command `terminal_control`: unknown field `force`, there are "
       "no fields"},
      {R"(["ack",5])",
       "invalid args `control` for command `terminal_control`: invalid length 1, expected struct "
       "variant Control::Ack with 2 elements"},
      {R"(["ack",5,100,7])",
       "invalid args `control` for command `terminal_control`: invalid length 3, expected 2 "
       "elements in sequence"},
      {R"(["detach",1])",
       "invalid args `control` for command `terminal_control`: invalid length 1, expected 0 "
       "elements in sequence"},
      {R"({"kind":"Write"})",
       "invalid args `control` for command `terminal_control`: unknown variant `Write`, expected "
       "one of `write`, `resize`, `ack`, `detach`, `close`, `inspect`"},
      // The tag is judged before any field is read.
      {R"({"bytes":true,"zz":1,"kind":"Write"})",
       "invalid args `control` for command `terminal_control`: unknown variant `Write`, expected "
       "one of `write`, `resize`, `ack`, `detach`, `close`, `inspect`"},
      {"{}", "invalid args `control` for command `terminal_control`: missing field `kind`"},
      {"[]", "invalid args `control` for command `terminal_control`: missing field `kind`"},
      {R"({"kind":3})",
       "invalid args `control` for command `terminal_control`: invalid type: integer `3`, "
       "expected variant identifier"},
      {R"({"kind":1})",
       "invalid args `control` for command `terminal_control`: invalid type: integer `1`, "
       "expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto read = through("terminal_control", "control", Json::parse(c.input));
    // Stops here on an unexpected success, because the next line needs an error to look at.
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().message, c.expected) << c.input;
  }
}

TEST(TaggedAction, StorageAndCaptureDecodeTextsInsideTheWrapper) {
  const std::string storage = "invalid args `action` for command `terminal_recording_storage`: ";
  // Both fields are absent, and the first declared one is the one reported.
  auto hold = through("terminal_recording_storage", "action", Json::parse(R"({"kind":"hold"})"));
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().message, storage + "missing field `recording_id`");
  // The needed recording_id is missing here as well, but the unknown member wins: it is met while
  // members are being read, whereas a missing field is known only once they are all through.
  auto misnamed = through("terminal_recording_storage", "action",
                          Json::parse(R"({"kind":"hold","recording":"r","held":true})"));
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().message,
            storage + "unknown field `recording`, expected `recording_id` or `held`");

  // A bare number is neither an object nor an array, so there is no kind to look for, and the
  // message names the enum as a whole.
  auto whole = through("terminal_capture", "action", Json(5));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message,
            "invalid args `action` for command `terminal_capture`: invalid type: integer `5`, "
            "expected internally tagged enum CaptureAction");
}

TEST(TaggedAction, KindMayStandAnywhereAndBothFormsAgree) {
  // The kind is written last here, so the reader has to find it before it can know which fields
  // belong to the variant.
  const auto object =
      read_json_value<Control>(Json::parse(R"({"sequence":5,"end_offset":100,"kind":"ack"})"));
  // The array form carries no names, so the values must follow the declared order: sequence 5,
  // then end offset 100.
  const auto array = read_json_value<Control>(Json::parse(R"(["ack",5,100])"));
  // Both reads must have succeeded before either result is dereferenced below.
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, Control(ControlAck{5, 100}));
  EXPECT_EQ(*array, *object);

  const auto detach_object = read_json_value<Control>(Json::parse(R"({"kind":"detach"})"));
  // A variant without fields is an array of just its kind.
  const auto detach_array = read_json_value<Control>(Json::parse(R"(["detach"])"));
  ASSERT_TRUE(detach_object && detach_array);
  EXPECT_EQ(*detach_object, Control(ControlDetach{}));
  EXPECT_EQ(*detach_array, *detach_object);
}

TEST(TaggedAction, WrapperNamesTheCommandAndKey) {
  // An empty object fails at the first thing each type needs: the kind for a control, the column
  // count for a size. That leaves the key and command in the prefix as the point of comparison.
  auto read = through("terminal_control", "control", Json::object());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "invalid args `control` for command `terminal_control`: missing field `kind`");
  // The same record under another key of another command names that one.
  auto size = through("terminal_start", "size", Json::object());
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message,
            "invalid args `size` for command `terminal_start`: missing field `cols`");
}

// Variants without fields: one stray member stops reading; none is read.
TEST(ControlActions, FieldlessVariantsRefuseAnyMember) {
  // The kinds belong to three different record types. Each function hides the type and answers
  // only whether the read succeeded, so one loop can treat them all alike.
  const std::vector<std::pair<std::string, std::function<bool(const Json&)>>> kinds = {
      {"detach", [](const Json& v) { return read_json_value<Control>(v).has_value(); }},
      {"close", [](const Json& v) { return read_json_value<Control>(v).has_value(); }},
      {"inspect", [](const Json& v) { return read_json_value<Control>(v).has_value(); }},
      {"pause", [](const Json& v) { return read_json_value<CaptureAction>(v).has_value(); }},
      {"resume", [](const Json& v) { return read_json_value<CaptureAction>(v).has_value(); }},
      {"stop", [](const Json& v) { return read_json_value<CaptureAction>(v).has_value(); }},
      {"read", [](const Json& v) { return read_json_value<StorageAction>(v).has_value(); }},
      {"cleanup", [](const Json& v) { return read_json_value<StorageAction>(v).has_value(); }},
  };
  for (const auto& [kind, reads] : kinds) {
    // The bare kind must be accepted first; otherwise the two refusals below could come from a
    // misspelled kind and not from the extra member.
    EXPECT_TRUE(reads(Json{{"kind", kind}})) << kind;
    EXPECT_FALSE(reads(Json{{"kind", kind}, {"force", true}})) << kind;
    // The array form has to refuse an extra element just as the object form refuses an extra
    // member.
    EXPECT_FALSE(reads(Json::array({kind, 1}))) << kind;
  }
  auto stray = through("terminal_capture", "action", Json{{"kind", "pause"}, {"force", true}});
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().message,
            "invalid args `action` for command `terminal_capture`: unknown field `force`, there "
            "are no fields");
}

// Decoding judges shape and type only. An empty write, a size of 5 by 2, a refused consent and an
// empty recording id are all read without complaint, so code that uses these values cannot take
// them as already checked for meaning.
TEST(ControlActions, ValuesAreReadWithoutTheSessionsLimits) {
  EXPECT_EQ(*read_json_value<Control>(Json::parse(R"({"kind":"write","bytes":[]})")),
            Control(ControlWrite{}));
  EXPECT_EQ(
      *read_json_value<Control>(Json::parse(R"({"kind":"resize","size":{"cols":5,"rows":2}})")),
      Control(ControlResize{Dimensions{5, 2}}));
  EXPECT_EQ(*read_json_value<CaptureAction>(Json::parse(R"({"kind":"start","consent":false})")),
            CaptureAction(CaptureStart{false}));
  EXPECT_EQ(*read_json_value<StorageAction>(
                Json::parse(R"({"kind":"hold","recording_id":"","held":true})")),
            StorageAction(StorageHold{"", true}));
  // The nested policy is itself given in array form, and its four zeros equal a default-built
  // policy.
  EXPECT_EQ(*read_json_value<StorageAction>(Json::parse(R"(["policy",[0,0,0,0]])")),
            StorageAction(StorageSetPolicy{}));

  // A large write is not bounded here; the session judges its length.
  Json many = Json::array();
  // The remainder keeps each number between 0 and 255, a valid byte, so the length is the only
  // unusual thing about this write.
  for (int i = 0; i < 70'000; ++i) many.push_back(i % 256);
  auto large = read_json_value<Control>(Json{{"kind", "write"}, {"bytes", many}});
  ASSERT_TRUE(large);
  EXPECT_EQ(std::get<ControlWrite>(*large).bytes.size(), 70'000u);
}

TEST(ControlActions, TerminalSizeObject) {
  const std::string wrapper = "invalid args `size` for command `terminal_start`: ";
  // A u16 ends at 65,535, so 70000 and -120 are integers with a bad value, while 120.0 is the
  // wrong type even though it is a whole number. The unknown member is reported both after and
  // before the known ones, and arrays must have exactly two elements.
  const WrappedCase cases[] = {
      {"{}", "missing field `cols`"},
      {R"({"cols":80})", "missing field `rows`"},
      {R"({"cols":80,"rows":24,"depth":1})", "unknown field `depth`, expected `cols` or `rows`"},
      {R"({"depth":1,"rows":24,"cols":80})", "unknown field `depth`, expected `cols` or `rows`"},
      {R"({"cols":70000,"rows":24})", "invalid value: integer `70000`, expected u16"},
      {R"({"cols":1.5,"rows":24})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"cols":120.0,"rows":40})", "invalid type: floating point `120.0`, expected u16"},
      {R"({"cols":-120,"rows":40})", "invalid value: integer `-120`, expected u16"},
      {"[120]", "invalid length 1, expected struct Dimensions with 2 elements"},
      {"[120,40,1]", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto read = through("terminal_start", "size", Json::parse(c.input));
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().message, wrapper + c.expected) << c.input;
  }
  // Members are matched by name, so giving rows first still yields 5 columns and 2 rows. The array
  // below is matched by position, columns first.
  EXPECT_EQ(*read_json_value<Dimensions>(Json::parse(R"({"rows":2,"cols":5})")),
            (Dimensions{5, 2}));
  EXPECT_EQ(*read_json_value<Dimensions>(Json::parse("[80,24]")), (Dimensions{80, 24}));
}

}  // namespace control_args_test
}  // namespace
}  // namespace tessaline::terminal
