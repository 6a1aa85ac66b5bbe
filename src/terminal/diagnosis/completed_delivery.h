// The completed diagnosis of the one retained local request review handed
// out as a signed command review request: {"request", "signature"}, the
// request carrying the native diagnosis reference and the device's
// Ed25519 signature over "varex-command-review-request-v1", a line feed
// and the request's canonical JSON (at most 65,536 bytes).
//
// A stale diagnosis must never be delivered twice: from the currency check
// on, every failure (the source recheck, the clock, the reference, the
// encoding, the signature, the final currency check) first drops the
// retained review and wakes the owner's waiters, so the user reviews a new
// context. A wrong ticket, a missing diagnosis or acknowledgement leave
// the review as it is. Success changes nothing.
//
// Blocking and thread-safe: the owner lock is held for the whole delivery,
// the source recheck's file reads and the signing included, so nothing can
// change, complete or clear the retained review meanwhile.
#pragma once

#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_reference.h"
#include "src/terminal/diagnosis/ipc_actions.h"
#include "src/terminal/diagnosis/local_delivery.h"
#include "src/terminal_identity/device_key.h"

namespace tessaline::terminal::context_request_ownership {

// What the proposal adds to the stores' inputs: the person's selection,
// the hosted API's documents, the executable's digest and the device key.
struct ProposalDelivery {
  ipc::HumanSelection selection;
  ProposalReferenceDocuments references;
  std::string executable_digest;
  const terminal_identity::DeviceKey* signing_key = nullptr;  // not owned
  const Clock* clock = &system_clock();
  RandomSource* random = &system_random();
};

[[nodiscard]] Result<Json> deliver_completed_diagnosis(LocalRequestOwner& owner,
                                                       const session::Binding& authority,
                                                       const ReviewTicket& ticket,
                                                       const CompletedRecheckInputs& stores,
                                                       const ProposalDelivery& proposal);

}  // namespace tessaline::terminal::context_request_ownership
