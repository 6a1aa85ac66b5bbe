// The command review request of a completed diagnosis: the draft-only
// diagnosis and the native acknowledgement it was made under are matched
// member by member, and the request record of the proposal references
// carries, as its "diagnosis", a native diagnosis reference: the device's
// own statement, by digests and citations, of the reviewed request, the
// answer and the draft the proposal rests on (not an independent
// attestation of the inference). A copy-only live diagnosis is never
// staged; it stays advice the user copies by hand.
//
// Pure: reads its inputs, changes nothing; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/terminal/diagnosis/bound_diagnosis.h"
#include "src/terminal/diagnosis/ipc_actions.h"

namespace tessaline::terminal {

// The hosted API's documents the proposal references are resolved from.
struct ProposalReferenceDocuments {
  Json session_target;  // the session's accepted target, whole
  Json policies;        // the workspace's published policies, whole
};

// The command review request with its "diagnosis" set, or the first
// refusal: the selection, the copy-only rule, the acknowledgement's times
// and window (at most 120 seconds, `now` inside it), its match with the
// diagnosis, the finite draft and its citations, the destination, then
// the proposal references' own sentences.
[[nodiscard]] Result<Json> build_native_diagnosis_reference(
    const BoundDiagnosisCandidate& completed, const Json& acknowledgement,
    const ipc::HumanSelection& selection, const ProposalReferenceDocuments& references,
    std::string_view executable_digest, std::uint64_t now, RandomSource& random);

}  // namespace tessaline::terminal
