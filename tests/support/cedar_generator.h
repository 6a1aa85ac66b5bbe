// A seeded grammar-based generator of Cedar cases for differential runs:
// policy sets of a few policies over the fixed boundary request, with
// expressions of every form (well-typed most of the time, ill-typed or
// malformed some of the time) and contexts shaped like those the policy
// boundary builds for command and provider requests, sometimes perturbed.
// One generator per thread.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "tests/support/cedar_oracle.h"

namespace tessaline::test_support {

class CedarGenerator {
 public:
  explicit CedarGenerator(std::uint64_t seed) : random_(seed) {}

  CedarCase next();

 private:
  enum class Type { Bool, Long, String, Set, Record, Entity, Ip, Decimal, Datetime, Duration, Any };

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  template <class T, std::size_t N>
  const T& one_of(const T (&items)[N]) {
    return items[pick(0, static_cast<int>(N) - 1)];
  }

  std::string policy();
  std::string scope();
  std::string expression(Type type, int depth);
  std::string boolean(int depth);
  std::string tricky(int depth);
  std::string long_expression(int depth);
  std::string string_expression(int depth);
  std::string set_expression(int depth);
  std::string record_expression(int depth);
  std::string entity_expression();
  std::string extension_expression(Type type, int depth);
  std::string string_literal();
  std::string context_member(Type type);
  std::string attribute_name();
  std::string mutate(std::string text);
  Json context();
  Json context_value(int depth);

  std::mt19937_64 random_;
  std::uint64_t count_ = 0;
};

}  // namespace tessaline::test_support
