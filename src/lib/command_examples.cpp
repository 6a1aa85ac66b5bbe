#include "src/lib/command_examples.h"

#include <algorithm>
#include <set>
#include <utility>

#include "platform/shell/request_dialogs.h"

namespace tessaline::lib {
namespace {

constexpr std::string_view kOpen = "${";

// Each "${name}" of one string, in order.
void collect_in_text(const std::string& text, std::vector<std::string>& names) {
  for (std::size_t open = text.find(kOpen); open != std::string::npos;
       open = text.find(kOpen, open + 1)) {
    const std::size_t close = text.find('}', open + kOpen.size());
    if (close == std::string::npos) return;
    names.push_back(text.substr(open + kOpen.size(), close - open - kOpen.size()));
  }
}

void collect(const Json& value, std::vector<std::string>& names) {
  if (value.is_string()) {
    collect_in_text(value.get_ref<const std::string&>(), names);
  } else if (value.is_structured()) {
    for (const Json& member : value) collect(member, names);
  }
}

Result<Json> fill_text(const std::string& text, const std::map<std::string, Json>& values) {
  std::vector<std::string> names;
  collect_in_text(text, names);
  if (names.empty()) return Json(text);
  const auto value_of = [&](const std::string& name) -> Result<const Json*> {
    const auto found = values.find(name);
    if (found == values.end()) return fail("Placeholder ${" + name + "} has no value yet.");
    return &found->second;
  };
  // The whole string is the placeholder: the value itself, of any type.
  if (names.size() == 1 && text == std::string(kOpen) + names.front() + "}")
    return *TRY(value_of(names.front()));
  std::string out = text;
  for (const std::string& name : names) {
    const Json* value = TRY(value_of(name));
    const std::string placeholder = std::string(kOpen) + name + "}";
    const std::string replacement = value->is_string() ? value->get<std::string>() : value->dump();
    out.replace(out.find(placeholder), placeholder.size(), replacement);
  }
  return Json(std::move(out));
}

// The member a JSON pointer names; none for a malformed pointer or a
// missing member (the library reports both by exception).
std::optional<Json> value_at(const Json& value, const std::string& pointer) {
  try {
    const Json::json_pointer parsed(pointer);
    if (!value.contains(parsed)) return std::nullopt;
    return value.at(parsed);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

Result<void> check_against_table(const CommandExamples& examples, const CommandTable& table) {
  std::set<std::string_view> commands;
  for (const CommandEntry& entry : table) commands.insert(entry.name);
  std::set<std::string> with_step;
  std::set<std::string> step_names;
  std::set<std::string> filled;                               // placeholders whose step has run
  std::map<std::string, std::vector<std::string>> filled_by;  // step name -> its placeholders
  std::set<std::string> declared;
  for (const ExamplePlaceholder& placeholder : examples.placeholders) {
    if (!declared.insert(placeholder.name).second)
      return fail("Placeholder ${" + placeholder.name + "} is declared twice.");
    if (placeholder.given) {
      if (!placeholder.step.empty() || !placeholder.pointer.empty())
        return fail("Placeholder ${" + placeholder.name + "} is given but names a step.");
      filled.insert(placeholder.name);
      continue;
    }
    filled_by[placeholder.step].push_back(placeholder.name);
  }
  for (const ExampleStep& step : examples.steps) {
    if (!commands.contains(step.command))
      return fail("The example command " + step.command + " is not in the command table.");
    if (!step.args.is_object())
      return fail("The example of " + step.command + " has no argument object.");
    if (step.no_record && (!step.error || step.error->find("(404)") == std::string::npos))
      return fail("The example of " + step.command + " names a missing record but no 404.");
    if (step.opens.has_value() != !step.dialogs.empty())
      return fail("The example of " + step.command + " names dialogs without their answers.");
    if (step.opens && step.not_sent)
      return fail("The example of " + step.command + " opens dialogs but is not sent.");
    for (const Json& answer : step.dialogs) {
      if (!shell::read_dialog_answer(answer.dump()))
        return fail("The example of " + step.command + " has an invalid dialog answer.");
    }
    with_step.insert(step.command);
    for (const std::string& name : placeholders_in(Json::array({step.args, Json(step.dialogs)}))) {
      if (!declared.contains(name)) return fail("Placeholder ${" + name + "} is not declared.");
      if (!filled.contains(name))
        return fail("Placeholder ${" + name + "} is used by " + step.command +
                    " before its step has answered.");
    }
    if (!step.name) continue;
    if (!step_names.insert(*step.name).second)
      return fail("The example step " + *step.name + " is named twice.");
    if (step.not_sent && filled_by.contains(*step.name))
      return fail("The example step " + *step.name + " fills placeholders but is not sent.");
    for (const std::string& name : filled_by[*step.name]) filled.insert(name);
  }
  for (const ExamplePlaceholder& placeholder : examples.placeholders) {
    if (!placeholder.given && !step_names.contains(placeholder.step))
      return fail("Placeholder ${" + placeholder.name + "} names no example step.");
  }
  for (const CommandEntry& entry : table) {
    if (!with_step.contains(std::string(entry.name)))
      return fail("The command " + std::string(entry.name) + " has no example.");
  }
  return {};
}

}  // namespace

Result<CommandExamples> read_command_examples(std::string_view text, const CommandTable& table) {
  CommandExamples examples = TRY(records::read_json_text<CommandExamples>(text));
  TRY(check_against_table(examples, table));
  return examples;
}

std::vector<std::string> placeholders_in(const Json& args) {
  std::vector<std::string> all;
  collect(args, all);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::string& name : all)
    if (seen.insert(name).second) names.push_back(std::move(name));
  return names;
}

Result<Json> placeholder_value(const ExamplePlaceholder& placeholder, const Json& answer) {
  const std::string missing =
      "Placeholder ${" + placeholder.name + "} is not in its step's answer.";
  std::optional<Json> value = value_at(answer, placeholder.pointer);
  if (!value) return fail(missing);
  if (placeholder.matching) {
    const Json& wanted = *placeholder.matching;
    if (!value->is_array() || !wanted.is_object() || !placeholder.member) return fail(missing);
    const auto has_every_member = [&](const Json& element) {
      if (!element.is_object()) return false;
      for (const auto& [key, expected] : wanted.items())
        if (!element.contains(key) || element[key] != expected) return false;
      return true;
    };
    const auto found = std::find_if(value->begin(), value->end(), has_every_member);
    if (found == value->end() || !found->contains(*placeholder.member)) return fail(missing);
    value = (*found)[*placeholder.member];
  }
  if (!placeholder.in_body) return std::move(*value);
  if (!value->is_string()) return fail(missing);
  const Json body = Json::parse(value->get<std::string>(), nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return fail(missing);
  value = value_at(body, *placeholder.in_body);
  if (!value) return fail(missing);
  return std::move(*value);
}

Result<Json> fill_placeholders(const Json& args, const std::map<std::string, Json>& values) {
  if (args.is_string()) return fill_text(args.get_ref<const std::string&>(), values);
  if (args.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : args.items())
      out[key] = TRY(fill_placeholders(member, values));
    return out;
  }
  if (args.is_array()) {
    Json out = Json::array();
    for (const Json& member : args) out.push_back(TRY(fill_placeholders(member, values)));
    return out;
  }
  return args;
}

Json example_request_line(int id, std::string_view command, const Json& args) {
  Json line = Json::object();
  line["id"] = id;
  line["window"] = "main";
  line["cmd"] = command;
  line["args"] = args;
  return line;
}

Json example_dialog_line(int request_id, std::size_t index, const Json& answer) {
  Json line = Json::object();
  line["id"] = "dialog-" + std::to_string(request_id) + "-" + std::to_string(index + 1);
  line["request"] = request_id;
  line["dialog"] = answer;
  return line;
}

}  // namespace tessaline::lib
