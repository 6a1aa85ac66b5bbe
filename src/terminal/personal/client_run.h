// The one step through which the personal assistant hands a prepared
// command to a locally installed Codex or Grok client: the size bound of
// what the client would read, then the run's cancellation, freshness and
// deadline, in that order, and only then the runner. The program's runner
// starts no client and answers the client's sentence, so every client road
// ends at its first invocation; a test runner answers scripted outputs so
// that the steps after it can be reached.
//
// Two freshness forms for each client: bound to a claimed preview (an
// analysis run) or to the terminal session alone (the client checks of a
// discovery).
//
// Thread-safety: the step keeps nothing; the cancelled flag and the lease's
// current flag are atomics, the freshness checks take the owner's and the
// host's locks briefly. A runner is called from the step's thread and must
// be safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/secret.h"
#include "platform/shell/shell.h"
#include "src/terminal/personal/cli.h"
#include "src/terminal/personal/connections.h"
#include "src/terminal/personal/failure.h"
#include "src/terminal/personal/personal_owner.h"
#include "src/terminal/personal/personal_preview.h"

namespace tessaline::personal_ai {

inline constexpr std::uint64_t kClientInputLimit = 2'097'152;

enum class LocalClient { codex, grok };

// The client's own sentence: what the program's runner answers.
PersonalFailure client_unverified(LocalClient client);

// What starts a client once a step has passed all its checks.
class ClientRunner {
 public:
  virtual ~ClientRunner() = default;
  virtual PersonalResult<ClientOutput> run(LocalClient client, const ChildCommand& command,
                                           std::string_view input,
                                           std::chrono::steady_clock::time_point deadline) = 0;
};

// The program's runner: starts nothing and answers client_unverified.
ClientRunner& embedded_client_runner();

// One invocation; the step takes it over, wipes `input` over its whole
// capacity and releases the command unstarted whatever the outcome.
struct ClientInvocation {
  ChildCommand command{};
  SecretString input{};             // the client's standard input; empty for probes
  std::uint64_t counted_bytes = 0;  // handed to the client by other means (a prompt file)
  std::chrono::steady_clock::time_point deadline{};
};

// The rule of the step: counted plus input bytes above 2,097,152 is
// size_limit; then the cancelled flag, `fresh` (selection_changed), the
// deadline on `clock` (reached at the instant itself); then the runner.
struct ClientStepChecks {
  const std::atomic<bool>* cancelled = nullptr;
  std::function<bool()> fresh{};
  const Clock* clock = &system_clock();
  ClientRunner* runner = &embedded_client_runner();
};
PersonalResult<ClientOutput> run_client_step(LocalClient client, ClientInvocation invocation,
                                             const ClientStepChecks& checks);

// The application and selection a run is checked against, the lease whose
// current flag it watches and the runner; the clock is the owner's.
struct ClientRunContext {
  shell::AppHandle app{};
  terminal::personal_owner::PersonalSelection selection{};
  std::shared_ptr<const PersonalConnectionLease> lease{};
  ClientRunner* runner = &embedded_client_runner();
};

// The preview form's extra facts: the preview still current
// (personal_preview_still_current) for this expiry and request id.
struct PreviewFreshness {
  std::chrono::steady_clock::time_point expires_at{};
  std::string request_id{};
  terminal::personal_owner::LiveRecapture recapture{};
};

PersonalResult<ClientOutput> run_local_client(ClientInvocation invocation,
                                              const ClientRunContext& context,
                                              const PreviewFreshness& preview);
PersonalResult<ClientOutput> run_grok_client(ClientInvocation invocation,
                                             const ClientRunContext& context,
                                             const PreviewFreshness& preview);
// The session form: the lease current and owned_session_from_state.
PersonalResult<ClientOutput> run_local_client_for_session(ClientInvocation invocation,
                                                          const ClientRunContext& context);
PersonalResult<ClientOutput> run_grok_client_for_session(ClientInvocation invocation,
                                                         const ClientRunContext& context);

}  // namespace tessaline::personal_ai
