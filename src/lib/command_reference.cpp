// g++ 12 reports a false overlap in std::string's concatenation once the
// record shapes below inline it (GCC bug 105329); the text built here is
// plain concatenation of owned strings.
#pragma GCC diagnostic ignored "-Wrestrict"

#include "src/lib/command_reference.h"

#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/records/tagged_enum.h"
#include "src/terminal/diagnosis/context_live_ipc.h"
#include "src/terminal/diagnosis/ipc_actions.h"
#include "src/terminal/personal/personal_ipc.h"
#include "src/terminal/screen/screen.h"
#include "src/terminal/screen/session_view.h"
#include "src/terminal/session/control_args.h"
#include "src/terminal/session/ipc.h"

namespace tessaline::lib {
namespace {

using terminal::ipc::AttachedEvent;
using terminal::ipc::Attachment;
using terminal::ipc::OutputEvent;
using terminal::ipc::StateEvent;

std::string code(std::string_view text) {
  return "`" + std::string(text) + "`";
}

std::string in_quotes(std::string_view sentence) {
  return "\"" + std::string(sentence) + "\"";
}

// A table cell: a bar would end it.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string_view short_window_rule(WindowRule rule) {
  switch (rule) {
    case WindowRule::kNone:
      return "none";
    case WindowRule::kAnyWindow:
      return "a window";
    case WindowRule::kMainWindow:
      return "main";
    case WindowRule::kMainWindowInBody:
      return "main (body)";
  }
  return "";
}

std::string window_rule_text(const CommandEntry& entry) {
  switch (entry.window) {
    case WindowRule::kNone:
      return "none: any view may call it, with a window or without one.";
    case WindowRule::kAnyWindow:
      return "a window of any label; a view without one is answered " +
             in_quotes(no_window(entry.name)) + ".";
    case WindowRule::kMainWindow:
      return "the main window; once the parameters are read, any other window is answered " +
             in_quotes(entry.main_window_sentence) + " and the body does not run.";
    case WindowRule::kMainWindowInBody:
      return std::string("the main window, checked by the body") +
             (entry.built ? "" : " once it is built") +
             " after checks of its own that come first; any other window is answered " +
             in_quotes(entry.main_window_sentence) + ".";
  }
  return "";
}

std::string_view read_as(const ParamInfo& param) {
  switch (param.kind) {
    case ParamKind::kApp:
      return "the application handle, from the shell";
    case ParamKind::kWindow:
      return "the calling window, from the shell";
    case ParamKind::kClient:
    case ParamKind::kAudit:
    case ParamKind::kCommandBroker:
    case ParamKind::kBatchBroker:
      return "managed state";
    case ParamKind::kText:
      return "JSON string";
    case ParamKind::kOptionalText:
      return "JSON string; null or absent: none";
    case ParamKind::kOptionalBool:
      return "JSON boolean; null or absent: none";
    case ParamKind::kBytes:
      return "JSON array of integers 0 to 255";
    case ParamKind::kRecord:
      return "JSON value read by its type's reader";
    case ParamKind::kJsonRecord:
      return "any JSON value, passed on as it is until its type's reader is built";
    case ParamKind::kUntyped:
      return "JSON value read by its owner's reader";
  }
  return "";
}

// A step's line for the headless runner and what it answers against the
// development peer.
void write_example(std::string& out, std::size_t number, const ExampleStep& step) {
  const int id = static_cast<int>(number);
  out += "Step " + std::to_string(number) + " of the examples:\n\n```json\n";
  for (std::size_t index = 0; index < step.dialogs.size(); ++index)
    out += example_dialog_line(id, index, step.dialogs[index]).dump() + "\n";
  out += example_request_line(id, step.command, step.args).dump() + "\n```\n\n";
  if (step.opens) {
    out += "It opens " + *step.opens + "; the dialog line" +
           (step.dialogs.size() == 1 ? " before it answers it" : "s before it answer them") +
           ", in order (sent first, each is acknowledged at once). ";
  }
  if (step.not_sent) {
    out += "Not sent by the examples test: " + *step.not_sent + "\n\n";
  } else if (step.error) {
    out += "Answers " + in_quotes(*step.error) +
           (step.no_record
                ? ": the service has no such record on this platform, since " + *step.no_record
                : "") +
           "\n\n";
  } else {
    out += "Answers ok.\n\n";
  }
  if (step.output)
    out += "Then wait until the terminal's output shows " + code(Json(*step.output).dump()) +
           " (as a JSON string).\n\n";
}

void write_examples_of(std::string& out, const CommandEntry& entry,
                       const CommandExamples& examples) {
  for (std::size_t index = 0; index < examples.steps.size(); ++index) {
    if (examples.steps[index].command == entry.name)
      write_example(out, index + 1, examples.steps[index]);
  }
}

void write_examples_section(std::string& out, const CommandExamples& examples) {
  out += "## Examples against the development peer\n\n";
  out +=
      "Each command below shows at least one request line that works against the loopback "
      "development peer (`build/tests/peers/hosted_api`, which `scripts/run` starts) and what "
      "it answers there: ok, or the sentence that ends its journey on this platform. The "
      "steps are numbered in the order they run: start `build/tessaline --headless` against a "
      "fresh data directory and the peer, and send them one after the other, each after the "
      "answer to the one before; the first signs in with the peer's development account. "
      "They come from `tools/command_reference/examples.json`, and the examples test sends "
      "them in this order. A step that opens a dialog is sent after the runner's dialog "
      "lines that answer it (`{\"id\":\"dialog-N-1\",\"request\":N,\"dialog\":{...}}`, "
      "acknowledged at once), and the test requires each answer to be taken by a dialog of "
      "its step.\n\n";
  out +=
      "A value an earlier answer gives is written as a placeholder `${name}`: a string that "
      "is exactly a placeholder stands for the value itself (which may be an object), one "
      "inside a longer string for its text.\n\n";
  out += "| Placeholder | Filled from | Value |\n|---|---|---|\n";
  for (const ExamplePlaceholder& placeholder : examples.placeholders) {
    if (placeholder.given) {
      out += "| " + code("${" + placeholder.name + "}") + " | given by you | " +
             cell(placeholder.rule) + " |\n";
      continue;
    }
    std::size_t number = 0;
    std::string command;
    for (std::size_t index = 0; index < examples.steps.size(); ++index) {
      if (examples.steps[index].name == placeholder.step) {
        number = index + 1;
        command = examples.steps[index].command;
      }
    }
    out += "| " + code("${" + placeholder.name + "}") + " | step " + std::to_string(number) + " (" +
           code(command) + "), answer at " + code(cell(placeholder.pointer)) +
           (placeholder.matching
                ? ", the first element with " + code(cell(placeholder.matching->dump())) +
                      ", its " + code(cell(placeholder.member.value_or(""))) + ""
                : "") +
           (placeholder.in_body ? ", a JSON text, at " + code(cell(*placeholder.in_body)) : "") +
           " | " + cell(placeholder.rule) + " |\n";
  }
  out += "\n";
}

// ---- Record shapes ---------------------------------------------------------

// What a record's member holds, written as the JSON it is read from: a
// nested record as its own object, a list as its element type, a tagged
// action by the name of its kinds (listed on their own).
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
std::string shape_of();

// An untagged choice: each alternative's shape, the first that reads wins.
template <class V, std::size_t... Is>
std::string untagged_shapes(std::index_sequence<Is...>) {
  std::string out;
  ((out.append(out.empty() ? "" : " or ").append(shape_of<std::variant_alternative_t<Is, V>>())),
   ...);
  return out;
}

template <class Spec>
std::string members_of(const Spec& spec) {
  std::string out;
  const auto member = [&](std::string_view name, const std::string& shape, bool has_default) {
    if (!out.empty()) out.append(", ");
    out.append(Json(std::string(name)).dump()).append(": ").append(shape);
    if (has_default) out.append(" (may be left out)");
  };
  std::apply(
      [&](const auto&... fields) {
        (member(fields.name, shape_of<typename std::remove_cvref_t<decltype(fields)>::Type>(),
                fields.has_default),
         ...);
      },
      spec.fields);
  return out;
}

template <class T>
std::string shape_of() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SecretString>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_same_v<T, Json>) {
    return "any JSON value";
  } else if constexpr (IsOptional<T>::value) {
    return shape_of<typename T::value_type>() + " or null";
  } else if constexpr (IsVector<T>::value) {
    return "[" + shape_of<typename T::value_type>() + ", ...]";
  } else if constexpr (records::DescribedEnum<T>) {
    std::string out;
    for (const std::string_view name : records::enum_names<T>()) {
      if (!out.empty()) out.append(" | ");
      out.append(Json(std::string(name)).dump());
    }
    return out;
  } else if constexpr (records::DescribedUntagged<T>) {
    return untagged_shapes<T>(std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (records::DescribedTagged<T>) {
    return "<a " + std::string(records::Codec<T>::kSpec.name) + ", below>";
  } else if constexpr (records::DescribedRecord<T>) {
    return "{" + members_of(describe_record(records::RecordTag<T>{})) + "}";
  } else if constexpr (records::Readable<T>) {
    return "<" + records::Codec<T>::expecting() + ">";
  } else {
    return "<value>";
  }
}

// One line per kind of the tagged action V: its tag and members.
template <class V, std::size_t... Is>
void write_kinds(std::string& out, std::index_sequence<Is...>) {
  constexpr auto spec = records::Codec<V>::kSpec;
  const auto line = [&](std::size_t index, const std::string& members) {
    out.append("- `{").append(Json(std::string(spec.tag)).dump()).append(": ");
    out.append(Json(std::string(spec.variants[index])).dump());
    if (!members.empty()) out.append(", ").append(members);
    out.append("}`\n");
  };
  (line(Is, members_of(describe_record(records::RecordTag<std::variant_alternative_t<Is, V>>{}))),
   ...);
}

template <class V>
void write_kinds_of(std::string& out, std::string_view heading, std::string_view about) {
  out += "### " + std::string(heading) + "\n\n" + std::string(about) + "\n\n";
  write_kinds<V>(out, std::make_index_sequence<std::variant_size_v<V>>{});
  out += "\n";
}

void write_context_actions_section(std::string& out) {
  out += "## The actions of `terminal_context`\n\n";
  out +=
      "The `action` argument of `terminal_context` is one of these records, tagged by its "
      "`kind` (the record may also be sent as an array of the tag and its members in this "
      "order). Each member is shown with what it holds: a nested record as its object, a "
      "list as `[element, ...]`, a choice of words as `\"a\" | \"b\"`; \"or null\" marks "
      "a member that may be null, \"(may be left out)\" one that may be absent.\n\n";
  write_kinds_of<terminal::ipc::ContextAction>(out, "Context actions",
                                               "The kinds of `action` itself.");
  write_kinds_of<terminal::personal_ipc::PersonalAction>(
      out, "Assistant actions",
      "The `action` of `{\"kind\": \"personal_ai\", ...}`: the terminal's own AI assistant.");
  write_kinds_of<terminal::context_live_ipc::LiveAction>(
      out, "Local AI actions",
      "The `action` of `{\"kind\": \"local_ai\", ...}`: live diagnosis by the owned local "
      "runtime.");
}

void write_command(std::string& out, const CommandEntry& entry, const CommandExamples& examples) {
  out += "### " + code(entry.name) + "\n\n";
  out += "- Window: " + window_rule_text(entry) + "\n";
  out += entry.built ? std::string("- Built: yes.\n")
                     : "- Built: no; answers " + in_quotes(not_yet_available(entry.name)) + ".\n";
  if (entry.params.empty()) {
    out += "- Parameters: none.\n\n";
  } else {
    out += "\n| # | Key | Read as | Body receives |\n|---|---|---|---|\n";
    int index = 0;
    for (const ParamInfo& param : entry.params) {
      out += "| " + std::to_string(++index) + " | " + (param.key.empty() ? "" : code(param.key)) +
             " | " + cell(read_as(param)) + " | " + code(cell(param.type_name)) + " |\n";
    }
    out += "\n";
  }
  write_examples_of(out, entry, examples);
}

// ---- Channel messages -----------------------------------------------------

// Keeps every message a writer sends, as the view would receive it.
class KeptChannel final : public shell::Channel {
 public:
  std::uint32_t id() const override { return 1; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    messages.emplace_back(message.begin(), message.end());
    return {};
  }
  std::vector<std::vector<std::uint8_t>> messages;
};

std::string escaped_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) {
    if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

void write_message(std::string& out, const std::vector<std::uint8_t>& message) {
  const std::span<const std::uint8_t> payload = std::span(message).subspan(1);
  const unsigned kind = message.front();
  if (kind == terminal::ipc::kEventMessage) {
    out += "Kind byte `" + std::to_string(kind) + "`, then the event's JSON text:\n\n```json\n";
    out.append(payload.begin(), payload.end());
    out += "\n```\n\n";
  } else {
    out += "Kind byte `" + std::to_string(kind) + "`, then the frame's " +
           std::to_string(payload.size()) + " bytes as they are (here written with C escapes): `" +
           escaped_bytes(payload) + "`\n\n";
  }
}

// The messages of one attachment to a 10 x 4 terminal whose shell printed
// its prompt, then answered `echo hi`.
void write_channel_section(std::string& out) {
  const std::string prompt = "$ ";
  const std::string answer = "echo hi\r\nhi\r\n$ ";
  terminal::ScreenModel screen(4, 10);
  screen.feed(std::span(reinterpret_cast<const std::uint8_t*>(prompt.data()), prompt.size()));
  const Attachment attachment{"0f8fad5b-d9cb-469f-a165-70867728950e", false,
                              terminal::session::take_snapshot(screen, 1, prompt.size())};
  terminal::session::Diagnostics diagnostics;
  diagnostics.sequence = 1;
  diagnostics.accepted_bytes = prompt.size();
  const OutputEvent output{
      attachment.id, 2, prompt.size() + answer.size(),
      std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())};

  const terminal::ControlAck ack{output.sequence, output.end_offset};

  KeptChannel attached;
  KeptChannel state;
  KeptChannel frame;
  (void)terminal::ipc::send_session_event(attached, AttachedEvent{attachment});
  (void)terminal::ipc::send_session_event(state, StateEvent{diagnostics});
  (void)terminal::ipc::send_session_event(frame, output);

  out += "## Channel messages\n\n";
  out +=
      "`terminal_attach` takes the view's output channel as its `output` argument, a channel "
      "reference " +
      code(std::string(shell::kChannelReferencePrefix) + "<id>") +
      ". The channel carries byte messages: the first byte is the message's kind (" +
      std::to_string(terminal::ipc::kEventMessage) + ": a JSON event, " +
      std::to_string(terminal::ipc::kOutputMessage) +
      ": raw terminal output), the rest its payload. The view receives the \"attached\" event, "
      "then a \"state\" event, then one \"output\" event per frame, each directly followed by "
      "one raw message of exactly its `length` bytes; a \"state\" event follows every change "
      "of the session's state, recording or error. The view acknowledges frames with "
      "`terminal_control`; the `control` that acknowledges the frame below is " +
      code(records::write_json(terminal::Control{ack}).dump()) +
      ". The headless runner prints each message "
      "as `{\"channel\":N,\"base64\":\"...\"}`, the whole message, kind byte first, in "
      "Base64.\n\n";
  out +=
      "The examples below are written by the program's own writers, for a 10 x 4 terminal "
      "whose shell printed `$ ` and then answered `echo hi`.\n\n";
  out +=
      "### \"attached\"\n\nSent once, first; `attachment` is also the answer of "
      "`terminal_attach`. `snapshot.ansi` holds the bytes that redraw the screen.\n\n";
  write_message(out, attached.messages.at(0));
  out += "### \"state\"\n\nThe session's diagnostics.\n\n";
  write_message(out, state.messages.at(0));
  out +=
      "### \"output\" and its bytes\n\nOne frame: `sequence` counts frames, `end_offset` is "
      "the offset in the session's output just after the frame, `length` the size of the raw "
      "message that follows.\n\n";
  for (const auto& message : frame.messages) write_message(out, message);
}

}  // namespace

