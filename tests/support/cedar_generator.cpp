/*
 * Produces random Cedar policy texts, each paired with a JSON context to evaluate them against. A
 * call to next draws up to four policies, sometimes damages their text, then builds the context.
 * Conditions grow by mutual recursion: expression settles on a type and hands over to the method
 * for it, which calls back with a greater depth until depth 4 leaves mostly leaves. Policies and
 * contexts draw on the same pools of names and texts, so lookups and comparisons can succeed as
 * well as fail. Some output is ill-typed or not valid Cedar on purpose, so a consumer must accept
 * refusals and evaluation errors as results.
 */
#include "tests/support/cedar_generator.h"

namespace tessaline::test_support {

namespace {

// The member pools are split by the type that context() writes, and context_member relies on that
// split; a member added to context() has to go into the pool of its type to be read by policies.
// No single context holds them all: timeout_seconds appears only in the command shape and
// consent_bound only in the provider shapes, so a well-typed read can still meet a missing
// attribute.
constexpr const char* kStringMembers[] = {"tenant",
                                          "workspace",
                                          "actor",
                                          "device",
                                          "kind",
                                          "risk",
                                          "input_digest",
                                          "target",
                                          "target_endpoint",
                                          "target_revision",
                                          "classification",
                                          "capability",
                                          "executable",
                                          "cwd",
                                          "endpoint",
                                          "stdin_mode",
                                          "credential_handle",
                                          "provider_id",
                                          "model_id",
                                          "upstream",
                                          "target_kind",
                                          "local_session",
                                          "redacted_content_digest"};
constexpr const char* kLongMembers[] = {"timeout_seconds", "output_limit_bytes",
                                        "local_generation"};
constexpr const char* kBoolMembers[] = {"consent_bound", "fallback"};
constexpr const char* kSetMembers[] = {"argv", "redirects"};

// Used for policy literals and for context values alike, so equality can hold. The raw backslash
// and quote are escaped by string_literal, and the last multi-byte entries are UTF-8 sequences of
// two and four bytes.
constexpr const char* kTexts[] = {"t-1",
                                  "w-1",
                                  "a-1",
                                  "d-1",
                                  "command",
                                  "provider",
                                  "read_only",
                                  "egress",
                                  "production",
                                  "internal",
                                  "development",
                                  "local_shell",
                                  "shell",
                                  "/bin/ls",
                                  "-l",
                                  "-rf",
                                  "ssh://host:22",
                                  "https://api.example.com/v1",
                                  "",
                                  "closed",
                                  "C",
                                  "/usr/bin",
                                  "a*b",
                                  "\\",
                                  "\"",
                                  "\xC3\xA9",
                                  "\xF0\x9F\x98\x80",
                                  "A",
                                  "a"};
// These go between quotes as they stand, so they are already in Cedar's escaped form. The entry
// a\*b matches the literal text a*b from kTexts, whereas an unescaped * matches any run of
// characters; ? is an ordinary character.
constexpr const char* kPatterns[] = {
    "*",     "",      "a*", "*a",  "*b*", "/bin/*",  "ssh://*",           "https://*",
    "a\\*b", "\\\\*", "**", "*-*", "t-?", "\\u{e9}", "\xF0\x9F\x98\x80*", "*l"};
// Includes both ends of the signed 64-bit range, so arithmetic can overflow. For example
// 4611686018427387904 is 2^62, and adding it to itself gives 2^63, one above the largest long.
constexpr const char* kLongs[] = {"0",
                                  "1",
                                  "-1",
                                  "2",
                                  "30",
                                  "65536",
                                  "300",
                                  "9007199254740991",
                                  "9223372036854775807",
                                  "-9223372036854775808",
                                  "4611686018427387904",
                                  "007"};
// The order matters: context() takes its usual address from indexes 0 to 8 and the rarer one from
// 9 to 13, where the octet 256, the prefix 33 and the leading zero are. Inserting an entry shifts
// both ranges.
constexpr const char* kIps[] = {"1.2.3.4",    "10.0.0.0/8",  "127.0.0.1",      "::1",
                                "ff02::1",    "224.0.0.1/4", "192.168.1.1/24", "::/0",
                                "0.0.0.0/0",  "256.1.1.1",   "::ffff:1.2.3.4", "1.2.3.4/33",
                                "fe80::1/64", "01.2.3.4"};
// A Cedar decimal is a 64-bit integer scaled by 10000, so the two long entries are its limits.
// 1.23456 has one fraction digit too many, and 1 has none.
constexpr const char* kDecimals[] = {"1.0", "-1.5", "0.0001", "922337203685477.5807", "1.23456",
                                     "1",   "-0.0", "12.34",  "-922337203685477.5808"};
// Indexes 0 and 1 are the dates context() favours, and it draws the others from 2 to 9, so the
// order and the length matter here too. 2023-02-29 is a day that does not exist, and T25 an hour
// that does not.
constexpr const char* kDatetimes[] = {"2024-01-01",
                                      "2024-02-29T12:00:00Z",
                                      "2023-02-29",
                                      "1969-12-31T23:59:59.999Z",
                                      "2024-01-01T00:00:00+0130",
                                      "2024-01-01T00:00:00-2359",
                                      "9999-12-31",
                                      "0000-01-01",
                                      "2024-01-01T25:00:00Z",
                                      "2024-06-15T08:30:00.250-0700"};
// Durations count milliseconds in 64 bits. A day is 86400000 ms, so 106751991167d still fits and
// 106751991168d overflows. 1h1d has its units out of order.
constexpr const char* kDurations[] = {"1d",
                                      "-1h",
                                      "90m",
                                      "1d2h3m4s5ms",
                                      "0ms",
                                      "1h1d",
                                      "-9223372036854775808ms",
                                      "106751991167d",
                                      "106751991168d",
                                      "",
                                      "2s",
                                      "1.5h"};
// Names for reads that may miss or meet another type. "x y" is not an identifier, so
// context_member and attribute_name quote it; another name of that kind would need the same
// handling in both.
constexpr const char* kNames[] = {
    "tenant",   "kind",        "argv",      "environment", "LANG",
    "PATH",     "missing",     "a",         "b",           "timeout_seconds",
    "fallback", "target_kind", "principal", "x y"};

}  // namespace

CedarCase CedarGenerator::next() {
  CedarCase c;
  const int policies = pick(0, 4);
  for (int i = 0; i < policies; ++i) c.policies += policy() + "\n";
  if (chance(5)) c.policies = mutate(std::move(c.policies));
  c.context = context();
  // The count runs on across calls, which keeps case names distinct within one generator.
  c.name = "generated " + std::to_string(count_++);
  return c;
}

std::string CedarGenerator::policy() {
  std::string text;
  // Ids range from p0 to p9, so two policies of one case can carry the same id.
  if (chance(15)) text += "@id(\"p" + std::to_string(pick(0, 9)) + "\") ";
  text += chance(70) ? "permit" : "forbid";
  text += "(" + scope() + ")";
  const int conditions = pick(0, 2);
  // Conditions start at depth 0, which tricky takes to mean that its text is the whole condition.
  for (int i = 0; i < conditions; ++i)
    text += std::string(chance(75) ? " when { " : " unless { ") + boolean(0) + " }";
  return text + ";";
}

std::string CedarGenerator::scope() {
  // Listing the bare variable twice doubles its share: 2 of 8 here and 2 of 6 for action and
  // resource. With even draws, one scope in 36 has no constraint at all.
  static const char* const kPrincipal[] = {
      "principal",
      "principal",
      "principal == Principal::\"authenticated\"",
      "principal == Principal::\"other\"",
      "principal in Principal::\"authenticated\"",
      "principal is Principal",
      "principal is User",
      "principal is Principal in Principal::\"authenticated\""};
  static const char* const kAction[] = {"action",
                                        "action",
                                        "action == Action::\"evaluate\"",
                                        "action in [Action::\"read\", Action::\"evaluate\"]",
                                        "action in []",
                                        "action == Action::\"other\""};
  static const char* const kResource[] = {"resource",
                                          "resource",
                                          "resource == Resource::\"bound\"",
                                          "resource in Resource::\"bound\"",
                                          "resource is Resource",
                                          "resource is Folder in Folder::\"f\""};
  return std::string(one_of(kPrincipal)) + ", " + one_of(kAction) + ", " + one_of(kResource);
}

std::string CedarGenerator::expression(Type type, int depth) {
  // The requested type is not guaranteed: now and then a fixed type is replaced by a random one,
  // which yields ill-typed operands and so evaluation errors. Any is always replaced, since kTypes
  // does not contain it, and so never reaches the switch.
  if (type == Type::Any || chance(4)) {
    static const Type kTypes[] = {Type::Bool,     Type::Long,    Type::String, Type::Set,
                                  Type::Record,   Type::Entity,  Type::Ip,     Type::Decimal,
                                  Type::Datetime, Type::Duration};
    type = one_of(kTypes);
  }
  // Both branches get the type settled above. The parentheses let the whole if stand as an operand
  // in the surrounding text.
  if (depth < 4 && chance(6))
    return "(if " + boolean(depth + 1) + " then " + expression(type, depth + 1) + " else " +
           expression(type, depth + 1) + ")";
  switch (type) {
    case Type::Bool:
      return boolean(depth);
    case Type::Long:
      return long_expression(depth);
    case Type::String:
      return string_expression(depth);
    case Type::Set:
      return set_expression(depth);
    case Type::Record:
      return record_expression(depth);
    case Type::Entity:
      return entity_expression();
    default:
      // Ip, Decimal, Datetime and Duration arrive here.
      return extension_expression(type, depth);
  }
}

std::string CedarGenerator::boolean(int depth) {
  // From depth 4 only cases 0 to 3 remain. Case 3 can still recurse, but with even draws a boolean
  // there leads to 1/4 * 2 * 1/10 = 0.05 further booleans on average, so the text stops growing.
  // Keep the cheap forms first when adding cases, and raise the 23 along with them.
  const int limit = depth >= 4 ? 3 : 23;
  switch (pick(0, limit)) {
    case 0:
      return chance(50) ? "true" : "false";
    case 1:
      return context_member(Type::Bool);
    case 2:
      return "context has " + attribute_name();
    case 3:
      return "(" + expression(Type::Any, depth + 1) + (chance(50) ? " == " : " != ") +
             expression(Type::Any, depth + 1) + ")";
    case 4: {
      static const char* const kOps[] = {" < ", " <= ", " > ", " >= "};
      // Both sides ask for the same type because Cedar orders longs, datetimes and durations, but
      // not one against another.
      const Type t = chance(70) ? Type::Long : (chance(50) ? Type::Datetime : Type::Duration);
      return "(" + expression(t, depth + 1) + one_of(kOps) + expression(t, depth + 1) + ")";
    }
    case 5:
      return "(" + boolean(depth + 1) + " && " + boolean(depth + 1) + ")";
    case 6:
      return "(" + boolean(depth + 1) + " || " + boolean(depth + 1) + ")";
    case 7:
      // A member access binds tighter than !, so it can follow directly; any other operand is
      // parenthesised to be negated as a whole.
      return "!" + (chance(50) ? context_member(Type::Bool) : "(" + boolean(depth + 1) + ")");
    case 8:
      return "(" + string_expression(depth + 1) + " like \"" + one_of(kPatterns) + "\")";
    case 9:
      return "(" + entity_expression() + " in " +
             (chance(50) ? entity_expression()
                         : "[" + entity_expression() + ", " + entity_expression() + "]") +
             ")";
    case 10:
      return "(" + entity_expression() + " is " + (chance(50) ? "Principal" : "Resource") + ")";
    case 11:
      return set_expression(depth + 1) + ".contains(" + expression(Type::Any, depth + 1) + ")";
    case 12:
      return set_expression(depth + 1) + (chance(50) ? ".containsAll(" : ".containsAny(") +
             set_expression(depth + 1) + ")";
    case 13:
      return set_expression(depth + 1) + ".isEmpty()";
    case 14: {
      static const char* const kPredicates[] = {".isIpv4()", ".isIpv6()", ".isLoopback()",
                                                ".isMulticast()"};
      if (chance(30))
        return extension_expression(Type::Ip, depth + 1) + ".isInRange(" +
               extension_expression(Type::Ip, depth + 1) + ")";
      return extension_expression(Type::Ip, depth + 1) + one_of(kPredicates);
    }
    case 15: {
      static const char* const kComparisons[] = {".lessThan(", ".lessThanOrEqual(", ".greaterThan(",
                                                 ".greaterThanOrEqual("};
      return extension_expression(Type::Decimal, depth + 1) + one_of(kComparisons) +
             extension_expression(Type::Decimal, depth + 1) + ")";
    }
    case 16:
      return record_expression(depth + 1) + " has " + attribute_name();
    case 17:
      // Checking for environment first short-circuits the test in provider contexts, which are
      // built without it. The draw from kNames only decides between two names: one entry in
      // fourteen gives the quoted one, the others give LANG.
      return "(context has environment && context.environment has " +
             std::string(one_of(kNames) == std::string("x y") ? "\"x y\"" : "LANG") + ")";
    case 18:
      return "(principal has " + attribute_name() + ")";
    case 19:
      return "context has environment.LANG";
    case 20:
      return entity_expression() + ".hasTag(\"x\")";
    case 21:
      // && binds tighter than ||, and leaving out the inner parentheses puts that to use: false &&
      // true || true is true, while grouping the || first would give false.
      return "(" + boolean(depth + 1) + " && " + boolean(depth + 1) + " || " + boolean(depth + 1) +
             ")";
    case 22:
      return tricky(depth);
    default:
      // Without the suffix the text has whatever type was drawn, often not a boolean. With == true
      // it evaluates to a boolean for an operand of any type, because Cedar's equality accepts
      // mixed types.
      return expression(Type::Any, depth + 1) + (chance(50) ? "" : " == true");
  }
}

// Forms whose meaning rests on precedence, desugaring or the parser's
// refusals; several are not valid Cedar.
std::string CedarGenerator::tricky(int depth) {
  // All four operands are drawn whichever case follows, and a repeated one is the same text each
  // time: case 9 compares --x with that very x.
  const std::string b1 = boolean(depth + 1), b2 = boolean(depth + 1);
  const std::string l1 = long_expression(depth + 1), l2 = long_expression(depth + 1);
  switch (pick(0, 11)) {
    case 0:
      // The product comes first. With l1 = 2 and l2 = -2 the left side is 2 + -2 * 2 = -2, which
      // equals l2; adding first would give 0.
      return "(" + l1 + " + " + l2 + " * " + l1 + " == " + l2 + ")";
    case 1:
      // At depth 0 the if is the entire condition and may stand bare; deeper down it becomes an
      // operand and needs parentheses.
      return depth == 0 ? "if " + b1 + " then " + b2 + " else " + b1
                        : "(if " + b1 + " then " + b2 + " else " + b1 + ")";
    case 2:
      return "(" + b1 + " && if " + b1 + " then " + b2 + " else " + b1 + ")";
    case 3:
      // Cedar's grammar does not chain comparisons, so this form is one for the parser to refuse.
      return "(" + l1 + " < " + l2 + " < " + l1 + ")";
    case 4:
      return "context has " + attribute_name() + "." + attribute_name() +
             (chance(50) ? "" : "." + attribute_name());
    case 5:
      return "(" + string_literal() + " like \"" + one_of(kPatterns) + "\")";
    case 6:
      // ip takes exactly one argument; this gives it none or two.
      return "ip(" + std::string(chance(50) ? "" : "\"1.2.3.4\", \"5.6.7.8\"") + ").isIpv4()";
    case 7:
      return "ip(\"1.2.3.4\").isIpv4(" + l1 + ")";
    case 8:
      return "!!" + b1;
    case 9:
      return "(--" + l1 + " == " + l1 + ")";
    case 10:
      return "(" + b1 + " || " + b2 + " && " + b1 + ")";
    default:
      // Both words are reserved in Cedar and cannot be attribute names after a dot.
      return "context." + std::string(chance(50) ? "if" : "in") + " == 1";
  }
}

std::string CedarGenerator::long_expression(int depth) {
  // At depth 4 only a literal or a context member is left, neither of which recurses.
  const int limit = depth >= 4 ? 1 : 6;
  switch (pick(0, limit)) {
    case 0:
      return one_of(kLongs);
    case 1:
      return context_member(Type::Long);
    case 2: {
      static const char* const kOps[] = {" + ", " - ", " * "};
      return "(" + long_expression(depth + 1) + one_of(kOps) + long_expression(depth + 1) + ")";
    }
    case 3:
      return "-" + long_expression(depth + 1);
    case 4: {
      static const char* const kConversions[] = {".toDays()", ".toHours()", ".toMinutes()",
                                                 ".toSeconds()", ".toMilliseconds()"};
      return extension_expression(Type::Duration, depth + 1) + one_of(kConversions);
    }
    case 5:
      return "(" + long_expression(depth + 1) + " + " + long_expression(depth + 1) + " * " +
             long_expression(depth + 1) + ")";
    default:
      // The literal may bring its own sign, giving a double minus. Negating -9223372036854775808
      // that way yields 2^63, which a long cannot hold.
      return "-" + std::string(one_of(kLongs));
  }
}

std::string CedarGenerator::string_expression(int depth) {
  switch (pick(0, depth >= 4 ? 1 : 3)) {
    case 0:
      return string_literal();
    case 1:
      return context_member(Type::String);
    case 2:
      return "context.environment." + std::string(chance(50) ? "LANG" : "PATH");
    default:
      return "context.argv.contains(\"-l\")";  // occasionally the wrong type
  }
}

std::string CedarGenerator::set_expression(int depth) {
  if (depth >= 4 || chance(40)) return context_member(Type::Set);
  std::string text = "[";
  const int n = pick(0, 3);
  // Drawn once for the whole set: String asks for string elements throughout, while Any lets each
  // element settle on its own type, so sets can be mixed.
  const Type element = chance(60) ? Type::String : Type::Any;
  for (int i = 0; i < n; ++i) text += (i ? ", " : "") + expression(element, depth + 1);
  return text + "]";
}

std::string CedarGenerator::record_expression(int depth) {
  if (depth >= 4 || chance(40)) return chance(50) ? "context" : "context.environment";
  std::string text = "{";
  const int n = pick(0, 3);
  // Ending each key with i keeps the keys of one literal distinct, as in a0, "b c1", a2.
  for (int i = 0; i < n; ++i)
    text += (i ? ", " : "") +
            (chance(50) ? "a" + std::to_string(i) : "\"b c" + std::to_string(i) + "\"") + ": " +
            expression(Type::Any, depth + 1);
  return text + "}";
}

std::string CedarGenerator::entity_expression() {
  // context.owner exists only when context() adds it, so that choice often ends in a missing
  // attribute. NS::Principal is a different type from Principal, so the two never compare equal
  // despite the same id.
  static const char* const kEntities[] = {"principal",
                                          "action",
                                          "resource",
                                          "Principal::\"authenticated\"",
                                          "Action::\"evaluate\"",
                                          "Resource::\"bound\"",
                                          "User::\"alice\"",
                                          "NS::Principal::\"authenticated\"",
                                          "context.owner"};
  return one_of(kEntities);
}

std::string CedarGenerator::extension_expression(Type type, int depth) {
  // Adds no escaping, so entries of the extension pools must not contain a quote or a backslash.
  auto quoted = [](const char* s) { return std::string("\"") + s + "\""; };
  switch (type) {
    case Type::Ip:
      return chance(10) ? "context.address" : "ip(" + quoted(one_of(kIps)) + ")";
    case Type::Decimal:
      return "decimal(" + quoted(one_of(kDecimals)) + ")";
    case Type::Datetime:
      // Datetimes and durations build on each other: offset takes a duration, and durationSince
      // takes two datetimes. The depth checks in both branches end that recursion with a
      // constructor call or context.when.
      if (depth < 4 && chance(25))
        return extension_expression(Type::Datetime, depth + 1) + ".offset(" +
               extension_expression(Type::Duration, depth + 1) + ")";
      if (depth < 4 && chance(15))
        return extension_expression(Type::Datetime, depth + 1) + ".toDate()";
      return chance(10) ? "context.when" : "datetime(" + quoted(one_of(kDatetimes)) + ")";
    default:
      if (depth < 4 && chance(20))
        return extension_expression(Type::Datetime, depth + 1) + ".durationSince(" +
               extension_expression(Type::Datetime, depth + 1) + ")";
      if (depth < 4 && chance(15))
        return extension_expression(Type::Datetime, depth + 1) + ".toTime()";
      return "duration(" + quoted(one_of(kDurations)) + ")";
  }
}

std::string CedarGenerator::string_literal() {
  std::string text = "\"";
  for (char c : std::string(one_of(kTexts))) {
    // Escaping keeps the text's value: a single backslash is written as two. Bytes of multi-byte
    // characters pass through unchanged. The suffix added after the loop is already in escaped
    // form and would be spoiled by going through it.
    if (c == '\\' || c == '"') text += '\\';
    text += c;
  }
  if (chance(10)) text += "\\u{e9}\\n";
  return text + "\"";
}

std::string CedarGenerator::context_member(Type type) {
  std::string name;
  switch (type) {
    case Type::Bool:
      name = one_of(kBoolMembers);
      break;
    case Type::Long:
      name = one_of(kLongMembers);
      break;
    case Type::String:
      name = one_of(kStringMembers);
      break;
    case Type::Set:
      name = one_of(kSetMembers);
      break;
    default:
      name = one_of(kStringMembers);
      break;
  }
  // Drops the typed choice, so the member read may be absent or hold another type than the caller
  // asked for.
  if (chance(8)) name = one_of(kNames);
  if (name == "x y") return "context[\"x y\"]";
  // The index and dot spellings read the same attribute, so both access forms get used.
  return chance(10) ? "context[\"" + name + "\"]" : "context." + name;
}

std::string CedarGenerator::attribute_name() {
  const std::string name = chance(50) ? one_of(kStringMembers) : one_of(kNames);
  return name == "x y" ? "\"x y\"" : name;
}

// Breaks a valid text in a small way, so the two parsers are compared on
// texts that are almost right.
std::string CedarGenerator::mutate(std::string text) {
  // An empty text has no position to work on, as the upper bound below would be -1. The policy
  // returned instead lacks only its closing semicolon.
  if (text.empty()) return "permit(principal, action, resource)";
  static const char* const kInserts[] = {"(", ")",  "{",   "}",    ";",  ",",          "==", "!",
                                         "-", "if", "in",  "\"",   "::", ".",          "[",  "]",
                                         "@", "&&", "has", "like", "*",  "?principal", "//"};
  // The position counts bytes, so a change can split a multi-byte character and leave text that is
  // not valid UTF-8.
  const std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
  switch (pick(0, 2)) {
    case 0:
      return text.substr(0, at);
    case 1:
      return text.substr(0, at) + " " + one_of(kInserts) + " " + text.substr(at);
    default:
      return text.erase(at, 1);
  }
}

Json CedarGenerator::context_value(int depth) {
  // Only scalars are left from depth 3. context() starts at 1, so a value holds at most two levels
  // of arrays and objects.
  switch (pick(0, depth > 2 ? 3 : 6)) {
    case 0:
      return std::string(one_of(kTexts));
    case 1:
      return static_cast<std::int64_t>(pick(-5, 70000));
    case 2:
      return chance(50);
    case 3:
      // 2^53 - 1 and its negative, the bounds within which a double represents every integer
      // exactly.
      return chance(50) ? Json(9007199254740991LL) : Json(-9007199254740991LL);
    case 4: {
      Json array = Json::array();
      for (int i = 0, n = pick(0, 3); i < n; ++i) array.push_back(context_value(depth + 1));
      return array;
    }
    case 5: {
      Json object = Json::object();
      // A name drawn twice overwrites its earlier value, so the object can end up with fewer than
      // n members.
      for (int i = 0, n = pick(0, 3); i < n; ++i) object[one_of(kNames)] = context_value(depth + 1);
      return object;
    }
    default: {
      // Two of these contain spaces and one is a reserved word, so reading the type name is
      // exercised as well as the entity itself.
      static const char* const kTypes[] = {"Principal", "User", "NS::User", "A :: B", " A", "if"};
      return Json{
          {"__entity", {{"type", one_of(kTypes)}, {"id", chance(50) ? "authenticated" : "alice"}}}};
    }
  }
}

Json CedarGenerator::context() {
  // Shape 0 is a command on an asset, 1 a provider request from a local shell, and 2 a provider
  // request on an asset. Shapes 0 and 2 therefore share the target members, and 1 and 2 the
  // provider members.
  const int shape = pick(0, 2);
  Json c = Json::object();
  c["tenant"] = chance(80) ? "t-1" : one_of(kTexts);
  c["workspace"] = "w-1";
  c["actor"] = chance(50) ? "a-1" : one_of(kTexts);
  c["device"] = "d-1";
  c["kind"] = shape == 0 ? "command" : "provider";
  c["risk"] = shape == 0 ? (chance(50) ? "read_only" : "write") : "egress";
  c["input_digest"] = std::string(64, 'a');
  if (shape == 1) {
    c["target_kind"] = "local_shell";
    c["local_session"] = "s-1";
    c["local_generation"] = static_cast<std::int64_t>(pick(1, 1000));
    c["target_revision"] = "b-1";
  } else {
    c["target"] = "asset-1";
    c["target_endpoint"] = "ssh://host:22";
    c["target_revision"] = "rev-1";
  }
  c["classification"] = chance(50) ? "production" : "internal";
  if (shape == 0) {
    c["capability"] = chance(70) ? "shell" : "sql";
    c["executable"] = "/bin/ls";
    c["executable_digest"] = std::string(64, 'b');
    Json argv = Json::array({"/bin/ls"});
    // kTexts includes -l, so the generated test context.argv.contains("-l") can come out true.
    for (int i = 0, n = pick(0, 3); i < n; ++i) argv.push_back(one_of(kTexts));
    c["argv"] = argv;
    c["environment"] = Json{{"LANG", "C"}, {"PATH", "/usr/bin"}};
    c["cwd"] = "/home/u";
    c["config_path"] = "/etc/x";
    c["config_digest"] = std::string(64, 'c');
    c["credential_handle"] = chance(70) ? "" : "cred-1";
    c["endpoint"] = "ssh://host:22";
    c["stdin_mode"] = "closed";
    c["timeout_seconds"] = static_cast<std::int64_t>(pick(1, 600));
    c["output_limit_bytes"] = static_cast<std::int64_t>(pick(0, 1 << 20));
  } else {
    c["provider_id"] = "p";
    c["model_id"] = "m";
    c["endpoint"] = "https://api.example.com/v1";
    c["upstream"] = "https://api.example.com";
    Json redirects = Json::array();
    if (chance(30)) redirects.push_back("https://b.example.com");
    c["redirects"] = redirects;
    c["redacted_content_digest"] = std::string(64, 'd');
    c["consent_bound"] = true;
    c["fallback"] = false;
  }
  // Perturbations: a member dropped, retyped or added.
  if (chance(30)) {
    auto it = c.begin();
    // The members set above keep c from being empty, so the upper bound is not negative.
    std::advance(it, pick(0, static_cast<int>(c.size()) - 1));
    if (chance(50))
      c.erase(it);
    else
      *it = context_value(1);
  }
  // May replace a member set earlier, since kNames includes tenant, kind and argv.
  if (chance(20)) c[one_of(kNames)] = context_value(1);
  // owner here, and address and when below, are the members that entity_expression and
  // extension_expression read by name. Adding them after the perturbations keeps them from being
  // dropped or retyped.
  if (chance(10)) c["owner"] = Json{{"__entity", {{"type", "Principal"}, {"id", "authenticated"}}}};
  // Mostly valid escapes: an invalid one refuses the whole context.
  if (chance(10))
    c["address"] =
        Json{{"__extn", {{"fn", "ip"}, {"arg", kIps[chance(80) ? pick(0, 8) : pick(9, 13)]}}}};
  if (chance(10))
    c["when"] =
        Json{{"__extn",
              {{"fn", "datetime"}, {"arg", kDatetimes[chance(80) ? pick(0, 1) : pick(2, 9)]}}}};
  return c;
}

}  // namespace tessaline::test_support
