// The command examples: one ordered walk through the commands against the
// loopback development peer, signed in with its development account, kept
// in tools/command_reference/examples.json. Each step names a command, its
// argument object and what it answers there (ok, or the sentence that ends
// its journey on this platform); a step that cannot be sent may say why and
// stay documented only. Values an earlier answer gives
// (a device or session id, an attachment id, a review ticket) appear in the
// arguments as named placeholders "${name}", each filled from one earlier
// step's answer at a JSON pointer: a string that is exactly a placeholder
// stands for the value itself (an object, for a ticket), a placeholder
// inside a longer string for its text. A placeholder may instead be given
// by the reader (a directory of theirs for the files the dialogs save, a
// private token file of theirs for a dialog to open). A
// step that opens dialogs names the answers it is sent with, each given to
// the runner as a dialog line before the step's own line.
//
// The command reference shows each command's examples; the examples test
// sends them in order through the headless runner.
//
// Plain data and pure functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/lib/command_table.h"
#include "src/records/record_reader.h"

namespace tessaline::lib {

// "${name}": the value at `pointer` in the answer of the step named `step`.
struct ExamplePlaceholder {
  std::string name;
  std::string step;     // empty for a given placeholder
  std::string pointer;  // a JSON pointer into the answer's value
  std::string rule;     // where the value comes from, for the reader
  // The reader gives the value (the rule says what it is); no step fills it.
  bool given = false;
  // A JSON pointer into the JSON text found at `pointer`: the hosted API's
  // answers through "desktop_api_request" carry their body as text.
  std::optional<std::string> in_body;
  // The value there is a list: the first element that has every member of
  // `matching` (an object), and of it the member named `member`.
  std::optional<Json> matching;
  std::optional<std::string> member;
};

struct ExampleStep {
  std::string command;
  Json args;
  std::optional<std::string> name;      // what placeholders call the step
  std::optional<std::string> error;     // the sentence it answers; none: ok
  std::optional<std::string> not_sent;  // why it is documented and not sent
  // The dialogs the step opens, for the reader ("a save dialog for the
  // package"), and the answers they take, in order: {"save": path},
  // {"open": path} or {"confirm": bool}, as the runner's dialog lines give
  // them. Each answer must be taken by a dialog of the step.
  std::optional<std::string> opens;
  std::vector<Json> dialogs;
  // Why the service can hold no record for the step on this platform (it
  // would come from a step that ends here first), so that its answer is
  // the service's 404 for it: the only 404 an example may meet.
  std::optional<std::string> no_record;
  // Text the terminal's output shows before the next step is sent (output
  // arrives on the channel after the answer).
  std::optional<std::string> output;
};

struct CommandExamples {
  std::vector<ExamplePlaceholder> placeholders;
  std::vector<ExampleStep> steps;
};

constexpr auto describe_record(records::RecordTag<ExamplePlaceholder>) {
  using records::field;
  using P = ExamplePlaceholder;
  return records::record<P>(
      "ExamplePlaceholder", field("name", &P::name), records::defaulted("step", &P::step),
      records::defaulted("pointer", &P::pointer), field("rule", &P::rule),
      records::defaulted("given", &P::given), records::defaulted("in_body", &P::in_body),
      records::defaulted("matching", &P::matching), records::defaulted("member", &P::member));
}

constexpr auto describe_record(records::RecordTag<ExampleStep>) {
  using records::defaulted;
  using records::field;
  using S = ExampleStep;
  return records::record<S>("ExampleStep", field("command", &S::command), field("args", &S::args),
                            defaulted("name", &S::name), defaulted("error", &S::error),
                            defaulted("not_sent", &S::not_sent),
                            defaulted("no_record", &S::no_record), defaulted("output", &S::output),
                            defaulted("opens", &S::opens), defaulted("dialogs", &S::dialogs));
}

constexpr auto describe_record(records::RecordTag<CommandExamples>) {
  using records::field;
  return records::record<CommandExamples>("CommandExamples",
                                          field("placeholders", &CommandExamples::placeholders),
                                          field("steps", &CommandExamples::steps));
}

// The examples file's text, read and checked against the table: every
// command of the table has a step, every step's command is in the table,
// every placeholder is filled by a step before the first step that uses
// it, and names are unique. The first broken rule is the answer.
[[nodiscard]] Result<CommandExamples> read_command_examples(std::string_view text,
                                                            const CommandTable& table);

// The placeholder names `args` uses, in order of first use.
std::vector<std::string> placeholders_in(const Json& args);

// A placeholder's value in the answer value of its step; "Placeholder
// ${name} is not in its step's answer." when the answer lacks it.
[[nodiscard]] Result<Json> placeholder_value(const ExamplePlaceholder& placeholder,
                                             const Json& answer);

// `args` with every placeholder replaced by its value in `values`; a
// placeholder without one is refused.
[[nodiscard]] Result<Json> fill_placeholders(const Json& args,
                                             const std::map<std::string, Json>& values);

// The request line of the headless runner for a step (with its
// placeholders as they are, or filled).
Json example_request_line(int id, std::string_view command, const Json& args);

// The runner's line giving the `index`th (from 0) dialog answer of the step
// sent as request `request_id`; its own id is "dialog-<request>-<index+1>",
// which no request line uses.
Json example_dialog_line(int request_id, std::size_t index, const Json& answer);

}  // namespace tessaline::lib
