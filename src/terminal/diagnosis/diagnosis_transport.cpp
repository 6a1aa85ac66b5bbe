#include "src/terminal/diagnosis/diagnosis_transport.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/url.h"

namespace tessaline::terminal_provider {

namespace diagnosis_request = terminal::diagnosis_request;

// The hand-over between the transfer thread and the task that reads.
struct ResponseTransfer {
  std::mutex mutex;  // guards the members up to `outcome`; a leaf lock
  std::condition_variable changed;
  std::optional<http_client::ResponseHead> head;
  std::optional<SecretString> chunk;  // handed over, not yet taken
  bool finished = false;              // the transfer has returned
  http_client::Outcome outcome;

  // Read by the transfer's abandon hook without the lock.
  std::atomic<bool> stop{false};
  std::shared_ptr<http_client::Wakeup> wakeup = std::make_shared<http_client::Wakeup>();
  std::shared_ptr<diagnosis_request::CancelSignal> cancel;
  std::thread thread;  // joined by ProviderResponse's destructor

  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop.store(true);
    }
    changed.notify_all();
    wakeup->wake();
  }
};

namespace {

constexpr std::chrono::milliseconds kPollInterval{25};

class HandOverSink final : public http_client::BodySink {
 public:
  explicit HandOverSink(ResponseTransfer& transfer) : transfer_(transfer) {}

  bool on_head(const http_client::ResponseHead& head) override {
    {
      std::lock_guard lock(transfer_.mutex);
      transfer_.head = head;
    }
    transfer_.changed.notify_all();
    return !transfer_.stop.load();
  }

  // Waits until the reader took the previous chunk, so no more than one
  // chunk is ever held beyond what the reader has judged.
  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    std::unique_lock lock(transfer_.mutex);
    transfer_.changed.wait(lock, [&] { return !transfer_.chunk || transfer_.stop.load(); });
    if (transfer_.stop.load()) return false;
    transfer_.chunk.emplace(
        std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    lock.unlock();
    transfer_.changed.notify_all();
    return true;
  }

 private:
  ResponseTransfer& transfer_;
};

// Waits on the transfer's state for at most `at_most`, woken early by a
// change or by the request's cancellation.
template <class Ready>
void wait_on_transfer(ResponseTransfer& transfer, std::chrono::milliseconds at_most, Ready ready) {
  std::optional<diagnosis_request::CancelSignal::Registration> woken;
  if (transfer.cancel) {
    woken.emplace(transfer.cancel->on_cancel([&transfer] {
      { std::lock_guard lock(transfer.mutex); }
      transfer.changed.notify_all();
    }));
  }
  {
    std::unique_lock lock(transfer.mutex);
    transfer.changed.wait_for(lock, at_most, [&] {
      return ready() || (transfer.cancel && transfer.cancel->cancelled());
    });
  }
  woken.reset();  // outside the lock: dropping it waits out a running wake-up
}

Result<void> check_flag_and_deadline(const DiagnosisSendInputs& inputs,
                                     std::chrono::steady_clock::time_point send_deadline) {
  const auto& cancel = inputs.review.request->state->cancel;
  if (cancel->cancelled()) return fail(std::string(kRequestCancelled));
  const auto now = inputs.clock->steady_now();
  if (now >= inputs.request_deadline || now >= send_deadline)
    return fail(std::string(kRequestExpired));
  return {};
}

Result<void> run_check(const SendCheck& check) {
  if (!check) return {};
  return check();
}

Result<http_client::Request> build_request(const DiagnosisSendInputs& inputs) {
  // A diagnosis send carries no credential, so only the keyless kind goes.
  if (inputs.wire.kind != "ollama") return fail(std::string(kProviderRequestInvalid));
  if (!url::parse(inputs.wire.request_url)) return fail(std::string(kProviderRequestInvalid));
  http_client::Request request;
  request.method = "POST";
  request.url = inputs.wire.request_url;
  request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("accept",
                               inputs.wire.stream ? "text/event-stream" : "application/json");
  request.headers.emplace_back("accept-encoding", "identity");
  request.headers.emplace_back("user-agent", kDiagnosisUserAgent);
  request.total_timeout = inputs.total_timeout;
  return request;
}

// A transfer that ended without a reply: the connection check's own
// sentence when it refused the connection (a cancelled or expired request,
// a changed policy or runtime), else the transport failure. The transfer
// thread wrote the refusal before it marked the transfer finished.
Result<ProviderResponse> transfer_failure(const std::optional<Error>& refusal) {
  if (refusal) return std::unexpected(*refusal);
  return fail(std::string(kRequestIncomplete));
}

}  // namespace

Result<void> check_review_currency(const ReviewContext& review) {
  TRY(terminal::context_local_setup::check_owned_local_runtime_identity(review.identity));
  if (!review.request) return fail(std::string(diagnosis_request::kDiagnosisNotCurrent));
  TRY(diagnosis_request::check_diagnosis_request_current(*review.request, review.authority));
  if (review.request->request_id != review.review_id)
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  return run_check(review.guard);
}

