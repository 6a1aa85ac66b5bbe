// Small shared checks of the core that other subsystems call: the
// code-challenge read-back of an authorization URL.
//
// Pure functions over their inputs; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessaline::lib {

using QueryPair = std::pair<std::string, std::string>;

// The first form-urlencoded pair of `query` whose decoded name is
// "code_challenge", decoded; nothing when there is none.
std::optional<QueryPair> find_code_challenge_pair(std::string_view query);

// True when the pair's value differs from `expected` in length or bytes.
bool query_value_differs(const QueryPair& pair, std::string_view expected);

}  // namespace tessaline::lib
