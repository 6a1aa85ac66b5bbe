// Content: a buffered value. The reader of an internally tagged or untagged
// enum collects the members (or elements) it cannot yet assign into this
// tree, chooses the variant, and then reads the variant's body from it.
// Unlike the JSON value model it keeps a member name given twice (so the
// body reader can still refuse it) and it reads integer identifiers as
// indexes.
//
// A tagged body may carry a secret (a password read into a SecretString
// field), so every string value is overwritten when its node is released.
//
// A plain value type; safe to share between threads when not mutated.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"

namespace tessaline::records {

struct Content {
  struct Unit {
    friend bool operator==(const Unit&, const Unit&) = default;
  };
  using Sequence = std::vector<Content>;
  using Map = std::vector<std::pair<std::string, Content>>;
  using Value =
      std::variant<Unit, bool, std::uint64_t, std::int64_t, double, std::string, Sequence, Map>;

  Value value;

  Content() = default;
  // Built straight from one alternative (no intermediate variant to move).
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Content> &&
           std::is_constructible_v<Value, T&&>) explicit Content(T&& v)
      : value(std::forward<T>(v)) {}
  Content(const Content&) = default;
  Content(Content&&) noexcept = default;
  Content& operator=(const Content&) = default;
  Content& operator=(Content&&) noexcept = default;
  ~Content() {
    if (auto* text = std::get_if<std::string>(&value))
      OPENSSL_cleanse(text->data(), text->capacity());
  }

  friend bool operator==(const Content&, const Content&) = default;
};

// The buffered form of a parsed value (members in their order). `skip_key`
// leaves out one top-level member (the tag of an internally tagged enum).
Content content_from_json(const Json& value);
Content::Map content_members_except(const Json& object, std::string_view skip_key);
// Back to the value model; a repeated member name keeps its last value.
Json json_from_content(const Content& content);

}  // namespace tessaline::records
