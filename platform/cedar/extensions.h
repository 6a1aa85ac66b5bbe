// The Cedar extension types: ipaddr, decimal, datetime and duration, with
// the parse rules of their constructors and the functions and methods over
// them. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "platform/cedar/ast.h"
#include "platform/cedar/value.h"

namespace tessaline::cedar {

struct ExtensionInfo {
  std::string_view name;
  Extension function;
  bool is_method;  // called as receiver.name(...)
  int arity;       // counting the receiver
};

// The extension function or method of that name, if any.
std::optional<ExtensionInfo> find_extension(std::string_view name);

// Applies an extension to evaluated arguments (a method's receiver first).
// Wrong arity, wrong argument types, unparsable constructor texts and
// overflow are errors.
Result<Value> call_extension(Extension function, std::span<const Value> arguments);

std::optional<IpNet> parse_ipaddr(std::string_view text);
std::optional<std::int64_t> parse_decimal(std::string_view text);   // scaled by 10^4
std::optional<std::int64_t> parse_datetime(std::string_view text);  // ms since the epoch
std::optional<std::int64_t> parse_duration(std::string_view text);  // ms

}  // namespace tessaline::cedar
