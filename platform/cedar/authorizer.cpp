/*
 * Decides a request by running every policy's condition through `evaluate`, and turns JSON into
 * the values such a request carries. Satisfied policies are gathered by effect in one pass, and
 * the decision is made only after the last one, because a later forbid still overrides an earlier
 * permit. On the JSON side `value_from_json` and `escape_from_json` call each other: each object
 * is first tried as an escape and becomes a record only if that does not match.
 * `context_from_json` is the entry to that recursion and insists on a record at the top.
 */
#include "platform/cedar/authorizer.h"

#include <algorithm>

#include "platform/cedar/extensions.h"
#include "platform/cedar/parser.h"

namespace tessaline::cedar {

namespace {

Result<Value> value_from_json(const Json& json, std::deque<std::string>& storage, int depth);

// Reports through `matched` whether the object was an escape. An unmatched object comes back as a
// placeholder `Value()` that callers must ignore, and `value_from_json` then reads the same object
// as an ordinary record.
Result<Value> escape_from_json(const Json& object, std::deque<std::string>& storage, int depth,
                               bool& matched) {
  matched = false;
  if (auto it = object.find("__entity"); it != object.end()) {
    const Json& uid = *it;
    if (!uid.is_object()) return Value();
    auto type = uid.find("type");
    auto id = uid.find("id");
    if (type == uid.end() || id == uid.end() || !type->is_string() || !id->is_string())
      return Value();
    matched = true;
    const std::string_view type_name = TRY(parse_entity_type(type->get_ref<const std::string&>()));
    return Value::entity(type_name, id->get_ref<const std::string&>());
  }
  if (auto it = object.find("__extn"); it != object.end()) {
    const Json& call = *it;
    if (!call.is_object()) return Value();
    auto fn = call.find("fn");
    if (fn == call.end() || !fn->is_string()) return Value();
    std::vector<Value> args;
    // `arg` carries a single argument and wins over `args`, which must be an array. Both recurse
    // with `depth + 1`, so nested calls count towards the depth limit.
    if (auto arg = call.find("arg"); arg != call.end()) {
      args.push_back(TRY(value_from_json(*arg, storage, depth + 1)));
    } else if (auto list = call.find("args"); list != call.end() && list->is_array()) {
      for (const Json& element : *list)
        args.push_back(TRY(value_from_json(element, storage, depth + 1)));
    } else {
      return Value();
    }
    // From here on the object is an escape, so an unknown function name or a rejected argument is
    // an error and not a reason to read it as a record.
    matched = true;
    auto extension = find_extension(fn->get_ref<const std::string&>());
    if (!extension)
      return fail("extension function `" + fn->get<std::string>() + "` does not exist");
    return call_extension(extension->function, args);
  }
  if (object.contains("__expr")) return fail("the `__expr` escape is no longer supported");
  return Value();
}

Result<Value> value_from_json(const Json& json, std::deque<std::string>& storage, int depth) {
  // Bounds the recursion: the root has depth 0, so values up to 256 levels below it are accepted.
  if (depth > 256) return fail("context nests too deeply");
  switch (json.type()) {
    case Json::value_t::boolean:
      return Value::boolean(json.get<bool>());
    case Json::value_t::number_integer:
      return Value::long_value(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const std::uint64_t n = json.get<std::uint64_t>();
      // An unsigned number may exceed the signed range: 9223372036854775807 passes, while
      // 9223372036854775808 fails here before the cast could turn it negative.
      if (n > static_cast<std::uint64_t>(INT64_MAX)) return fail("integer out of range in context");
      return Value::long_value(static_cast<std::int64_t>(n));
    }
    case Json::value_t::string:
      return Value::string(json.get_ref<const std::string&>());
    case Json::value_t::array: {
      SetElements elements;
      elements.reserve(json.size());
      for (const Json& element : json)
        elements.push_back(TRY(value_from_json(element, storage, depth + 1)));
      return Value::set(std::move(elements));
    }
    case Json::value_t::object: {
      bool matched = false;
      Value escaped = TRY(escape_from_json(json, storage, depth, matched));
      if (matched) return escaped;
      RecordFields fields;
      fields.reserve(json.size());
      for (const auto& [key, element] : json.items())
        fields.emplace_back(key, TRY(value_from_json(element, storage, depth + 1)));
      // Sorting puts equal keys side by side, so the check below needs to compare neighbours only.
      std::sort(fields.begin(), fields.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 1; i < fields.size(); ++i)
        if (fields[i].first == fields[i - 1].first) return fail("duplicate key in context");
      return Value::record(std::move(fields));
    }
    case Json::value_t::null:
      return fail("null is not a Cedar value");
    default:
      return fail("fractional and non-JSON numbers are not Cedar values");
  }
}

}  // namespace

// With no satisfied policy the answer is deny with empty reasons. If policy0 permits and policy1
// forbids, both satisfied, the answer is deny and the reasons hold only policy1.
Response is_authorized(const PolicySet& set, const Request& request) {
  Response response;
  std::vector<const Policy*> permits;
  std::vector<const Policy*> forbids;
  for (const Policy& policy : set.policies) {
    bool satisfied = true;
    if (policy.condition != kNoNode) {
      auto result = evaluate(set, policy.condition, request);
      // A condition that yields something other than a bool is turned into an error, so it takes
      // the same path as a failed evaluation.
      if (result && result->kind() != Kind::Bool)
        result = fail("type error: expected bool, got " + std::string(kind_name(result->kind())));
      if (!result) {
        response.errors.push_back("while evaluating policy `" + policy.id +
                                  "`: " + result.error().message);
        // An erroring policy joins neither list: a failing permit grants nothing and a failing
        // forbid blocks nothing.
        continue;
      }
      satisfied = result->as_bool();
    }
    if (!satisfied) continue;
    (policy.effect == Effect::Permit ? permits : forbids).push_back(&policy);
  }
  const auto& determining = forbids.empty() ? permits : forbids;
  response.allow = forbids.empty() && !permits.empty();
  for (const Policy* policy : determining) response.reasons.push_back(policy->id);
  return response;
}

Result<Value> context_from_json(const Json& json, std::deque<std::string>& storage) {
  if (!json.is_object()) return fail("the context must be a JSON object");
  bool matched = false;
  // Only `matched` and a possible error matter here. The converted value is dropped, since an
  // entity or extension value cannot be a context.
  TRY(escape_from_json(json, storage, 0, matched));
  if (matched) return fail("the context must be a record");
  return value_from_json(json, storage, 0);
}

}  // namespace tessaline::cedar