std::string write_command_reference(const CommandTable& table, const CommandExamples& examples) {
  std::string out;
  out += "# Commands\n\n";
  out +=
      "This page is written by `build/tools/command_reference` from the program's command "
      "table (`src/lib/dispatch.cpp`), from the writers of the terminal channel and from the "
      "command examples (`tools/command_reference/examples.json`). Do not edit it by hand: "
      "regenerate it with `build/tools/command_reference > docs/COMMANDS.md`; the "
      "`CommandReference` tests fail while it differs.\n\n";
  out += "## Calling a command\n\n";
  out +=
      "- The front end calls a command by name with one JSON object of arguments. The answer "
      "is a JSON value, or an error: a sentence, as a JSON string.\n";
  out +=
      "- The parameters are read in the order listed. The application handle and the managed "
      "states cannot fail; the calling window fails for a view without one; the first "
      "argument that is missing (not optional) or of the wrong form answers the call with the "
      "shell's invalid-argument text, which names the key and the command, and nothing after "
      "it is read.\n";
  out +=
      "- A name repeated in a request's JSON reads its last value, in the arguments object and "
      "in every object nested in them: the arguments are read as one parsed JSON value.\n";
  out +=
      "- Window rules: *none* (any view); *a window* (a view without a window is refused "
      "before any argument is read); *main* (only the window labelled \"main\": another "
      "window is answered with the command's sentence once every parameter is read, before "
      "the body runs); *main (body)* (the same rule, checked by the body after checks of its "
      "own).\n";
  out +=
      "- A command that is not built reads its parameters and applies a window rule of the "
      "table as it will, then answers \"The command <name> is not available in this build "
      "yet.\".\n\n";

  write_examples_section(out, examples);
  out += "## Index\n\n| Command | Window | Built |\n|---|---|---|\n";
  for (const CommandEntry& entry : table) {
    out += "| [" + code(entry.name) + "](#" + std::string(entry.name) + ") | " +
           std::string(short_window_rule(entry.window)) + " | " + (entry.built ? "yes" : "no") +
           " |\n";
  }
  out += "\n## Commands\n\n";
  for (const CommandEntry& entry : table) write_command(out, entry, examples);
  write_context_actions_section(out);
  write_channel_section(out);
  // One trailing newline, as the file is checked in.
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace tessaline::lib
