// TreeRef: a read-only view of one node of a value tree, either a parsed
// JSON value or buffered content, so that every tree reader is written once.
// The view also says which path it is on (buffered() is true for content),
// because a few rules differ: the array form's surplus sentence, and integer
// tags taken as variant indexes.
//
// A borrowed view: the tree must outlive it. Safe to share read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "src/records/content.h"

namespace tessaline::records {

class TreeRef {
 public:
  enum class Kind {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    array,
    object
  };

  explicit TreeRef(const Json& value) : json_(&value) {}
  explicit TreeRef(const Content& value) : content_(&value) {}

  bool buffered() const { return content_ != nullptr; }
  Kind kind() const;

  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;  // negative integers
  double as_float() const;
  std::string_view as_string() const;

  // Elements of an array, members of an object.
  std::size_t size() const;
  TreeRef element(std::size_t index) const;
  std::string_view key(std::size_t index) const;
  TreeRef member_value(std::size_t index) const;

  // "integer `7`", "map", ... as the failure texts describe this node.
  std::string describe() const;

  Json to_json() const;
  Content to_content() const;

 private:
  const Json* json_ = nullptr;
  const Content* content_ = nullptr;
};

}  // namespace tessaline::records
