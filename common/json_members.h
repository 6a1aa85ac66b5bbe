// Building a JSON object member by member in time linear in its size. The
// value model keeps members in their order, and its own insertion looks a
// name up by walking the members, so an object of n members would cost
// n^2 / 2 comparisons (12 s for 100,000 header names); past a few members
// the names get an index.
//
// Not thread-safe; one index per object being built.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "common/json.h"

namespace tessaline {

// Name to position of a large object's members; empty while the object is
// small.
using JsonMemberIndex = std::unordered_map<std::string, std::size_t>;

// The value slot of `name` in `object` (an object value): a repeated name
// keeps its first place (the caller's next value replaces the earlier one),
// a new name is appended with a null value. The reference stays valid until
// the object gains another member.
inline Json& json_member_slot(Json& object, JsonMemberIndex& index, std::string&& name) {
  // Below this many members a walk is cheaper than an index.
  constexpr std::size_t kIndexFrom = 32;
  // The members as the vector they are kept in, past the map's own lookup.
  auto& members = static_cast<Json::object_t::Container&>(*object.get_ptr<Json::object_t*>());
  std::size_t at = members.size();
  if (members.size() < kIndexFrom) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == name) {
        at = i;
        break;
      }
    }
  } else {
    if (index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
    }
    if (auto found = index.find(name); found != index.end()) at = found->second;
  }
  if (at == members.size()) {
    if (!index.empty()) index.emplace(name, at);
    members.emplace_back(std::move(name), nullptr);
  }
  return members[at].second;
}

}  // namespace tessaline
