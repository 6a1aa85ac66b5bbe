// Retaining a reviewed request with the local request owner: the records a
// retained request holds (the exact request reviewed, the completed
// diagnosis) and `retain_local_request_review`, which checks that the
// review is current and is the review of exactly its saved context before
// the owner keeps it.
//
// Thread-safety: takes the owner lock (see context_request_ownership) for
// its store and final check only; validation runs before it.
#pragma once

#include <memory>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/bound_diagnosis.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal_provider/records/request_review_record.h"

namespace tessaline::terminal::context_request_ownership {

// The exact request reviewed; it moves as one value.
struct OriginalRequest {
  context::ContextPreview context;
  terminal_provider::RequestReview review;
  diagnosis_request::DiagnosisRequestHandle diagnosis;
};

struct CompletedDiagnosis {
  BoundDiagnosisCandidate candidate;
  context::ContextPreview context;
  diagnosis_request::DiagnosisRequestSnapshot request;
};

// Keeps the review as the one retained request and answers {"review",
// "ticket", "lifetime_seconds": 120}. Takes all four inputs over; when it
// refuses before storing, the guard is dropped, which cancels the request.
[[nodiscard]] Result<Json> retain_local_request_review(
    const std::shared_ptr<LocalRequestOwner>& owner, context::ContextPreview context,
    terminal_provider::RequestReview review, diagnosis_request::DiagnosisRequestHandle diagnosis,
    diagnosis_request::DiagnosisCancelGuard cancel_guard);

}  // namespace tessaline::terminal::context_request_ownership
