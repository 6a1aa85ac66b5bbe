/*
 * Finds a command's entry in the application's table and has one argument read from JSON text
 * through it. The form that takes a value wraps it in an object with one key and dumps it, so both
 * forms go through the same parsing.
 */
#include "tests/support/command_table.h"

#include <memory>

#include "src/lib/dispatch.h"

namespace tessaline::test_support {

Result<Json> read_payload_through_table(std::string_view command, std::string_view key,
                                        const std::string& payload) {
  const lib::CommandEntry* entry = lib::find_command(lib::command_table(), command);
  // An unknown command ends as an ordinary failure here, before the entry is dereferenced.
  if (entry == nullptr) return fail("no command " + std::string(command));
  const shell::InvokePayload invoke_payload{std::string_view(payload)};
  return lib::read_parameter(*entry, key, shell::AppHandle{}, invoke_payload);
}

Result<Json> read_through_table(std::string_view command, std::string_view key, const Json& value) {
  Json payload = Json::object();
  payload[std::string(key)] = value;
  return read_payload_through_table(command, key, payload.dump());
}

}  // namespace tessaline::test_support
