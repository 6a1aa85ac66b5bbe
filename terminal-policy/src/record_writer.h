// Builds the JSON value of a record: members appended in declaration order
// without the per-member key search of the ordered object (a record's
// member names are unique by construction), and the value forms shared by
// every record writer (optional text as null, lists, maps of text).
//
// Pure helpers; safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"

namespace tessaline::policy {

class ObjectWriter {
 public:
  explicit ObjectWriter(std::size_t members) : value_(Json::object()) {
    members_().reserve(members);
  }

  ObjectWriter& add(std::string_view name, Json member) {
    members_().emplace_back(std::string(name), std::move(member));
    return *this;
  }

  Json take() { return std::move(value_); }

 private:
  Json::object_t::Container& members_() { return value_.get_ref<Json::object_t&>(); }

  Json value_;
};

inline Json optional_text_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

inline Json text_list_json(const std::vector<std::string>& texts) {
  Json array = Json::array();
  auto& elements = array.get_ref<Json::array_t&>();
  elements.reserve(texts.size());
  for (const std::string& text : texts) elements.emplace_back(text);
  return array;
}

// Keys in the map's order, which is byte order of the keys.
inline Json text_map_json(const std::map<std::string, std::string>& entries) {
  ObjectWriter object(entries.size());
  for (const auto& [key, value] : entries) object.add(key, value);
  return object.take();
}

// The JSON form of one member value: scalars as themselves, optional text
// and optional records as null when none, lists as arrays, maps of text as
// objects, records through their `to_json` writer (found by
// argument-dependent lookup).
template <class T>
Json member_json(const T& value);

template <class T>
Json member_json(const std::optional<T>& value) {
  return value ? member_json(*value) : Json(nullptr);
}

template <class T>
Json member_json(const std::vector<T>& values) {
  Json array = Json::array();
  auto& elements = array.get_ref<Json::array_t&>();
  elements.reserve(values.size());
  for (const T& value : values) elements.push_back(member_json(value));
  return array;
}

inline Json member_json(const std::map<std::string, std::string>& entries) {
  return text_map_json(entries);
}

template <class T>
Json member_json(const T& value) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
    return Json(value);
  else
    return to_json(value);
}

}  // namespace tessaline::policy
