// The command examples file's rules, against a table of two commands, and
// the placeholders filled from earlier answers.
#include "src/lib/command_examples.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/result_message.h"

namespace tessaline::lib {
namespace command_examples_test {

using ::tessaline::test_support::message;

// Tests how a file of example calls is checked and how its placeholders get their values.
// read_command_examples holds the file against a command table, here one with two entries that
// have nothing but names set. A placeholder then goes through two steps: placeholder_value takes
// its value out of an earlier step's answer, and fill_placeholders puts such values into the
// arguments of a later step. Results are mostly compared as text, either through message, which
// gives ok or the error, or as dumped JSON.
CommandTable two_commands() {
  CommandTable table(2);
  table[0].name = "first";
  table[1].name = "second";
  return table;
}

// Both commands need a step, so every row but the one about a missing step has one for each;
// otherwise that error could hide the rule under test. Steps count in file order: in the first row
// step one answers before second uses ${id}, while a placeholder filled by step two cannot be used
// by the command that comes before it.
TEST(CommandExamples, TheFileKeepsEveryRule) {
  const struct {
    const char* name;
    const char* text;
    // Either ok, the exact error sentence, or nothing where any refusal will do.
    const char* answer;
  } rows[] = {
      {"both commands, the second filled from the first",
       R"({"placeholders":[{"name":"id","step":"one","pointer":"/id","rule":"r"}],
           "steps":[{"command":"first","args":{},"name":"one"},
                    {"command":"second","args":{"id":"${id}"},"error":"No."}]})",
       "ok"},
      {"a command without a step", R"({"placeholders":[],"steps":[{"command":"first","args":{}}]})",
       "The command second has no example."},
      {"a command not in the table",
       R"({"placeholders":[],"steps":[{"command":"first","args":{}},
           {"command":"second","args":{}},{"command":"third","args":{}}]})",
       "The example command third is not in the command table."},
      {"arguments that are no object",
       R"({"placeholders":[],"steps":[{"command":"first","args":[]},
           {"command":"second","args":{}}]})",
       "The example of first has no argument object."},
      {"a placeholder used before its step",
       R"({"placeholders":[{"name":"id","step":"two","pointer":"/id","rule":"r"}],
           "steps":[{"command":"first","args":{"id":"${id}"}},
                    {"command":"second","args":{},"name":"two"}]})",
       "Placeholder ${id} is used by first before its step has answered."},
      {"a placeholder nobody declared",
       R"({"placeholders":[],"steps":[{"command":"first","args":{"a":"x ${id} y"}},
           {"command":"second","args":{}}]})",
       "Placeholder ${id} is not declared."},
      {"a placeholder of a step that is not sent",
       R"({"placeholders":[{"name":"id","step":"one","pointer":"/id","rule":"r"}],
           "steps":[{"command":"first","args":{},"name":"one","not_sent":"a dialog"},
                    {"command":"second","args":{}}]})",
       "The example step one fills placeholders but is not sent."},
      {"a placeholder the reader gives that names a step",
       R"({"placeholders":[{"name":"dir","step":"one","given":true,"rule":"r"}],
           "steps":[{"command":"first","args":{},"name":"one"},{"command":"second","args":{}}]})",
       "Placeholder ${dir} is given but names a step."},
      {"dialogs named without their answers",
       R"({"placeholders":[],"steps":[{"command":"first","args":{},"opens":"a save dialog"},
           {"command":"second","args":{}}]})",
       "The example of first names dialogs without their answers."},
      {"dialog answers without the dialogs they answer",
       R"({"placeholders":[],"steps":[{"command":"first","args":{},"dialogs":[{"confirm":true}]},
           {"command":"second","args":{}}]})",
       "The example of first names dialogs without their answers."},
      {"a dialog answer the runner would refuse",
       R"({"placeholders":[],"steps":[{"command":"first","args":{},"opens":"a save dialog",
           "dialogs":[{"save":"/a","open":"/b"}]},{"command":"second","args":{}}]})",
       "The example of first has an invalid dialog answer."},
      {"a dialog step that is also not sent",
       R"({"placeholders":[],"steps":[{"command":"first","args":{},"opens":"a save dialog",
           "dialogs":[{"save":"/a"}],"not_sent":"why"},{"command":"second","args":{}}]})",
       "The example of first opens dialogs but is not sent."},
      {"a given placeholder in a dialog answer",
       R"({"placeholders":[{"name":"dir","given":true,"rule":"r"}],
           "steps":[{"command":"first","args":{},"opens":"a save dialog",
                     "dialogs":[{"save":"${dir}/a"}]},{"command":"second","args":{}}]})",
       "ok"},
      {"a placeholder of no step",
       R"({"placeholders":[{"name":"id","step":"none","pointer":"/id","rule":"r"}],
           "steps":[{"command":"first","args":{}},{"command":"second","args":{}}]})",
       "Placeholder ${id} names no example step."},
      {"two steps of one name",
       R"({"placeholders":[],"steps":[{"command":"first","args":{},"name":"a"},
           {"command":"second","args":{},"name":"a"}]})",
       "The example step a is named twice."},
      {"an unknown member",
       R"({"placeholders":[],"steps":[{"command":"first","args":{},"expect":"ok"},
           {"command":"second","args":{}}]})",
       ""},
  };
  for (const auto& row : rows) {
    const std::string answer = message(read_command_examples(row.text, two_commands()));
    // A row without a sentence asks only that the file is refused, so the wording of that error is
    // left free.
    if (*row.answer == '\0') {
      EXPECT_NE(answer, "ok") << row.name;
    } else {
      EXPECT_EQ(answer, row.answer) << row.name;
    }
  }
}

