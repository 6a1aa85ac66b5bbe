// The typed tree of a parsed Cedar policy set.
//
// Every node of every policy lives in one flat array owned by the
// PolicySet and refers to its children by index, so a policy set is a few
// contiguous allocations and evaluation never touches policy text again.
// Literal values, like-patterns and list children sit in side arrays.
// A PolicySet is immutable after parsing and may be evaluated from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/value.h"

namespace tessaline::cedar {

using NodeIndex = std::uint32_t;
inline constexpr NodeIndex kNoNode = 0xffffffffu;

enum class Variable : std::uint8_t { Principal, Action, Resource, Context };

enum class Op : std::uint8_t {
  Literal,  // literal: index into literals
  Var,      // variable
  Not,      // a
  Neg,      // a
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  In,  // a, b
  And,
  Or,  // list of operands, evaluated left to right
  Add,
  Sub,
  Mul,
  Contains,
  ContainsAll,
  ContainsAny,
  GetTag,
  HasTag,   // a receiver, b argument
  IsEmpty,  // a
  GetAttr,  // a, name
  HasAttr,  // a, name
  Like,     // a, pattern: index into patterns
  Is,       // a, name (entity type); b the `in` operand or kNoNode
  If,       // a cond, b then, c else
  Set,      // list
  Record,   // list of values, names in record_names (sorted)
  ExtCall,  // function, list of arguments (a method's receiver first)
};

enum class Extension : std::uint8_t {
  Ip,
  Decimal,
  Datetime,
  Duration,
  IsIpv4,
  IsIpv6,
  IsLoopback,
  IsMulticast,
  IsInRange,
  LessThan,
  LessThanOrEqual,
  GreaterThan,
  GreaterThanOrEqual,
  Offset,
  DurationSince,
  ToDate,
  ToTime,
  ToDays,
  ToHours,
  ToMinutes,
  ToSeconds,
  ToMilliseconds,
};

struct Node {
  Op op = Op::Literal;
  Variable variable = Variable::Context;
  Extension function = Extension::Ip;
  NodeIndex a = kNoNode;
  NodeIndex b = kNoNode;
  NodeIndex c = kNoNode;
  std::uint32_t list_begin = 0;  // into PolicySet::lists (and record_names for records)
  std::uint32_t list_size = 0;
  std::uint32_t index = 0;  // literal or pattern index
  std::string_view name;
};

// One element of a like-pattern: a run of literal bytes or a wildcard.
struct PatternPart {
  bool wildcard = false;
  std::string_view text;
};

enum class Effect : std::uint8_t { Permit, Forbid };

struct Policy {
  std::string id;  // "policy0", "policy1", ... in text order
  Effect effect = Effect::Permit;
  NodeIndex condition = kNoNode;  // scope and conditions joined by &&
};

struct PolicySet {
  std::vector<Policy> policies;
  std::vector<Node> nodes;
  std::vector<Value> literals;
  std::vector<NodeIndex> lists;
  std::vector<std::string_view> record_names;
  std::vector<std::vector<PatternPart>> patterns;
  // Owns the texts the tree points at: the source itself and every text
  // that had to be unescaped or joined. A deque keeps addresses stable.
  std::deque<std::string> texts;

  PolicySet() = default;
  PolicySet(PolicySet&&) = default;
  PolicySet& operator=(PolicySet&&) = default;
  PolicySet(const PolicySet&) = delete;
  PolicySet& operator=(const PolicySet&) = delete;
};

}  // namespace tessaline::cedar
