// Receipt: the outcome of one policy decision (evaluator, schema, the
// application's decision, code, input digest, risk, Cedar result,
// obligations, fallback). CedarResult: a Cedar decision with its reasons and
// errors. Types only; the boundary compares a signed receipt with its own.
//
// Field order (array form, writer order): as declared below. The writer
// always writes all nine receipt members, `input_digest` and `cedar` as null
// when none.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"

namespace tessaline::policy {

struct CedarResult {
  std::string decision;
  std::vector<std::string> reasons;
  std::vector<std::string> errors;

  friend bool operator==(const CedarResult&, const CedarResult&) = default;
};

struct Receipt {
  std::string evaluator;
  std::string schema;
  std::string application_decision;
  std::string code;
  std::optional<std::string> input_digest;
  std::string risk;
  std::optional<CedarResult> cedar;
  std::vector<std::string> obligations;
  bool fallback_authorized = false;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

Result<void> read_value(PayloadReader& in, CedarResult& out);  // read_cedar_result_fields
Result<void> read_value(PayloadReader& in, Receipt& out);      // read_receipt_fields

Result<std::size_t> match_cedar_result_field(std::string_view name);
Result<std::size_t> match_receipt_field(std::string_view name);

Json serialize_cedar_result(const CedarResult& result);
Json serialize_receipt(const Receipt& receipt);

inline Json to_json(const CedarResult& result) {
  return serialize_cedar_result(result);
}
inline Json to_json(const Receipt& receipt) {
  return serialize_receipt(receipt);
}

}  // namespace tessaline::policy
