/*
 * Lets one reader walk a parsed JSON tree or a buffered `Content` tree through the same calls.
 * Each constructor sets one of the two pointers, so a non-null `content_` selects the content
 * path, and otherwise `json_` is dereferenced without a check. kind() tells which accessor fits a
 * node; arrays and objects are then walked by position below size().
 */
#include "src/records/tree_ref.h"

#include "src/records/reading_rules.h"

namespace tessaline::records {
namespace {

const Json::object_t& object_of(const Json& value) {
  return value.get_ref<const Json::object_t&>();
}

struct ContentKind {
  TreeRef::Kind operator()(const Content::Unit&) const { return TreeRef::Kind::null; }
  TreeRef::Kind operator()(bool) const { return TreeRef::Kind::boolean; }
  TreeRef::Kind operator()(std::uint64_t) const { return TreeRef::Kind::unsigned_integer; }
  // Goes by the stored type alone: a non-negative int64 stays signed_integer here, unlike on the
  // JSON path.
  TreeRef::Kind operator()(std::int64_t) const { return TreeRef::Kind::signed_integer; }
  TreeRef::Kind operator()(double) const { return TreeRef::Kind::floating; }
  TreeRef::Kind operator()(const std::string&) const { return TreeRef::Kind::string; }
  TreeRef::Kind operator()(const Content::Sequence&) const { return TreeRef::Kind::array; }
  TreeRef::Kind operator()(const Content::Map&) const { return TreeRef::Kind::object; }
};

}  // namespace

TreeRef::Kind TreeRef::kind() const {
  if (content_) return std::visit(ContentKind{}, content_->value);
  switch (json_->type()) {
    case Json::value_t::null:
      return Kind::null;
    case Json::value_t::boolean:
      return Kind::boolean;
    case Json::value_t::number_unsigned:
      return Kind::unsigned_integer;
    case Json::value_t::number_integer:
      // JSON built from a signed integer keeps that type even when non-negative, so the sign
      // decides: 7 gives unsigned_integer, -7 gives signed_integer.
      return json_->get<std::int64_t>() >= 0 ? Kind::unsigned_integer : Kind::signed_integer;
    case Json::value_t::number_float:
      return Kind::floating;
    case Json::value_t::string:
      return Kind::string;
    case Json::value_t::array:
      return Kind::array;
    case Json::value_t::object:
      return Kind::object;
    // Neither type has a Kind of its own, so both are reported as null.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return Kind::null;
}

bool TreeRef::as_bool() const {
  return content_ ? std::get<bool>(content_->value) : json_->get<bool>();
}

std::uint64_t TreeRef::as_unsigned() const {
  if (content_) return std::get<std::uint64_t>(content_->value);
  if (json_->is_number_unsigned()) return json_->get<std::uint64_t>();
  // Reached for a 7 stored as signed, which casts unchanged; a negative value would wrap, so
  // kind() has to be consulted first.
  return static_cast<std::uint64_t>(json_->get<std::int64_t>());
}

std::int64_t TreeRef::as_signed() const {
  return content_ ? std::get<std::int64_t>(content_->value) : json_->get<std::int64_t>();
}

double TreeRef::as_float() const {
  return content_ ? std::get<double>(content_->value) : json_->get<double>();
}

std::string_view TreeRef::as_string() const {
  if (content_) return std::get<std::string>(content_->value);
  // The reference keeps the view on the tree's own string; a get<std::string>() copy would leave
  // it dangling.
  return json_->get_ref<const std::string&>();
}

std::size_t TreeRef::size() const {
  if (content_) {
    if (const auto* seq = std::get_if<Content::Sequence>(&content_->value)) return seq->size();
    if (const auto* map = std::get_if<Content::Map>(&content_->value)) return map->size();
    return 0;
  }
  // Json::size() is 1 for a string or number, so the type test is what makes scalars give 0 on
  // both paths.
  return json_->is_array() || json_->is_object() ? json_->size() : 0;
}

TreeRef TreeRef::element(std::size_t index) const {
  if (content_) return TreeRef(std::get<Content::Sequence>(content_->value)[index]);
  return TreeRef((*json_)[index]);
}

std::string_view TreeRef::key(std::size_t index) const {
  if (content_) return std::get<Content::Map>(content_->value)[index].first;
  // Stepping by position needs random-access iterators from object_t, and the index is not
  // checked. In {"a":1,"b":2}, key(1) is "b" and member_value(1) views 2.
  return (object_of(*json_).begin() + static_cast<std::ptrdiff_t>(index))->first;
}

TreeRef TreeRef::member_value(std::size_t index) const {
  if (content_) return TreeRef(std::get<Content::Map>(content_->value)[index].second);
  return TreeRef((object_of(*json_).begin() + static_cast<std::ptrdiff_t>(index))->second);
}

std::string TreeRef::describe() const {
  return content_ ? describe_found(*content_) : describe_found(*json_);
}

// Returns an owned value on either path, so the result may outlive the tree.
Json TreeRef::to_json() const {
  return content_ ? json_from_content(*content_) : *json_;
}

Content TreeRef::to_content() const {
  return content_ ? *content_ : content_from_json(*json_);
}

}  // namespace tessaline::records
