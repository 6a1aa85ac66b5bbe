/*
 * Turns a reviewed request into permission for one send and guards it until dispatch. The facts
 * are taken from the request once its review verifies, shown in the dialog text and kept in a
 * SendConfirmation. Its attempt moves from prepared to confirmed to dispatched, or from either of
 * the first two to abandoned. These moves are atomic exchanges, so when two callers race for the
 * same one, a single caller wins. Before each step forward, the request's currency, the facts, the
 * deadline and the attempt are checked.
 */
#include "src/terminal/diagnosis/send_confirmation.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "src/records/record_reader.h"
#include "src/terminal/diagnosis/request_review.h"

namespace tessaline::context_consent {
namespace {

namespace ownership = terminal::context_request_ownership;
namespace diagnosis_request = terminal::diagnosis_request;

// Returns fail's own type, so that one helper serves functions with different Result types.
auto stale() {
  return fail(std::string(kSendConfirmationStale));
}

std::chrono::steady_clock::time_point steady_now(
    const diagnosis_request::DiagnosisRequest& request) {
  // The deadline is set and later tested on this one clock, that of the request's flight.
  return request.flight->clock->steady_now();
}

// The four profile texts the dialog names, and the optional router pin.
struct ProfileLines {
  std::string provider_id;
  std::string model_id;
  std::string endpoint;
  std::string upstream;
  std::optional<std::string> router_pin;
};

std::optional<std::string> text_member(const Json& object, const char* name) {
  // A missing member, a member that is not a string and a value that is not an object all give no
  // value.
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Read from the destination as its writer puts it, so that the dialog
// shows exactly what the review records.
std::optional<ProfileLines> profile_lines(const terminal_provider::SelectedProfile& destination) {
  const Json written = records::write_json(destination);
  // One arm of the conditional is a temporary, so the result is a new value that the reference
  // keeps alive to the end of the function. first_model points into that value and must not leave
  // the function.
  const Json& profile = written.contains("profile") ? written["profile"] : Json();
  const Json* first_model = nullptr;
  if (profile.is_object() && profile.contains("models") && profile["models"].is_array() &&
      !profile["models"].empty()) {
    first_model = &profile["models"][0];
  }
  // A missing model is read as an empty value in which text_member finds nothing, so the function
  // returns no lines. The router pin is the one text that may be absent.
  const Json none;
  const Json& model = first_model ? *first_model : none;
  auto provider_id = text_member(profile, "provider_id");
  auto endpoint = text_member(profile, "endpoint");
  auto model_id = text_member(model, "model_id");
  auto upstream = text_member(model, "upstream");
  if (!provider_id || !endpoint || !model_id || !upstream) return std::nullopt;
  return ProfileLines{std::move(*provider_id), std::move(*model_id), std::move(*endpoint),
                      std::move(*upstream), text_member(model, "router_endpoint_slug")};
}

SecretString confirmation_text(const ProfileLines& lines, const SendConfirmationFacts& facts,
                               std::uint64_t source_count, std::string_view question) {
  SecretString text;
  auto line = [&](std::string_view part) {
    text.append(part);
    text.append("\n");
  };
  line("Send this exact AI request?");
  line("");
  line("Provider: " + lines.provider_id);
  line("Model: " + lines.model_id);
  line("Endpoint: " + lines.endpoint);
  line("Declared upstream: " + lines.upstream);
  if (lines.router_pin) line("Declared router endpoint pin: " + *lines.router_pin);
  line(facts.stream ? "Mode: Stream" : "Mode: JSON");
  line("Data class: Restricted");
  line("Evidence sources: " + std::to_string(source_count));
  line("Full request: " + std::to_string(facts.body_bytes) + " UTF-8 bytes");
  line("SHA-256: " + facts.body_digest);
  line("");
  line("Redacted question:");
  // The question passes from its view straight into the SecretString, without the plain string
  // that the profile lines build on the way.
  line(question);
  line("");
  text.append(
      "This is permission for one send of the exact request you reviewed. Final destination, "
      "policy, source and account checks must still pass. No retry, fallback or redirect is "
      "covered. Redaction can miss secrets. Confirmation expires within 30 seconds and with this "
      "review. Cancelling closes the request.");
  return text;
}

// The presented confirmation counts only as the very instance retained.
bool same_instance(const std::shared_ptr<SendConfirmation>& presented,
                   const std::shared_ptr<SendConfirmation>& retained) {
  return presented && retained && presented.get() == retained.get();
}

}  // namespace

Result<SendConfirmationFacts> check_exact_send_confirmation(
    const ownership::OriginalRequest& original, const terminal::session::Binding& authority,
    const ownership::ReviewTicket& ticket) {
  TRY(ownership::check_local_request_ticket(ticket));
  const auto& diagnosis = *original.diagnosis;
  TRY(diagnosis_request::check_diagnosis_request_current(diagnosis, authority));
  // The ticket's id is compared with the diagnosis request's here and with the review's below, so
  // all three have to agree. Equal ids of another length are refused too.
  if (diagnosis.request_id.size() != 64 || diagnosis.request_id != ticket.review_id) {
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  }
  const auto& review = original.review;
  if (ticket.generation != diagnosis.generation || review.review_id.size() != 64 ||
      review.review_id != ticket.review_id) {
    return stale();
  }
  // Run here for its verdict alone; prepare_exact_send_confirmation calls it again to get the
  // payload with the question.
  TRY(terminal_provider::verify_diagnosis_request_review(authority, original.context, review));
  const auto* wire = std::get_if<terminal_provider::PreparedWirePreview>(&review.wire_request);
  // Only a complete wire preview has the body digest, size and mode that the facts record.
  if (wire == nullptr) return stale();
  // Filled by position, so the order has to follow the members of SendConfirmationFacts.
  // Neighbouring texts such as the payload digest, body digest and model id could be swapped
  // without a type error.
  return SendConfirmationFacts{
      authority,         ticket.review_id, ticket.generation, review.payload_digest,
      wire->body_digest, wire->model_id,   wire->body_bytes,  wire->stream};
}

Result<PreparedSendConfirmation> prepare_exact_send_confirmation(
    const ownership::OriginalRequest& original, const terminal::session::Binding& authority,
    const ownership::ReviewTicket& ticket, std::weak_ptr<ownership::LocalRequestOwner> owner) {
  SendConfirmationFacts facts = TRY(check_exact_send_confirmation(original, authority, ticket));
  const terminal_provider::Payload payload = TRY(terminal_provider::verify_diagnosis_request_review(
      authority, original.context, original.review));
  const auto lines = profile_lines(original.review.destination);
  if (!lines) return stale();
  SecretString text =
      confirmation_text(*lines, facts, original.review.source_count, payload.question.view());
  // A text over the limit is refused rather than cut, because the user has to see all of what is
  // being confirmed.
  if (text.size() > kSendConfirmationTextLimit) return stale();
  const auto& diagnosis = original.diagnosis;
  // The earlier end wins: with a lifetime of 30 seconds and a request that has 12 seconds left,
  // the confirmation ends after 12.
  const auto deadline =
      std::min(steady_now(*diagnosis) + kSendConfirmationLifetime, diagnosis->deadline);
  auto confirmation =
      std::make_shared<SendConfirmation>(std::move(facts), deadline, diagnosis, std::move(owner));
  // The facts were moved into the confirmation, so they are compared with themselves here. What
  // this call really tests is the request, the deadline and the attempt.
  TRY(check_send_confirmation_review(*confirmation, confirmation->facts, SendAttempt::prepared));
  return PreparedSendConfirmation{std::move(text), std::move(confirmation)};
}

// Changes nothing, and the attempt may move as soon as it returns, so a caller that advances the
// attempt still needs its own exchange. The deadline is exclusive: at that very instant the
// confirmation is already stale.
Result<void> check_send_confirmation_review(const SendConfirmation& confirmation,
                                            const SendConfirmationFacts& facts,
                                            SendAttempt expected) {
  const auto& diagnosis = *confirmation.diagnosis_request;
  TRY(diagnosis_request::check_diagnosis_request_current(diagnosis, facts.authority));
  if (diagnosis.request_id != facts.review_id) {
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  }
  if (!same_send_facts(confirmation.facts, facts)) return stale();
  if (!(steady_now(diagnosis) < confirmation.deadline)) return stale();
  if (confirmation.attempt.load() != expected) return stale();
  return {};
}

Result<std::shared_ptr<SendConfirmation>> apply_send_confirmation_answer(
    std::shared_ptr<SendConfirmation> confirmation, bool confirmed) {
  if (!confirmation) return stale();
  TRY(check_send_confirmation_review(*confirmation, confirmation->facts, SendAttempt::prepared));
  if (!confirmed) {
    // Declining abandons the confirmation and cancels the diagnosis request, so the same review
    // cannot be confirmed afterwards.
    release_send_confirmation(confirmation);
    return fail(std::string(kSendNotConfirmed));
  }
  // Two answers can both pass the check above; the exchange lets one of them through and the other
  // is told it is stale.
  SendAttempt expected = SendAttempt::prepared;
  if (!confirmation->attempt.compare_exchange_strong(expected, SendAttempt::confirmed)) {
    return stale();
  }
  // The request may have been cancelled or the deadline reached since the first check, so
  // everything is tested again, now expecting confirmed.
  TRY(check_send_confirmation_review(*confirmation, confirmation->facts, SendAttempt::confirmed));
  return confirmation;
}

void release_send_confirmation(const std::shared_ptr<SendConfirmation>& held) {
  if (!held) return;
  SendAttempt expected = held->attempt.load();
  // A failed exchange reloads expected, so each turn judges the current state. If a dispatch gets
  // in first, the next turn returns and the request being sent is not cancelled. The weak form may
  // also fail without cause, which the loop absorbs.
  do {
    if (expected != SendAttempt::prepared && expected != SendAttempt::confirmed) return;
  } while (!held->attempt.compare_exchange_weak(expected, SendAttempt::abandoned));
  // Only the caller whose exchange succeeded gets here, so repeated releases cancel the request
  // and wake the owner once.
  if (held->diagnosis_request) held->diagnosis_request->state->cancel->cancel();
  ownership::wake_local_request_owner(held->owner);
}

Result<void> match_retained_send_confirmation(const std::shared_ptr<SendConfirmation>& presented,
                                              const SendConfirmationFacts& facts,
                                              const std::shared_ptr<SendConfirmation>& retained) {
  if (!same_instance(presented, retained)) return stale();
  // The facts come from the caller this time, so comparing them with the recorded ones is a real
  // test. The attempt stays confirmed, and dispatch_send_confirmation still has to claim it.
  return check_send_confirmation_review(*presented, facts, SendAttempt::confirmed);
}

Result<void> dispatch_send_confirmation(const std::shared_ptr<SendConfirmation>& presented,
                                        const SendConfirmationFacts& facts,
                                        const std::shared_ptr<SendConfirmation>& retained) {
  if (!same_instance(presented, retained)) return stale();
  TRY(check_send_confirmation_review(*presented, facts, SendAttempt::confirmed));
  // A release and a second dispatch compete for this same step out of confirmed; whichever
  // exchange comes first shuts out the others.
  SendAttempt expected = SendAttempt::confirmed;
  if (!presented->attempt.compare_exchange_strong(expected, SendAttempt::dispatched)) {
    return stale();
  }
  // Dispatched for good from here: a request that went stale meanwhile is
  // refused, and the attempt stays where it is, so it is never sent.
  const auto& diagnosis = *presented->diagnosis_request;
  // Tests again what time can change: the request's currency and the deadline. The attempt is left
  // out, as it was set just above and release_send_confirmation does not touch a dispatched one.
  if (!diagnosis_request::check_diagnosis_request_current(diagnosis, facts.authority) ||
      diagnosis.request_id != facts.review_id || !(steady_now(diagnosis) < presented->deadline)) {
    return stale();
  }
  return {};
}

}  // namespace tessaline::context_consent
