// Policy receipts: the denial receipt every refusal of the boundary starts
// from, the comparison of two Cedar results and the reconciliation that lets
// a governed request go ahead only when the device allowed and the service's
// receipt agrees with the device's member by member.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "terminal-policy/src/records/receipt.h"

namespace tessaline::policy {

// The evaluator and schema of every receipt made on the device; a bundle and
// an authority must carry the same two texts.
inline constexpr std::string_view kPolicyEvaluator = "cedar-4.12.0";
inline constexpr std::string_view kBoundarySchema = "varex-boundary-1";

inline constexpr std::string_view kReconciliationDenied = "runtime_disagreement_or_denial";

// "Deny" with the code, risk "unknown", no input digest, no Cedar result, no
// obligations, no fallback.
Receipt deny_receipt(std::string_view code);

// Equal decisions, and equal reasons and errors position by position.
bool cedar_results_equal(const CedarResult& a, const CedarResult& b);

// The device receipt unchanged when it allowed without Cedar errors and the
// server's receipt agrees in every member (lists in their given order);
// otherwise a copy of the device receipt with "Deny" and
// "runtime_disagreement_or_denial".
Receipt reconcile_policy_receipt(const Receipt& device, const std::optional<Receipt>& server);

}  // namespace tessaline::policy
