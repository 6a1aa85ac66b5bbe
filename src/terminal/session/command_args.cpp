#include "src/terminal/session/command_args.h"

#include <string>

#include "platform/shell/args.h"

namespace tessaline::terminal::command_args {
namespace {

// A value as the shell's type errors name it.
std::string describe_json(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean `" + value.dump() + "`";
  if (value.is_number_float()) return "floating point `" + value.dump() + "`";
  if (value.is_number_integer()) return "integer `" + value.dump() + "`";
  if (value.is_string()) return "string " + value.dump();
  if (value.is_array()) return "sequence";
  return "map";
}

}  // namespace

Result<bool> read_read_only_arg(const command_call::ArgSource& source) {
  const auto value = TRY(shell::read_optional_json_arg(source.payload, source.command, source.key));
  if (!value) return fail(shell::missing_key(source.command, source.key));
  if (!value->is_boolean()) {
    return fail(shell::invalid_args(source.command, source.key,
                                    "invalid type: " + value->dump() + ", expected a boolean"));
  }
  return value->get<bool>();
}

Result<std::shared_ptr<shell::Channel>> read_output_channel_arg(
    const command_call::ArgSource& source) {
  const auto value = TRY(shell::read_optional_json_arg(source.payload, source.command, source.key));
  if (!value) return fail(shell::missing_key(source.command, source.key));
  if (!value->is_string())
    return fail(shell::invalid_args(source.command, source.key, "expected a channel reference"));
  auto channel = source.app.channel(value->get_ref<const std::string&>());
  if (!channel)
    return fail(shell::invalid_args(source.command, source.key, channel.error().message));
  return std::move(*channel);
}

Result<std::optional<std::uint64_t>> read_session_limit_arg(const command_call::ArgSource& source) {
  const auto value = TRY(shell::read_optional_json_arg(source.payload, source.command, source.key));
  if (!value || value->is_null()) return std::optional<std::uint64_t>();
  if (!value->is_number_unsigned())
    return fail(shell::invalid_args(
        source.command, source.key,
        "invalid value: " + value->dump() + ", expected a non-negative integer"));
  return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

Result<std::uint64_t> read_u64_arg(const command_call::ArgSource& source) {
  const auto value = TRY(shell::read_optional_json_arg(source.payload, source.command, source.key));
  if (!value) return fail(shell::missing_key(source.command, source.key));
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const std::string reason = value->is_number_integer()
                                 ? "invalid value: " + describe_json(*value) + ", expected u64"
                                 : "invalid type: " + describe_json(*value) + ", expected u64";
  return fail(shell::invalid_args(source.command, source.key, reason));
}

}  // namespace tessaline::terminal::command_args
