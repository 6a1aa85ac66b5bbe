// The one finite executable profile of governed execution,
// "printf-literal-v1": "/usr/bin/printf" with the arguments "%s" and one
// review marker literal, in "/", with LC_ALL=C alone, no configuration, no
// standard input and no credential. The three checks bind a reviewed
// command entry to that profile, to the current accepted target and to a
// signed command grant.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "src/records/workspace_scope.h"
#include "src/review/records.h"
#include "terminal-policy/src/records/grant.h"
#include "terminal-policy/src/records/request.h"
#include "terminal-policy/src/records/targets.h"

namespace tessaline::terminal_runbook_authorization {

inline constexpr std::string_view kPrintfLiteralProfile = "printf-literal-v1";
inline constexpr std::string_view kPrintfExecutable = "/usr/bin/printf";

inline constexpr std::string_view kProfileChanged =
    "The exact immutable review or finite executable profile changed. Create a new reviewed "
    "proposal.";
inline constexpr std::string_view kTargetMismatch =
    "Current accepted target does not match the exact review.";
inline constexpr std::string_view kGrantAuthorityMismatch =
    "Grant authority does not match the exact review.";

// What the caller hands on to run the reviewed command.
struct ExecutionProfile {
  std::string adapter_id;
  std::string executable;
  std::string executable_digest;
  std::string cwd;
  std::map<std::string, std::string> environment;
  review::Config config;
  std::vector<std::string> argv;
  policy::boundary::Target target;
  std::uint32_t timeout_seconds = 0;
  std::uint32_t output_limit_bytes = 0;

  friend bool operator==(const ExecutionProfile&, const ExecutionProfile&) = default;
};

// The entry against the profile, the scope, requester, device, proposal id
// and revision (1 to 128), the expected review digest and the inspected
// executable digest. kProfileChanged for any mismatch; "Invalid review.",
// "Invalid command.", "Invalid cwd." or "Invalid environment." when the
// canonical digest of the record, proposal, working directory or
// environment cannot be formed.
Result<void> check_printf_literal_proposal(const review::Entry& entry, const policy::Scope& scope,
                                           std::string_view requester_id,
                                           std::string_view device_id, std::string_view proposal_id,
                                           std::uint64_t revision,
                                           std::string_view expected_review_digest,
                                           std::string_view executable_digest);

// The current accepted target against the entry's review target
// (kTargetMismatch), then the limits as 32-bit values ("Invalid command
// timeout.", "Invalid command output limit.").
Result<ExecutionProfile> check_command_target_and_limits(const review::Entry& entry,
                                                         const policy::boundary::Target& target);

// The boundary's request for running `profile`: its adapter (the profile's
// executable, digest, working directory, environment and configuration, no
// credential), arguments, target and limits, standard input closed, no
// prior decision. The consumption is verified against exactly this request.
policy::boundary::Request dispatch_request(const ExecutionProfile& profile);

// The grant's session, target, policy and configuration members against
// the entry; kGrantAuthorityMismatch at the first difference.
Result<void> grant_authority_mismatch_error(const review::Entry& entry,
                                            const policy::command::Grant& grant);

}  // namespace tessaline::terminal_runbook_authorization
