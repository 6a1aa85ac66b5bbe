/*
 * Walks the expression tree from a node index and computes its value, recursing through
 * `Evaluator::eval`. The typed helpers `boolean`, `long_value` and `of_kind` evaluate a child and
 * check its kind, so most operators receive operands of the right type or pass the error up.
 * Evaluation order is part of the result: it decides which error is reported and which operands
 * are skipped. Nothing is written to the policy set or the request, and both must outlive the call
 * because the evaluator holds references to them.
 */
#include "platform/cedar/evaluator.h"

#include <array>
#include <string>

#include "platform/cedar/extensions.h"

namespace tessaline::cedar {

namespace {

// Returns a bare `unexpected`, not a `Result`, so the same helper serves functions returning
// `Result<bool>`, `Result<std::int64_t>` and `Result<Value>`.
std::unexpected<Error> type_error(std::string_view expected, const Value& got) {
  return fail("type error: expected " + std::string(expected) + ", got " +
              std::string(kind_name(got.kind())));
}

// Gives text for error messages. Longs and entities show their value, as in User::"alice"; other
// kinds show only the kind name.
std::string render(const Value& v) {
  switch (v.kind()) {
    case Kind::Long:
      return std::to_string(v.as_long());
    case Kind::Entity:
      return std::string(v.entity_type()) + "::\"" + std::string(v.entity_id()) + "\"";
    default:
      return std::string(kind_name(v.kind()));
  }
}

std::unexpected<Error> missing_entity(const Value& entity) {
  return fail("entity `" + render(entity) + "` does not exist");
}

// Glob matching where a wildcard matches any run of bytes, including none.
// Literal runs are matched bytewise, which agrees with matching by
// characters because both sides are valid UTF-8.
bool matches(std::string_view text, const std::vector<PatternPart>& parts) {
  // `t` and `p` are the positions in the text and the pattern; `star_part` stays SIZE_MAX until a
  // wildcard is met. For the parts `*`, `ab` and the text `aab`, `ab` fails at 0, the wildcard
  // takes one byte, `ab` matches at 1, and both ends are reached.
  std::size_t t = 0, p = 0;
  std::size_t star_part = SIZE_MAX, star_text = 0;
  for (;;) {
    if (p < parts.size() && parts[p].wildcard) {
      star_part = p++;
      star_text = t;
      continue;
    }
    if (p < parts.size() && text.substr(t).starts_with(parts[p].text)) {
      t += parts[p].text.size();
      ++p;
      continue;
    }
    if (p == parts.size() && t == text.size()) return true;
    // Let the last wildcard swallow one more byte and retry from there.
    if (star_part == SIZE_MAX || star_text >= text.size()) return false;
    // Only the latest wildcard is ever widened. Earlier ones need no second try, because the runs
    // after them already matched at the earliest place, which leaves the most text for the rest.
    t = ++star_text;
    p = star_part + 1;
  }
}

class Evaluator {
 public:
  Evaluator(const PolicySet& set, const Request& request) : set_(set), request_(request) {}

