// The JSON value model shared by every module: null, boolean, number (kept in
// its form: unsigned 64-bit, signed 64-bit or double), string, array and
// object with unique keys in insertion order.
#pragma once

#include <nlohmann/json.hpp>

namespace tessaline {

using Json = nlohmann::ordered_json;

}  // namespace tessaline