TEST(CommandExamples, PlaceholdersAreTheValueAloneOrItsTextInsideAString) {
  // One value of each kind that matters: an object, a string and a number.
  const std::map<std::string, Json> values = {
      {"ticket", Json{{"review_id", "ab"}, {"generation", 1}}},
      {"session_id", "s-1"},
      {"count", 3}};
  // "${ticket}" is the whole string, so the object itself takes its place. In the path the
  // placeholders are part of a longer string, so their text goes in and the number 3 becomes a
  // character. "$ {x}" has a space after the dollar sign and is no placeholder.
  const Json args = Json::parse(
      R"({"ticket":"${ticket}","path":"/sessions/${session_id}/n/${count}",
          "list":["${session_id}",7,null],"plain":"$ {x}"})");
  const auto filled = fill_placeholders(args, values);
  ASSERT_TRUE(filled) << message(filled);
  // Comparing the dump also fixes the order of members, which stays as written, and shows that 7
  // and null pass through unchanged.
  EXPECT_EQ(filled->dump(),
            R"({"ticket":{"review_id":"ab","generation":1},"path":"/sessions/s-1/n/3",)"
            R"("list":["s-1",7,null],"plain":"$ {x}"})");
  // Names come in order of first use and once each: session_id is used in both path and list but
  // listed a single time.
  EXPECT_EQ(placeholders_in(args), (std::vector<std::string>{"ticket", "session_id", "count"}));
  // A placeholder without a value fails the whole call; it is not left standing in the arguments.
  EXPECT_EQ(message(fill_placeholders(Json::parse(R"({"a":"${later}"})"), values)),
            "Placeholder ${later} has no value yet.");
}

// A placeholder's value: at its pointer, then in a list by its members,
// then inside a JSON text such as a bridged body.
TEST(CommandExamples, PlaceholderValuesComeFromTheirStepsAnswer) {
  // The body is a string that itself holds JSON, so reaching its digest takes a second parse.
  const Json answer = Json::parse(
      R"({"id":"a-1","events":[{"kind":"output","event_index":2},{"kind":"snapshot","event_index":5}],
          "body":"{\"entry\":{\"digest\":\"d\"}}"})");
  // Gives the value as dumped JSON, or the error's message. A string therefore keeps its quotes,
  // "a-1" with them, while a number is bare.
  const auto value_of = [&](const char* placeholder) {
    auto read = records::read_json_text<ExamplePlaceholder>(placeholder);
    EXPECT_TRUE(read) << message(read);
    auto value = placeholder_value(*read, answer);
    return value ? value->dump() : value.error().message;
  };
  EXPECT_EQ(value_of(R"({"name":"n","step":"s","pointer":"/id","rule":"r"})"), R"("a-1")");
  // The pointer leads to a list, matching picks the element whose kind is snapshot, and member
  // reads a field of it: the second event, so 5 and not the 2 of the first.
  EXPECT_EQ(value_of(R"({"name":"n","step":"s","pointer":"/events","rule":"r",
                         "matching":{"kind":"snapshot"},"member":"event_index"})"),
            "5");
  // The pointer finds the text, and in_body is a second pointer applied to the JSON parsed from
  // it.
  EXPECT_EQ(value_of(R"({"name":"n","step":"s","pointer":"/body","rule":"r",
                         "in_body":"/entry/digest"})"),
            R"("d")");
  // Each way to miss gives an error: a member that is not there, a pointer without its leading
  // slash, a list with no element of kind end, and a body, a-1, that is not JSON. The placeholder
  // is called n in all of them, so one sentence fits every row.
  for (const char* missing :
       {R"({"name":"n","step":"s","pointer":"/nothing","rule":"r"})",
        R"({"name":"n","step":"s","pointer":"no slash","rule":"r"})",
        R"({"name":"n","step":"s","pointer":"/events","rule":"r","matching":{"kind":"end"},
            "member":"event_index"})",
        R"({"name":"n","step":"s","pointer":"/id","rule":"r","in_body":"/entry"})"}) {
    EXPECT_EQ(value_of(missing), "Placeholder ${n} is not in its step's answer.") << missing;
  }
}

}  // namespace command_examples_test
}  // namespace tessaline::lib
