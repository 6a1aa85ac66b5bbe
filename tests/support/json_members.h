// The member names of a JSON object, in the object's own order, for checking
// which members a written record carries and in what order.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace tessaline::test_support {

inline std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

}  // namespace tessaline::test_support
