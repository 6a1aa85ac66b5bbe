#include "src/terminal/diagnosis/local_diagnosis_transport.h"

#include <algorithm>
#include <string>
#include <utility>

#include "src/terminal/diagnosis/diagnosis_transport.h"
#include "src/terminal/diagnosis/local_delivery.h"
#include "src/terminal/diagnosis/local_request_check.h"
#include "src/terminal/diagnosis/request_acknowledgement.h"
#include "src/terminal/diagnosis/response.h"
#include "src/terminal/diagnosis/target_snapshots.h"
#include "src/terminal/diagnosis/ticket_checks.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_provider/records/completion_stream.h"
#include "src/terminal_provider/records/local_profile.h"
#include "src/terminal_provider/transport.h"

namespace tessaline::terminal::local_diagnosis_transport {
namespace {

using Clock = std::chrono::steady_clock;
static_assert(kLocalRequestUrl.starts_with(terminal_provider::kLocalEndpoint));
constexpr std::chrono::nanoseconds kLongestLifetime = std::chrono::seconds(120);
constexpr std::chrono::nanoseconds kLongestConnect = std::chrono::seconds(3);

// The time from `now` until `deadline`, 0 once it has passed.
std::chrono::nanoseconds time_left(Clock::time_point now, Clock::time_point deadline) {
  return now < deadline ? deadline - now : std::chrono::nanoseconds(0);
}

Result<void> run(const Guard& guard) {
  if (!guard) return {};
  return guard();
}

// Only the fixed local profile, at its fixed URL, is ever sent.
Result<void> pin_local_profile(const terminal_provider::ProviderWireRequest& wire) {
  const bool pinned =
      wire.kind == "ollama" && wire.provider_id == terminal_provider::kLocalProviderId &&
      wire.model_id == terminal_provider::kLocalModelId && wire.request_url == kLocalRequestUrl;
  if (!pinned) return fail(std::string(terminal_provider::kProviderRequestInvalid));
  return {};
}

// One client for this one send: no proxy, no pooled connection, the
// connect ceiling the smaller of 3 s and the lifetime left, no low-speed
// abort (the whole-request ceiling bounds it).
Result<std::shared_ptr<const http_client::Client>> build_send_client(
    std::chrono::nanoseconds remaining) {
  http_client::Settings settings;
  settings.connect_timeout = std::max(
      std::chrono::milliseconds(1),
      std::chrono::duration_cast<std::chrono::milliseconds>(std::min(kLongestConnect, remaining)));
  settings.low_speed_bytes = 0;
  settings.use_proxies = false;
  settings.http1_only = true;
  auto client = http_client::Client::create(std::move(settings));
  if (!client) return fail(std::string(terminal_provider::kRequestIncomplete));
  return client;
}

}  // namespace

Result<void> check_send_lifetime(Clock::time_point now, Clock::time_point request_deadline,
                                 Clock::time_point confirmation_deadline,
                                 Clock::time_point now_again) {
  const std::chrono::nanoseconds remaining = time_left(now, request_deadline);
  if (remaining <= std::chrono::nanoseconds(0) || remaining > kLongestLifetime ||
      confirmation_deadline > request_deadline || now_again >= confirmation_deadline)
    return fail(std::string(local_request_check::kRequestExpired));
  return {};
}

Result<terminal_provider::RecordedResponse> run_local_diagnosis_transport(
    const TransportSettings& settings, const TransportInputs& inputs) {
  TRY(terminal_provider::require_local_ai_validation(settings.validation));
  const terminal_provider::ProviderWireRequest& wire = inputs.acknowledged.request;
  TRY(pin_local_profile(wire));
  if (!inputs.local_ai_owner || !inputs.confirmation || !inputs.owner)
    return fail(std::string(context_local_setup::kOwnedRuntimeIdentityUnavailable));
  const context_local_setup::OwnedRuntimeIdentity identity =
      context_local_setup::owned_runtime_identity(*inputs.local_ai_owner);
  TRY(context_local_setup::check_owned_local_runtime_identity(identity));

  const diagnosis_request::DiagnosisRequestHandle& request = inputs.acknowledged.claim.request();
  if (!request) return fail(std::string(diagnosis_request::kDiagnosisNotCurrent));
  const tessaline::Clock& clock = *request->flight->clock;
  const terminal_provider::ReviewContext review{inputs.authority, inputs.acknowledged.review_id,
                                                request, inputs.recheck_send_with_local_owner,
                                                identity};
  const local_request_check::LocalRequestCapture capture{request->state->cancel,
                                                         request->deadline,
                                                         inputs.confirmation->deadline,
                                                         inputs.owner,
                                                         inputs.authority,
                                                         inputs.acknowledged.review_id,
                                                         inputs.recheck_send_with_local_owner,
                                                         inputs.recheck_send_with_policy,
                                                         identity,
                                                         &clock};
  auto connector = terminal_provider::local_runtime::new_owned_runtime_connector(
      identity, [capture] { return local_request_check::check_local_request_current(capture); });

  const Clock::time_point now = clock.steady_now();
  const std::chrono::nanoseconds remaining = time_left(now, request->deadline);
  TRY(check_send_lifetime(now, request->deadline, inputs.confirmation->deadline,
                          clock.steady_now()));
  auto client = TRY(build_send_client(remaining));

  context_request_ownership::LocalRequestOwner& owner = *inputs.owner;
  const auto& confirmation = inputs.confirmation;
  std::optional<terminal_provider::ProviderResponse> response;
  {
    const terminal_provider::DiagnosisSendInputs send{
        .wire = wire,
        .client = std::move(client),
        .total_timeout = std::max(std::chrono::milliseconds(1),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(remaining)),
        .request_deadline = request->deadline,
        .send_deadline = confirmation->deadline,
        .review = review,
        .check_send_confirmation =
            [&] {
              return context_request_ownership::check_send_confirmation(
                  owner, inputs.authority, inputs.ticket, confirmation);
            },
        .check_local_ai_owner =
            [&] { return context_local_setup::check_local_ai_owner(*inputs.local_ai_owner); },
        .recheck_policy_with_ticket = inputs.recheck_send_with_policy,
        .dispatch_send_confirmation =
            [&] {
              return context_request_ownership::consume_send_confirmation(
                  owner, inputs.authority, inputs.ticket, confirmation);
            },
        .connector = connector,
        .expected_url = wire.request_url,
        .clock = &clock,
    };
    response.emplace(TRY(terminal_provider::send_provider_diagnosis_request(send)));
  }

  TRY(run(inputs.recheck_send_with_local_owner));
  TRY(context_local_setup::check_owned_local_runtime_identity(identity));
  TRY(diagnosis_request::check_diagnosis_request_current(*request, inputs.authority));
  if (request->request_id != inputs.ticket.review_id)
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));

  const std::chrono::nanoseconds read_window = time_left(clock.steady_now(), request->deadline);
  if (request->state->cancel->cancelled())
    return fail(std::string(terminal_provider::kResponseCancelled));
  if (read_window <= std::chrono::nanoseconds(0) || read_window > kLongestLifetime)
    return fail(std::string(kReadDeadlineInvalid));
  TRY(terminal_provider::map_provider_http_failure(response->head(), wire.stream));
  terminal_provider::CompletionStream parser =
      TRY(terminal_provider::open_completion_stream(inputs.acknowledged.live, wire.model_id));

  const terminal_provider::ResponseReadInputs read{
      .stream = wire.stream,
      .read_deadline = clock.steady_now() + read_window,
      .parser = &parser,
      .model_id = wire.model_id,
      .payload = inputs.acknowledged.payload.view(),
      .live = inputs.acknowledged.live,
      .review = review,
      .clock = &clock,
  };
  Result<terminal_provider::DiagnosisCandidate> outcome =
      terminal_provider::read_provider_diagnosis_response(std::move(*response), read);
  response.reset();
  if (!outcome) return std::unexpected(outcome.error());

  TRY(diagnosis_request::check_local_request_review_identity(*request, inputs.acknowledged.binding,
                                                             inputs.acknowledged.review_id));
  TRY(run(inputs.recheck_send_with_local_owner));
  TRY(context_local_setup::check_owned_local_runtime_identity(identity));

  return terminal_provider::RecordedResponse{
      .binding = inputs.acknowledged.binding,
      .review_id = inputs.acknowledged.review_id,
      .diagnosis_generation = inputs.acknowledged.generation,
      .model_id = wire.model_id,
      .payload_digest = inputs.acknowledged.payload_digest,
      .diagnosis = request,
      .stream = wire.stream,
      .live = inputs.acknowledged.live,
      .outcome = std::move(outcome),
  };
}

