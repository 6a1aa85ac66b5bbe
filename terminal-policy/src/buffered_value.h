// One JSON value read whole into a tree, so that two record shapes can be
// tried on the same input (the untagged authority target). It is read with
// the strict text and number rules of the payload reader and takes its
// nesting from the same allowance, so it accepts exactly the inputs the
// direct reader could read.
//
// A BufferedValue lives for one read and may hold views of the payload text:
// it must not outlive the text. Not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"

namespace tessaline::policy {

struct BufferedMember;

struct BufferedValue {
  enum class Kind : std::uint8_t {
    text,
    unsigned_integer,  // no sign, fraction or exponent, at most 2^64 - 1
    signed_integer,    // negative, from -2^63, no fraction or exponent
    floating,          // every other number (fraction, exponent, -0, out of range)
    boolean,
    unit,  // null
    sequence,
    map,
  };

  Kind kind = Kind::unit;
  // A string without escapes is a view of the input; one with escapes is
  // decoded into `owned` and `text_view` is empty.
  std::string_view text_view;
  std::string owned;
  bool text_owned = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  bool bool_value = false;
  std::vector<BufferedValue> elements;
  std::vector<BufferedMember> members;  // document order, repeats kept

  std::string_view text() const { return text_owned ? std::string_view(owned) : text_view; }
};

struct BufferedMember {
  BufferedValue key;  // always of kind text
  BufferedValue value;
};

// Consumes exactly one JSON value at the reading position.
Result<BufferedValue> read_buffered_value(PayloadReader& in);

}  // namespace tessaline::policy
