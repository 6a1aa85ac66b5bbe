// The frozen batch plan as the device signs it (`build_frozen_batch_request`):
// the checks that tie the
// selected reviews to the workspace's accepted source and to each
// session's current target, the plan target built from a review, the
// success gate every target's expected output digest is taken over, and
// the signing text of a batch request, the same bytes whether the request
// is the JSON object built at preparation or the stored record a frozen
// batch carries.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/governed/batch/frozen_records.h"
#include "src/governed/batch/selection.h"
#include "src/review/records.h"
#include "terminal-policy/src/records/scope.h"
#include "terminal-policy/src/records/targets.h"

namespace tessaline::terminal_batch {

inline constexpr std::string_view kBatchRequestDomainTag = "varex-terminal-batch-request-v1";
// A request's canonical text may use at most this much; the frozen record
// around it (with its digests, signature and times) must fit 65,536 bytes.
inline constexpr std::size_t kMaxBatchRequestBytes = 64'512;
inline constexpr std::size_t kMaxFrozenRecordBytes = 65'536;

inline constexpr std::string_view kInvalidBatchEncoding = "Invalid batch encoding.";
inline constexpr std::string_view kInvalidFrozenBatchEncoding = "Invalid frozen batch encoding.";

inline constexpr std::size_t kMaxAcceptedFacts = 1'024;
inline constexpr std::string_view kSourceOrBindingChanged =
    "The exact current source, session binding, timeout or policy changed.";

// What the workspace's accepted source gives a frozen plan: its revision id
// (compared as a JSON value) and the asset ids of its facts.
struct AcceptedSource {
  Json revision_id;
  std::set<std::string, std::less<>> assets;
};

// The accepted source's `revision`: of this scope with a canonical UUID
// revision id, at most 1,024 facts each of this scope with an identifier
// asset id, and every exclusion among those assets. Each refusal has its
// own sentence, in that order.
Result<AcceptedSource> read_accepted_source(const policy::Scope& scope, const Json& source,
                                            std::span<const std::string> exclusions);

// The terms every selected review must share, taken from the first: its
// timeout and the canonical text of its review policy ("Invalid policy
// reference." when that has none).
struct BatchReviewTerms {
  std::uint64_t timeout_seconds = 0;
  std::string policy;
};
Result<BatchReviewTerms> batch_review_terms(const review::Entry& first);

// Who the frozen plan is for and what every target must agree with.
struct FrozenPlanContext {
  policy::Scope scope;
  std::string requester_id;
  std::string device_id;
  AcceptedSource source;
  BatchReviewTerms terms;
};

// The session target of one reviewed entry: "current", bound to this scope,
// requester, device, session, binding, accepted revision, asset and
// endpoint, with a generation of 1 to 2^53 - 1, and the entry's timeout
// and review policy those of the batch. Gives the generation;
// kSourceOrBindingChanged, or "Invalid policy reference." when the entry's
// policy has no canonical text.
Result<std::uint64_t> check_session_target(const FrozenPlanContext& context,
                                           const review::Entry& entry, const Json& session_target);

// The session target's `target` member as an accepted target record;
// "Invalid accepted target.".
Result<policy::boundary::Target> read_session_accepted_target(const Json& session_target);

// The stage of the target at `position` in selection order: 0 for the
// first (canary), 1 for the next `small_batch_size`, 2 for the rest.
std::uint8_t batch_target_stage(std::size_t position, std::size_t small_batch_size);

// The plan target of a reviewed entry: its asset as target and asset id,
// its session, binding, accepted revision, proposal, revision, review and
// command digests, with the session's generation, the success gate's digest
// and the stage.
policy::batch::Target frozen_batch_target(const review::Entry& entry, std::uint64_t generation,
                                          std::string expected_output_digest, std::uint8_t stage);

// What a successful run of a reviewed printf literal prints: exactly the
// literal on standard output, nothing on standard error, output complete.
// {"stdout_digest", "stderr_digest", "stdout_bytes", "stderr_bytes",
// "incomplete"}, in that order.
Json diagnostic_success_gate(std::string_view literal);
// The canonical digest of that gate: a plan target's expected_output_digest.
std::optional<std::string> diagnostic_success_gate_digest(std::string_view literal);

// Everything the frozen plan is built from, as the preparation command
// fetched it; the entries and session targets in selection order.
struct FrozenBatchInputs {
  policy::Scope scope;
  std::string requester_id;  // the signed-in user
  std::string device_id;     // the enrolled device
  Selection selection;
  std::vector<review::Entry> entries;
  std::vector<Json> session_targets;
  Json accepted_source;
  std::string executable_digest;  // of the diagnostic executable found on the device
  std::uint64_t issued_at = 0;    // Unix seconds
};

inline constexpr std::string_view kFrozenBatchOutOfBounds =
    "The frozen batch exceeds its bounds or has duplicate source targets.";

// The batch request {schema_version, kind, request_id (a fresh version-4
// UUID), issued_at, plan}, members in that order, once the selection and
// scope hold, the identity and the list lengths agree, the accepted source
// is this workspace's, every review fits the printf-literal profile, its
// reference and its current session target and shares the batch's timeout
// and policy, and the plan passes the plan check. The first failure's
// sentence; the request's canonical text is at most 64,512 bytes ("Batch
// request exceeds its metadata budget.").
Result<Json> build_frozen_batch_request(const FrozenBatchInputs& inputs,
                                        RandomSource& random = system_random());

// The domain tag, one line feed, then the request's canonical JSON.
// kInvalidBatchEncoding when the value has no canonical form.
Result<std::string> batch_request_signing_text(const Json& request);
// The same bytes from a stored request; kInvalidFrozenBatchEncoding when it
// has no canonical form.
Result<std::string> frozen_batch_signing_text(const BatchRequest& request);

}  // namespace tessaline::terminal_batch
