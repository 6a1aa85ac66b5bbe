/*
 * Builds the text a batch request is signed over and the gate describing a diagnostic's expected
 * output. Both signing functions canonicalise first, fail with their own sentence if that yields
 * nothing, and share one helper for the tag.
 */
#include "src/terminal_batch/frozen_plan.h"

#include "common/crypto.h"
#include "src/records/canonical_bytes.h"

namespace tessaline::terminal_batch {
namespace {

std::string tagged(std::string_view canonical) {
  std::string text;
  // The 1 is the line feed: a 100-byte request after the 31-byte tag needs 132 bytes.
  text.reserve(kBatchRequestDomainTag.size() + 1 + canonical.size());
  text.append(kBatchRequestDomainTag).push_back('\n');
  text.append(canonical);
  return text;
}

}  // namespace

Json diagnostic_success_gate(std::string_view literal) {
  Json gate = Json::object();
  gate["stdout_digest"] = crypto::sha256_hex(literal);
  gate["stderr_digest"] = crypto::sha256_hex("");
  // Counts bytes, not characters, so a two-byte UTF-8 letter adds 2.
  gate["stdout_bytes"] = literal.size();
  gate["stderr_bytes"] = 0;
  gate["incomplete"] = false;
  return gate;
}

std::optional<std::string> diagnostic_success_gate_digest(std::string_view literal) {
  return records::canonical_digest_value(diagnostic_success_gate(literal));
}

Result<std::string> batch_request_signing_text(const Json& request) {
  const auto canonical = records::canonical_bytes_value(request);
  if (!canonical) return fail(std::string(kInvalidBatchEncoding));
  return tagged(*canonical);
}

Result<std::string> frozen_batch_signing_text(const BatchRequest& request) {
  const auto canonical = canonical_bytes_batch_request(request);
  if (!canonical) return fail(std::string(kInvalidFrozenBatchEncoding));
  return tagged(*canonical);
}

}  // namespace tessaline::terminal_batch
