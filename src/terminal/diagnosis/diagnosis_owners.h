// The owners of the local diagnosis requests that the context arms work
// on: the one retained local request review, the owned local AI runtime
// slot, the diagnosis generation counter with its single flight, and the
// single-flight guards of the long actions on the retained review.
//
// Start-up builds them once per application and hands the review and the
// slot to the desktop API client, which resets and stops them; the arms
// reach them through the services dispatch gives them. These are shared
// handles, as every task that works on an owner keeps one, so a copy stays
// valid however long the work that holds it runs; each owner guards its own
// state.
#pragma once

#include <memory>

#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/single_flight.h"

namespace tessaline::terminal::diagnosis_owners {

// Empty until filled by new_diagnosis_owners.
struct DiagnosisOwners {
  std::shared_ptr<context_request_ownership::LocalRequestOwner> local_request_owner;
  std::shared_ptr<context_local_setup::LocalAiSlot> local_ai_slot;
  std::shared_ptr<diagnosis_request::DiagnosisFlight> diagnosis_flight;
  std::shared_ptr<context_consent::LiveGuardFlags> live_guard_flags;
};

// A fresh set: nothing retained, no selection, no request in flight.
inline DiagnosisOwners new_diagnosis_owners() {
  return {std::make_shared<context_request_ownership::LocalRequestOwner>(),
          std::make_shared<context_local_setup::LocalAiSlot>(),
          std::make_shared<diagnosis_request::DiagnosisFlight>(),
          std::make_shared<context_consent::LiveGuardFlags>()};
}

}  // namespace tessaline::terminal::diagnosis_owners
