/*
 * Builds the tree by recursive descent: read_into picks the kind from the first character after
 * whitespace, and arrays and objects call it again for their contents, filling the tree depth
 * first in document order. The reader holds the position and the nesting allowance, so the calls
 * must follow the order of the text. A failure is passed straight up and the partly built tree is
 * dropped.
 */
#include "terminal-policy/src/buffered_value.h"

#include <cstdlib>

namespace tessaline::policy {

namespace {

Result<void> read_buffered_text(PayloadReader& in, BufferedValue& value) {
  value.kind = BufferedValue::Kind::text;
  std::string decoded;
  const std::string_view text = TRY(in.read_string_token(decoded));
  // Equal data pointers mean the text was decoded into the local string. Moving a short string can
  // change its address, so a flag is kept instead of a view and text() makes the view on demand.
  if (text.data() == decoded.data()) {
    value.owned = std::move(decoded);
    value.text_owned = true;
  } else {
    value.text_view = text;
  }
  return {};
}

void classify_number(const PayloadReader::NumberToken& token, BufferedValue& value) {
  std::uint64_t magnitude = 0;
  if (!token.fraction_or_exponent) {
    // 18446744073709551615 still fits here; one more falls through to floating.
    if (!token.negative && decimal_digits_within(token.digits, UINT64_MAX, magnitude)) {
      value.kind = BufferedValue::Kind::unsigned_integer;
      value.unsigned_value = magnitude;
      return;
    }
    // -1 down to -2^63; -0 is a float.
    if (token.negative && decimal_digits_within(token.digits, std::uint64_t{1} << 63, magnitude) &&
        magnitude != 0) {
      value.kind = BufferedValue::Kind::signed_integer;
      // Negates in unsigned arithmetic, because the magnitude 2^63 has no positive int64 form. A
      // magnitude of 5 becomes 2^64 - 5, which converts to -5.
      value.signed_value = static_cast<std::int64_t>(~magnitude + 1);
      return;
    }
  }
  value.kind = BufferedValue::Kind::floating;
  // strtod needs terminated text and the token is only a view, hence the copy.
  value.float_value = std::strtod(std::string(token.text).c_str(), nullptr);
}

Result<void> read_into(PayloadReader& in, BufferedValue& value) {
  const std::optional<char> next = in.peek_after_whitespace();
  if (!next) return fail("end of text: value expected");
  switch (*next) {
    case '"':
      return read_buffered_text(in, value);
    case 't':
    case 'f':
      value.kind = BufferedValue::Kind::boolean;
      value.bool_value = TRY(in.read_bool());
      return {};
    case 'n':
      TRY(in.read_literal("null"));
      value.kind = BufferedValue::Kind::unit;
      return {};
    case '[': {
      TRY(in.expect('[', "array"));
      // Opened before any element is read, so the reader's allowance bounds the recursion.
      TRY(in.open_nesting());
      value.kind = BufferedValue::Kind::sequence;
      for (bool first = true;; first = false) {
        if (!TRY(in.next_element(first))) break;
        // The element is filled in place. The nested call touches only that element, so this
        // vector cannot grow and invalidate the reference.
        TRY(read_into(in, value.elements.emplace_back()));
      }
      TRY(in.expect(']', "closing bracket expected"));
      in.close_nesting();
      return {};
    }
    case '{': {
      TRY(in.expect('{', "object"));
      TRY(in.open_nesting());
      value.kind = BufferedValue::Kind::map;
      for (bool first = true;; first = false) {
        if (!TRY(in.next_member(first))) break;
        BufferedMember& member = value.members.emplace_back();
        TRY(read_buffered_text(in, member.key));
        TRY(in.expect(':', "colon expected"));
        TRY(read_into(in, member.value));
      }
      TRY(in.expect('}', "closing brace expected"));
      in.close_nesting();
      return {};
    }
    default:
      if (*next == '-' || (*next >= '0' && *next <= '9')) {
        classify_number(TRY(in.read_number_token()), value);
        return {};
      }
      return fail("value expected");
  }
}

}  // namespace

Result<BufferedValue> read_buffered_value(PayloadReader& in) {
  BufferedValue value;
  TRY(read_into(in, value));
  return value;
}

}  // namespace tessaline::policy
