// The frozen batch plan as the device signs it: the success gate every
// target's expected output digest is taken over, and the signing text of a
// batch request, the same bytes whether the request is the JSON object
// built at preparation or the stored record a frozen batch carries.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal_batch/frozen_records.h"

namespace tessaline::terminal_batch {

inline constexpr std::string_view kBatchRequestDomainTag = "varex-terminal-batch-request-v1";
// A request's canonical text may use at most this much; the frozen record
// around it (with its digests, signature and times) must fit 65,536 bytes.
inline constexpr std::size_t kMaxBatchRequestBytes = 64'512;
inline constexpr std::size_t kMaxFrozenRecordBytes = 65'536;

inline constexpr std::string_view kInvalidBatchEncoding = "Invalid batch encoding.";
inline constexpr std::string_view kInvalidFrozenBatchEncoding = "Invalid frozen batch encoding.";

// What a successful run of a reviewed printf literal prints: exactly the
// literal on standard output, nothing on standard error, output complete.
// {"stdout_digest", "stderr_digest", "stdout_bytes", "stderr_bytes",
// "incomplete"}, in that order.
Json diagnostic_success_gate(std::string_view literal);
// The canonical digest of that gate: a plan target's expected_output_digest.
std::optional<std::string> diagnostic_success_gate_digest(std::string_view literal);

// The domain tag, one line feed, then the request's canonical JSON.
// kInvalidBatchEncoding when the value has no canonical form.
Result<std::string> batch_request_signing_text(const Json& request);
// The same bytes from a stored request; kInvalidFrozenBatchEncoding when it
// has no canonical form.
Result<std::string> frozen_batch_signing_text(const BatchRequest& request);

}  // namespace tessaline::terminal_batch
