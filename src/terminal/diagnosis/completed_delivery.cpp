/*
 * Delivers the retained review's completed diagnosis as a signed request.
 * deliver_completed_diagnosis takes the guard and refuses a wrong or incomplete slot;
 * deliver_current then checks currency, rechecks the sources, builds and signs the request, and
 * checks currency again. The slot is read by reference throughout, which holds because the guard
 * lives until the return. The place of a failure decides the review's fate: a refusal before
 * deliver_current keeps it, one from inside drops it.
 */
#include "src/terminal/diagnosis/completed_delivery.h"

#include <memory>
#include <utility>

#include "src/records/canonical_json.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal_proposal.h"

namespace tessaline::terminal::context_request_ownership {
namespace {

using Guard = PoisonableMutex<OwnerState>::Guard;

constexpr std::string_view kNotCurrent = "Completed diagnosis is no longer current.";

// The completed diagnosis is still the retained review's, for its
// authority, id and generation, rechecked, and its request still current
// for the caller.
bool completed_is_current(const RetainedRequest& slot, const CompletedDiagnosis& completed,
                          const session::Binding& authority) {
  // The candidate's own copy of binding, id and generation is compared with the slot; the caller's
  // authority enters only through the request's check at the end.
  const BoundDiagnosisCandidate& candidate = completed.candidate;
  return session::same_binding(candidate.binding, slot.binding) &&
         candidate.review_id == slot.ticket.review_id &&
         candidate.runtime_generation == slot.ticket.generation &&
         candidate.source_check_state == diagnosis_request::kAuthenticatedSourcesRechecked &&
         diagnosis_request::completed_diagnosis_is_current(completed.request, authority);
}

Result<void> require_sources_available(const CompletedRecheckInputs& stores,
                                       const session::Binding& authority,
                                       const context::ContextPreview& context) {
  // Used when the caller gave no graph items, so that the recheck gets an empty map and no null
  // pointer is followed.
  const context::GraphItemMap no_graph_items;
  const std::vector<bool> available = TRY(context::recheck_context_item_sources(
      stores.stores, authority, stores.master_key, context,
      stores.graph_items ? *stores.graph_items : no_graph_items));
  // One unavailable source refuses the whole diagnosis.
  for (const bool item_available : available) {
    if (!item_available) {
      return fail("An original diagnosis source is unavailable. Review a new context.");
    }
  }
  return {};
}

Result<Json> signed_request(const CompletedDiagnosis& completed, const Json& acknowledgement,
                            const ProposalDelivery& proposal) {
  // Tested first, so no time is read and no request built when nothing can sign it.
  if (!proposal.signing_key)
    return fail("Device key is locked or unavailable. Unlock the OS credential store and retry.");
  const std::uint64_t now = TRY(current_unix_time(*proposal.clock));
  Json request = TRY(build_native_diagnosis_reference(
      completed.candidate, acknowledgement, proposal.selection, proposal.references,
      proposal.executable_digest, now, *proposal.random));
  // The size bound covers the canonical JSON alone; the tag line goes in front afterwards and does
  // not count toward it.
  std::string text = TRY(
      terminal_identity::canonical_json_bounded(request, terminal_proposal::kReviewRequestBound));
  text.insert(0, std::string(terminal_proposal::kReviewRequestTag) + "\n");
  std::string signature = TRY(proposal.signing_key->sign_text(text));
  Json reply = Json::object();
  // The reply carries the request without the tag line, so whoever verifies the signature has to
  // form the canonical text again and put the tag and line feed before it.
  reply["request"] = std::move(request);
  reply["signature"] = std::move(signature);
  return reply;
}

// Everything from the currency check on, under the caller's lock; its
// failure is the delivery's, after the review is dropped.
Result<Json> deliver_current(const RetainedRequest& slot, const session::Binding& authority,
                             const CompletedRecheckInputs& stores,
                             const ProposalDelivery& proposal) {
  const std::shared_ptr<CompletedDiagnosis> completed = slot.completed;
  if (!completed_is_current(slot, *completed, authority)) return fail(std::string(kNotCurrent));
  TRY(require_sources_available(stores, authority, completed->context));
  Json reply = TRY(signed_request(*completed, slot.acknowledgement->intent, proposal));
  // Asked again after the slow steps; if the answer has changed, the finished signature is
  // discarded with the reply.
  if (!completed_is_current(slot, *completed, authority)) {
    return fail("Completed diagnosis changed during delivery.");
  }
  return reply;
}

}  // namespace

Result<Json> deliver_completed_diagnosis(LocalRequestOwner& owner,
                                         const session::Binding& authority,
                                         const ReviewTicket& ticket,
                                         const CompletedRecheckInputs& stores,
                                         const ProposalDelivery& proposal) {
  // check_currency is off because deliver_current makes its own currency check, whose failure has
  // to lead to the drop below.
  const SlotCheckSentences sentences{.owner_unavailable = kResultOwnerUnavailable,
                                     .mismatch = kNoCompletedDiagnosis,
                                     .check_ticket_form = true,
                                     .check_currency = false};
  Guard guard = TRY(check_retained_slot(owner, authority, ticket, sentences));
  const RetainedRequest& slot = *guard->slot;
  if (!slot.completed) return fail(std::string(kNoCompletedDiagnosis));
  if (!slot.acknowledgement) return fail("Original acknowledgement unavailable.");
  auto reply = deliver_current(slot, authority, stores, proposal);
  // slot refers into the guarded state and must not be read after this drop; reply is a separate
  // value.
  if (!reply) drop_retained_request(guard, owner);
  return reply;
}

}  // namespace tessaline::terminal::context_request_ownership
