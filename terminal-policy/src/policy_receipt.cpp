/*
 * Builds denial receipts and folds the device's and server's receipts into one result, where any
 * doubt or difference ends as a denial.
 */
#include "terminal-policy/src/policy_receipt.h"

#include <string>

namespace tessaline::policy {

namespace {

bool receipts_agree(const Receipt& device, const std::optional<Receipt>& server) {
  // A missing input digest must fail here, because two empty optionals would compare equal further
  // down and pass as agreement.
  if (device.application_decision != "Allow" || !device.input_digest) return false;
  if (!device.cedar || device.cedar->decision != "Allow") return false;
  // Only the device's errors are tested for emptiness; the server's list must equal it, so it has
  // to be empty too.
  if (!server || !device.cedar->errors.empty()) return false;
  return server->fallback_authorized == device.fallback_authorized &&
         server->evaluator == device.evaluator && server->schema == device.schema &&
         server->application_decision == device.application_decision &&
         server->code == device.code && server->input_digest == device.input_digest &&
         server->risk == device.risk && server->cedar &&
         cedar_results_equal(*server->cedar, *device.cedar) &&
         server->obligations == device.obligations;
}

}  // namespace

Receipt deny_receipt(std::string_view code) {
  Receipt receipt;
  receipt.evaluator = kPolicyEvaluator;
  receipt.schema = kBoundarySchema;
  receipt.application_decision = "Deny";
  receipt.code = code;
  receipt.risk = "unknown";
  return receipt;
}

bool cedar_results_equal(const CedarResult& a, const CedarResult& b) {
  return a.decision == b.decision && a.reasons == b.reasons && a.errors == b.errors;
}

Receipt reconcile_policy_receipt(const Receipt& device, const std::optional<Receipt>& server) {
  Receipt result = device;
  if (!receipts_agree(device, server)) {
    // Only the decision and code change, so the copy keeps the device's risk, digest, Cedar result
    // and obligations even when the device itself had denied.
    result.application_decision = "Deny";
    result.code = kReconciliationDenied;
  }
  return result;
}

}  // namespace tessaline::policy