  Result<Value> eval(NodeIndex index) {
    const Node& n = set_.nodes[index];
    switch (n.op) {
      case Op::Literal:
        return set_.literals[n.index];
      case Op::Var:
        switch (n.variable) {
          case Variable::Principal:
            return request_.principal;
          case Variable::Action:
            return request_.action;
          case Variable::Resource:
            return request_.resource;
          case Variable::Context:
            return request_.context;
        }
        // Each of the four variables has returned by now; this covers a value outside the
        // enumeration.
        return request_.context;
      case Op::Not:
        return Value::boolean(!TRY(boolean(n.a)));
      case Op::Neg: {
        const std::int64_t v = TRY(long_value(n.a));
        // The smallest long has no positive counterpart in 64 bits, so negating it would overflow.
        if (v == INT64_MIN)
          return fail("integer overflow while attempting to negate the value `" +
                      std::to_string(v) + "`");
        return Value::long_value(-v);
      }
      case Op::And:
      case Op::Or: {
        // Left to right; the first operand that decides ends the chain.
        const bool decides = n.op == Op::Or;
        // Operands after the deciding one are not evaluated, so their errors and wrong types go
        // unnoticed: `false && 1` is false, while `true && 1` is a type error. An empty list gives
        // true for And and false for Or.
        for (std::uint32_t i = 0; i < n.list_size; ++i)
          if (TRY(boolean(set_.lists[n.list_begin + i])) == decides) return Value::boolean(decides);
        return Value::boolean(!decides);
      }
      case Op::If:
        // Only the chosen branch is evaluated, so an error in the other one does not surface.
        return TRY(boolean(n.a)) ? eval(n.b) : eval(n.c);
      case Op::Eq:
      case Op::Ne: {
        const Value a = TRY(eval(n.a));
        const Value b = TRY(eval(n.b));
        // For Ne the right-hand comparison is false, which inverts the result of `a == b`.
        // Operands of different kinds raise no type error here.
        return Value::boolean((a == b) == (n.op == Op::Eq));
      }
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge:
        return compare(n);
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
        return arithmetic(n);
      case Op::In:
        return in(n);
      case Op::Contains: {
        const Value set = TRY(of_kind(n.a, Kind::Set));
        const Value element = TRY(eval(n.b));
        return Value::boolean(set.set_contains(element));
      }
      case Op::ContainsAll:
      case Op::ContainsAny: {
        const Value a = TRY(of_kind(n.a, Kind::Set));
        const Value b = TRY(of_kind(n.b, Kind::Set));
        // An empty `b` makes ContainsAll true and ContainsAny false, since neither loop body runs.
        if (n.op == Op::ContainsAll) {
          for (const Value& e : b.as_set())
            if (!a.set_contains(e)) return Value::boolean(false);
          return Value::boolean(true);
        }
        for (const Value& e : b.as_set())
          if (a.set_contains(e)) return Value::boolean(true);
        return Value::boolean(false);
      }
      case Op::IsEmpty:
        return Value::boolean(TRY(of_kind(n.a, Kind::Set)).as_set().empty());
      case Op::GetTag:
      case Op::HasTag: {
        const Value entity = TRY(of_kind(n.a, Kind::Entity));
        // The tag name is evaluated for its errors and kind only, so a non-string argument fails
        // even though the answer does not depend on it.
        TRY(of_kind(n.b, Kind::String));
        // No entity data: no entity has tags.
        if (n.op == Op::HasTag) return Value::boolean(false);
        return missing_entity(entity);
      }
      case Op::GetAttr: {
        const Value subject = TRY(eval(n.a));
        if (subject.kind() == Kind::Record) {
          if (const Value* field = subject.field(n.name)) return *field;
          return fail("record does not have the attribute `" + std::string(n.name) + "`");
        }
        if (subject.kind() == Kind::Entity) return missing_entity(subject);
        return type_error("one of [record, entity]", subject);
      }
      case Op::HasAttr: {
        const Value subject = TRY(eval(n.a));
        if (subject.kind() == Kind::Record) return Value::boolean(subject.field(n.name) != nullptr);
        if (subject.kind() == Kind::Entity) return Value::boolean(false);
        return type_error("one of [record, entity]", subject);
      }
      case Op::Like: {
        const Value subject = TRY(of_kind(n.a, Kind::String));
        return Value::boolean(matches(subject.as_string(), set_.patterns[n.index]));
      }
      case Op::Is: {
        const Value subject = TRY(of_kind(n.a, Kind::Entity));
        // A type mismatch answers before the `in` operand is evaluated, so an error in that
        // operand appears only when the type matches.
        if (subject.entity_type() != n.name) return Value::boolean(false);
        if (n.b == kNoNode) return Value::boolean(true);
        return Value::boolean(TRY(entity_in(subject, n.b)));
      }
      case Op::Set: {
        SetElements elements;
        elements.reserve(n.list_size);
        for (std::uint32_t i = 0; i < n.list_size; ++i)
          elements.push_back(TRY(eval(set_.lists[n.list_begin + i])));
        return Value::set(std::move(elements));
      }
      case Op::Record: {
        RecordFields fields;
        fields.reserve(n.list_size);
        // Names and value nodes share the offset `list_begin`, so the two arrays must stay
        // parallel. Values are evaluated in the sorted order of the names, which also decides
        // whose error comes first.
        for (std::uint32_t i = 0; i < n.list_size; ++i)
          fields.emplace_back(set_.record_names[n.list_begin + i],
                              TRY(eval(set_.lists[n.list_begin + i])));
        return Value::record(std::move(fields));
      }
      case Op::ExtCall: {
        // Short argument lists use a fixed array instead of a growing vector. The span is cut to
        // `list_size`, so the arity check in `call_extension` sees the real count and not 4.
        if (n.list_size <= 4) {
          std::array<Value, 4> args;
          for (std::uint32_t i = 0; i < n.list_size; ++i)
            args[i] = TRY(eval(set_.lists[n.list_begin + i]));
          return call_extension(n.function, std::span<const Value>(args.data(), n.list_size));
        }
        std::vector<Value> args;
        for (std::uint32_t i = 0; i < n.list_size; ++i)
          args.push_back(TRY(eval(set_.lists[n.list_begin + i])));
        return call_extension(n.function, args);
      }
    }
    return fail("unsupported expression");
  }