ProviderResponse::ProviderResponse(std::shared_ptr<ResponseTransfer> transfer)
    : transfer_(std::move(transfer)) {}

ProviderResponse::~ProviderResponse() {
  if (!transfer_) return;
  transfer_->request_stop();
  if (transfer_->thread.joinable()) transfer_->thread.join();
}

const http_client::ResponseHead& ProviderResponse::head() const {
  return *transfer_->head;
}

BodyPart ProviderResponse::next_part(std::chrono::milliseconds at_most) {
  ResponseTransfer& transfer = *transfer_;
  wait_on_transfer(transfer, at_most, [&] { return transfer.chunk || transfer.finished; });
  std::optional<SecretString> taken;
  BodyPart part = BodyPending{};
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.chunk) {
      taken = std::exchange(transfer.chunk, std::nullopt);
    } else if (transfer.finished) {
      if (transfer.outcome.kind == http_client::Outcome::Kind::complete) {
        part = BodyEnd{};
      } else {
        part = BodyFailure{};
      }
    }
  }
  if (taken) {
    transfer.changed.notify_all();
    return BodyChunk{std::move(*taken)};
  }
  return part;
}

Result<ProviderResponse> send_provider_diagnosis_request(const DiagnosisSendInputs& inputs) {
  if (!inputs.review.request || !inputs.review.request->state)
    return fail(std::string(diagnosis_request::kDiagnosisNotCurrent));
  // A resumption's checks: cancellation, then the request deadline, then
  // the review.
  TRY(check_flag_and_deadline(inputs, inputs.request_deadline));
  TRY(check_review_currency(inputs.review));

  TRY(run_check(inputs.check_send_confirmation));
  TRY(run_check(inputs.review.guard));
  TRY(run_check(inputs.check_local_ai_owner));
  TRY(run_check(inputs.recheck_policy_with_ticket));
  // From here on the request may reach the provider.
  TRY(run_check(inputs.dispatch_send_confirmation));
  TRY(check_flag_and_deadline(inputs, inputs.send_deadline));
  TRY(terminal::context_local_setup::check_owned_local_runtime_identity(inputs.review.identity));
  TRY(diagnosis_request::check_local_request_review_identity(
      *inputs.review.request, inputs.review.authority, inputs.review.review_id));
  TRY(run_check(inputs.review.guard));

  http_client::Request request = TRY(build_request(inputs));
  TRY(check_flag_and_deadline(inputs, inputs.send_deadline));
  TRY(check_review_currency(inputs.review));
  if (!inputs.client || !inputs.connector) return fail(std::string(kRequestIncomplete));

  auto transfer = std::make_shared<ResponseTransfer>();
  transfer->cancel = inputs.review.request->state->cancel;
  auto refusal = std::make_shared<std::optional<Error>>();
  request.check_connection = local_runtime::connector_connection_check(inputs.connector, refusal);
  request.abandon = [transfer = transfer.get()] { return transfer->stop.load(); };
  // The body stays with the transfer, wiped when it ends.
  auto body = std::make_shared<SecretString>(inputs.wire.body.view());
  request.body_view = body->view();
  try {
    transfer->thread =
        std::thread([transfer = transfer.get(), client = inputs.client,
                     request = std::move(request), body = std::move(body)]() mutable {
          HandOverSink sink(*transfer);
          http_client::Outcome outcome =
              client->send(request, sink, http_client::Recheck{kPollInterval, transfer->wakeup});
          {
            std::lock_guard lock(transfer->mutex);
            transfer->outcome = std::move(outcome);
            transfer->finished = true;
          }
          transfer->changed.notify_all();
        });
  } catch (const std::system_error&) {
    return fail(std::string(kRequestIncomplete));
  }
  ProviderResponse response(transfer);

  for (;;) {
    wait_on_transfer(*transfer, kPollInterval,
                     [&] { return transfer->head.has_value() || transfer->finished; });
    // A cancellation wins over an expiry due at the same resumption.
    TRY(check_flag_and_deadline(inputs, inputs.request_deadline));
    bool has_head = false;
    bool finished = false;
    {
      std::lock_guard lock(transfer->mutex);
      has_head = transfer->head.has_value();
      finished = transfer->finished;
    }
    if (has_head) break;
    if (finished) return transfer_failure(*refusal);
  }

  TRY(check_flag_and_deadline(inputs, inputs.request_deadline));
  TRY(check_review_currency(inputs.review));
  const http_client::ResponseHead& head = response.head();
  if (head.final_url != inputs.expected_url) return fail(std::string(kProviderRequestInvalid));
  TRY(local_runtime::check_owned_runtime_response(*inputs.connector, head));
  return response;
}

}  // namespace tessaline::terminal_provider