Result<Json> deliver_local_send(const DeliveryInputs& inputs,
                                terminal_provider::RecordedResponse accepted) {
  const context_live_policy::LivePolicyAuthorization result =
      TRY(context_live_policy::live_request_policy(inputs.policy, inputs.reference,
                                                   inputs.authority, inputs.attachment_id,
                                                   inputs.ticket, inputs.consumed));
  if (!context_provider_policy::target_snapshots_equal(result.target,
                                                       inputs.authorized_policy.target) ||
      !terminal_distribution::same_synchronized_policy(inputs.authorized_policy.policy,
                                                       result.policy))
    return fail(std::string(kResultAuthorityChanged));
  context_request_ownership::LocalRequestOwner& owner = *inputs.policy.owners.local_request_owner;
  TRY(ticket_checks::check_ticket_with_live_result_policy(
      owner, inputs.policy.host, inputs.authority, inputs.ticket, result.policy, result.target,
      result.response, inputs.consumed.consent, inputs.policy.clock));
  if (!inputs.local_ai_owner)
    return fail(std::string(context_local_setup::kOwnedRuntimeIdentityUnavailable));
  TRY(context_local_setup::check_local_ai_owner(*inputs.local_ai_owner));
  terminal_provider::ResponseSlot slot = std::move(accepted);
  return context_request_ownership::deliver_local_diagnosis(owner, inputs.authority, inputs.ticket,
                                                            inputs.policy.host, slot);
}

}  // namespace tessaline::terminal::local_diagnosis_transport