 private:
  Result<bool> boolean(NodeIndex index) {
    const Value v = TRY(eval(index));
    if (v.kind() != Kind::Bool) return type_error("bool", v);
    return v.as_bool();
  }

  Result<std::int64_t> long_value(NodeIndex index) {
    const Value v = TRY(eval(index));
    if (v.kind() != Kind::Long) return type_error("long", v);
    return v.as_long();
  }

  Result<Value> of_kind(NodeIndex index, Kind kind) {
    Value v = TRY(eval(index));
    if (v.kind() != kind) return type_error(kind_name(kind), v);
    return v;
  }

  // Both operands are evaluated before either kind is checked. The left one then fixes the kind
  // the right one must have, so a datetime compared with a duration fails. Decimals are not
  // accepted; they are ordered by extension functions such as `lessThan`.
  Result<Value> compare(const Node& n) {
    const Value a = TRY(eval(n.a));
    const Value b = TRY(eval(n.b));
    const bool orderable =
        a.kind() == Kind::Long || a.kind() == Kind::Datetime || a.kind() == Kind::Duration;
    if (!orderable) return type_error("one of [long, datetime, duration]", a);
    if (b.kind() != a.kind()) return type_error(kind_name(a.kind()), b);
    const std::int64_t x = a.as_long(), y = b.as_long();
    switch (n.op) {
      case Op::Lt:
        return Value::boolean(x < y);
      case Op::Le:
        return Value::boolean(x <= y);
      case Op::Gt:
        return Value::boolean(x > y);
      default:
        return Value::boolean(x >= y);
    }
  }

  // The left operand must prove to be a long before the right one is evaluated. The builtins
  // report overflow instead of wrapping silently, and `out` is used only when they report none.
  Result<Value> arithmetic(const Node& n) {
    const std::int64_t x = TRY(long_value(n.a));
    const std::int64_t y = TRY(long_value(n.b));
    std::int64_t out = 0;
    bool overflow = false;
    const char* verb = "add";
    switch (n.op) {
      case Op::Add:
        overflow = __builtin_add_overflow(x, y, &out);
        break;
      case Op::Sub:
        overflow = __builtin_sub_overflow(x, y, &out), verb = "subtract";
        break;
      default:
        overflow = __builtin_mul_overflow(x, y, &out), verb = "multiply";
        break;
    }
    if (overflow)
      return fail(std::string("integer overflow while attempting to ") + verb + " the values `" +
                  std::to_string(x) + "` and `" + std::to_string(y) + "`");
    return Value::long_value(out);
  }

  Result<Value> in(const Node& n) {
    const Value subject = TRY(of_kind(n.a, Kind::Entity));
    return Value::boolean(TRY(entity_in(subject, n.b)));
  }

  // With no entity data an entity's only ancestor is itself.
  Result<bool> entity_in(const Value& subject, NodeIndex target_index) {
    const Value target = TRY(eval(target_index));
    if (target.kind() == Kind::Entity) return subject == target;
    if (target.kind() != Kind::Set) return type_error("one of [set, entity]", target);
    // There is no early exit after a match: a set holding the subject and a non-entity must fail
    // whatever the order of its elements.
    bool found = false;
    for (const Value& element : target.as_set()) {
      if (element.kind() != Kind::Entity) return type_error("entity", element);
      found = found || element == subject;
    }
    return found;
  }

  const PolicySet& set_;
  const Request& request_;
};

}  // namespace

Result<Value> evaluate(const PolicySet& set, NodeIndex node, const Request& request) {
  return Evaluator(set, request).eval(node);
}

}  // namespace tessaline::cedar
