// Coverage-guided fuzz target of the shell's request scanning: a request
// line is taken apart as the headless runner and the desktop IPC take it
// ("id", "dialog", "cmd", "window", "args", without a value tree), and its
// arguments go through every argument reader of the shell under the
// argument object's own member names and the names the commands use.
// Where the program's JSON tokenizer accepts the text, the scanner must see
// the same members and values.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz/support/require.h"
#include "platform/shell/args.h"
#include "platform/shell/json_scan.h"
#include "src/records/record_reader.h"

namespace {

namespace json_scan = tessaline::shell::json_scan;
using tessaline::Json;
using tessaline::fuzz::require;

constexpr std::string_view kCommand = "fuzz_command";
constexpr std::string_view kCommandKeys[] = {"request", "action",     "reference", "control",
                                             "bytes",   "passphrase", "profile",   "payload"};

std::optional<Json> parse(std::string_view text) {
  auto value = tessaline::records::read_json_text<Json>(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Every reader of the shell on one argument name.
void read_argument(const tessaline::shell::InvokePayload& payload, std::string_view key,
                   const std::optional<Json>& arguments) {
  namespace shell = tessaline::shell;
  auto text = shell::read_text_arg(payload, kCommand, key);
  (void)shell::read_optional_text_arg(payload, kCommand, key);
  auto flag = shell::read_optional_bool_arg(payload, kCommand, key);
  auto bytes = shell::read_bytes_arg(payload, kCommand, key);
  (void)shell::read_json_arg(payload, kCommand, key);
  (void)shell::read_optional_json_arg(payload, kCommand, key);
  if (!arguments || !arguments->is_object() || !arguments->contains(std::string(key))) return;
  const Json& member = arguments->at(std::string(key));
  if (member.is_string()) {
    require(text && *text == member.get_ref<const std::string&>(), "text argument agrees");
  }
  if (member.is_boolean()) {
    require(flag && *flag && **flag == member.get<bool>(), "flag argument agrees");
  }
  auto expected = tessaline::records::read_json_value<std::vector<std::uint8_t>>(member);
  if (expected) require(bytes && *bytes == *expected, "byte argument agrees");
}

void scan_arguments(std::string_view arguments_text) {
  const std::optional<Json> arguments = parse(arguments_text);
  if (arguments) {
    require(json_scan::is_single_value(arguments_text), "scanner accepts what the tokenizer does");
  }
  const tessaline::shell::InvokePayload payload(arguments_text);
  for (std::string_view key : kCommandKeys) read_argument(payload, key, arguments);
  if (!arguments || !arguments->is_object()) return;
  for (const auto& [key, member] : arguments->items()) {
    read_argument(payload, key, arguments);
    auto found = json_scan::find_member(arguments_text, key);
    require(found && *found, "scanner finds every member");
    auto scanned = parse(**found);
    require(scanned && *scanned == member, "scanner gives the member's value");
    if (member.is_string()) {
      auto decoded = json_scan::decode_string(**found);
      require(decoded && *decoded == member.get_ref<const std::string&>(), "strings decode alike");
    }
    (void)json_scan::describe_found(**found);
  }
}

// The request line, as the runner reads it.
void scan_line(std::string_view line) {
  if (json_scan::skip_whitespace(line, 0) == line.size()) return;
  for (std::string_view key : {"id", "dialog", "cmd", "window"}) {
    auto member = json_scan::find_member(line, key);
    if (member && *member && (*member)->front() == '"') (void)json_scan::decode_string(**member);
  }
  auto end = json_scan::skip_value(line, 0);
  if (end) require(*end <= line.size(), "a value ends inside its text");
  if (auto arguments = json_scan::find_member(line, "args"); arguments && *arguments) {
    scan_arguments(**arguments);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  scan_line(text);
  // The same bytes as a call's whole argument object, and as one byte array.
  scan_arguments(text);
  (void)tessaline::shell::read_u8_sequence(text, 4096);
  return 0;
}
