#include "src/terminal/diagnosis/local_request_check.h"

namespace tessaline::terminal::local_request_check {
namespace {

Result<void> check_flag_and_deadlines(const LocalRequestCapture& capture) {
  // A cancellation wins over an expiry due at the same checkpoint.
  if (!capture.cancel || capture.cancel->cancelled()) return fail(std::string(kRequestCancelled));
  const auto now = capture.clock->steady_now();
  if (now >= capture.second_deadline || now >= capture.first_deadline)
    return fail(std::string(kRequestExpired));
  return {};
}

// The owner's retained diagnosis request, current for the authority and
// still the one of the captured review.
Result<void> check_retained_diagnosis(const LocalRequestCapture& capture) {
  const auto owner = capture.owner.lock();
  if (!owner) return fail(std::string(context_request_ownership::kOwnerUnavailable));
  diagnosis_request::DiagnosisRequestHandle diagnosis;
  {
    auto state = owner->state.lock();
    if (!state) return fail(std::string(context_request_ownership::kOwnerUnavailable));
    if (!(*state)->slot) return fail(std::string(diagnosis_request::kReviewIdentityChanged));
    diagnosis = (*state)->slot->diagnosis;
  }
  if (!diagnosis) return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  TRY(diagnosis_request::check_diagnosis_request_current(*diagnosis, capture.authority));
  if (diagnosis->request_id != capture.review_id)
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  return {};
}

}  // namespace

Result<void> check_local_request_current(const LocalRequestCapture& capture) {
  TRY(check_flag_and_deadlines(capture));
  TRY(check_retained_diagnosis(capture));
  if (capture.retained_check) TRY(capture.retained_check());
  if (capture.caller_check) TRY(capture.caller_check());
  TRY(context_local_setup::check_owned_local_runtime_identity(capture.identity));
  return check_flag_and_deadlines(capture);
}

}  // namespace tessaline::terminal::local_request_check
