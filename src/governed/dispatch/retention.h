// The retention of a runbook process proof after its command finished: the
// proof must describe exactly the six-phase journal of this dispatch, the
// moment it was prepared and the authorised operation request before it
// may be retained. Durable retention is a platform service this platform
// lacks, so `retained_process_proof` ends every call with
// "Source process proof durability unavailable. Reconciliation is
// required."; tests put a retention of their own behind the interface.
//
// Thread-safety: retentions may be used from any thread. Blocking: a
// retention that writes runs on the blocking pool.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/dispatch/consumption.h"
#include "terminal-policy/src/records/request.h"

namespace tessaline::terminal_runbook_process_retention {

using terminal_runbook_dispatch::RunbookDispatch;
using terminal_runbook_dispatch::RunbookDispatchToken;

// SHA-256 in lower-case hex of the operation request's canonical JSON
// within 65,536 bytes, the digest a retained outcome records as its
// "operation_digest"; the canonical writer's sentence when it has none.
Result<std::string> hash_process_retention_request(const policy::boundary::Request& request);

// The checks before retention: a completed source journal of exactly six
// events, and a process proof whose outcome repeats that journal, the
// token's prepared_at and the operation digest, within 32,768 canonical
// bytes. The canonical proof on success. The journal's sentences pass, an
// operation request without a digest is "Command journal invalid.", a
// proof over the bound gives the canonical writer's sentence, and a proof
// that does not match gives the durability sentence.
Result<std::string> check_process_retention(const RunbookDispatch& dispatch,
                                            const RunbookDispatchToken& token,
                                            const Json& process_proof);

// This platform's retention: the checks, then the durability sentence.
Result<void> retained_process_proof(const RunbookDispatch& dispatch,
                                    const RunbookDispatchToken& token, const Json& process_proof);

class ProcessProofRetention {
 public:
  virtual ~ProcessProofRetention() = default;
  virtual Result<void> retain(const RunbookDispatch& dispatch, const RunbookDispatchToken& token,
                              const Json& process_proof) const = 0;
};

// The retention whose retain is retained_process_proof.
const ProcessProofRetention& system_process_proof_retention();

}  // namespace tessaline::terminal_runbook_process_retention
